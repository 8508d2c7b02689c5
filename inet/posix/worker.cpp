// The worker's thread and the hand-over between it and the caller's thread:
// what the caller's calls wait for, and what wakes them.  Neither side
// spins: a side that must wait sleeps on its condition variable, and the
// other wakes it only when it waits and what it waits for is there.  The libcurl loop
// that the thread runs for each request is driver.cpp's.
#include "inet/posix/worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "inet/posix/workercore.h"

namespace pelmor_inet {
namespace {

/// Bytes staged between the worker and the caller.
const size_t kRingSize = 1 << 20;

/// While data streams in, the caller is woken once this much is waiting.
const size_t kWakeBatch = 256 * 1024;

/// The most a listing may hold before it is taken for a runaway server
/// (PELMOR_ERROR_FTP_LISTING_TOO_LARGE, whose text names it).
const size_t kMaxListing = 64u << 20;

/// A worker whose loop has not come round for longer than its own
/// time-outs plus kStuckSlackMs has stopped: it is told to abort, and
/// given up after kAbortGraceMs more.
const int64_t kStuckSlackMs = 15000;
const int64_t kAbortGraceMs = 10000;

/// The thread is waited for this long when the connection is given up
/// (QUIT is bounded at 5 s); after that it is left to finish by itself.
const int64_t kShutdownWaitMs = 10000;

}  // namespace

Worker::Core::Core(const Target& aim) : target(aim), flow(kRingSize) {}

Worker::Core::~Core() {
    if (pEasy != nullptr) curl_easy_cleanup(pEasy);
    if (pMulti != nullptr) curl_multi_cleanup(pMulti);
}

// ---------------------------------------------------------------------------
// The thread

Worker::Worker(const Target& target) {
    std::shared_ptr<Core> pCore = std::make_shared<Core>(target);
    pCore->pMulti = curl_multi_init();
    pCore->pEasy = curl_easy_init();
    if (pCore->pMulti == nullptr || pCore->pEasy == nullptr) return;
    if (!pCore->SetUpCurl()) return;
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
        c.life.bQuit = true;
        if (c.state != State::kIdle) c.orders.bAbort = true;
        if (c.pMulti != nullptr) curl_multi_wakeup(c.pMulti);
        c.workerWake.notify_all();
        // Bounded: the thread holds the state too, and finishes by itself.
        bExited = c.callerWake.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMs), [&] { return c.life.bExited; });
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
            workerWake.wait(lock, [this] { return life.bQuit || state == State::kPosted; });
            if (state != State::kPosted) break;
            state = State::kRunning;
        }
        RunRequest();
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
    life.bExited = true;
    callerWake.notify_all();
}

// ---------------------------------------------------------------------------
// The caller's side

template <typename Pred>
bool Worker::Core::WaitForWorker(std::unique_lock<std::mutex>* pLock, Pred pred) {
    if (life.bStuck) return pred();
    const Settings& settings = request.settings;
    const int64_t nStuckMs = std::max<int64_t>(settings.nConnectMs, settings.nReceiveMs) + kStuckSlackMs;
    int64_t nAbortedAt = 0;
    for (;;) {
        if (callerWake.wait_for(*pLock, std::chrono::milliseconds(kCheckEveryMs), pred)) return true;
        int64_t nNow = NowMs();
        if (nNow - clock.nHeartbeatMs.load() <= nStuckMs) continue;
        if (nAbortedAt == 0) {
            orders.bAbort = true;
            if (pMulti != nullptr) curl_multi_wakeup(pMulti);
            workerWake.notify_all();
            nAbortedAt = nNow;
        } else if (nNow - nAbortedAt > kAbortGraceMs) {
            life.bStuck = true;
            life.bClosed = true;
            return pred();
        }
    }
}

Worker::Begun Worker::Begin(const Request& request) {
    Core& c = *m_pCore;
    const bool bTransfer = request.job == Job::kRetrieve || request.job == Job::kStore;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.life.bClosed) return Begun::kClosed;
        if (c.state != State::kIdle) return Begun::kBusy;
        c.request = request;  // may throw: nothing has changed yet
        c.outcome = Outcome();
        c.orders.Reset();
        c.flow.Reset();
        c.clock.nHeartbeatMs = NowMs();
        c.state = State::kPosted;
    }
    c.workerWake.notify_all();
    auto started = [&] {
        State state = c.state.load();
        return state == State::kDone || (bTransfer && state == State::kOpen);
    };
    std::unique_lock<std::mutex> lock(c.mutex);
    c.WaitForWorker(&lock, started);
    return c.outcome.bAccepted ? Begun::kOpen : Begun::kDone;
}

