/*
 * Passes a retrieval's blocks to the output, dropping or comparing what is already there. Sink
 * measures each block against the place the attempt began at and gives the remainder to Take,
 * which writes it, refreshes the kept head and ring if asked to, then tells the observers. m_nKept
 * counts what the output holds across attempts; m_nAt, reset by BeginAttempt, is the place of the
 * next incoming byte, and the two are equal whenever Sink reaches Take. A resume needs
 * AllocateTail first, and ReadTail when the kept bytes are in a file.
 */
#include "frontend/retrieval/sinkchain.h"

#include <string.h>

#include <new>

#include "frontend/local/outputfile.h"
#include "frontend/options/options.h"
#include "frontend/platform/platform.h"

CSinkChain::CSinkChain()
    : m_pStream(NULL),
      m_bKeepsTail(0),
      m_nKept(0),
      m_nReceived(0),
      m_bRestarted(0),
      m_nResumeAt(0),
      m_nAt(0),
      m_nCompared(0),
      m_bDiffered(0),
      m_bTooLong(0),
      m_bChanged(0),
      m_bGrew(0),
      m_bWriteFailed(0),
      m_nSize(-1),
      m_pnTold(NULL),
      m_pTail(NULL),
      m_pHead(NULL),
      m_nObservers(0) {}

CSinkChain::~CSinkChain() {
    delete[] m_pTail;
    delete[] m_pHead;
    for (int i = 0; i < m_nObservers; ++i) delete m_apObservers[i];
}

void CSinkChain::Begin(FILE* pStream, int bKeepsTail) {
    m_pStream = pStream;
    m_bKeepsTail = bKeepsTail;
}

// Ownership passes even on failure: with all slots taken the observer is deleted, so the caller
// must not use it after a 0.
int CSinkChain::Add(CRetrievalObserver* pObserver) {
    if (pObserver == NULL) return 0;
    if (m_nObservers == kMaxObservers) {
        delete pObserver;
        return 0;
    }
    m_apObservers[m_nObservers++] = pObserver;
    return 1;
}

int CSinkChain::AllocateTail() {
    // The ring is filled before it is read: it needs no clearing.
    if (m_pTail == NULL) m_pTail = new (std::nothrow) unsigned char[kOverlap];
    if (m_pHead == NULL) m_pHead = new (std::nothrow) unsigned char[kOverlap];
    return m_pTail != NULL && m_pHead != NULL;
}

// The byte at file offset n sits in slot n % kOverlap. With 65000 kept, 1000 new bytes put 536 at
// the ring's end and 464 at its start. m_nKept must still be the offset of the first byte given.
void CSinkChain::KeepTail(const unsigned char* pBytes, long long nLength) {
    long long nStart = m_nKept;
    if (nLength > kOverlap) {
        nStart += nLength - kOverlap;
        pBytes += nLength - kOverlap;
        nLength = kOverlap;
    }
    long long nAt = nStart % kOverlap;
    long long nFirst = nLength < kOverlap - nAt ? nLength : kOverlap - nAt;
    memcpy(m_pTail + nAt, pBytes, static_cast<size_t>(nFirst));
    memcpy(m_pTail, pBytes + nFirst, static_cast<size_t>(nLength - nFirst));
}

int CSinkChain::ReadTail() {
    const long long nKept = m_nKept;
    long long nTail = nKept < kOverlap ? nKept : kOverlap;
    unsigned char* pRead = new (std::nothrow) unsigned char[kOverlap];
    if (pRead == NULL) return 0;
    size_t nWanted = static_cast<size_t>(nTail);
    int bRead = SeekStream(m_pStream, 0, SEEK_SET) && fread(m_pHead, 1, nWanted, m_pStream) == nWanted &&
                SeekStream(m_pStream, nKept - nTail, SEEK_SET) && fread(pRead, 1, nWanted, m_pStream) == nWanted;
    // A stream that was read is positioned before it is written.
    bRead = SeekStream(m_pStream, 0, SEEK_END) && bRead;
    if (bRead) {
        // KeepTail places bytes by m_nKept, so it is set to the tail's start for the call: 34464
        // when 100000 are kept.
        m_nKept = nKept - nTail;
        KeepTail(pRead, nTail);
        m_nKept = nKept;
    }
    delete[] pRead;
    return bRead;
}

long long CSinkChain::BeginAttempt(int bFromStart) {
    long long nOverlap = m_nKept < kOverlap ? m_nKept : kOverlap;
    m_nAt = bFromStart ? 0 : m_nKept - nOverlap;
    // Fixed for the attempt while m_nKept grows, so that Sink can tell old bytes from new. With
    // 100000 kept, a resume asks for byte 34464.
    m_nResumeAt = m_nKept;
    m_nCompared = 0;
    m_bDiffered = 0;
    m_bTooLong = 0;
    m_bChanged = 0;
    m_bGrew = 0;
    return m_nAt;
}

// Compares the ring in two pieces, oldest slot first. With kOverlap or fewer bytes kept, the
// overlap is the file's start itself and this yields 1.
int CSinkChain::OverlapLooksLikeStart() const {
    long long nOverlap = m_nKept < kOverlap ? m_nKept : kOverlap;
    long long nRing = (m_nKept - nOverlap) % kOverlap;
    long long nFirst = nOverlap < kOverlap - nRing ? nOverlap : kOverlap - nRing;
    return memcmp(m_pHead, m_pTail + nRing, static_cast<size_t>(nFirst)) == 0 &&
           memcmp(m_pHead + nFirst, m_pTail, static_cast<size_t>(nOverlap - nFirst)) == 0;
}

