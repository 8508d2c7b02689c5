// The connection: one libcurl multi handle, one easy handle reused for every
// request (so the control connection is reused), and a thread that drives
// them.  The caller's thread and the connection's thread meet in a ring of
// bytes: network reads overlap with the caller's writes, and memory stays
// bounded by the ring whatever the size of the file.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/select.h>

#include <algorithm>

#include "inet/posix/internal.h"

namespace pelmor_inet {

// ---------------------------------------------------------------------------
// Ring

Ring::Ring(size_t nCapacity) : m_pBytes(new char[nCapacity]), m_nCapacity(nCapacity), m_nMask(nCapacity - 1) {}

size_t Ring::Write(const char* pData, size_t nLength) {
    size_t nTail = m_nTail.load(std::memory_order_relaxed);
    size_t nRoom = m_nCapacity - (nTail - m_nHead.load());
    size_t nCount = std::min(nLength, nRoom);
    size_t nOffset = nTail & m_nMask;
    size_t nFirst = std::min(nCount, m_nCapacity - nOffset);
    memcpy(m_pBytes.get() + nOffset, pData, nFirst);
    memcpy(m_pBytes.get(), pData + nFirst, nCount - nFirst);
    m_nTail.store(nTail + nCount);
    return nCount;
}

size_t Ring::Read(char* pData, size_t nLength) {
    size_t nHead = m_nHead.load(std::memory_order_relaxed);
    size_t nAvailable = m_nTail.load() - nHead;
    size_t nCount = std::min(nLength, nAvailable);
    size_t nOffset = nHead & m_nMask;
    size_t nFirst = std::min(nCount, m_nCapacity - nOffset);
    memcpy(pData, m_pBytes.get() + nOffset, nFirst);
    memcpy(pData + nFirst, m_pBytes.get(), nCount - nFirst);
    m_nHead.store(nHead + nCount);
    return nCount;
}

// ---------------------------------------------------------------------------
// Connection: set-up and the thread

namespace {

/// The most a listing may hold before it is taken for a runaway server.
const size_t kMaxListing = 64u << 20;

/// Replies of the server are shown to people: control characters in them
/// are replaced, so no reply can drive the terminal.
std::string CleanReplyLine(const char* pData, size_t nLength) {
    std::string line(pData, std::min(nLength, kMaxReplyLine));
    for (char& c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return line;
}

/// "(N bytes)" in a 150 reply, or -1.
long long AnnouncedSize(const std::string& line) {
    size_t nOpen = line.rfind('(');
    if (nOpen == std::string::npos) return -1;
    const char* p = line.c_str() + nOpen + 1;
    if (*p < '0' || *p > '9') return -1;
    long long nSize = 0;
    while (*p >= '0' && *p <= '9') {
        if (nSize > (1LL << 60)) return -1;
        nSize = nSize * 10 + (*p - '0');
        ++p;
    }
    return strncmp(p, " bytes)", 7) == 0 ? nSize : -1;
}

/// How long to wait for the sockets: long enough to idle, short enough to
/// check for time-outs.  Right after the server's 229 reply libcurl (7.88)
/// can be left with no socket to wait on and no timer set before it dials
/// the data connection; 0 then says it has to be driven again at once
/// rather than sit out the whole wait.
int PollTimeoutMs(CURLM* pMulti) {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    int nMaxFd = -1;
    if (curl_multi_fdset(pMulti, &readable, &writable, &failed, &nMaxFd) == CURLM_OK && nMaxFd < 0) return 0;
    long nCurlMs = -1;
    if (curl_multi_timeout(pMulti, &nCurlMs) == CURLM_OK && nCurlMs == 0) return 0;
    return 200;
}

/// Looks for pred for a moment, yielding the processor, before the caller
/// takes the lock and sleeps on it.
template <typename Pred>
void SpinBriefly(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
    while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

}  // namespace

Connection::Connection(const std::string& host, unsigned nPort, const std::string& user,
                       const std::string& password, const Timeouts& timeouts)
    : m_host(host), m_nPort(nPort), m_timeouts(timeouts), m_ring(kRingSize) {
    m_pMulti = curl_multi_init();
    m_pEasy = curl_easy_init();
    if (m_pMulti == nullptr || m_pEasy == nullptr) return;

    CURL* e = m_pEasy;
    bool bSet = curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "ftp") == CURLE_OK &&
                // The host and port given are the ones connected to: no proxy
                // from the environment comes between.
                curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&
                // Credentials go in their own options: never in a URL, never logged.
                curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str()) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str()) == CURLE_OK &&
                // One RETR with the name as given; no CWD walk.
                curl_easy_setopt(e, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD)) ==
                    CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_FTP_USE_EPSV, 1L) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kReceiveBufferSize) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Connection::OnHeader) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_HEADERDATA, this) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Connection::OnWrite) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_READFUNCTION, &Connection::OnRead) == CURLE_OK &&
                curl_easy_setopt(e, CURLOPT_READDATA, this) == CURLE_OK;
    if (!bSet) return;
    try {
        m_thread = std::thread(&Connection::Run, this);
    } catch (...) {
        return;
    }
    m_bReady = true;
}

