// The libcurl driver: one request run on the multi handle to its end, with
// the waits, time-outs and the workarounds for libcurl 7.88 that this
// takes, and the callbacks that watch the dialogue.  What a reply means is
// connection.cpp's (NoteReply); where the bytes go is worker.cpp's.
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "inet/posix/connection.h"
#include "inet/posix/ftptext.h"
#include "inet/posix/workercore.h"

namespace pelmor_inet {
namespace {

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

std::atomic<unsigned long long> s_nWaits{0};

}  // namespace

unsigned long long WaitCount() {
    return s_nWaits.load();
}

bool Worker::Core::SetUpCurl() {
    CURL* e = pEasy;
    void* pData = this;
    return curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Core::OnHeader) == CURLE_OK &&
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
}

bool Worker::Core::ControlAlive() const {
    if (drive.control == CURL_SOCKET_BAD) return false;
    // Readable means closed by the server, or about to be (a 421).
    struct pollfd poller = {drive.control, POLLIN, 0};
    return poll(&poller, 1, 0) == 0;
}

bool Worker::Core::WatchControl() const {
    const Job job = request.job;
    return request.settings.bTls && drive.control != CURL_SOCKET_BAD && state.load() == State::kRunning &&
           flow.nReceived.load() == 0 && (job == Job::kRetrieve || job == Job::kStore || job == Job::kList);
}