Outcome Worker::Progress() const {
    std::lock_guard<std::mutex> lock(m_pCore->mutex);
    return m_pCore->outcome;
}

long long Worker::Received() const {
    return m_pCore->flow.nReceived.load();
}

bool Worker::Cancelled() const {
    return m_pCore->orders.bCancelled.load();
}

size_t Worker::Read(char* pBuffer, size_t nWanted) {
    Core& c = *m_pCore;
    size_t nGot = 0;
    while (nGot < nWanted) {
        size_t nCount = c.flow.ring.Read(pBuffer + nGot, nWanted - nGot);
        if (nCount > 0) {
            nGot += nCount;
            size_t nRoom = c.flow.nWorkerAwaitsRoom.load();
            if (nRoom != 0 && c.flow.ring.Writable() >= nRoom) c.WakeWorker();
            continue;
        }
        // No more than the ring can hold is waited for: a caller asking for
        // more would wait for good, the worker for room.
        size_t nNeed = std::min(nWanted - nGot, c.flow.ring.Capacity() / 2);
        std::unique_lock<std::mutex> lock(c.mutex);
        if (c.state == State::kDone) {
            if (c.flow.ring.Readable() > 0) continue;
            break;
        }
        c.flow.nCallerAwaitsData = nNeed;
        bool bMoving =
            c.WaitForWorker(&lock, [&] { return c.flow.ring.Readable() >= nNeed || c.state == State::kDone; });
        c.flow.nCallerAwaitsData = 0;
        if (!bMoving && c.flow.ring.Readable() == 0) break;
    }
    return nGot;
}

size_t Worker::Write(const char* pData, size_t nLength) {
    Core& c = *m_pCore;
    size_t nDone = 0;
    while (nDone < nLength) {
        size_t nCount = c.flow.ring.Write(pData + nDone, nLength - nDone);
        if (nCount > 0) {
            nDone += nCount;
            size_t nData = c.flow.nWorkerAwaitsData.load();
            if (nData != 0 && c.flow.ring.Readable() >= nData) c.WakeWorker();
            continue;
        }
        size_t nNeed = std::min(nLength - nDone, c.flow.ring.Capacity() / 2);
        std::unique_lock<std::mutex> lock(c.mutex);
        if (c.state == State::kDone) break;
        c.flow.nCallerAwaitsRoom = nNeed;
        bool bMoving =
            c.WaitForWorker(&lock, [&] { return c.flow.ring.Writable() >= nNeed || c.state == State::kDone; });
        c.flow.nCallerAwaitsRoom = 0;
        if (!bMoving) break;
    }
    return nDone;
}

Outcome Worker::End() {
    Core& c = *m_pCore;
    // A store ends where the caller's bytes end.
    c.orders.bInputEnded = true;
    c.WakeWorker();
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
        c.orders.bAbort = true;
        if (c.pMulti != nullptr) curl_multi_wakeup(c.pMulti);
    }
    c.WakeWorker();
    return End();
}

bool Worker::Drain(int nWithinMs, Outcome* pOutcome) {
    Core& c = *m_pCore;
    c.orders.bDiscard = true;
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
        if (bForGood) c.life.bClosed = true;
        if (c.state == State::kIdle) return;
        c.orders.bCancelled = true;
        c.orders.bAbort = true;
        if (c.pMulti != nullptr) curl_multi_wakeup(c.pMulti);
        c.callerWake.notify_all();
    }
    c.WakeWorker();
}

// The lock is taken and let go before the notice: a side that is about to
// wait has then either seen what changed or waits already, and the woken
// side does not run into a lock that is still held.
void Worker::Core::WakeWorker() {
    { std::lock_guard<std::mutex> lock(mutex); }
    workerWake.notify_all();
}

void Worker::Core::WakeCaller() {
    { std::lock_guard<std::mutex> lock(mutex); }
    callerWake.notify_all();
}

