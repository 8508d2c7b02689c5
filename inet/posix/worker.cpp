#include "inet/posix/worker.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "inet/posix/ftptext.h"

namespace pelmor_inet {
namespace {

/// Bytes staged between the worker and the caller.
const size_t kRingSize = 1 << 20;

/// A thread about to wait for the other first looks for this long: the
/// other side usually answers sooner than a sleeping thread is woken.
const int kSpinMicroseconds = 500;

/// While data streams in, the caller is woken once this much is waiting.
const size_t kWakeBatch = 256 * 1024;

/// The most a listing may hold before it is taken for a runaway server
/// (PELMOR_ERROR_FTP_LISTING_TOO_LARGE, whose text names it).
const size_t kMaxListing = 64u << 20;

/// The most reply lines a request keeps.
const size_t kMaxKeptLines = 256;

/// The longest wait for the sockets; the time-outs shorten it.
const int kLongestWaitMs = 1000;

/// While a data connection is dialled, waits are short: libcurl 7.88 can be
/// left right after a 227 or 229 reply with no socket to wait on and no
/// timer set, and is then driven again at once instead of sitting out a wait.
const int kDialWaitMs = 10;
const int kDriveAgainAfterPassiveReply = 2;

/// Over TLS libcurl 7.88 starts the data connection's handshake as soon as
/// it is connected and then waits on that socket alone, while the commands
/// before the RETR (TYPE, SIZE, REST) still wait for their replies; a
/// server that takes the handshake only after the RETR (vsftpd) leaves it
/// to sit out a whole wait for each of them.  So until the first data byte
/// the control connection is watched too, at most this many waits (a reply
/// libcurl does not read would keep waking it).
const int kMostControlWatches = 64;

/// A caller waiting for the worker looks at it this often.  A worker whose
/// loop has not come round for longer than its own time-outs plus
/// kStuckSlackMs has stopped: it is told to abort, and given up after
/// kAbortGraceMs more.
const int kCheckEveryMs = 1000;
const int64_t kStuckSlackMs = 15000;
const int64_t kAbortGraceMs = 10000;

/// The thread is waited for this long when the connection is given up
/// (QUIT is bounded at 5 s); after that it is left to finish by itself.
const int64_t kShutdownWaitMs = 10000;

std::atomic<unsigned long long> s_nWaits{0};

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// Looks for pred for a moment, yielding the processor, before the caller
/// takes the lock and sleeps on it.
template <typename Pred>
void SpinBriefly(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
    while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

/// A single-producer, single-consumer ring of bytes.
class Ring {
public:
    explicit Ring(size_t nCapacity)
        : m_pBytes(new char[nCapacity]), m_nCapacity(nCapacity), m_nMask(nCapacity - 1) {}
    size_t Readable() const { return m_nTail.load() - m_nHead.load(); }
    size_t Writable() const { return m_nCapacity - Readable(); }
    size_t Capacity() const { return m_nCapacity; }

    /// Producer: copies what fits; yields the count.
    size_t Write(const char* pData, size_t nLength) {
        size_t nTail = m_nTail.load(std::memory_order_relaxed);
        size_t nCount = std::min(nLength, m_nCapacity - (nTail - m_nHead.load()));
        size_t nOffset = nTail & m_nMask;
        size_t nFirst = std::min(nCount, m_nCapacity - nOffset);
        memcpy(m_pBytes.get() + nOffset, pData, nFirst);
        memcpy(m_pBytes.get(), pData + nFirst, nCount - nFirst);
        m_nTail.store(nTail + nCount);
        return nCount;
    }

    /// Consumer: copies what is there, up to nLength; yields the count.
    size_t Read(char* pData, size_t nLength) {
        size_t nHead = m_nHead.load(std::memory_order_relaxed);
        size_t nCount = std::min(nLength, m_nTail.load() - nHead);
        size_t nOffset = nHead & m_nMask;
        size_t nFirst = std::min(nCount, m_nCapacity - nOffset);
        memcpy(pData, m_pBytes.get() + nOffset, nFirst);
        memcpy(pData + nFirst, m_pBytes.get(), nCount - nFirst);
        m_nHead.store(nHead + nCount);
        return nCount;
    }

    /// Only while neither side runs.
    void Reset() {
        m_nHead.store(0);
        m_nTail.store(0);
    }

private:
    std::unique_ptr<char[]> m_pBytes;
    size_t m_nCapacity;
    size_t m_nMask;
    std::atomic<size_t> m_nHead{0};  // advanced by the consumer
    std::atomic<size_t> m_nTail{0};  // advanced by the producer
};

enum class State {
    kIdle,     // no request
    kPosted,   // handed to the worker, not yet taken
    kRunning,  // sent; the server has not accepted a transfer
    kOpen,     // the server accepted the transfer (1xx), data may flow
    kDone      // ended; the outcome says how
};

}  // namespace

// The worker's state lives apart from the Worker that owns it: the thread
// holds it too, so a thread that cannot be waited for (a libcurl call that
// does not return) never outlives its state.
struct Worker::Core {
    explicit Core(const Target& aim) : target(aim), ring(kRingSize) {}
    ~Core() {
        if (pEasy != nullptr) curl_easy_cleanup(pEasy);
        if (pMulti != nullptr) curl_multi_cleanup(pMulti);
    }