void Worker::Core::RunRequest() {
    const Request& r = request;
    drive.listing.clear();
    drive.bOutOfMemory = false;
    drive.bOpenedUntold = false;
    drive.bAuthAsked = false;
    drive.bAuthRefused = false;
    drive.bListingTooLarge = false;
    // Until the first command goes out (at once on a connection that is
    // already there) or the server greets, the control connection may be
    // being dialled.
    drive.bDialling = true;
    drive.bDataDial = false;
    drive.nDialStartMs = NowMs();
    MarkActivity();
    clock.nHeartbeatMs.store(NowMs());

    CURLcode result = CURLE_OK;
    long nVerifyResult = 0;
    bool bApplied = false;
    bool bNewControl = false;
    try {
        bApplied = ApplyRequest(pEasy, target, r, &lists);
    } catch (...) {
        drive.bOutOfMemory = true;
    }
    if (!bApplied) {
        result = drive.bOutOfMemory ? CURLE_OUT_OF_MEMORY : CURLE_URL_MALFORMAT;
    } else if (curl_multi_add_handle(pMulti, pEasy) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
    } else {
        int nDrivenAgain = 0;
        int nControlWatches = 0;
        for (;;) {
            clock.nHeartbeatMs.store(NowMs());
            if (orders.bAbort.load()) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            drive.bPassiveReply = false;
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
            if (drive.bPassiveReply && nDrivenAgain < kDriveAgainAfterPassiveReply) {
                ++nDrivenAgain;
                continue;
            }
            nDrivenAgain = 0;
            struct curl_waitfd controlWatch = {drive.control, CURL_WAIT_POLLIN, 0};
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
        drive.control = socket;
        if (result == CURLE_PEER_FAILED_VERIFICATION &&
            curl_easy_getinfo(pEasy, CURLINFO_SSL_VERIFYRESULT, &nVerifyResult) != CURLE_OK)
            nVerifyResult = 0;
        curl_multi_remove_handle(pMulti, pEasy);
        // A control connection kept with a reply still to come is out of
        // step: the next command would be answered by this one's reply.
        // libcurl 7.88 leaves it so when a data connection's TLS handshake
        // fails after the RETR went out (the server refused it and reset
        // the data connection): it takes that for a failed EPSV, sends PASV
        // and reads the RETR's refusal as its answer.  The connection is
        // shut, so that libcurl finds it closed and logs on anew for the
        // next request.
        if (drive.control != CURL_SOCKET_BAD && drive.nAwaitedReplies != 0) {
            shutdown(drive.control, SHUT_RDWR);
            drive.control = CURL_SOCKET_BAD;
        }
        if (drive.control == CURL_SOCKET_BAD) drive.nAwaitedReplies = 0;
    }
    if (drive.bAuthRefused) result = CURLE_USE_SSL_FAILED;
    if (drive.bListingTooLarge) result = CURLE_FILESIZE_EXCEEDED;
    if (drive.bOutOfMemory) result = CURLE_OUT_OF_MEMORY;
    {
        std::lock_guard<std::mutex> lock(mutex);
        outcome.result = result;
        outcome.nReceived = flow.nReceived.load();
        outcome.nVerifyResult = nVerifyResult;
        outcome.bNewControl = bNewControl;
        outcome.listing.swap(drive.listing);
        state = State::kDone;
    }
    callerWake.notify_all();
}

bool Worker::Core::TimedOut(int64_t nNow) const {
    return TimeLeftMs(nNow) <= 0;
}

int64_t Worker::Core::TimeLeftMs(int64_t nNow) const {
    // While the worker waits for the caller, the server is not the one late.
    if (flow.bWorkerAwaitsCaller.load()) return kLongestWaitMs;
    const Settings& settings = request.settings;
    if (drive.bDialling) return static_cast<int64_t>(settings.nConnectMs) - (nNow - drive.nDialStartMs);
    return static_cast<int64_t>(settings.nReceiveMs) - (nNow - clock.nLastActivityMs.load());
}

int Worker::Core::WaitMs(int64_t nNow) {
    int64_t nWait = drive.bDialling && drive.bDataDial ? kDialWaitMs : kLongestWaitMs;
    nWait = std::min(nWait, std::max<int64_t>(TimeLeftMs(nNow), 1));
    long nCurlMs = -1;
    if (curl_multi_timeout(pMulti, &nCurlMs) == CURLM_OK && nCurlMs >= 0) nWait = std::min<int64_t>(nWait, nCurlMs);
    return static_cast<int>(nWait);
}

int Worker::Core::OnDebug(CURL*, curl_infotype type, char* pData, size_t nSize, void* pCore) noexcept {
    // A command went out: any dial before it has ended.  Only its verb is
    // looked at, and only for AUTH: the rest (PASS among the commands) is not.
    if (type == CURLINFO_HEADER_OUT) {
        Core* self = static_cast<Core*>(pCore);
        self->drive.bDialling = false;
        self->MarkActivity();
        ++self->drive.nAwaitedReplies;
        if (nSize >= 5 && memcmp(pData, "AUTH ", 5) == 0) self->drive.bAuthAsked = true;
    }
    return 0;
}

size_t Worker::Core::OnHeader(char* pData, size_t nSize, size_t nItems, void* pCore) noexcept {
    Core* self = static_cast<Core*>(pCore);
    size_t nLength = nSize * nItems;
    try {
        self->MarkActivity();
        self->drive.bDialling = false;
        ReplyMeaning meaning;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            meaning = NoteReply(self->request, pData, nLength, &self->outcome);
            if (meaning.bOpened && self->state == State::kRunning) self->state = State::kOpen;
        }
        // The caller is told before the worker next waits (HandOver, or a
        // wait for the caller), not at once: a small file's data and final
        // reply often follow in the same round, and the caller then wakes
        // once for all of it.
        if (meaning.bOpened) self->drive.bOpenedUntold = true;
        // A final reply answers the oldest command; a 1xx is a step on the
        // way, and a reply before any command (the greeting) answers none.
        if (meaning.nCode >= 200 && self->drive.nAwaitedReplies > 0) --self->drive.nAwaitedReplies;
        if (self->drive.bAuthAsked && meaning.nCode != 0) {
            self->drive.bAuthAsked = false;
            // libcurl asks AUTH SSL once AUTH TLS is refused; TLS is all the
            // layer asks for, so the refusal ends the logon here.
            if (meaning.nCode != 234 && meaning.nCode != 334) {
                self->drive.bAuthRefused = true;
                return 0;
            }
        }
        if (meaning.bPassive) {
            // The data connection is dialled now, with the connect time-out.
            self->drive.bDialling = true;
            self->drive.bDataDial = true;
            self->drive.nDialStartMs = NowMs();
            self->drive.bPassiveReply = true;
        }
        return nLength;
    } catch (...) {
        self->drive.bOutOfMemory = true;
        return 0;
    }
}

}  // namespace pelmor_inet