Connection::~Connection() {
    if (m_thread.joinable()) {
        if (Busy()) Abort();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bQuit = true;
        }
        m_threadWake.notify_all();
        m_thread.join();
    } else {
        if (m_pEasy != nullptr) curl_easy_cleanup(m_pEasy);
        if (m_pMulti != nullptr) curl_multi_cleanup(m_pMulti);
    }
    if (m_pQuote != nullptr) curl_slist_free_all(m_pQuote);
}

void Connection::Run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_threadWake.wait(lock, [this] { return m_bQuit || m_job != Job::kNone; });
            if (m_job == Job::kNone) break;
            m_runningJob = m_job.load();
            m_job = Job::kNone;
        }
        RunRequest();
        // In a list of files the next request follows at once.
        SpinBriefly([this] { return m_bQuit.load() || m_job.load() != Job::kNone; });
    }
    // Closing the multi handle logs off (QUIT) on the cached connection.  A
    // server that no longer answers must not hold that up for long: the
    // timeout of the last handle added is the one the close uses.
    curl_easy_setopt(m_pEasy, CURLOPT_SERVER_RESPONSE_TIMEOUT, 5L);
    curl_easy_setopt(m_pEasy, CURLOPT_TIMEOUT_MS, 5000L);
    if (curl_multi_add_handle(m_pMulti, m_pEasy) == CURLM_OK) curl_multi_remove_handle(m_pMulti, m_pEasy);
    curl_easy_cleanup(m_pEasy);
    curl_multi_cleanup(m_pMulti);
    m_pEasy = nullptr;
    m_pMulti = nullptr;
}

