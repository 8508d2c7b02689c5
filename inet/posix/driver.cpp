// The libcurl driver: a request run on the multi handle by the caller's
// calls, with the waits, time-outs and the workarounds for libcurl 7.88
// that this takes, and the callbacks that move the bytes and watch the
// dialogue.  What a reply means is connection.cpp's (NoteReply).
#include "inet/posix/driver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "inet/posix/connection.h"
#include "inet/posix/ftptext.h"

namespace pelmor_inet {
namespace {

/// How long a QUIT's reply is waited for, as the QUIT request is bounded.
const int64_t kQuitReplyMs = 5000;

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

/// The most one write callback brings: libcurl's receive buffer
/// (request.cpp sets it).  The stash holds two, and receiving pauses while
/// less than one would fit, so the rest of a read libcurl has made always
/// finds room.
const size_t kLargestDelivery = kTransferBufferSize;
const size_t kStashSize = 2 * kLargestDelivery;

/// The most a listing may hold before it is taken for a runaway server
/// (PELMOR_ERROR_FTP_LISTING_TOO_LARGE, whose text names it).
const size_t kMaxListing = 64u << 20;

/// The control connection's keep-alive: probes after this much silence,
/// and this far apart.  Data connections live for one transfer and get none.
const int kKeepAliveIdleSeconds = 60;
const int kKeepAliveIntervalSeconds = 60;

std::atomic<unsigned long long> s_nWaits{0};

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

unsigned long long WaitCount() {
    return s_nWaits.load();
}

Driver::Flow::Flow() : stash(kStashSize) {}

Driver::Driver(const Target& target) : m_target(target) {
    m_pMulti = curl_multi_init();
    m_pEasy = curl_easy_init();
    if (m_pMulti == nullptr || m_pEasy == nullptr || !SetUpCurl()) {
        if (m_pEasy != nullptr) curl_easy_cleanup(m_pEasy);
        if (m_pMulti != nullptr) curl_multi_cleanup(m_pMulti);
        m_pEasy = nullptr;
        m_pMulti = nullptr;
    }
}

Driver::~Driver() {
    if (!Ready()) return;
    if (Running()) Finish(CURLE_ABORTED_BY_CALLBACK);
    // Giving the connection up: QUIT through a request of its own, with
    // its own bound, and only on a control connection that is still there
    // (libcurl would log on again to send it on a dead one).  It keeps the
    // last request's settings: with others (plain FTP after TLS) libcurl
    // would not reuse the connection, and would log on afresh to send it.
    if (ControlAlive() && !m_request.settings.bTls) {
        QuitPlain();
    } else if (ControlAlive()) {
        Settings settings = m_request.settings;
        m_request = Request();
        m_request.job = Job::kQuit;
        m_request.settings = settings;
        m_outcome = Outcome();
        m_orders.bAbort = false;
        m_state = State::kRunning;
        if (Start()) DriveUntil([] { return false; });
    }
    curl_easy_cleanup(m_pEasy);
    curl_multi_cleanup(m_pMulti);
}

bool Driver::Ready() const {
    return m_pEasy != nullptr;
}

bool Driver::SetUpCurl() {
    CURL* e = m_pEasy;
    void* pData = this;
    return curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Driver::OnHeader) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_HEADERDATA, pData) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Driver::OnWrite) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_WRITEDATA, pData) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_READFUNCTION, &Driver::OnRead) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_READDATA, pData) == CURLE_OK &&
           // The watchdog inside libcurl's own waits.
           curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Driver::OnProgress) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_XFERINFODATA, pData) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Driver::OnSocketOption) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, pData) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Driver::OnCloseSocket) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, pData) == CURLE_OK &&
           // The debug callback says when a command goes out, which
           // ends the dial of a data connection.  It keeps nothing.
           curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Driver::OnDebug) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_DEBUGDATA, pData) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_VERBOSE, 1L) == CURLE_OK
#if LIBCURL_VERSION_NUM >= 0x075700
           // A name still being looked up when a request is given up is
           // left to its thread: removing the handle would wait for it.
           && curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK
#endif
        ;
}

// ---------------------------------------------------------------------------
// The caller's calls