void CSinkChain::Restarted() {
    // m_nResumeAt and m_nAt keep their old values until BeginAttempt, which has to run before the
    // next block.
    m_nKept = 0;
    m_bRestarted = 1;
    for (int i = 0; i < m_nObservers; ++i) m_apObservers[i]->OnRestart();
}

int CSinkChain::Sink(const void* pBlock, int nLength, void* pContext) {
    CSinkChain* pChain = static_cast<CSinkChain*>(pContext);
    const unsigned char* pBytes = static_cast<const unsigned char*>(pBlock);
    long long nLeft = nLength;
    if (nLength > 0) pChain->m_nReceived += nLength;
    long long nTold = pChain->m_pnTold != NULL ? *pChain->m_pnTold : -1;
    // Tested before any byte is used, so nothing of this block is compared or written after a
    // change. When the kept bytes had no known size, any size told counts as a change.
    if (pChain->m_nResumeAt > 0 && nTold >= 0 && nTold != pChain->m_nSize) {
        pChain->m_bChanged = 1;
        return 0;
    }
    if (pChain->m_nSize >= 0 && pChain->m_nAt + nLeft > pChain->m_nSize) {
        if (pChain->m_nResumeAt > 0) {
            // Sent from another place than asked, or another file.
            pChain->m_bTooLong = 1;
            return 0;
        }
        // From byte 0 every byte is the file's, which grew on the way.
        pChain->m_bGrew = 1;
    }
    // With 100000 kept and a start from byte 0, 34464 bytes are skipped, 65536 compared, and
    // writing begins at 100000.
    long long nCheckFrom = pChain->m_nResumeAt - pChain->Overlap();
    if (pChain->m_nAt < nCheckFrom) {
        // Sent again from the start: what comes before the overlap is passed over.
        long long nSkip = nCheckFrom - pChain->m_nAt < nLeft ? nCheckFrom - pChain->m_nAt : nLeft;
        pChain->m_nAt += nSkip;
        pBytes += nSkip;
        nLeft -= nSkip;
    }
    while (nLeft > 0 && pChain->m_nAt < pChain->m_nResumeAt) {
        // Compared up to the end of the overlap or of the ring, whichever
        // comes first.
        long long nRing = pChain->m_nAt % kOverlap;
        long long nSpan = pChain->m_nResumeAt - pChain->m_nAt;
        if (nSpan > kOverlap - nRing) nSpan = kOverlap - nRing;
        if (nSpan > nLeft) nSpan = nLeft;
        if (memcmp(pChain->m_pTail + nRing, pBytes, static_cast<size_t>(nSpan)) != 0) {
            pChain->m_bDiffered = 1;
            return 0;
        }
        pChain->m_nCompared += nSpan;
        pChain->m_nAt += nSpan;
        pBytes += nSpan;
        nLeft -= nSpan;
    }
    return nLeft == 0 ? 1 : pChain->Take(pBytes, nLeft);
}

int CSinkChain::Take(const unsigned char* pBytes, long long nLength) {
    size_t nWanted = static_cast<size_t>(nLength);
    if (fwrite(pBytes, 1, nWanted, m_pStream) != nWanted) {
        m_bWriteFailed = 1;
        return 0;
    }
    if (m_bKeepsTail && m_pTail != NULL) {
        if (m_nKept < kOverlap) {
            long long nHead = kOverlap - m_nKept < nLength ? kOverlap - m_nKept : nLength;
            memcpy(m_pHead + m_nKept, pBytes, static_cast<size_t>(nHead));
        }
        // Has to run before m_nKept moves on, as do the observers' calls: both take it as the
        // offset of pBytes.
        KeepTail(pBytes, nLength);
    }
    for (int i = 0; i < m_nObservers; ++i) m_apObservers[i]->OnBlock(pBytes, nWanted, m_nKept);
    m_nKept += nLength;
    m_nAt += nLength;
    return 1;
}

int CSinkChain::NotifyPrepare(CFileResult* pResult) {
    for (int i = 0; i < m_nObservers; ++i) {
        if (!m_apObservers[i]->OnPrepare(pResult)) return 0;
    }
    return 1;
}

int CSinkChain::NotifyKept(FILE* pLocal, long long nSize, const char* pszShown, CFileResult* pResult) {
    for (int i = 0; i < m_nObservers; ++i) {
        int nKept = m_apObservers[i]->OnKept(pLocal, nSize, pszShown, pResult);
        if (nKept != 1) return nKept;
    }
    return 1;
}

int CSinkChain::NotifyBegin() {
    int bKeptIsStart = 1;
    for (int i = 0; i < m_nObservers; ++i) {
        // No early return: each observer is told of the start, even after one has said no. The
        // stream is passed only when there are kept bytes and they can be read back from it.
        if (!m_apObservers[i]->OnBegin(m_nKept, m_nKept > 0 && !m_bKeepsTail ? m_pStream : NULL)) bKeptIsStart = 0;
    }
    return bKeptIsStart;
}

// Stops at the first refusal, so later observers are not asked.
int CSinkChain::NotifyComplete(CFileResult* pResult) {
    for (int i = 0; i < m_nObservers; ++i) {
        if (!m_apObservers[i]->OnComplete(pResult)) return 0;
    }
    return 1;
}

void CSinkChain::NotifyResult(const CFileResult& result) {
    for (int i = 0; i < m_nObservers; ++i) m_apObservers[i]->OnResult(result);
}
