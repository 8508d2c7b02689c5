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

#include <atomic>

#include "frontend/digest/digest.h"
#include "frontend/reporting/fileresult.h"

class CFtpSession;

/// What asking the server for a digest found, where it did not prove the
/// file.
enum EDigestFailure {
    kDigestProved,      // the digests are equal
    kDigestDiffers,     // they differ
    kDigestUnusable,    // no digest to compare by: the failure line was
                        // printed, and it is final
    kDigestUnanswered   // the connection broke or timed out before the
                        // reply: the failure may pass; its line, in the
                        // result's reason, is not printed yet
};

/// What the checks of a run tell once, whichever connection comes upon it
/// first.  The program makes one for the run; the checks, which have no
/// handle on the run, reach the one alive through a single pointer.
class CDigestNotices {
public:
    /// The run's from now on.
    CDigestNotices();
    ~CDigestNotices();

    /// Yields 1 the first time in the run that a server offers no digest
    /// (every time when no run has its notices).
    static int FirstNoDigest();

private:
    CDigestNotices(const CDigestNotices&);
    CDigestNotices& operator=(const CDigestNotices&);

    std::atomic<int> m_bToldNoDigest;
};

/// The check of one file.
class CDigestCheck {
public:
    CDigestCheck(CFtpSession* pSession, const char* pszInput, int nDemanded);

    /// Before any data: which digest the server gives.  Yields 0 when the
    /// file must not be retrieved (-i<algorithm> and the server lacks it);
    /// pResult then tells why, and the line was printed.  An offer whose
    /// replies did not come (a broken connection, a time-out) is no offer:
    /// the file is not retrieved, pResult is kFileFailed with the session's
    /// fault, and its line is not printed (the caller asks again over a new
    /// logon, or prints it).  -i alone and no digest offered: told once per
    /// run (CDigestNotices), and the file is checked by size only.
    int Prepare(CFileResult* pResult);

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
    /// (of the size the bytes given make) and compares.  Yields 1 when the
    /// digests are equal (pResult then holds the digest checked), else sets
    /// pResult's reason and yields 0: the line is printed but for a reply
    /// that did not come (kDigestUnanswered, pResult kFileFailed).  Called
    /// again after that, it asks again for the same bytes.
    int Verify(CFileResult* pResult);

    /// What the last Verify or CheckKept found.
    EDigestFailure Outcome() const { return m_nOutcome; }
    /// Verify found the digests different (not merely no usable digest).
    int Differed() const { return m_nOutcome == kDigestDiffers; }

    /// -c: the output pszShown, open as pLocal (at its start), has the size
    /// nSize and the time of the remote file.  Reads it whole (once; a call
    /// after kDigestUnanswered only asks the server again) and compares its
    /// digest with the server's.  kDigestProved: pResult holds the digest;
    /// kDigestDiffers: it is not the file, the line that says so is printed,
    /// and the caller fetches it; else as Verify.  With no digest to check
    /// by (none offered), kDigestProved.
    EDigestFailure CheckKept(FILE* pLocal, long long nSize, const char* pszShown, CFileResult* pResult);

private:
    CDigestCheck(const CDigestCheck&);
    CDigestCheck& operator=(const CDigestCheck&);

    /// Prints the failure line and sets it as pResult's reason.
    void Fail(CFileResult* pResult, const char* pszLine);
    /// Compares m_szHere, the digest of nSize bytes here, with the server's
    /// digest of the file; a difference is printed with bTellDiffers.
    EDigestFailure Compare(long long nSize, int bTellDiffers, CFileResult* pResult);

    CFtpSession* m_pSession;
    const char* m_pszInput;
    int m_nDemanded;   // FTP_DIGEST_*, or kDigestStrongest
    int m_nAlgorithm;  // the one checked, FTP_DIGEST_NONE when none
    int m_nRanged;     // the algorithms the server gives for a range (bits)
    int m_bFailed;     // the local digest could not be computed
    int m_bHere;       // m_szHere holds the local digest of what arrived
    long long m_nHereBytes;  // of how many bytes
    EDigestFailure m_nOutcome;
    char m_szHere[FTP_DIGEST_HEX_BUFFER];
    CDigestFeed m_feed;
};

#endif  // PELMOR_FRONTEND_DIGESTCHECK_H