    const Target target;
    CURLM* pMulti = nullptr;  // cleaned up by the thread as it ends; guarded by mutex from then
    CURL* pEasy = nullptr;
    CurlLists lists;  // the worker's only

    mutable std::mutex mutex;
    std::condition_variable callerWake;  // the caller waits on it
    std::condition_variable workerWake;  // the worker waits on it

    // Guarded by mutex; state is atomic so that a spinning side may look
    // before it takes the lock.
    std::atomic<State> state{State::kIdle};
    bool bQuit = false;    // the Worker is going away
    bool bClosed = false;  // cancelled for good, or the worker stopped
    bool bStuck = false;   // the worker stopped moving: nothing is waited for
    bool bExited = false;  // the thread has cleaned up
    Request request;       // written by the caller while kIdle, read by the worker while it runs
    Outcome outcome;       // written by the worker, read by the caller

    // The hand-over, shared with the callbacks of the running request.
    Ring ring;
    std::atomic<bool> bAbort{false};
    std::atomic<bool> bCancelled{false};   // ... by Cancel, from any thread
    std::atomic<bool> bDiscard{false};     // retrieval: drop what still arrives
    std::atomic<bool> bInputEnded{false};  // store: the caller wrote all
    // What a waiting side needs before it is woken; 0 when it does not wait.
    std::atomic<size_t> nCallerAwaitsData{0};  // retrieval: readable bytes
    std::atomic<size_t> nCallerAwaitsRoom{0};  // store: free bytes
    std::atomic<size_t> nWorkerAwaitsRoom{0};  // retrieval: free bytes
    std::atomic<size_t> nWorkerAwaitsData{0};  // store: readable bytes
    std::atomic<bool> bWorkerAwaitsCaller{false};
    std::atomic<int64_t> nLastActivityMs{0};
    std::atomic<int64_t> nHeartbeatMs{0};  // the worker's loop came round
    std::atomic<long long> nReceived{0};

    // The worker's own, for the running request.
    bool bDialling = false;      // a connection is being dialled (timed by nConnectMs)
    bool bDataDial = false;      // ... and it is the data connection
    int64_t nDialStartMs = 0;
    bool bPassiveReply = false;  // a 227/229 arrived in this round
    bool bOutOfMemory = false;
    bool bAuthAsked = false;    // an AUTH went out; its reply has not come
    bool bAuthRefused = false;  // ... and the server refused it
    bool bListingTooLarge = false;
    std::string listing;
    curl_socket_t control = CURL_SOCKET_BAD;  // the control connection left open, if any