Driver::Begun Driver::Begin(const Request& request) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bClosed.load()) return Begun::kClosed;
        if (m_state != State::kIdle) return Begun::kBusy;
        m_request = request;  // may throw: nothing has changed yet
        m_outcome = Outcome();
        m_orders.bAbort = false;
        m_orders.bCancelled = false;
        m_state = State::kRunning;
    }
    m_orders.bDiscard = false;
    m_orders.bInputEnded = false;
    m_flow.stash.Reset();
    m_flow.pDest = nullptr;
    m_flow.nDestSize = 0;
    m_flow.nDestFilled = 0;
    m_flow.bReceivePaused = false;
    m_flow.bSendPaused = false;
    m_flow.nReceived = 0;
    if (Start()) {
        const bool bTransfer = request.job == Job::kRetrieve || request.job == Job::kStore;
        DriveUntil([&] { return bTransfer && m_state == State::kOpen; });
    }
    return m_outcome.bAccepted ? Begun::kOpen : Begun::kDone;
}

size_t Driver::Read(char* pBuffer, size_t nWanted) {
    // What an earlier callback brought first, in order; then the callback
    // fills the rest of the buffer itself.
    size_t nGot = m_flow.stash.Read(pBuffer, nWanted);
    if (nGot == nWanted || !Running()) return nGot;
    m_flow.pDest = pBuffer;
    m_flow.nDestSize = nWanted;
    m_flow.nDestFilled = nGot;
    DriveUntil([&] { return m_flow.nDestFilled == m_flow.nDestSize; });
    nGot = m_flow.nDestFilled;
    m_flow.pDest = nullptr;
    m_flow.nDestSize = 0;
    m_flow.nDestFilled = 0;
    // What the callback put in the buffer before the request ended (by
    // itself or cut off) is the caller's, before the end is told.
    return nGot;
}

size_t Driver::Write(const char* pData, size_t nLength) {
    size_t nDone = 0;
    while (nDone < nLength && Running()) {
        nDone += m_flow.stash.Write(pData + nDone, nLength - nDone);
        if (nDone == nLength) break;
        // The stash is full: libcurl sends until half of it is free, so
        // the caller hands over large pieces.
        const size_t nNeed = std::min(nLength - nDone, m_flow.stash.Capacity() / 2);
        DriveUntil([&] { return m_flow.stash.Writable() >= nNeed; });
    }
    return nDone;
}

Outcome Driver::End() {
    // A store ends where the caller's bytes end.
    m_orders.bInputEnded = true;
    DriveUntil([] { return false; });
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::kIdle) return Outcome();
    Outcome outcome = std::move(m_outcome);
    m_outcome = Outcome();
    m_state = State::kIdle;
    return outcome;
}

Outcome Driver::Abort() {
    if (m_state == State::kIdle) return Outcome();
    if (Running()) Finish(CURLE_ABORTED_BY_CALLBACK);
    return End();
}

bool Driver::Drain(int nWithinMs, Outcome* pOutcome) {
    m_orders.bDiscard = true;
    m_flow.stash.Reset();
    DriveUntil([] { return false; }, NowMs() + nWithinMs);
    const bool bEnded = !Running();
    *pOutcome = bEnded ? End() : Abort();
    return bEnded;
}

void Driver::Cancel(bool bForGood) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (bForGood) m_bClosed = true;
    if (m_state == State::kIdle) return;
    m_orders.bCancelled = true;
    m_orders.bAbort = true;
    // Ends the wait of the thread driving the request, whichever it is.
    if (m_pMulti != nullptr) curl_multi_wakeup(m_pMulti);
}

// ---------------------------------------------------------------------------
// The loop

bool Driver::ControlAlive() const {
    if (m_drive.control == CURL_SOCKET_BAD) return false;
    // Readable means closed by the server, or about to be (a 421).
    struct pollfd poller = {m_drive.control, POLLIN, 0};
    return poll(&poller, 1, 0) == 0;
}