void Connection::RunRequest() {
    MarkActivity();
    CURLcode result = CURLE_OK;
    if (curl_multi_add_handle(m_pMulti, m_pEasy) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
    } else {
        int nDrivenAgain = 0;
        for (;;) {
            int nRunning = 0;
            if (curl_multi_perform(m_pMulti, &nRunning) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
            bool bFinished = false;
            int nQueued = 0;
            while (CURLMsg* pMessage = curl_multi_info_read(m_pMulti, &nQueued)) {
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
            if (m_bAbort.load()) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (TimedOut()) {
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            HandOver();
            int nWaitMs = PollTimeoutMs(m_pMulti);
            if (nWaitMs == 0 && nDrivenAgain < 4) {
                ++nDrivenAgain;
                continue;
            }
            nDrivenAgain = 0;
            curl_multi_poll(m_pMulti, nullptr, 0, nWaitMs > 0 ? nWaitMs : 1, nullptr);
        }
        curl_multi_remove_handle(m_pMulti, m_pEasy);
    }
    // A server that names the size in its 150 reply and then sends less
    // (or more) has not delivered the file, whatever its final reply says.
    if (result == CURLE_OK && m_runningJob == Job::kRetrieve && m_nAnnouncedSize >= 0 &&
        m_nReceived != m_nAnnouncedSize)
        result = CURLE_PARTIAL_FILE;
    if (m_runningJob == Job::kRetrieve && m_bAccepted) {
        // What the server did this time decides whether the next file may
        // skip SIZE.  A file that skipped it and got no count in the reply
        // is checked with SIZE afterwards.
        m_bSizeUnverified = result == CURLE_OK && m_bSkippedSize && m_nAnnouncedSize < 0;
        m_bServerAnnouncesSize = m_nAnnouncedSize >= 0;
    }
    if (m_bInFeatures) m_bKnowsFeatures = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_phase = Phase::kDone;
    }
    m_callerWake.notify_all();
}

bool Connection::TimedOut() const {
    if (m_bWaitingForCaller.load()) return false;
    // Before the server said anything the connect timeout may be the longer.
    DWORD nLimit = m_bSawReply ? m_timeouts.nReceiveMs : std::max(m_timeouts.nReceiveMs, m_timeouts.nConnectMs);
    return NowMs() - m_nLastActivityMs.load() > static_cast<int64_t>(nLimit);
}

void Connection::MarkActivity() {
    m_nLastActivityMs.store(NowMs());
}

bool Connection::Busy() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_phase == Phase::kRunning || m_phase == Phase::kOpen;
}

// ---------------------------------------------------------------------------
// Requests, on the caller's thread

bool Connection::Configure(Job job, const char* pszRemote, const char* pszCommand) {
    CURL* e = m_pEasy;
    m_ring.Reset();
    m_bAbort.store(false);
    m_bDiscard.store(false);
    m_bInputEnded.store(false);
    m_nCallerWants.store(0);
    m_nThreadWants.store(0);
    m_bWaitingForCaller.store(false);
    m_partialLine.clear();
    m_listing.clear();
    m_nAnnouncedSize = -1;
    m_nReceived = 0;
    m_bAccepted = false;
    m_bSizeUnverified = false;
    m_remote = pszRemote != nullptr ? pszRemote : "";
    m_nReplyCode = 0;
    m_nFinalReplyCode = 0;
    m_bSawReply = false;
    m_bInFeatures = job == Job::kQuote && pszCommand != nullptr && strcasecmp(pszCommand, "*FEAT") == 0;
    m_result = CURLE_OK;

    std::string url;
    bool bDirectory = job == Job::kList && pszRemote != nullptr && pszRemote[0] != '\0';
    const char* pszPath = job == Job::kRetrieve || job == Job::kStore || job == Job::kList ? pszRemote : nullptr;
    if (!BuildUrl(m_host, m_nPort, pszPath, bDirectory, &url)) return false;

    if (m_pQuote != nullptr) {
        curl_slist_free_all(m_pQuote);
        m_pQuote = nullptr;
    }
    if (job == Job::kQuote) {
        m_pQuote = curl_slist_append(nullptr, pszCommand != nullptr ? pszCommand : "NOOP");
        if (m_pQuote == nullptr) return false;
    }

    long nResponseSeconds = static_cast<long>((m_timeouts.nReceiveMs + 999) / 1000);
    bool bSet =
        curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeouts.nConnectMs)) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, nResponseSeconds) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_NOBODY, job == Job::kLogon || job == Job::kQuote ? 1L : 0L) ==
            CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_UPLOAD, job == Job::kStore ? 1L : 0L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1)) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, job == Job::kList ? pszCommand : nullptr) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_QUOTE, m_pQuote) == CURLE_OK &&
        // A server that names the size in its 150 reply needs no SIZE
        // round trip first: the count in the reply is checked instead.
        curl_easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH,
                         job == Job::kRetrieve && m_bServerAnnouncesSize ? 1L : 0L) == CURLE_OK;
    m_bSkippedSize = job == Job::kRetrieve && m_bServerAnnouncesSize;
    return bSet;
}