    static size_t OnHeader(char* pData, size_t nSize, size_t nItems, void* pCore) noexcept;
    static size_t OnWrite(char* pData, size_t nSize, size_t nItems, void* pCore) noexcept;
    static size_t OnRead(char* pBuffer, size_t nSize, size_t nItems, void* pCore) noexcept;
    static int OnDebug(CURL* pEasy, curl_infotype type, char* pData, size_t nSize, void* pCore) noexcept;

    void Run();
    void RunRequest();
    bool ControlAlive() const;
    /// A transfer over TLS is being set up on the control connection of an
    /// earlier request: its replies are waited for beside libcurl's sockets.
    bool WatchControl() const;
    void MarkActivity() { nLastActivityMs.store(NowMs()); }
    bool TimedOut(int64_t nNow) const;
    int64_t TimeLeftMs(int64_t nNow) const;
    int WaitMs(int64_t nNow);
    void HandOver();
    void WakeCaller();
    void WakeWorker();
    /// With the lock held: the caller waits for pred, with a bound of its
    /// own.  False when the worker stopped moving.
    template <typename Pred>
    bool WaitForWorker(std::unique_lock<std::mutex>* pLock, Pred pred);
    /// With the lock held: the worker, inside a callback, waits for the
    /// caller until pred.
    template <typename Pred>
    void WaitForCaller(std::unique_lock<std::mutex>* pLock, Pred pred);
};

unsigned long long WaitCount() {
    return s_nWaits.load();
}

// ---------------------------------------------------------------------------
// Set-up and the thread

Worker::Worker(const Target& target) {
    std::shared_ptr<Core> pCore = std::make_shared<Core>(target);
    pCore->pMulti = curl_multi_init();
    pCore->pEasy = curl_easy_init();
    if (pCore->pMulti == nullptr || pCore->pEasy == nullptr) return;
    CURL* e = pCore->pEasy;
    void* pData = pCore.get();
    bool bSet = curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Core::OnHeader) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_HEADERDATA, pData) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Core::OnWrite) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_WRITEDATA, pData) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_READFUNCTION, &Core::OnRead) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_READDATA, pData) == CURLE_OK &&
                // The debug callback says when a command goes out, which
                // ends the dial of a data connection.  It keeps nothing.
                curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Core::OnDebug) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_DEBUGDATA, pData) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_VERBOSE, 1L) == CURLE_OK;
    if (!bSet) return;
    try {
        m_thread = std::thread([pCore] { pCore->Run(); });
    } catch (...) {
        return;
    }
    m_pCore = pCore;
}

Worker::~Worker() {
    if (!m_pCore) return;
    Core& c = *m_pCore;
    bool bExited = false;
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        c.bQuit = true;
        if (c.state != State::kIdle) c.bAbort = true;
        if (c.pMulti != nullptr) curl_multi_wakeup(c.pMulti);
        c.workerWake.notify_all();
        // Bounded: the thread holds the state too, and finishes by itself.
        bExited = c.callerWake.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMs), [&] { return c.bExited; });
    }
    // Past its clean-up the thread only lets go of its locks and its state.
    if (bExited) {
        m_thread.join();
    } else {
        m_thread.detach();
    }
}

bool Worker::Ready() const {
    return m_pCore != nullptr;
}

void Worker::Core::Run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            workerWake.wait(lock, [this] { return bQuit || state == State::kPosted; });
            if (state != State::kPosted) break;
            state = State::kRunning;
        }
        RunRequest();
        // In a list of files the next request follows at once.
        SpinBriefly([this] { return state.load() == State::kPosted; });
    }
    // Giving the connection up: QUIT through a request of its own, with
    // its own bound, and only on a control connection that is still there
    // (libcurl would log on again to send it on a dead one).  It keeps the
    // last request's settings: with others (plain FTP after TLS) libcurl
    // would not reuse the connection, and would log on afresh to send it.
    if (ControlAlive()) {
        Settings settings = request.settings;
        request = Request();
        request.job = Job::kQuit;
        request.settings = settings;
        RunRequest();
    }
    curl_easy_cleanup(pEasy);
    pEasy = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    curl_multi_cleanup(pMulti);
    pMulti = nullptr;
    bExited = true;
    callerWake.notify_all();
}