void Driver::QuitPlain() {
    // Written on the socket, not through a request of libcurl's: a reply
    // nobody asked for that comes meanwhile (pyftpdlib answers a command
    // line too long twice) sends libcurl 7.88's reply reader round in a
    // loop that never returns.  The reply is waited for within the bound
    // the QUIT request had; the connection is then shut, so that libcurl's
    // own clean-up finds it closed and sends nothing.
    const curl_socket_t control = m_drive.control;
    static const char kQuit[] = "QUIT\r\n";
    if (send(control, kQuit, sizeof kQuit - 1, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof kQuit - 1)) {
        const int64_t nUntilMs = NowMs() + kQuitReplyMs;
        for (;;) {
            const int64_t nLeftMs = nUntilMs - NowMs();
            struct pollfd poller = {control, POLLIN, 0};
            if (nLeftMs <= 0 || poll(&poller, 1, static_cast<int>(nLeftMs)) <= 0) break;
            char szReply[512];
            ssize_t nRead = recv(control, szReply, sizeof szReply, MSG_DONTWAIT);
            // Whatever came, the 221 among it, or the server's close.
            if (nRead <= 0 || memmem(szReply, static_cast<size_t>(nRead), "221", 3) != nullptr) break;
        }
    }
    shutdown(control, SHUT_RDWR);
    m_drive.control = CURL_SOCKET_BAD;
}

bool Driver::WatchControl() const {
    const Job job = m_request.job;
    return m_request.settings.bTls && m_drive.control != CURL_SOCKET_BAD && m_state == State::kRunning &&
           m_flow.nReceived == 0 && (job == Job::kRetrieve || job == Job::kStore || job == Job::kList);
}

void Driver::MarkActivity() {
    m_clock.nLastActivityMs = NowMs();
}

bool Driver::Start() {
    Drive& d = m_drive;
    d.listing.clear();
    d.bOutOfMemory = false;
    d.bTimedOut = false;
    d.bAuthAsked = false;
    d.bAuthRefused = false;
    d.bListingTooLarge = false;
    d.nControlWatches = 0;
    // Until the first command goes out (at once on a connection that is
    // already there) or the server greets, the control connection may be
    // being dialled.
    d.bDialling = true;
    d.bDataDial = false;
    d.nDialStartMs = NowMs();
    MarkActivity();
    m_clock.nLeftAtMs = 0;

    bool bApplied = false;
    try {
        bApplied = ApplyRequest(m_pEasy, m_target, m_request, &m_lists);
    } catch (...) {
        d.bOutOfMemory = true;
    }
    if (!bApplied) {
        m_outcome.result = d.bOutOfMemory ? CURLE_OUT_OF_MEMORY : CURLE_URL_MALFORMAT;
        m_state = State::kDone;
        return false;
    }
    if (curl_multi_add_handle(m_pMulti, m_pEasy) != CURLM_OK) {
        m_outcome.result = CURLE_FAILED_INIT;
        m_state = State::kDone;
        return false;
    }
    return true;
}

void Driver::Resume() {
    const int64_t nNow = NowMs();
    if (m_clock.nLeftAtMs != 0) {
        const int64_t nAway = nNow - m_clock.nLeftAtMs;
        m_clock.nLastActivityMs += nAway;
        m_drive.nDialStartMs += nAway;
        m_clock.nLeftAtMs = 0;
    }
    // libcurl may deliver what it kept back at once, inside the call.
    if (m_flow.bReceivePaused && (m_orders.bDiscard || m_flow.stash.Writable() >= kLargestDelivery)) {
        m_flow.bReceivePaused = false;
        curl_easy_pause(m_pEasy, CURLPAUSE_CONT);
    }
    if (m_flow.bSendPaused && (m_flow.stash.Readable() > 0 || m_orders.bInputEnded)) {
        m_flow.bSendPaused = false;
        curl_easy_pause(m_pEasy, CURLPAUSE_CONT);
    }
}

