// What the session's source files share and the class does not declare:
// buffer sizes, the call watch, text helpers and the reading of the
// server's last reply.  Not installed; only session/ includes it.
#ifndef PELMOR_SESSION_SESSIONPARTS_H
#define PELMOR_SESSION_SESSIONPARTS_H

#include <stddef.h>

#include "session/ftpsession.h"

namespace pelmor_session {

/// One transfer call's buffer: the blocks and the status messages share it.
const int kBlockSize = 16384;

/// The type flag of a command whose reply does not depend on the transfer
/// type (MDTM, FEAT, OPTS, a probe): a layer that would send TYPE I before
/// a command in binary (the POSIX layer) sends nothing, and the first
/// transfer of the connection sets binary once.  No data connection comes
/// with such a command, so WinINet has no use for the flag.
const DWORD kNoType = FTP_TRANSFER_TYPE_ASCII;

/// The logon user, the logon password and the two failure messages of
/// Connect and OpenInternet are composed in buffers of this size.
const int kTextBuffer = 256;

/// Says, for the time it lives, that a call of this thread waits for nCall
/// (WatchCalls).
class CCallWatch {
public:
    explicit CCallWatch(int nCall);
    ~CCallWatch();
    void Set(int nCall);
};

/// Replaces *ppszField with a heap copy of pszText (or null).  The copy is
/// made before the old value is freed, so pszText may be *ppszField itself.
/// With bWipe the old value is overwritten before it is freed (a password).
int SetText(char** ppszField, const char* pszText, int bWipe = 0);

/// Writes the signed decimal text of nValue into pszOut (at least 24 chars).
void FormatCount(long long nValue, char* pszOut);

inline const char* OrEmpty(const char* pszText) {
    return pszText != NULL ? pszText : "";
}

/// The system's text for dwError (wininet.dll's texts included) in pszText;
/// yields its length, 0 when the system has none.  The line end that
/// Windows puts after its texts is dropped: the text goes into a line.
DWORD SystemText(DWORD dwError, char* pszText, DWORD nSize);

/// Yields 1 when a reply of code nCode, the last one of a step that failed,
/// is the server's refusal: a 4xx or 5xx, or an answer that no step goes on
/// from.
int IsRefusal(int nCode);

/// The server's last response on this thread, without the line end after
/// it, in pszText (nSize bytes); yields 0 when there is none that fits.
int LastResponse(char* pszText, DWORD nSize);

/// The code of the server's last response on this thread, read into
/// pszText (nSize bytes); 0 when there is none.
int LastReplyCode(char* pszText, DWORD nSize);

/// The last line of the server's last response on this thread, read into
/// pszText (nSize bytes); null when there is none or it is no final line
/// with the code nCode.
const char* LastReplyLine(char* pszText, DWORD nSize, int nCode);

}  // namespace pelmor_session

#endif  // PELMOR_SESSION_SESSIONPARTS_H
