// libcurl's callbacks of the driver, on the thread that drives: the bytes
// of a retrieval into the waiting read's buffer (or the stash), a store's
// bytes out of the stash, the watchdog inside libcurl's own waits, and the
// replies and commands of the dialogue.  What a reply means is
// connection.cpp's (NoteReply).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "inet/posix/connection.h"
#include "inet/posix/curl/driver.h"

namespace pelmor_inet {
namespace {

/// The most a listing may hold before it is taken for a runaway server
/// (PELMOR_ERROR_FTP_LISTING_TOO_LARGE, whose text names it).
const size_t kMaxListing = 64u << 20;

/// The control connection's keep-alive: probes after this much silence,
/// and this far apart.  Data connections live for one transfer and get none.
const int kKeepAliveIdleSeconds = 60;
const int kKeepAliveIntervalSeconds = 60;

}  // namespace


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

int Driver::OnDebug(CURL*, curl_infotype type, char* pData, size_t nSize, void* pDriver) noexcept {
    // A command went out: any dial before it has ended.  Only its verb is
    // looked at, and only for AUTH: the rest (PASS among the commands) is not.
    if (type == CURLINFO_HEADER_OUT) {
        Driver* self = static_cast<Driver*>(pDriver);
        self->m_drive.bDialling = false;
        self->MarkActivity();
        // Replies come in the order of the commands: PASV's is the one
        // after those owed now.
        if (nSize >= 4 && memcmp(pData, "PASV", 4) == 0) {
            self->m_drive.bPasvAwaited = true;
            self->m_drive.nRepliesBeforePasv = self->m_drive.nAwaitedReplies;
        }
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
        if (meaning.nCode >= 200 && d.nAwaitedReplies > 0) {
            --d.nAwaitedReplies;
            if (d.bPasvAwaited && d.nRepliesBeforePasv-- == 0) {
                d.bPasvAwaited = false;
                if (meaning.nCode >= 500) d.bPassiveRefused = true;
            }
        }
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