template <typename Pred>
void Driver::DriveUntil(Pred pred, int64_t nDeadlineMs) {
    if (!Running()) return;
    Resume();
    int nDrivenAgain = 0;
    while (Running() && !pred()) {
        if (m_orders.bAbort.load()) {
            Finish(CURLE_ABORTED_BY_CALLBACK);
            break;
        }
        m_drive.bPassiveReply = false;
        int nRunning = 0;
        if (curl_multi_perform(m_pMulti, &nRunning) != CURLM_OK) {
            Finish(CURLE_OUT_OF_MEMORY);
            break;
        }
        bool bFinished = false;
        CURLcode result = CURLE_OK;
        int nQueued = 0;
        while (CURLMsg* pMessage = curl_multi_info_read(m_pMulti, &nQueued)) {
            if (pMessage->msg == CURLMSG_DONE) {
                result = pMessage->data.result;
                bFinished = true;
            }
        }
        if (bFinished) {
            Finish(result);
            break;
        }
        if (nRunning == 0) {
            Finish(CURLE_GOT_NOTHING);
            break;
        }
        // What was waited for came in this round: no wait.
        if (pred()) break;
        const int64_t nNow = NowMs();
        if (TimedOut(nNow)) {
            Finish(CURLE_OPERATION_TIMEDOUT);
            break;
        }
        if (nDeadlineMs != 0 && nNow >= nDeadlineMs) break;
        if (m_drive.bPassiveReply && nDrivenAgain < kDriveAgainAfterPassiveReply) {
            ++nDrivenAgain;
            continue;
        }
        nDrivenAgain = 0;
        struct curl_waitfd controlWatch = {m_drive.control, CURL_WAIT_POLLIN, 0};
        bool bWatchControl = WatchControl() && m_drive.nControlWatches < kMostControlWatches;
        if (bWatchControl) ++m_drive.nControlWatches;
        curl_multi_poll(m_pMulti, bWatchControl ? &controlWatch : nullptr, bWatchControl ? 1 : 0,
                        WaitMs(nNow, nDeadlineMs), nullptr);
        s_nWaits.fetch_add(1);
    }
    m_clock.nLeftAtMs = NowMs();
}

void Driver::Finish(CURLcode result) {
    Drive& d = m_drive;
    long nVerifyResult = 0;
    // A new control connection starts as the server's defaults say
    // (ASCII, among others).
    long nConnects = 1;
    if (curl_easy_getinfo(m_pEasy, CURLINFO_NUM_CONNECTS, &nConnects) != CURLE_OK) nConnects = 1;
    // Whether the control connection stays for the next request.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(m_pEasy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) socket = CURL_SOCKET_BAD;
    d.control = socket;
    if (result == CURLE_PEER_FAILED_VERIFICATION &&
        curl_easy_getinfo(m_pEasy, CURLINFO_SSL_VERIFYRESULT, &nVerifyResult) != CURLE_OK)
        nVerifyResult = 0;
    curl_multi_remove_handle(m_pMulti, m_pEasy);
    // A control connection kept with a reply still to come is out of
    // step: the next command would be answered by this one's reply.
    // libcurl 7.88 leaves it so when a data connection's TLS handshake
    // fails after the RETR went out (the server refused it and reset
    // the data connection): it takes that for a failed EPSV, sends PASV
    // and reads the RETR's refusal as its answer.  The connection is
    // shut, so that libcurl finds it closed and logs on anew for the
    // next request.
    if (d.control != CURL_SOCKET_BAD && d.nAwaitedReplies != 0) {
        shutdown(d.control, SHUT_RDWR);
        d.control = CURL_SOCKET_BAD;
    }
    if (d.control == CURL_SOCKET_BAD) d.nAwaitedReplies = 0;
    // The watchdog ended a wait of libcurl's: the server was silent, or
    // the request was cancelled.
    if (result == CURLE_ABORTED_BY_CALLBACK && d.bTimedOut && !m_orders.bAbort.load())
        result = CURLE_OPERATION_TIMEDOUT;
    if (d.bAuthRefused) result = CURLE_USE_SSL_FAILED;
    if (d.bListingTooLarge) result = CURLE_FILESIZE_EXCEEDED;
    if (d.bOutOfMemory) result = CURLE_OUT_OF_MEMORY;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcome.result = result;
    m_outcome.nReceived = m_flow.nReceived;
    m_outcome.nVerifyResult = nVerifyResult;
    m_outcome.bNewControl = nConnects > 0;
    m_outcome.listing.swap(d.listing);
    m_state = State::kDone;
}

bool Driver::TimedOut(int64_t nNow) const {
    return TimeLeftMs(nNow) <= 0;
}