bool Worker::Core::ControlAlive() const {
    if (control == CURL_SOCKET_BAD) return false;
    // Readable means closed by the server, or about to be (a 421).
    struct pollfd poller = {control, POLLIN, 0};
    return poll(&poller, 1, 0) == 0;
}

bool Worker::Core::WatchControl() const {
    const Job job = request.job;
    return request.settings.bTls && control != CURL_SOCKET_BAD && state.load() == State::kRunning &&
           nReceived.load() == 0 && (job == Job::kRetrieve || job == Job::kStore || job == Job::kList);
}

void Worker::Core::RunRequest() {
    const Request& r = request;
    listing.clear();
    bOutOfMemory = false;
    bAuthAsked = false;
    bAuthRefused = false;
    bListingTooLarge = false;
    // Until the first command goes out (at once on a connection that is
    // already there) or the server greets, the control connection may be
    // being dialled.
    bDialling = true;
    bDataDial = false;
    nDialStartMs = NowMs();
    MarkActivity();
    nHeartbeatMs.store(NowMs());

    CURLcode result = CURLE_OK;
    long nVerifyResult = 0;
    bool bApplied = false;
    bool bNewControl = false;
    try {
        bApplied = ApplyRequest(pEasy, target, r, &lists);
    } catch (...) {
        bOutOfMemory = true;
    }
    if (!bApplied) {
        result = bOutOfMemory ? CURLE_OUT_OF_MEMORY : CURLE_URL_MALFORMAT;
    } else if (curl_multi_add_handle(pMulti, pEasy) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
    } else {
        int nDrivenAgain = 0;
        int nControlWatches = 0;
        for (;;) {
            nHeartbeatMs.store(NowMs());
            if (bAbort.load()) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            bPassiveReply = false;
            int nRunning = 0;
            if (curl_multi_perform(pMulti, &nRunning) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
            bool bFinished = false;
            int nQueued = 0;
            while (CURLMsg* pMessage = curl_multi_info_read(pMulti, &nQueued)) {
                if (pMessage->msg == CURLMSG_DONE) {
                    result = pMessage->data.result;
                    bFinished = true;
                }
            }
            if (bFinished) break;
            if (nRunning == 0) {
                result = CURLE_GOT_NOTHING;
                break;
            }
            int64_t nNow = NowMs();
            if (TimedOut(nNow)) {
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            HandOver();
            if (bPassiveReply && nDrivenAgain < kDriveAgainAfterPassiveReply) {
                ++nDrivenAgain;
                continue;
            }
            nDrivenAgain = 0;
            struct curl_waitfd controlWatch = {control, CURL_WAIT_POLLIN, 0};
            bool bWatchControl = WatchControl() && nControlWatches < kMostControlWatches;
            if (bWatchControl) ++nControlWatches;
            curl_multi_poll(pMulti, bWatchControl ? &controlWatch : nullptr, bWatchControl ? 1 : 0, WaitMs(nNow),
                            nullptr);
            s_nWaits.fetch_add(1);
        }
        // A new control connection starts as the server's defaults say
        // (ASCII, among others).
        long nConnects = 1;
        if (curl_easy_getinfo(pEasy, CURLINFO_NUM_CONNECTS, &nConnects) != CURLE_OK) nConnects = 1;
        bNewControl = nConnects > 0;
        // Whether the control connection stays for the next request.
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(pEasy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) socket = CURL_SOCKET_BAD;
        control = socket;
        if (result == CURLE_PEER_FAILED_VERIFICATION &&
            curl_easy_getinfo(pEasy, CURLINFO_SSL_VERIFYRESULT, &nVerifyResult) != CURLE_OK)
            nVerifyResult = 0;
        curl_multi_remove_handle(pMulti, pEasy);
    }
    if (bAuthRefused) result = CURLE_USE_SSL_FAILED;
    if (bListingTooLarge) result = CURLE_FILESIZE_EXCEEDED;
    if (bOutOfMemory) result = CURLE_OUT_OF_MEMORY;
    {
        std::lock_guard<std::mutex> lock(mutex);
        outcome.result = result;
        outcome.nReceived = nReceived.load();
        outcome.nVerifyResult = nVerifyResult;
        outcome.bNewControl = bNewControl;
        outcome.listing.swap(listing);
        state = State::kDone;
    }
    callerWake.notify_all();
}

bool Worker::Core::TimedOut(int64_t nNow) const {
    return TimeLeftMs(nNow) <= 0;
}

int64_t Worker::Core::TimeLeftMs(int64_t nNow) const {
    // While the worker waits for the caller, the server is not the one late.
    if (bWorkerAwaitsCaller.load()) return kLongestWaitMs;
    const Settings& settings = request.settings;
    if (bDialling) return static_cast<int64_t>(settings.nConnectMs) - (nNow - nDialStartMs);
    return static_cast<int64_t>(settings.nReceiveMs) - (nNow - nLastActivityMs.load());
}

int Worker::Core::WaitMs(int64_t nNow) {
    int64_t nWait = bDialling && bDataDial ? kDialWaitMs : kLongestWaitMs;
    nWait = std::min(nWait, std::max<int64_t>(TimeLeftMs(nNow), 1));
    long nCurlMs = -1;
    if (curl_multi_timeout(pMulti, &nCurlMs) == CURLM_OK && nCurlMs >= 0) nWait = std::min<int64_t>(nWait, nCurlMs);
    return static_cast<int>(nWait);
}

// ---------------------------------------------------------------------------
// The caller's side

template <typename Pred>
bool Worker::Core::WaitForWorker(std::unique_lock<std::mutex>* pLock, Pred pred) {
    if (bStuck) return pred();
    const Settings& settings = request.settings;
    const int64_t nStuckMs = std::max<int64_t>(settings.nConnectMs, settings.nReceiveMs) + kStuckSlackMs;
    int64_t nAbortedAt = 0;
    for (;;) {
        if (callerWake.wait_for(*pLock, std::chrono::milliseconds(kCheckEveryMs), pred)) return true;
        int64_t nNow = NowMs();
        if (nNow - nHeartbeatMs.load() <= nStuckMs) continue;
        if (nAbortedAt == 0) {
            bAbort = true;
            if (pMulti != nullptr) curl_multi_wakeup(pMulti);
            workerWake.notify_all();
            nAbortedAt = nNow;
        } else if (nNow - nAbortedAt > kAbortGraceMs) {
            bStuck = true;
            bClosed = true;
            return pred();
        }
    }
}

Worker::Begun Worker::Begin(const Request& request) {
    Core& c = *m_pCore;
    const bool bTransfer = request.job == Job::kRetrieve || request.job == Job::kStore;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.bClosed) return Begun::kClosed;
        if (c.state != State::kIdle) return Begun::kBusy;
        c.request = request;  // may throw: nothing has changed yet
        c.outcome = Outcome();
        c.ring.Reset();
        c.bAbort = false;
        c.bCancelled = false;
        c.bDiscard = false;
        c.bInputEnded = false;
        c.nCallerAwaitsData = 0;
        c.nCallerAwaitsRoom = 0;
        c.nWorkerAwaitsRoom = 0;
        c.nWorkerAwaitsData = 0;
        c.bWorkerAwaitsCaller = false;
        c.nReceived = 0;
        c.nHeartbeatMs = NowMs();
        c.state = State::kPosted;
    }
    c.workerWake.notify_all();
    auto started = [&] {
        State state = c.state.load();
        return state == State::kDone || (bTransfer && state == State::kOpen);
    };
    SpinBriefly(started);
    std::unique_lock<std::mutex> lock(c.mutex);
    c.WaitForWorker(&lock, started);
    return c.outcome.bAccepted ? Begun::kOpen : Begun::kDone;
}