bool Connection::Start(Job job, const char* pszRemote, const char* pszCommand) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase == Phase::kRunning || m_phase == Phase::kOpen) {
            SetError(ERROR_FTP_TRANSFER_IN_PROGRESS);
            return false;
        }
        m_phase = Phase::kIdle;
    }
    // The thread is idle: the easy handle is the caller's until the job is
    // posted.
    if (!Configure(job, pszRemote, pszCommand)) {
        SetError(ERROR_INTERNET_INVALID_URL);
        return false;
    }
    bool bTransfer = job == Job::kRetrieve || job == Job::kStore;
    m_callerJob = job;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_job = job;
        m_phase = Phase::kRunning;
    }
    m_threadWake.notify_all();
    auto started = [&] {
        Phase phase = m_phase.load();
        return phase == Phase::kDone || (bTransfer && phase == Phase::kOpen);
    };
    SpinBriefly(started);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_callerWake.wait(lock, [&] {
        return m_phase == Phase::kDone || (bTransfer && m_phase == Phase::kOpen);
    });
    // Once the server accepted the transfer the file is open; a failure
    // after that is the reads' to report.
    if (m_phase == Phase::kDone && m_result != CURLE_OK && !(bTransfer && m_bAccepted)) {
        m_phase = Phase::kIdle;
        return ReportToCaller(m_result, &lock);
    }
    // An opened transfer's last response is the server's 1xx, as it says
    // how much is coming.
    if (bTransfer && m_bAccepted) {
        std::string reply = m_reply;
        lock.unlock();
        SetResponse(reply);
    }
    return true;
}

bool Connection::ReportToCaller(CURLcode result, std::unique_lock<std::mutex>* pLock) {
    long nCode = m_nReplyCode;
    long nFinalCode = m_nFinalReplyCode;
    std::string reply = m_reply;
    pLock->unlock();
    SetResponse(reply);
    if (result == CURLE_OK) return true;
    SetError(ErrorForResult(result, nCode, nFinalCode));
    return false;
}

bool Connection::Finish() {
    if (m_callerJob == Job::kStore) {
        // The store's end is the end of what the caller wrote.
        m_bInputEnded.store(true);
        WakeThread();
    }
    SpinBriefly([this] { return m_phase.load() == Phase::kDone || m_phase.load() == Phase::kIdle; });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_callerWake.wait(lock, [this] { return m_phase == Phase::kDone || m_phase == Phase::kIdle; });
    if (m_phase == Phase::kIdle) return true;
    m_phase = Phase::kIdle;
    return ReportToCaller(m_result, &lock);
}

void Connection::Abort() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase == Phase::kIdle) return;
        m_bAbort.store(true);
    }
    m_threadWake.notify_all();
    curl_multi_wakeup(m_pMulti);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_callerWake.wait(lock, [this] { return m_phase == Phase::kDone; });
    m_phase = Phase::kIdle;
}

void Connection::HandOver() {
    size_t nCallerWants = m_nCallerWants.load();
    if (nCallerWants != 0 && m_ring.Readable() >= nCallerWants) WakeCaller();
}

void Connection::Discard() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase == Phase::kIdle) return;
        if (m_phase == Phase::kDone) {
            m_phase = Phase::kIdle;
            return;
        }
    }
    long long nAnnounced = m_nAnnouncedSize.load();
    if (nAnnounced < 0 || nAnnounced - m_nReceived.load() > kDrainLimit) {
        Abort();
        return;
    }
    m_bDiscard.store(true);
    WakeThread();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_callerWake.wait_for(lock, std::chrono::milliseconds(kDrainTimeoutMs),
                               [this] { return m_phase == Phase::kDone; })) {
        lock.unlock();
        Abort();
        return;
    }
    m_phase = Phase::kIdle;
}

void Connection::WakeThread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threadWake.notify_all();
}

void Connection::WakeCaller() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callerWake.notify_all();
}