int64_t Driver::TimeLeftMs(int64_t nNow) const {
    const Settings& settings = m_request.settings;
    if (m_drive.bDialling) return static_cast<int64_t>(settings.nConnectMs) - (nNow - m_drive.nDialStartMs);
    return static_cast<int64_t>(settings.nReceiveMs) - (nNow - m_clock.nLastActivityMs);
}

int Driver::WaitMs(int64_t nNow, int64_t nDeadlineMs) {
    int64_t nWait = m_drive.bDialling && m_drive.bDataDial ? kDialWaitMs : kLongestWaitMs;
    nWait = std::min(nWait, std::max<int64_t>(TimeLeftMs(nNow), 1));
    if (nDeadlineMs != 0) nWait = std::min(nWait, std::max<int64_t>(nDeadlineMs - nNow, 1));
    long nCurlMs = -1;
    if (curl_multi_timeout(m_pMulti, &nCurlMs) == CURLM_OK && nCurlMs >= 0) nWait = std::min<int64_t>(nWait, nCurlMs);
    return static_cast<int>(nWait);
}

// ---------------------------------------------------------------------------
// libcurl's callbacks, on the thread that drives

size_t Driver::OnWrite(char* pData, size_t nSize, size_t nItems, void* pDriver) noexcept {
    Driver* self = static_cast<Driver*>(pDriver);
    const size_t nLength = nSize * nItems;
    try {
        self->MarkActivity();
        const Job job = self->m_request.job;
        if (job == Job::kList) {
            if (self->m_drive.listing.size() + nLength > kMaxListing) {
                self->m_drive.bListingTooLarge = true;
                return 0;
            }
            self->m_drive.listing.append(pData, nLength);
            self->m_flow.nReceived += static_cast<long long>(nLength);
            return nLength;
        }
        if (job != Job::kRetrieve) return nLength;
        if (self->m_orders.bAbort.load()) return 0;
        Flow& f = self->m_flow;
        if (self->m_orders.bDiscard) {
            f.nReceived += static_cast<long long>(nLength);
            return nLength;
        }
        // Straight into the waiting read's buffer, when nothing stashed
        // comes before; so only then is part of a delivery stashed, and
        // that part is never more than one delivery, which always fits.
        size_t nCopied = 0;
        if (f.stash.Readable() == 0 && f.nDestFilled < f.nDestSize) {
            nCopied = std::min(nLength, f.nDestSize - f.nDestFilled);
            memcpy(f.pDest + f.nDestFilled, pData, nCopied);
            f.nDestFilled += nCopied;
        }
        const size_t nRest = nLength - nCopied;
        if (nRest > f.stash.Writable()) {
            // libcurl brought more than a pause lets through (nothing was
            // taken of it: the stash is full only behind a full buffer).
            // It keeps the whole delivery and gives it again once resumed.
            f.bReceivePaused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        f.stash.Write(pData + nCopied, nRest);
        f.nReceived += static_cast<long long>(nLength);
        // No further read until the caller has made room for a whole one.
        if (!f.bReceivePaused && f.stash.Writable() < kLargestDelivery) {
            f.bReceivePaused = true;
            curl_easy_pause(self->m_pEasy, CURLPAUSE_RECV);
        }
        return nLength;
    } catch (...) {
        self->m_drive.bOutOfMemory = true;
        return 0;
    }
}

size_t Driver::OnRead(char* pBuffer, size_t nSize, size_t nItems, void* pDriver) noexcept {
    Driver* self = static_cast<Driver*>(pDriver);
    if (self->m_orders.bAbort.load()) return CURL_READFUNC_ABORT;
    size_t nCount = self->m_flow.stash.Read(pBuffer, nSize * nItems);
    if (nCount > 0) {
        self->MarkActivity();
        return nCount;
    }
    // The caller closed the file: what it wrote is all there is.
    if (self->m_orders.bInputEnded) return 0;
    // The caller's next write goes on with it.
    self->m_flow.bSendPaused = true;
    return CURL_READFUNC_PAUSE;
}

int Driver::OnProgress(void* pDriver, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    Driver* self = static_cast<Driver*>(pDriver);
    if (self->m_orders.bAbort.load()) return 1;
    // Only while the caller drives: a wait for the caller is nobody's
    // silence.
    if (self->m_clock.nLeftAtMs == 0 && self->TimedOut(NowMs())) {
        self->m_drive.bTimedOut = true;
        return 1;
    }
    return 0;
}

int Driver::OnSocketOption(void* pDriver, curl_socket_t socket, curlsocktype purpose) noexcept {
    Driver* self = static_cast<Driver*>(pDriver);
    // The control connection lives from logon to QUIT, through silences of
    // the caller's: it is kept alive.  A data connection is dialled only
    // after the server said where (227, 229).
    if ((purpose == CURLSOCKTYPE_IPCXN && self->m_drive.bDataDial) || purpose == CURLSOCKTYPE_ACCEPT)
        self->m_drive.data = socket;
    if (purpose == CURLSOCKTYPE_IPCXN && !self->m_drive.bDataDial) {
        int nOn = 1;
        int nIdle = kKeepAliveIdleSeconds;
        int nInterval = kKeepAliveIntervalSeconds;
        setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &nOn, sizeof nOn);
        setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &nIdle, sizeof nIdle);
        setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &nInterval, sizeof nInterval);
    }
    return CURL_SOCKOPT_OK;
}