Outcome Worker::Progress() const {
    std::lock_guard<std::mutex> lock(m_pCore->mutex);
    return m_pCore->outcome;
}

long long Worker::Received() const {
    return m_pCore->nReceived.load();
}

bool Worker::Cancelled() const {
    return m_pCore->bCancelled.load();
}

size_t Worker::Read(char* pBuffer, size_t nWanted) {
    Core& c = *m_pCore;
    size_t nGot = 0;
    while (nGot < nWanted) {
        size_t nCount = c.ring.Read(pBuffer + nGot, nWanted - nGot);
        if (nCount > 0) {
            nGot += nCount;
            size_t nRoom = c.nWorkerAwaitsRoom.load();
            if (nRoom != 0 && c.ring.Writable() >= nRoom) c.WakeWorker();
            continue;
        }
        size_t nNeed = nWanted - nGot;
        SpinBriefly([&] { return c.ring.Readable() >= nNeed || c.state.load() == State::kDone; });
        std::unique_lock<std::mutex> lock(c.mutex);
        if (c.state == State::kDone) {
            if (c.ring.Readable() > 0) continue;
            break;
        }
        c.nCallerAwaitsData = nNeed;
        bool bMoving =
            c.WaitForWorker(&lock, [&] { return c.ring.Readable() >= nNeed || c.state == State::kDone; });
        c.nCallerAwaitsData = 0;
        if (!bMoving && c.ring.Readable() == 0) break;
    }
    return nGot;
}

