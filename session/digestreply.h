// The reading of the digest replies, as pure functions of their text:
// FEAT's list of digests, HASH's reply and the X commands' replies, and
// each algorithm's names.
#ifndef PELMOR_SESSION_DIGESTREPLY_H
#define PELMOR_SESSION_DIGESTREPLY_H

#include <stddef.h>

#include "session/ftpsession.h"

namespace pelmor_session {

/// Each algorithm's names: HASH's (as FEAT and OPTS HASH write it), the X
/// command's, and the length of its value in hex digits.
struct CDigestKind {
    const char* pszHashName;
    const char* pszXCommand;
    int nHexLength;
};

/// Indexed by FTP_DIGEST_*; FTP_DIGEST_NONE's entry has no names.
extern const CDigestKind kDigestKinds[FTP_DIGEST_LAST + 1];

/// 1 for FTP_DIGEST_CRC32 to FTP_DIGEST_LAST.
int IsKnownDigest(int nAlgorithm);

/// The algorithm whose HASH name is the nLength characters at pszName.
int DigestByHashName(const char* pszName, size_t nLength);

/// Reads FEAT's reply (all of its lines that the service kept): what HASH
/// lists, the X commands named, RANG.  *pnCurrent gets HASH's present
/// choice, marked "*".  Yields 1 when the text held any feature line.
int ReadDigestFeatures(const char* pszReply, int* pnHash, int* pnX, int* pbRange, int* pnCurrent);

/// HASH's reply line: "213 <algorithm> <start>-<end> <value> <name>".  The
/// end is the last byte's place (as the extension writes it) or the one
/// after it (as some servers do); either must match the range asked for
/// (nEnd -1: any).  The value's lower-case hex digits go to pszHex
/// (FTP_DIGEST_HEX_BUFFER bytes); 1 only for the algorithm and the name
/// asked for.
int ReadHashReply(const char* pszLine, int nAlgorithm, const char* pszRemote, long long nStart, long long nEnd,
                  char* pszHex);

/// The algorithm HASH's reply line names ("213 <algorithm> ..."), or none.
int HashReplyAlgorithm(const char* pszLine);

/// An X command's reply line: "2xx <value>", or "2xx <value> <name>" with
/// the name asked for.  The value goes to pszHex as for ReadHashReply.
int ReadXReply(const char* pszLine, int nAlgorithm, const char* pszRemote, char* pszHex);

}  // namespace pelmor_session

#endif  // PELMOR_SESSION_DIGESTREPLY_H