int Driver::OnCloseSocket(void* pDriver, curl_socket_t socket) noexcept {
    Driver* self = static_cast<Driver*>(pDriver);
    // Known closed, the number is never shut again: it may be reused.
    if (socket == self->m_drive.data) self->m_drive.data = CURL_SOCKET_BAD;
    return close(socket);
}

bool Driver::ShutData() {
    if (!Running() || m_drive.data == CURL_SOCKET_BAD) return false;
    // The data socket's number is given a socket that is at its end: the
    // TCP connection is closed (the server's next send fails, and it says
    // so in its final reply), and libcurl reads a plain end of the data,
    // not an error, which would have it close the control connection too.
    int anPair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, anPair) != 0) return false;
    close(anPair[1]);
    const bool bReplaced = dup2(anPair[0], m_drive.data) >= 0;
    close(anPair[0]);
    return bReplaced;
}

int Driver::OnDebug(CURL*, curl_infotype type, char* pData, size_t nSize, void* pDriver) noexcept {
    // A command went out: any dial before it has ended.  Only its verb is
    // looked at, and only for AUTH: the rest (PASS among the commands) is not.
    if (type == CURLINFO_HEADER_OUT) {
        Driver* self = static_cast<Driver*>(pDriver);
        self->m_drive.bDialling = false;
        self->MarkActivity();
        ++self->m_drive.nAwaitedReplies;
        if (nSize >= 5 && memcmp(pData, "AUTH ", 5) == 0) self->m_drive.bAuthAsked = true;
    }
    return 0;
}

size_t Driver::OnHeader(char* pData, size_t nSize, size_t nItems, void* pDriver) noexcept {
    Driver* self = static_cast<Driver*>(pDriver);
    const size_t nLength = nSize * nItems;
    try {
        self->MarkActivity();
        Drive& d = self->m_drive;
        d.bDialling = false;
        ReplyMeaning meaning = NoteReply(self->m_request, pData, nLength, &self->m_outcome);
        if (meaning.bOpened && self->m_state == State::kRunning) self->m_state = State::kOpen;
        // A final reply answers the oldest command; a 1xx is a step on the
        // way, and a reply before any command (the greeting) answers none.
        if (meaning.nCode >= 200 && d.nAwaitedReplies > 0) --d.nAwaitedReplies;
        if (d.bAuthAsked && meaning.nCode != 0) {
            d.bAuthAsked = false;
            // libcurl asks AUTH SSL once AUTH TLS is refused; TLS is all the
            // layer asks for, so the refusal ends the logon here.
            if (meaning.nCode != 234 && meaning.nCode != 334) {
                d.bAuthRefused = true;
                return 0;
            }
        }
        if (meaning.bPassive) {
            // The data connection is dialled now, with the connect time-out.
            d.bDialling = true;
            d.bDataDial = true;
            d.nDialStartMs = NowMs();
            d.bPassiveReply = true;
        }
        return nLength;
    } catch (...) {
        self->m_drive.bOutOfMemory = true;
        return 0;
    }
}

}  // namespace pelmor_inet