size_t Worker::Write(const char* pData, size_t nLength) {
    Core& c = *m_pCore;
    size_t nDone = 0;
    while (nDone < nLength) {
        size_t nCount = c.ring.Write(pData + nDone, nLength - nDone);
        if (nCount > 0) {
            nDone += nCount;
            size_t nData = c.nWorkerAwaitsData.load();
            if (nData != 0 && c.ring.Readable() >= nData) c.WakeWorker();
            continue;
        }
        size_t nNeed = std::min(nLength - nDone, c.ring.Capacity() / 2);
        std::unique_lock<std::mutex> lock(c.mutex);
        if (c.state == State::kDone) break;
        c.nCallerAwaitsRoom = nNeed;
        bool bMoving =
            c.WaitForWorker(&lock, [&] { return c.ring.Writable() >= nNeed || c.state == State::kDone; });
        c.nCallerAwaitsRoom = 0;
        if (!bMoving) break;
    }
    return nDone;
}

Outcome Worker::End() {
    Core& c = *m_pCore;
    // A store ends where the caller's bytes end.
    c.bInputEnded = true;
    c.WakeWorker();
    SpinBriefly([&] { return c.state.load() == State::kDone || c.state.load() == State::kIdle; });
    std::unique_lock<std::mutex> lock(c.mutex);
    Outcome outcome;
    if (c.state == State::kIdle) return outcome;
    if (!c.WaitForWorker(&lock, [&] { return c.state == State::kDone; })) {
        // The worker is left to itself; the connection is no more.
        outcome.result = CURLE_OPERATION_TIMEDOUT;
        return outcome;
    }
    outcome = std::move(c.outcome);
    c.state = State::kIdle;
    return outcome;
}

Outcome Worker::Abort() {
    Core& c = *m_pCore;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.state == State::kIdle) return Outcome();
        c.bAbort = true;
        if (c.pMulti != nullptr) curl_multi_wakeup(c.pMulti);
    }
    c.WakeWorker();
    return End();
}

