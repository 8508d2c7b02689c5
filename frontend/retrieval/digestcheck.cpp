// CDigestCheck: a file's digest here against the server's.
#include "frontend/retrieval/digestcheck.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "frontend/reporting/console.h"
#include "frontend/local/outputfile.h"
#include "frontend/platform/platform.h"
#include "session/ftpsession.h"

namespace {

/// The run's notices while they live: process-wide, as the checks on every
/// connection's thread have no handle on the run (CDigestNotices).
std::atomic<CDigestNotices*> s_pRunNotices(NULL);

/// The order in which -i alone takes what the server offers: SHA-256 and
/// SHA-512 are alike strong, and SHA-256 costs less here.
const int kPreference[] = {FTP_DIGEST_SHA256, FTP_DIGEST_SHA512, FTP_DIGEST_SHA1, FTP_DIGEST_MD5, FTP_DIGEST_CRC32};

/// Bytes read at a time from a kept part.
const size_t kReadBlock = 1 << 20;

}  // namespace

// The newest object is the one registered: a second one made while the first lives takes its
// place.
CDigestNotices::CDigestNotices() : m_bToldNoDigest(0) {
    s_pRunNotices.store(this);
}

// Unregisters only itself: where a later object has taken the place, the exchange fails and that
// one stays. The exchange writes into its first argument on failure, so it works on a local copy
// of this.
CDigestNotices::~CDigestNotices() {
    CDigestNotices* pThis = this;
    s_pRunNotices.compare_exchange_strong(pThis, NULL);
}

// The exchange sets the flag and yields its old value in one step, so of several threads asking at
// once only one gets 1. With no notices registered, each call yields 1.
int CDigestNotices::FirstNoDigest() {
    CDigestNotices* pRun = s_pRunNotices.load();
    return pRun == NULL || pRun->m_bToldNoDigest.exchange(1) == 0;
}

// Until Prepare chooses an algorithm, FTP_DIGEST_NONE makes Add, TakeKept, Verify and CheckKept do
// nothing and report no failure.
CDigestCheck::CDigestCheck(CFtpSession* pSession, const char* pszInput, int nDemanded)
    : m_pSession(pSession),
      m_pszInput(pszInput),
      m_nDemanded(nDemanded),
      m_nAlgorithm(FTP_DIGEST_NONE),
      m_nRanged(0),
      m_bFailed(0),
      m_bHere(0),
      m_nHereBytes(0),
      m_nOutcome(kDigestProved) {
    m_szHere[0] = '\0';
}

// For failures that stand: the line is printed at once, and kFileRefused makes AskAgain return
// without another try. A reply that did not come goes to pResult->Fail directly instead,
// unprinted.
void CDigestCheck::Fail(CFileResult* pResult, const char* pszLine) {
    ConsolePrintf("%s\n", pszLine);
    pResult->Fail(kFileRefused, pszLine);
}

// Chooses the algorithm for the file and starts the feed. The offer is a set of bits, bit n
// standing for algorithm n, and a negative value means that no reply came. Yields 0 when the file
// must not be retrieved.
int CDigestCheck::Prepare(CFileResult* pResult) {
    int nOffered = m_pSession->GetDigestAlgorithms(&m_nRanged);
    char szLine[kListText + 384];
    m_nAlgorithm = FTP_DIGEST_NONE;
    if (nOffered < 0) {
        // No reply is no offer: nothing is told of what the server lacks.
        snprintf(szLine, sizeof szLine,
                 "%s was not retrieved: the file digests the server offers could not be learnt: %s", m_pszInput,
                 CFtpSession::ErrorText());
        // Not printed here: AskAgain takes up kFileFailed alone, and either replaces this line by
        // its recovery line or prints it once it gives up.
        pResult->Fail(kFileFailed, szLine);
        pResult->m_nFault = m_pSession->Fault();
        return 0;
    }
    // A demanded algorithm has no substitute: without it the file is refused, even if the server
    // offers a stronger one.
    if (m_nDemanded != kDigestStrongest) {
        if ((nOffered & (1 << m_nDemanded)) == 0) {
            snprintf(szLine, sizeof szLine, "%s was not retrieved: the server offers no %s digest to check it by",
                     m_pszInput, FtpDigestName(m_nDemanded));
            Fail(pResult, szLine);
            return 0;
        }
        m_nAlgorithm = m_nDemanded;
    } else {
        // The first match wins: an offer of MD5 and SHA-512 passes over SHA-256, which is not
        // offered, and takes SHA-512.
        for (int nAlgorithm : kPreference) {
            if (nOffered & (1 << nAlgorithm)) {
                m_nAlgorithm = nAlgorithm;
                break;
            }
        }
        if (m_nAlgorithm == FTP_DIGEST_NONE) {
            if (CDigestNotices::FirstNoDigest()) {
                const char* pszServer = m_pSession->Server();
                ConsolePrintf("%s offers no file digest: files are checked by size only\n",
                              pszServer != NULL ? pszServer : "The server");
            }
            // The file is still retrieved; with no algorithm chosen, the later calls let it
            // through unchecked.
            return 1;
        }
    }
    Restart();
    return 1;
}

