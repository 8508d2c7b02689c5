// CDigestCheck: a file's digest here against the server's.
#include "frontend/digestcheck.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "frontend/frontend.h"
#include "frontend/platform.h"
#include "session/ftpsession.h"

namespace {

/// A server without digests is told of once per run, on any connection.
std::atomic<int> g_bToldNoDigest(0);

/// The order in which -i alone takes what the server offers: SHA-256 and
/// SHA-512 are alike strong, and SHA-256 costs less here.
const int kPreference[] = {FTP_DIGEST_SHA256, FTP_DIGEST_SHA512, FTP_DIGEST_SHA1, FTP_DIGEST_MD5, FTP_DIGEST_CRC32};

/// Bytes read at a time from a kept part.
const size_t kReadBlock = 1 << 20;

}  // namespace

// Checks one retrieved file by running a local digest over its bytes and comparing it with the
// server's. Prepare settles the algorithm and starts the feed, TakeKept may put in bytes already
// on disk, Add takes the rest in file order, and Verify compares at the end. With m_nAlgorithm at
// FTP_DIGEST_NONE the later steps do nothing and let the file pass. The session and the input name
// are kept as pointers, so both must outlive this object.
CDigestCheck::CDigestCheck(CFtpSession* pSession, const char* pszInput, int nDemanded)
    : m_pSession(pSession),
      m_pszInput(pszInput),
      m_nDemanded(nDemanded),
      m_nAlgorithm(FTP_DIGEST_NONE),
      m_nRanged(0),
      m_bFailed(0),
      m_bDiffered(0) {}

void CDigestCheck::Fail(CFileResult* pResult, const char* pszLine) {
    ConsolePrintf("%s\n", pszLine);
    pResult->Fail(kFileRefused, pszLine);
}

int CDigestCheck::Prepare(CFileResult* pResult) {
    int nOffered = m_pSession->GetDigestAlgorithms(&m_nRanged);
    char szLine[kListText + 128];
    // kDigestStrongest is -1 and no bit number, so it is ruled out before the shift.
    if (m_nDemanded != kDigestStrongest) {
        if ((nOffered & (1 << m_nDemanded)) == 0) {
            snprintf(szLine, sizeof szLine, "%s was not retrieved: the server offers no %s digest to check it by",
                     m_pszInput, FtpDigestName(m_nDemanded));
            Fail(pResult, szLine);
            return 0;
        }
        m_nAlgorithm = m_nDemanded;
    } else {
        // The first match wins: a server offering SHA-1 and SHA-512 gets SHA-512, which stands
        // earlier in kPreference.
        for (int nAlgorithm : kPreference) {
            if (nOffered & (1 << nAlgorithm)) {
                m_nAlgorithm = nAlgorithm;
                break;
            }
        }
        if (m_nAlgorithm == FTP_DIGEST_NONE) {
            // exchange yields the old value, so just one caller sees 0 and prints, even when
            // several connections get here together.
            if (g_bToldNoDigest.exchange(1) == 0) {
                const char* pszServer = m_pSession->Server();
                ConsolePrintf("%s offers no file digest: files are checked by size only\n",
                              pszServer != NULL ? pszServer : "The server");
            }
            return 1;
        }
    }
    Restart();
    return 1;
}

void CDigestCheck::Restart() {
    m_bDiffered = 0;
    // A digest that cannot begin is only noted here; Verify reports it once the data has arrived.
    m_bFailed = m_nAlgorithm != FTP_DIGEST_NONE && !m_feed.Begin(m_nAlgorithm);
}

void CDigestCheck::Add(const void* pBlock, size_t nLength) {
    // Nothing is returned to the writer: after a failure further blocks are ignored, and Verify
    // refuses the file.
    if (m_nAlgorithm != FTP_DIGEST_NONE && !m_bFailed && !m_feed.Add(pBlock, nLength)) m_bFailed = 1;
}

