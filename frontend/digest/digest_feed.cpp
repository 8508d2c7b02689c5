// CDigestFeed: the digest of a transfer computed on a thread beside it.
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "frontend/digest/digest.h"

namespace {

/// Bytes gathered before they are handed to the digest's thread: large
/// enough that a hand-over per buffer costs nothing beside the hashing.
const size_t kGatherSize = 1 << 20;

/// Buffers in all: one filling, one waiting, one being hashed.
const int kBuffers = 3;

}  // namespace

/// The thread that hashes the buffers it is handed, in order.
class CDigestThread {
public:
    explicit CDigestThread(CDigest* pDigest)
        : m_pDigest(pDigest), m_pWaiting(NULL), m_nWaiting(0), m_bEnd(0), m_bFailed(0), m_nFree(0) {}

    ~CDigestThread() {
        for (int i = 0; i < m_nFree; ++i) free(m_apFree[i]);
    }

    /// Takes the buffers it may hand back; yields 0 when there is no memory.
    int Start(unsigned char* pFirstFree) {
        m_apFree[m_nFree++] = pFirstFree;
        for (int i = 2; i < kBuffers; ++i) {
            unsigned char* p = static_cast<unsigned char*>(malloc(kGatherSize));
            if (p == NULL) return 0;
            m_apFree[m_nFree++] = p;
        }
        try {
            m_thread = std::thread(&CDigestThread::Run, this);
        } catch (...) {
            return 0;
        }
        return 1;
    }

    /// Hands pFull (nLength bytes) over and yields an empty buffer in
    /// exchange, waiting while the thread is behind.  *pbFailed tells that
    /// an update failed.
    unsigned char* Exchange(unsigned char* pFull, size_t nLength, int* pbFailed) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_pWaiting == NULL && m_nFree > 0; });
        m_pWaiting = pFull;
        m_nWaiting = nLength;
        unsigned char* pEmpty = m_apFree[--m_nFree];
        m_work.notify_one();
        *pbFailed = m_bFailed;
        return pEmpty;
    }

    /// Hands the last bytes over, waits until all are hashed and ends the
    /// thread.  pLast is the caller's; it stays the caller's.  Yields 0
    /// when an update failed.
    int End(unsigned char* pLast, size_t nLength) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_ready.wait(lock, [this] { return m_pWaiting == NULL; });
            if (nLength > 0) {
                m_pWaiting = pLast;
                m_nWaiting = nLength;
                m_bLastIsCallers = 1;
            }
            m_bEnd = 1;
            m_work.notify_one();
        }
        if (m_thread.joinable()) m_thread.join();
        return m_bFailed ? 0 : 1;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_work.wait(lock, [this] { return m_pWaiting != NULL || m_bEnd; });
            if (m_pWaiting == NULL) return;
            unsigned char* pBuffer = m_pWaiting;
            size_t nLength = m_nWaiting;
            m_pWaiting = NULL;
            int bCallers = m_bLastIsCallers;
            lock.unlock();
            int bUpdated = m_pDigest->Update(pBuffer, nLength);
            lock.lock();
            if (!bUpdated) m_bFailed = 1;
            if (!bCallers) m_apFree[m_nFree++] = pBuffer;
            m_ready.notify_one();
        }
    }

    CDigest* m_pDigest;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_work;   // a buffer waits, or the end came
    std::condition_variable m_ready;  // a buffer was taken or hashed
    unsigned char* m_pWaiting;
    size_t m_nWaiting;
    int m_bEnd;
    int m_bFailed;
    int m_bLastIsCallers = 0;
    unsigned char* m_apFree[kBuffers];
    int m_nFree;
};

CDigestFeed::CDigestFeed()
    : m_nAlgorithm(FTP_DIGEST_NONE), m_bFailed(0), m_nBytes(0), m_pGather(NULL), m_nGathered(0), m_pThread(NULL) {}

CDigestFeed::~CDigestFeed() {
    Cancel();
}

int CDigestFeed::Begin(int nAlgorithm) {
    Cancel();
    if (!m_digest.Begin(nAlgorithm)) return 0;
    m_pGather = static_cast<unsigned char*>(malloc(kGatherSize));
    if (m_pGather == NULL) return 0;
    m_nAlgorithm = nAlgorithm;
    return 1;
}

int CDigestFeed::Add(const void* pBytes, size_t nLength) {
    if (m_nAlgorithm == FTP_DIGEST_NONE || m_bFailed) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(pBytes);
    m_nBytes += static_cast<long long>(nLength);
    while (nLength > 0) {
        size_t nTake = kGatherSize - m_nGathered < nLength ? kGatherSize - m_nGathered : nLength;
        memcpy(m_pGather + m_nGathered, p, nTake);
        m_nGathered += nTake;
        p += nTake;
        nLength -= nTake;
        if (m_nGathered == kGatherSize && !Hand(0)) {
            m_bFailed = 1;
            return 0;
        }
    }
    return 1;
}

int CDigestFeed::Hand(int bLast) {
    if (m_pThread == NULL && !bLast) {
        m_pThread = new (std::nothrow) CDigestThread(&m_digest);
        if (m_pThread == NULL) return 0;
        // The thread hashes the first buffer while a second one fills.
        unsigned char* pSecond = static_cast<unsigned char*>(malloc(kGatherSize));
        if (pSecond == NULL || !m_pThread->Start(pSecond)) {
            m_pThread->End(NULL, 0);
            delete m_pThread;
            m_pThread = NULL;
            return 0;
        }
    }
    if (m_pThread == NULL) {
        // Everything fitted one buffer: hashed here, no thread needed.
        int bUpdated = m_nGathered == 0 || m_digest.Update(m_pGather, m_nGathered);
        m_nGathered = 0;
        return bUpdated;
    }
    if (bLast) {
        int bUpdated = m_pThread->End(m_pGather, m_nGathered);
        delete m_pThread;
        m_pThread = NULL;
        m_nGathered = 0;
        return bUpdated;
    }
    int bFailed = 0;
    m_pGather = m_pThread->Exchange(m_pGather, m_nGathered, &bFailed);
    m_nGathered = 0;
    return bFailed ? 0 : 1;
}

int CDigestFeed::Finish(char* pszHex) {
    if (m_nAlgorithm == FTP_DIGEST_NONE) return 0;
    int bDone = !m_bFailed && Hand(1) && m_digest.Finish(pszHex);
    Cancel();
    return bDone;
}

void CDigestFeed::Cancel() {
    if (m_pThread != NULL) {
        m_pThread->End(NULL, 0);
        delete m_pThread;
        m_pThread = NULL;
    }
    free(m_pGather);
    m_pGather = NULL;
    m_nGathered = 0;
    m_nBytes = 0;
    m_bFailed = 0;
    m_nAlgorithm = FTP_DIGEST_NONE;
}