// Forgets the bytes fed so far and the digest finished from them. It must run whenever the file is
// begun again from byte 0, or the digest would cover bytes no longer in it. A feed that cannot
// begin is only noted in m_bFailed.
void CDigestCheck::Restart() {
    m_nOutcome = kDigestProved;
    m_bHere = 0;
    m_bFailed = m_nAlgorithm != FTP_DIGEST_NONE && !m_feed.Begin(m_nAlgorithm);
}

// A failure sticks until the next Restart and does not stop the transfer; Verify reports it at the
// end.
void CDigestCheck::Add(const void* pBlock, size_t nLength) {
    if (m_nAlgorithm != FTP_DIGEST_NONE && !m_bFailed && !m_feed.Add(pBlock, nLength)) m_bFailed = 1;
}

// Feeds the first nKept bytes of pStream, so that the digest covers the whole file though only the
// rest is fetched. Yields 0 when they cannot be read or the server's digest of them differs; the
// feed is then empty again, ready for a fetch from byte 0.
int CDigestCheck::TakeKept(FILE* pStream, long long nKept, int bCheckPart) {
    if (m_nAlgorithm == FTP_DIGEST_NONE || nKept <= 0) return 1;
    Restart();
    // The kept part's own digest, beside the whole file's, where the server
    // can be asked for the same.
    int bPart = bCheckPart && (m_nRanged & (1 << m_nAlgorithm)) != 0;
    CDigest part;
    // Losing the part's digest costs only the early check; the whole file's digest is still fed.
    if (bPart && !part.Begin(m_nAlgorithm)) bPart = 0;
    unsigned char* pBlock = new (std::nothrow) unsigned char[kReadBlock];
    int bRead = pBlock != NULL && SeekStream(pStream, 0, SEEK_SET);
    for (long long nLeft = nKept; bRead && nLeft > 0;) {
        // With 2,621,440 bytes kept, the reads are of 1,048,576, 1,048,576 and 524,288 bytes. A
        // short read counts as a failure, as the stream then holds less than nKept.
        size_t nWanted = nLeft < static_cast<long long>(kReadBlock) ? static_cast<size_t>(nLeft) : kReadBlock;
        bRead = fread(pBlock, 1, nWanted, pStream) == nWanted;
        if (!bRead) break;
        Add(pBlock, nWanted);
        if (bPart) part.Update(pBlock, nWanted);
        nLeft -= static_cast<long long>(nWanted);
        GuardActivity();
    }
    delete[] pBlock;
    // A stream that was read is positioned before it is written.
    bRead = SeekStream(pStream, 0, SEEK_END) && bRead;
    // The feed may have taken some blocks before the read failed, so it is begun anew.
    if (!bRead) {
        Restart();
        return 0;
    }
    if (!bPart) return 1;
    char szHere[FTP_DIGEST_HEX_BUFFER];
    char szThere[FTP_DIGEST_HEX_BUFFER];
    // Without both digests nothing is proved against the kept bytes, so they stay; Verify still
    // covers them with the whole file.
    if (!part.Finish(szHere) || !m_pSession->GetRangeDigest(m_pszInput, m_nAlgorithm, 0, nKept, szThere)) return 1;
    if (strcmp(szHere, szThere) == 0) return 1;
    char szKept[24];
    snprintf(szKept, sizeof szKept, "%lld", nKept);
    ConsolePrintf("Starting %s over: the %s digest of the %s bytes kept differs from the server's\n", m_pszInput,
                  FtpDigestName(m_nAlgorithm), szKept);
    Restart();
    return 0;
}

// The digest is finished once and held in m_szHere, so a call repeated after a missing reply asks
// the server again without finishing the feed a second time.
int CDigestCheck::Verify(CFileResult* pResult) {
    if (m_nAlgorithm == FTP_DIGEST_NONE) return 1;
    if (!m_bHere) {
        m_nHereBytes = m_feed.Bytes();
        m_bHere = !m_bFailed && m_feed.Finish(m_szHere);
        if (!m_bHere) {
            char szLine[kListText + 96];
            snprintf(szLine, sizeof szLine, "Cannot check %s: its %s digest could not be computed here", m_pszInput,
                     FtpDigestName(m_nAlgorithm));
            Fail(pResult, szLine);
            m_nOutcome = kDigestUnusable;
            return 0;
        }
    }
    return Compare(m_nHereBytes, 1, pResult) == kDigestProved;
}

