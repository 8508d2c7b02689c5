// -i: every file checked against the server's own digest of it.  The
// digest of the bytes is computed as they are written (CDigestFeed, beside
// the writes); a file resumed from data kept before has that data read
// once and fed first.  Once every byte has arrived, the server is asked for
// its digest of the whole file and the two are compared.  With -c, a part
// kept by an earlier run is first checked whole against the server's
// digest of the same range, where the server gives one.
#ifndef PELMOR_FRONTEND_DIGESTCHECK_H
#define PELMOR_FRONTEND_DIGESTCHECK_H

#include <stdio.h>

#include "frontend/digest.h"
#include "frontend/fileresult.h"

class CFtpSession;

/// -i alone asks for the strongest digest the server offers.
const int kDigestStrongest = -1;

/// The check of one file.
class CDigestCheck {
public:
    CDigestCheck(CFtpSession* pSession, const char* pszInput, int nDemanded);

    /// Before any data: which digest the server gives.  Yields 0 when the
    /// file must not be retrieved (-i<algorithm> and the server lacks it);
    /// pResult then tells why, and the line was printed.  -i alone and no
    /// digest offered: told once per run, and the file is checked by size
    /// only (Active() is 0).
    int Prepare(CFileResult* pResult);
    int Active() const { return m_nAlgorithm != FTP_DIGEST_NONE; }

    /// Starts the digest over: the data comes from byte 0.
    void Restart();

    /// The nKept bytes at the start of pStream (a partial file) are the
    /// file's first bytes: read once, fed to the digest, and, where the
    /// server gives the digest of a range and bCheckPart, compared with
    /// the server's digest of the same bytes.  Yields 0 when they differ or
    /// cannot be read (then the digest is started over, and the caller
    /// fetches the file from its start).  The stream is left at its end.
    int TakeKept(FILE* pStream, long long nKept, int bCheckPart);

    /// The bytes written, in file order.
    void Add(const void* pBlock, size_t nLength);

    /// Every byte has arrived: asks the server for its digest of the file
    /// (of the size the bytes given make) and compares.  Yields 1 when the digests are equal (pResult then holds
    /// the digest checked), else prints the failure line, sets pResult's
    /// reason and yields 0.
    int Verify(CFileResult* pResult);

    /// Verify found the digests different (not merely no usable digest).
    int Differed() const { return m_bDiffered; }

private:
    CDigestCheck(const CDigestCheck&);
    CDigestCheck& operator=(const CDigestCheck&);

    /// Prints the failure line and sets it as pResult's reason.
    void Fail(CFileResult* pResult, const char* pszLine);

    CFtpSession* m_pSession;
    const char* m_pszInput;
    int m_nDemanded;   // FTP_DIGEST_*, or kDigestStrongest
    int m_nAlgorithm;  // the one checked, FTP_DIGEST_NONE when none
    int m_nRanged;     // the algorithms the server gives for a range (bits)
    int m_bFailed;     // the local digest could not be computed
    int m_bDiffered;
    CDigestFeed m_feed;
};

#endif  // PELMOR_FRONTEND_DIGESTCHECK_H
