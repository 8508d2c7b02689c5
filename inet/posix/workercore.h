// The state a connection's worker shares between its two halves: the
// thread with the caller's hand-over (worker.cpp) and the libcurl driver
// (driver.cpp).  Private to those two files.
#ifndef PELMOR_INET_POSIX_WORKERCORE_H
#define PELMOR_INET_POSIX_WORKERCORE_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "inet/posix/ring.h"
#include "inet/posix/worker.h"

namespace pelmor_inet {

/// The longest wait for the sockets; the time-outs shorten it.
const int kLongestWaitMs = 1000;

/// A side waiting for the other looks at it this often: the caller to see
/// that the worker still moves, the worker to show that it does.
const int kCheckEveryMs = 1000;

inline int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

enum class State {
    kIdle,     // no request
    kPosted,   // handed to the worker, not yet taken
    kRunning,  // sent; the server has not accepted a transfer
    kOpen,     // the server accepted the transfer (1xx), data may flow
    kDone      // ended; the outcome says how
};

// The worker's state lives apart from the Worker that owns it: the thread
// holds it too, so a thread that cannot be waited for (a libcurl call that
// does not return) never outlives its state.
struct Worker::Core {
    explicit Core(const Target& aim);
    ~Core();

    const Target target;
    CURLM* pMulti = nullptr;  // cleaned up by the thread as it ends; guarded by mutex from then
    CURL* pEasy = nullptr;
    CurlLists lists;  // the worker's only

    mutable std::mutex mutex;
    std::condition_variable callerWake;  // the caller waits on it
    std::condition_variable workerWake;  // the worker waits on it

    // The request and how it went.  Guarded by mutex; state is atomic so
    // that a side may look before it takes the lock.
    std::atomic<State> state{State::kIdle};
    Request request;  // written by the caller while kIdle, read by the worker while it runs
    Outcome outcome;  // written by the worker, read by the caller

    /// The connection's life.  Guarded by mutex.
    struct Life {
        bool bQuit = false;    // the Worker is going away
        bool bClosed = false;  // cancelled for good, or the worker stopped
        bool bStuck = false;   // the worker stopped moving: nothing is waited for
        bool bExited = false;  // the thread has cleaned up
    } life;

    /// What the caller's side asked of the running request (from any
    /// thread, for Cancel); read by the worker and its callbacks.
    struct Orders {
        std::atomic<bool> bAbort{false};
        std::atomic<bool> bCancelled{false};   // ... by Cancel
        std::atomic<bool> bDiscard{false};     // retrieval: drop what still arrives
        std::atomic<bool> bInputEnded{false};  // store: the caller wrote all
        void Reset() {
            bAbort = false;
            bCancelled = false;
            bDiscard = false;
            bInputEnded = false;
        }
    } orders;

    /// The bytes on their way, and what a waiting side needs before it is
    /// woken (0 when it does not wait).
    struct Flow {
        explicit Flow(size_t nRingSize) : ring(nRingSize) {}
        Ring ring;
        std::atomic<size_t> nCallerAwaitsData{0};  // retrieval: readable bytes
        std::atomic<size_t> nCallerAwaitsRoom{0};  // store: free bytes
        std::atomic<size_t> nWorkerAwaitsRoom{0};  // retrieval: free bytes
        std::atomic<size_t> nWorkerAwaitsData{0};  // store: readable bytes
        std::atomic<bool> bWorkerAwaitsCaller{false};
        std::atomic<long long> nReceived{0};  // data bytes of the request
        /// Only while neither side runs.
        void Reset() {
            ring.Reset();
            nCallerAwaitsData = 0;
            nCallerAwaitsRoom = 0;
            nWorkerAwaitsRoom = 0;
            nWorkerAwaitsData = 0;
            bWorkerAwaitsCaller = false;
            nReceived = 0;
        }
    } flow;

    /// When the worker last moved: the server's last sign of life (for the
    /// time-outs) and the last round of the worker's loop (for a caller
    /// that checks the worker is not stuck).
    struct Clock {
        std::atomic<int64_t> nLastActivityMs{0};
        std::atomic<int64_t> nHeartbeatMs{0};
    } clock;

    /// The driver's own, for the running request.
    struct Drive {
        bool bDialling = false;      // a connection is being dialled (timed by nConnectMs)
        bool bDataDial = false;      // ... and it is the data connection
        int64_t nDialStartMs = 0;
        bool bPassiveReply = false;  // a 227/229 arrived in this round
        bool bOutOfMemory = false;
        bool bOpenedUntold = false;  // the transfer was accepted; the caller is not yet woken for it
        bool bAuthAsked = false;        // an AUTH went out; its reply has not come
        bool bAuthRefused = false;      // ... and the server refused it
        bool bListingTooLarge = false;  // the listing grew past its cap
        std::string listing;
        curl_socket_t control = CURL_SOCKET_BAD;  // the control connection left open, if any
        /// Commands sent on the control connection whose final reply has
        /// not come: 0 between requests while the dialogue is in step.
        int nAwaitedReplies = 0;
    } drive;

    // libcurl's callbacks, on the worker's thread.  None of them lets an
    // exception into libcurl: a failure to allocate ends the request as out
    // of memory.
    static size_t OnHeader(char* pData, size_t nSize, size_t nItems, void* pCore) noexcept;
    static size_t OnWrite(char* pData, size_t nSize, size_t nItems, void* pCore) noexcept;
    static size_t OnRead(char* pBuffer, size_t nSize, size_t nItems, void* pCore) noexcept;
    static int OnDebug(CURL* pEasy, curl_infotype type, char* pData, size_t nSize, void* pCore) noexcept;

    // The thread (worker.cpp).
    void Run();

    // The driver (driver.cpp).
    /// Sets up the easy handle's callbacks; false when libcurl refused.
    bool SetUpCurl();
    void RunRequest();
    bool ControlAlive() const;
    /// A transfer over TLS is being set up on the control connection of an
    /// earlier request: its replies are waited for beside libcurl's sockets.
    bool WatchControl() const;
    void MarkActivity() { clock.nLastActivityMs.store(NowMs()); }
    bool TimedOut(int64_t nNow) const;
    int64_t TimeLeftMs(int64_t nNow) const;
    int WaitMs(int64_t nNow);

    // The hand-over (worker.cpp).
    /// The worker, before it waits for the network: the caller is woken for
    /// what is there if it waits for it.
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

}  // namespace pelmor_inet

#endif  // PELMOR_INET_POSIX_WORKERCORE_H