// Needs m_szHere filled by the caller. Sets m_nOutcome to what it yields, and writes the digest
// and kCheckedDigest into pResult only when the two are equal.
EDigestFailure CDigestCheck::Compare(long long nSize, int bTellDiffers, CFileResult* pResult) {
    char szThere[FTP_DIGEST_HEX_BUFFER];
    char szLine[kListText + 2 * FTP_DIGEST_HEX_BUFFER + 256];
    const char* pszName = FtpDigestName(m_nAlgorithm);
    if (!m_pSession->GetFileDigest(m_pszInput, m_nAlgorithm, nSize, szThere)) {
        int nFault = m_pSession->Fault();
        if (nFault == FTP_FAULT_CONNECTION || nFault == FTP_FAULT_LOGON) {
            // A reply that did not come is no unusable digest: the question
            // may be asked again.
            snprintf(szLine, sizeof szLine, "Cannot check %s by %s: %s", m_pszInput, pszName,
                     CFtpSession::ErrorText());
            pResult->Fail(kFileFailed, szLine);
            pResult->m_nFault = nFault;
            m_nOutcome = kDigestUnanswered;
            return m_nOutcome;
        }
        snprintf(szLine, sizeof szLine, "Cannot check %s by %s: the server gave no usable digest", m_pszInput, pszName);
        // A reply came but was of no use, so asking again is ruled out by the kFileRefused that
        // Fail sets.
        Fail(pResult, szLine);
        pResult->m_nFault = nFault;
        m_nOutcome = kDigestUnusable;
        return m_nOutcome;
    }
    if (strcmp(m_szHere, szThere) != 0) {
        snprintf(szLine, sizeof szLine, "The %s digest of %s differs: %s on the server, %s here", pszName, m_pszInput,
                 szThere, m_szHere);
        // Verify has the difference printed; CheckKept passes 0, as it prints a line of its own
        // and the file is fetched again.
        if (bTellDiffers) {
            Fail(pResult, szLine);
        } else {
            pResult->Fail(kFileRefused, szLine);
        }
        m_nOutcome = kDigestDiffers;
        return m_nOutcome;
    }
    pResult->m_nDigest = m_nAlgorithm;
    snprintf(pResult->m_szDigest, sizeof pResult->m_szDigest, "%s", m_szHere);
    pResult->m_fChecked |= kCheckedDigest;
    m_nOutcome = kDigestProved;
    return m_nOutcome;
}

// Judges a local file already held, reading it into a digest of its own so that m_feed stays as it
// was for a transfer that may follow. kDigestDiffers means fetch it again, and is also the answer
// when the local file cannot be read whole.
EDigestFailure CDigestCheck::CheckKept(FILE* pLocal, long long nSize, const char* pszShown, CFileResult* pResult) {
    if (m_nAlgorithm == FTP_DIGEST_NONE) return kDigestProved;
    const char* pszName = FtpDigestName(m_nAlgorithm);
    if (!m_bHere) {
        CDigest local;
        unsigned char* pBlock = new (std::nothrow) unsigned char[kReadBlock];
        int bRead = pBlock != NULL && local.Begin(m_nAlgorithm) && SeekStream(pLocal, 0, SEEK_SET);
        long long nRead = 0;
        while (bRead) {
            size_t nGot = fread(pBlock, 1, kReadBlock, pLocal);
            // fread yields 0 at the end and on an error alike; ferror tells them apart after the
            // loop. If nSize is 3,000,000 and the file has grown to 3,000,500, nRead differs and
            // the file is fetched again.
            if (nGot == 0) break;
            bRead = local.Update(pBlock, nGot);
            nRead += static_cast<long long>(nGot);
            // Reading a large file is work, not a stall.
            GuardActivity();
        }
        delete[] pBlock;
        // Read whole, and no other length than the one compared: a file
        // that changes meanwhile is not the one judged up to date.
        m_bHere = bRead && !ferror(pLocal) && nRead == nSize && local.Finish(m_szHere);
        if (!m_bHere) {
            ConsolePrintf("%s is fetched again: its %s digest could not be computed here\n", pszShown, pszName);
            m_nOutcome = kDigestDiffers;
            return m_nOutcome;
        }
    }
    // Compare writes into a result of its own, so that a difference, which only leads to a new
    // fetch, leaves no failure in pResult.
    CFileResult asked;
    EDigestFailure nOutcome = Compare(nSize, 0, &asked);
    if (nOutcome == kDigestDiffers) {
        // What a mirror holds is made the server's file: fetched again, and
        // checked as it arrives.
        ConsolePrintf("%s has the size and time of %s, but its %s digest differs from the server's: fetching it "
                      "again\n", pszShown, m_pszInput, pszName);
        // m_szHere belongs to the old local file; left standing, Verify would compare it instead
        // of the digest of the bytes fetched.
        m_bHere = 0;
        return nOutcome;
    }
    if (nOutcome == kDigestProved) {
        pResult->m_nDigest = asked.m_nDigest;
        snprintf(pResult->m_szDigest, sizeof pResult->m_szDigest, "%s", asked.m_szDigest);
        pResult->m_fChecked |= kCheckedDigest;
    } else {
        // An unanswered question keeps its status and fault, by which AskAgain can tell whether to
        // try again; m_bHere stays set, so the file is not read a second time.
        pResult->m_nStatus = asked.m_nStatus;
        pResult->m_nFault = asked.m_nFault;
        snprintf(pResult->m_szReason, sizeof pResult->m_szReason, "%s", asked.m_szReason);
    }
    return nOutcome;
}