bool Connection::Read(char* pBuffer, DWORD nWanted, DWORD* pnRead) {
    size_t nGot = 0;
    while (nGot < nWanted) {
        size_t nCount = m_ring.Read(pBuffer + nGot, nWanted - nGot);
        if (nCount > 0) {
            nGot += nCount;
            size_t nThreadWants = m_nThreadWants.load();
            if (nThreadWants != 0 && m_ring.Writable() >= nThreadWants) WakeThread();
            continue;
        }
        size_t nNeed = nWanted - nGot;
        SpinBriefly([&] { return m_ring.Readable() >= nNeed || m_phase.load() == Phase::kDone; });
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_phase == Phase::kDone) {
            if (m_ring.Readable() > 0) continue;
            break;
        }
        m_nCallerWants.store(nNeed);
        m_callerWake.wait(lock, [&] { return m_ring.Readable() >= nNeed || m_phase == Phase::kDone; });
        m_nCallerWants.store(0);
    }
    *pnRead = static_cast<DWORD>(nGot);
    if (nGot > 0) return true;
    // The ring is empty and the transfer over: its end, or its failure.
    if (!Finish()) return false;
    return !m_bSizeUnverified || VerifySize();
}

bool Connection::VerifySize() {
    m_bSizeUnverified = false;
    long long nReceived = m_nReceived;
    std::string command = "*SIZE " + m_remote;
    // The caller's last response stays the transfer's final reply.
    std::string finalReply = LastReply();
    bool bAsked = Start(Job::kQuote, nullptr, command.c_str()) && Finish();
    std::string reply = LastReply();
    SetResponse(finalReply);
    if (!bAsked) return true;
    if (reply.compare(0, 4, "213 ") != 0) return true;  // no SIZE: nothing more to check
    char* pszEnd = nullptr;
    long long nSize = strtoll(reply.c_str() + 4, &pszEnd, 10);
    if (pszEnd == reply.c_str() + 4 || nSize == nReceived) return true;
    SetError(ERROR_INTERNET_CONNECTION_ABORTED);
    return false;
}

bool Connection::Write(const char* pData, DWORD nLength, DWORD* pnWritten) {
    size_t nDone = 0;
    while (nDone < nLength) {
        size_t nCount = m_ring.Write(pData + nDone, nLength - nDone);
        if (nCount > 0) {
            nDone += nCount;
            size_t nThreadWants = m_nThreadWants.load();
            if (nThreadWants != 0 && m_ring.Readable() >= nThreadWants) WakeThread();
            continue;
        }
        size_t nNeed = std::min(nLength - nDone, m_ring.Capacity() / 2);
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_phase == Phase::kDone) break;
        m_nCallerWants.store(nNeed);
        m_callerWake.wait(lock, [&] { return m_ring.Writable() >= nNeed || m_phase == Phase::kDone; });
        m_nCallerWants.store(0);
    }
    *pnWritten = static_cast<DWORD>(nDone);
    if (nDone == nLength) return true;
    // The upload ended before it took everything: say why.
    std::unique_lock<std::mutex> lock(m_mutex);
    return ReportToCaller(m_result != CURLE_OK ? m_result : CURLE_SEND_ERROR, &lock);
}

std::string Connection::LastReply() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reply;
}

std::string Connection::TakeListing() {
    std::string listing;
    listing.swap(m_listing);
    return listing;
}

// ---------------------------------------------------------------------------
// Callbacks, on the connection's thread

size_t Connection::OnHeader(char* pData, size_t nSize, size_t nItems, void* pThis) {
    Connection* self = static_cast<Connection*>(pThis);
    size_t nLength = nSize * nItems;
    self->MarkActivity();
    self->m_bSawReply = true;
    size_t nText = nLength;
    while (nText > 0 && (pData[nText - 1] == '\n' || pData[nText - 1] == '\r')) --nText;

    if (self->m_bInFeatures && nText > 1 && pData[0] == ' ') {
        std::string feature(pData + 1, std::min<size_t>(nText - 1, 64));
        for (char& c : feature) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (feature.compare(0, 4, "MLST") == 0) self->m_bOffersMlsd = true;
    }

    // A reply's last line is "ddd text"; earlier lines of it are "ddd-text"
    // or free text.
    bool bReplyEnd = nText >= 4 && isdigit(static_cast<unsigned char>(pData[0])) &&
                     isdigit(static_cast<unsigned char>(pData[1])) &&
                     isdigit(static_cast<unsigned char>(pData[2])) && pData[3] == ' ';
    if (!bReplyEnd) return nLength;
    long nCode = (pData[0] - '0') * 100 + (pData[1] - '0') * 10 + (pData[2] - '0');
    std::string line = CleanReplyLine(pData, nText);
    bool bOpened = nCode == 125 || nCode == 150;
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_reply = line;
        self->m_nReplyCode = nCode;
        if (self->m_bAccepted && nCode >= 200) self->m_nFinalReplyCode = nCode;
        if (bOpened && (self->m_runningJob == Job::kRetrieve || self->m_runningJob == Job::kStore)) {
            self->m_bAccepted = true;
            if (self->m_runningJob == Job::kRetrieve) self->m_nAnnouncedSize = AnnouncedSize(line);
            if (self->m_phase == Phase::kRunning) self->m_phase = Phase::kOpen;
        }
    }
    if (bOpened) self->m_callerWake.notify_all();
    return nLength;
}