int CDigestCheck::TakeKept(FILE* pStream, long long nKept, int bCheckPart) {
    if (m_nAlgorithm == FTP_DIGEST_NONE || nKept <= 0) return 1;
    // Clears whatever was fed before, as the kept bytes must be the first in the digest.
    Restart();
    // The kept part's own digest, beside the whole file's, where the server
    // can be asked for the same.
    int bPart = bCheckPart && (m_nRanged & (1 << m_nAlgorithm)) != 0;
    CDigest part;
    // Without a digest of the part the range check is left out, but the kept bytes are still fed
    // to the whole file's digest.
    if (bPart && !part.Begin(m_nAlgorithm)) bPart = 0;
    unsigned char* pBlock = new (std::nothrow) unsigned char[kReadBlock];
    int bRead = pBlock != NULL && SeekStream(pStream, 0, SEEK_SET);
    for (long long nLeft = nKept; bRead && nLeft > 0;) {
        // For example, 2,500,000 kept bytes are read as 1,048,576, 1,048,576 and 402,848.
        size_t nWanted = nLeft < static_cast<long long>(kReadBlock) ? static_cast<size_t>(nLeft) : kReadBlock;
        // A short read counts as a failure, since the stream must hold all nKept bytes.
        bRead = fread(pBlock, 1, nWanted, pStream) == nWanted;
        if (!bRead) break;
        Add(pBlock, nWanted);
        if (bPart) part.Update(pBlock, nWanted);
        nLeft -= static_cast<long long>(nWanted);
    }
    delete[] pBlock;
    // A stream that was read is positioned before it is written.
    bRead = SeekStream(pStream, 0, SEEK_END) && bRead;
    if (!bRead) {
        Restart();
        return 0;
    }
    if (!bPart) return 1;
    char szHere[FTP_DIGEST_HEX_BUFFER];
    char szThere[FTP_DIGEST_HEX_BUFFER];
    // When either digest is not to be had, nothing speaks against the kept bytes, so they stay;
    // Verify still covers them in the whole file's digest. The server is not asked when the local
    // one failed.
    if (!part.Finish(szHere) || !m_pSession->GetRangeDigest(m_pszInput, m_nAlgorithm, 0, nKept, szThere)) return 1;
    if (strcmp(szHere, szThere) == 0) return 1;
    char szKept[24];
    snprintf(szKept, sizeof szKept, "%lld", nKept);
    ConsolePrintf("Starting %s over: the %s digest of the %s bytes kept differs from the server's\n", m_pszInput,
                  FtpDigestName(m_nAlgorithm), szKept);
    // The kept bytes are already in the feed and would be counted along with the data fetched
    // again from byte 0.
    Restart();
    return 0;
}

int CDigestCheck::Verify(CFileResult* pResult) {
    if (m_nAlgorithm == FTP_DIGEST_NONE) return 1;
    const long long nSize = m_feed.Bytes();
    char szHere[FTP_DIGEST_HEX_BUFFER];
    char szThere[FTP_DIGEST_HEX_BUFFER];
    char szLine[kListText + 2 * FTP_DIGEST_HEX_BUFFER + 96];
    const char* pszName = FtpDigestName(m_nAlgorithm);
    // szHere is filled only when Finish is reached and succeeds; the branch below returns before
    // it is used.
    int bHere = !m_bFailed && m_feed.Finish(szHere);
    if (!bHere) {
        snprintf(szLine, sizeof szLine, "Cannot check %s: its %s digest could not be computed here", m_pszInput,
                 pszName);
        Fail(pResult, szLine);
        return 0;
    }
    // The size passed is the count of bytes fed, kept ones included, and not a size the server
    // listed.
    if (!m_pSession->GetFileDigest(m_pszInput, m_nAlgorithm, nSize, szThere)) {
        snprintf(szLine, sizeof szLine, "Cannot check %s by %s: the server gave no usable digest", m_pszInput, pszName);
        Fail(pResult, szLine);
        pResult->m_nFault = m_pSession->Fault();
        return 0;
    }
    if (strcmp(szHere, szThere) != 0) {
        // Set for a real mismatch alone, so Differed() stays 0 when either digest could not be
        // had.
        m_bDiffered = 1;
        snprintf(szLine, sizeof szLine, "The %s digest of %s differs: %s on the server, %s here", pszName, m_pszInput,
                 szThere, szHere);
        Fail(pResult, szLine);
        return 0;
    }
    pResult->m_nDigest = m_nAlgorithm;
    snprintf(pResult->m_szDigest, sizeof pResult->m_szDigest, "%s", szHere);
    // Added to the bits already there, so the results of other checks on this file are kept.
    pResult->m_fChecked |= kCheckedDigest;
    return 1;
}