bool Worker::Drain(int nWithinMs, Outcome* pOutcome) {
    Core& c = *m_pCore;
    c.bDiscard = true;
    c.WakeWorker();
    bool bEnded;
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        bEnded = c.callerWake.wait_for(lock, std::chrono::milliseconds(nWithinMs),
                                       [&] { return c.state == State::kDone || c.state == State::kIdle; });
    }
    *pOutcome = bEnded ? End() : Abort();
    return bEnded;
}

void Worker::Cancel(bool bForGood) {
    Core& c = *m_pCore;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (bForGood) c.bClosed = true;
        if (c.state == State::kIdle) return;
        c.bCancelled = true;
        c.bAbort = true;
        if (c.pMulti != nullptr) curl_multi_wakeup(c.pMulti);
        c.callerWake.notify_all();
    }
    c.WakeWorker();
}

void Worker::Core::WakeWorker() {
    std::lock_guard<std::mutex> lock(mutex);
    workerWake.notify_all();
}

void Worker::Core::WakeCaller() {
    std::lock_guard<std::mutex> lock(mutex);
    callerWake.notify_all();
}

void Worker::Core::HandOver() {
    size_t nData = nCallerAwaitsData.load();
    if (nData != 0 && ring.Readable() >= nData) WakeCaller();
}

// ---------------------------------------------------------------------------
// Callbacks, on the worker's thread.  None of them lets an exception into
// libcurl: a failure to allocate ends the request as out of memory.

template <typename Pred>
void Worker::Core::WaitForCaller(std::unique_lock<std::mutex>* pLock, Pred pred) {
    bWorkerAwaitsCaller = true;
    while (!workerWake.wait_for(*pLock, std::chrono::milliseconds(kCheckEveryMs), pred))
        nHeartbeatMs.store(NowMs());
    bWorkerAwaitsCaller = false;
    nHeartbeatMs.store(NowMs());
    MarkActivity();
}

int Worker::Core::OnDebug(CURL*, curl_infotype type, char* pData, size_t nSize, void* pCore) noexcept {
    // A command went out: any dial before it has ended.  Only its verb is
    // looked at, and only for AUTH: the rest (PASS among the commands) is not.
    if (type == CURLINFO_HEADER_OUT) {
        Core* self = static_cast<Core*>(pCore);
        self->bDialling = false;
        self->MarkActivity();
        if (nSize >= 5 && memcmp(pData, "AUTH ", 5) == 0) self->bAuthAsked = true;
    }
    return 0;
}

size_t Worker::Core::OnHeader(char* pData, size_t nSize, size_t nItems, void* pCore) noexcept {
    Core* self = static_cast<Core*>(pCore);
    size_t nLength = nSize * nItems;
    try {
        self->MarkActivity();
        self->bDialling = false;
        long nCode = FinalReplyCode(pData, nLength);
        const Request& r = self->request;
        if (nCode == 0 && !r.bKeepReplyLines) return nLength;
        std::string line = CleanReplyText(pData, nLength);
        const bool bTransfer = r.job == Job::kRetrieve || r.job == Job::kStore;
        const bool bOpened = bTransfer && (nCode == 125 || nCode == 150);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            Outcome& o = self->outcome;
            if (o.lines.size() < kMaxKeptLines) o.lines.push_back(line);
            if (nCode != 0) {
                if (o.bAccepted && nCode >= 200) o.nFinalReplyCode = nCode;
                o.nReplyCode = nCode;
                if (bOpened) {
                    o.bAccepted = true;
                    o.opening = line;
                    if (self->state == State::kRunning) self->state = State::kOpen;
                }
                o.reply.swap(line);
            }
        }
        if (bOpened) self->callerWake.notify_all();
        if (self->bAuthAsked && nCode != 0) {
            self->bAuthAsked = false;
            // libcurl asks AUTH SSL once AUTH TLS is refused; TLS is all the
            // layer asks for, so the refusal ends the logon here.
            if (nCode != 234 && nCode != 334) {
                self->bAuthRefused = true;
                return 0;
            }
        }
        if (IsPassiveReply(nCode)) {
            // The data connection is dialled now, with the connect time-out.
            self->bDialling = true;
            self->bDataDial = true;
            self->nDialStartMs = NowMs();
            self->bPassiveReply = true;
        }
        return nLength;
    } catch (...) {
        self->bOutOfMemory = true;
        return 0;
    }
}