size_t Connection::OnWrite(char* pData, size_t nSize, size_t nItems, void* pThis) {
    Connection* self = static_cast<Connection*>(pThis);
    size_t nLength = nSize * nItems;
    self->MarkActivity();
    self->m_nReceived.fetch_add(static_cast<long long>(nLength));

    if (self->m_runningJob == Job::kList) {
        if (self->m_listing.size() + nLength > kMaxListing) return 0;
        self->m_listing.append(pData, nLength);
        return nLength;
    }
    if (self->m_runningJob != Job::kRetrieve) return nLength;

    size_t nLeft = nLength;
    while (nLeft > 0) {
        if (self->m_bAbort.load()) return 0;
        if (self->m_bDiscard.load()) return nLength;
        size_t nCount = self->m_ring.Write(pData, nLeft);
        pData += nCount;
        nLeft -= nCount;
        // While data streams in, the caller is woken for large pieces only;
        // whatever is there when the stream pauses is handed over before the
        // thread waits for the network (RunRequest), so a slow server's
        // blocks still reach the caller as they arrive.
        if (nCount > 0) {
            size_t nCallerWants = self->m_nCallerWants.load();
            if (nCallerWants != 0 && self->m_ring.Readable() >= std::max(nCallerWants, kWakeBatch))
                self->WakeCaller();
        }
        if (nLeft == 0) break;
        self->HandOver();
        // The caller is behind: wait until half the ring is free, so the two
        // threads hand over large pieces rather than waking each other for
        // every block.
        size_t nNeed = std::min(nLeft, self->m_ring.Capacity() / 2);
        std::unique_lock<std::mutex> lock(self->m_mutex);
        self->m_bWaitingForCaller.store(true);
        self->m_nThreadWants.store(nNeed);
        self->m_threadWake.wait(lock, [&] {
            return self->m_ring.Writable() >= nNeed || self->m_bAbort.load() || self->m_bDiscard.load();
        });
        self->m_nThreadWants.store(0);
        self->m_bWaitingForCaller.store(false);
        self->MarkActivity();
    }
    return nLength;
}

size_t Connection::OnRead(char* pBuffer, size_t nSize, size_t nItems, void* pThis) {
    Connection* self = static_cast<Connection*>(pThis);
    size_t nWanted = nSize * nItems;
    for (;;) {
        if (self->m_bAbort.load()) return CURL_READFUNC_ABORT;
        size_t nCount = self->m_ring.Read(pBuffer, nWanted);
        if (nCount > 0) {
            size_t nCallerWants = self->m_nCallerWants.load();
            if (nCallerWants != 0 && self->m_ring.Writable() >= nCallerWants) self->WakeCaller();
            self->MarkActivity();
            return nCount;
        }
        // The caller closed the file: what it wrote is all there is.
        if (self->m_bInputEnded.load() && self->m_ring.Readable() == 0) return 0;
        std::unique_lock<std::mutex> lock(self->m_mutex);
        self->m_bWaitingForCaller.store(true);
        self->m_nThreadWants.store(1);
        self->m_threadWake.wait(lock, [&] {
            return self->m_ring.Readable() > 0 || self->m_bInputEnded.load() || self->m_bAbort.load();
        });
        self->m_nThreadWants.store(0);
        self->m_bWaitingForCaller.store(false);
        self->MarkActivity();
    }
}

}  // namespace pelmor_inet