void Worker::Core::HandOver() {
    size_t nData = flow.nCallerAwaitsData.load();
    if (drive.bOpenedUntold || (nData != 0 && flow.ring.Readable() >= nData)) WakeCaller();
    drive.bOpenedUntold = false;
}
// ---------------------------------------------------------------------------
// The worker's side: libcurl's data callbacks, on the worker's thread.

template <typename Pred>
void Worker::Core::WaitForCaller(std::unique_lock<std::mutex>* pLock, Pred pred) {
    // A caller still waiting for the transfer to open is what this waits for.
    if (drive.bOpenedUntold) callerWake.notify_all();
    drive.bOpenedUntold = false;
    flow.bWorkerAwaitsCaller = true;
    while (!workerWake.wait_for(*pLock, std::chrono::milliseconds(kCheckEveryMs), pred))
        clock.nHeartbeatMs.store(NowMs());
    flow.bWorkerAwaitsCaller = false;
    clock.nHeartbeatMs.store(NowMs());
    MarkActivity();
}

size_t Worker::Core::OnWrite(char* pData, size_t nSize, size_t nItems, void* pCore) noexcept {
    Core* self = static_cast<Core*>(pCore);
    size_t nLength = nSize * nItems;
    try {
        self->MarkActivity();
        self->flow.nReceived.fetch_add(static_cast<long long>(nLength));
        Job job = self->request.job;
        if (job == Job::kList) {
            if (self->drive.listing.size() + nLength > kMaxListing) {
                self->drive.bListingTooLarge = true;
                return 0;
            }
            self->drive.listing.append(pData, nLength);
            return nLength;
        }
        if (job != Job::kRetrieve) return nLength;

        Ring& ring = self->flow.ring;
        size_t nLeft = nLength;
        while (nLeft > 0) {
            if (self->orders.bAbort.load()) return 0;
            if (self->orders.bDiscard.load()) return nLength;
            size_t nCount = ring.Write(pData, nLeft);
            pData += nCount;
            nLeft -= nCount;
            // While data streams in, the caller is woken for large pieces
            // only; whatever is there when the stream pauses is handed over
            // before the worker waits for the network, so a slow server's
            // blocks still reach the caller as they arrive.
            if (nCount > 0) {
                size_t nData = self->flow.nCallerAwaitsData.load();
                if (nData != 0 && ring.Readable() >= std::max(nData, kWakeBatch)) self->WakeCaller();
            }
            if (nLeft == 0) break;
            self->HandOver();
            // The caller is behind: wait until half the ring is free, so the
            // two threads hand over large pieces rather than waking each
            // other for every block.
            size_t nNeed = std::min(nLeft, ring.Capacity() / 2);
            std::unique_lock<std::mutex> lock(self->mutex);
            self->flow.nWorkerAwaitsRoom = nNeed;
            self->WaitForCaller(&lock, [&] {
                return ring.Writable() >= nNeed || self->orders.bAbort.load() || self->orders.bDiscard.load();
            });
            self->flow.nWorkerAwaitsRoom = 0;
        }
        return nLength;
    } catch (...) {
        self->drive.bOutOfMemory = true;
        return 0;
    }
}

size_t Worker::Core::OnRead(char* pBuffer, size_t nSize, size_t nItems, void* pCore) noexcept {
    Core* self = static_cast<Core*>(pCore);
    size_t nWanted = nSize * nItems;
    try {
        Ring& ring = self->flow.ring;
        for (;;) {
            if (self->orders.bAbort.load()) return CURL_READFUNC_ABORT;
            size_t nCount = ring.Read(pBuffer, nWanted);
            if (nCount > 0) {
                size_t nRoom = self->flow.nCallerAwaitsRoom.load();
                if (nRoom != 0 && ring.Writable() >= nRoom) self->WakeCaller();
                self->MarkActivity();
                return nCount;
            }
            // The caller closed the file: what it wrote is all there is.
            if (self->orders.bInputEnded.load() && ring.Readable() == 0) return 0;
            std::unique_lock<std::mutex> lock(self->mutex);
            self->flow.nWorkerAwaitsData = 1;
            self->WaitForCaller(&lock, [&] {
                return ring.Readable() > 0 || self->orders.bInputEnded.load() || self->orders.bAbort.load();
            });
            self->flow.nWorkerAwaitsData = 0;
        }
    } catch (...) {
        self->drive.bOutOfMemory = true;
        return CURL_READFUNC_ABORT;
    }
}
}  // namespace pelmor_inet