size_t Worker::Core::OnWrite(char* pData, size_t nSize, size_t nItems, void* pCore) noexcept {
    Core* self = static_cast<Core*>(pCore);
    size_t nLength = nSize * nItems;
    try {
        self->MarkActivity();
        self->nReceived.fetch_add(static_cast<long long>(nLength));
        Job job = self->request.job;
        if (job == Job::kList) {
            if (self->listing.size() + nLength > kMaxListing) {
                self->bListingTooLarge = true;
                return 0;
            }
            self->listing.append(pData, nLength);
            return nLength;
        }
        if (job != Job::kRetrieve) return nLength;

        Ring& ring = self->ring;
        size_t nLeft = nLength;
        while (nLeft > 0) {
            if (self->bAbort.load()) return 0;
            if (self->bDiscard.load()) return nLength;
            size_t nCount = ring.Write(pData, nLeft);
            pData += nCount;
            nLeft -= nCount;
            // While data streams in, the caller is woken for large pieces
            // only; whatever is there when the stream pauses is handed over
            // before the worker waits for the network, so a slow server's
            // blocks still reach the caller as they arrive.
            if (nCount > 0) {
                size_t nData = self->nCallerAwaitsData.load();
                if (nData != 0 && ring.Readable() >= std::max(nData, kWakeBatch)) self->WakeCaller();
            }
            if (nLeft == 0) break;
            self->HandOver();
            // The caller is behind: wait until half the ring is free, so the
            // two threads hand over large pieces rather than waking each
            // other for every block.
            size_t nNeed = std::min(nLeft, ring.Capacity() / 2);
            std::unique_lock<std::mutex> lock(self->mutex);
            self->nWorkerAwaitsRoom = nNeed;
            self->WaitForCaller(&lock, [&] {
                return ring.Writable() >= nNeed || self->bAbort.load() || self->bDiscard.load();
            });
            self->nWorkerAwaitsRoom = 0;
        }
        return nLength;
    } catch (...) {
        self->bOutOfMemory = true;
        return 0;
    }
}

size_t Worker::Core::OnRead(char* pBuffer, size_t nSize, size_t nItems, void* pCore) noexcept {
    Core* self = static_cast<Core*>(pCore);
    size_t nWanted = nSize * nItems;
    try {
        Ring& ring = self->ring;
        for (;;) {
            if (self->bAbort.load()) return CURL_READFUNC_ABORT;
            size_t nCount = ring.Read(pBuffer, nWanted);
            if (nCount > 0) {
                size_t nRoom = self->nCallerAwaitsRoom.load();
                if (nRoom != 0 && ring.Writable() >= nRoom) self->WakeCaller();
                self->MarkActivity();
                return nCount;
            }
            // The caller closed the file: what it wrote is all there is.
            if (self->bInputEnded.load() && ring.Readable() == 0) return 0;
            std::unique_lock<std::mutex> lock(self->mutex);
            self->nWorkerAwaitsData = 1;
            self->WaitForCaller(&lock, [&] {
                return ring.Readable() > 0 || self->bInputEnded.load() || self->bAbort.load();
            });
            self->nWorkerAwaitsData = 0;
        }
    } catch (...) {
        self->bOutOfMemory = true;
        return CURL_READFUNC_ABORT;
    }
}

}  // namespace pelmor_inet
