// The inside of our Internet service: handles, the connection that drives
// libcurl on a thread of its own, and the error state of the caller's thread.
#ifndef PELMOR_INET_POSIX_INTERNAL_H
#define PELMOR_INET_POSIX_INTERNAL_H

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inet/inet.h"

namespace pelmor_inet {

// ---------------------------------------------------------------------------
// Defaults.  The logon gets 30 s to connect; a transfer that sees no byte
// from the server for 60 s has failed.
const DWORD kDefaultConnectTimeoutMs = 30000;
const DWORD kDefaultReceiveTimeoutMs = 60000;

/// libcurl's receive buffer, and so the largest piece one socket read gives.
const long kReceiveBufferSize = 256 * 1024;

/// Bytes staged between the connection's thread and the caller.
const size_t kRingSize = 1 << 20;

/// A thread about to wait for the other first looks for this long: the
/// other side usually answers sooner than a sleeping thread is woken.
const int kSpinMicroseconds = 500;

/// While data streams in, the caller is woken once this much is waiting.
const size_t kWakeBatch = 256 * 1024;

/// A retrieval the caller closes early is read to its end, and the control
/// connection kept, when no more than this is left (and it ends soon).
const long long kDrainLimit = 4 << 20;
const int kDrainTimeoutMs = 1000;

/// A server reply line is kept up to this length.
const size_t kMaxReplyLine = 1024;

// ---------------------------------------------------------------------------
// Errors: the last-error code and the server's last response, per thread.

void SetError(DWORD dwError);
/// Sets the caller's last response text (the server's reply line).
void SetResponse(const std::string& response);
/// The Internet service's error code for a libcurl result.  A failure a
/// reply of the server caused is ERROR_INTERNET_EXTENDED_ERROR.  nReplyCode
/// is the last reply's code, nFinalReplyCode that of a reply after the
/// server accepted the transfer (0 if none).
DWORD ErrorForResult(CURLcode result, long nReplyCode, long nFinalReplyCode);

// ---------------------------------------------------------------------------
// A single-producer, single-consumer ring of bytes.

class Ring {
public:
    explicit Ring(size_t nCapacity);
    size_t Readable() const { return m_nTail.load() - m_nHead.load(); }
    size_t Writable() const { return m_nCapacity - Readable(); }
    size_t Capacity() const { return m_nCapacity; }
    /// Producer: copies what fits; yields the count.
    size_t Write(const char* pData, size_t nLength);
    /// Consumer: copies what is there, up to nLength; yields the count.
    size_t Read(char* pData, size_t nLength);
    /// Only while neither side runs.
    void Reset() { m_nHead.store(0); m_nTail.store(0); }

private:
    std::unique_ptr<char[]> m_pBytes;
    size_t m_nCapacity;
    size_t m_nMask;
    std::atomic<size_t> m_nHead{0};  // advanced by the consumer
    std::atomic<size_t> m_nTail{0};  // advanced by the producer
};

// ---------------------------------------------------------------------------
// One FTP control connection and the thread that drives it.

struct Timeouts {
    DWORD nConnectMs = kDefaultConnectTimeoutMs;
    DWORD nReceiveMs = kDefaultReceiveTimeoutMs;
};

enum class Job { kNone, kLogon, kRetrieve, kStore, kList, kQuote };

enum class Phase {
    kIdle,     // no request
    kRunning,  // sent, the server has not accepted it yet
    kOpen,     // the server accepted the transfer (1xx), data may flow
    kDone      // finished; m_result says how
};

class Connection {
public:
    Connection(const std::string& host, unsigned nPort, const std::string& user,
               const std::string& password, const Timeouts& timeouts);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Yields false when libcurl or the thread could not be set up.
    bool Ready() const { return m_bReady; }

    void SetTimeouts(const Timeouts& timeouts) { m_timeouts = timeouts; }
    const Timeouts& GetTimeouts() const { return m_timeouts; }

    /// Starts a request on the connection's thread and waits until the
    /// server accepted it (retrieve, store) or it finished.  Yields false with
    /// the caller's last error set when it failed.  pszRemote is the name
    /// as given; for kList it is the directory to list (may be empty), and
    /// pszCommand "MLSD" or null for LIST.  kQuote sends the one command
    /// pszCommand (a leading "*" lets it fail without failing the request).
    bool Start(Job job, const char* pszRemote, const char* pszCommand = nullptr);

    /// Waits for the running request to finish.  Yields true when it
    /// succeeded; else the caller's last error is set.
    bool Finish();

    /// Ends the running request early: the server's side is dropped.
    void Abort();

    /// The caller wants no more of a retrieval.  A short rest is read and
    /// thrown away, so the control connection stays for the next file;
    /// a long one is aborted.
    void Discard();

    /// Caller side of a retrieval: fills pBuffer with nWanted bytes unless the
    /// file ends first.  Yields false with the last error set on failure.
    bool Read(char* pBuffer, DWORD nWanted, DWORD* pnRead);

    /// Caller side of a store: hands all of pData to the transfer.
    bool Write(const char* pData, DWORD nLength, DWORD* pnWritten);

    /// Caller side of a listing, once it finished: the bytes received.
    std::string TakeListing();

    /// The server's last reply line, once a request finished.
    std::string LastReply() const;

    /// After a FEAT request: whether FEAT offered MLST (and so MLSD).
    bool OffersMlsd() const { return m_bOffersMlsd; }
    bool KnowsFeatures() const { return m_bKnowsFeatures; }

    bool Busy() const;

private:
    static size_t OnHeader(char* pData, size_t nSize, size_t nItems, void* pThis);
    static size_t OnWrite(char* pData, size_t nSize, size_t nItems, void* pThis);
    static size_t OnRead(char* pBuffer, size_t nSize, size_t nItems, void* pThis);

    void Run();
    void RunRequest();
    bool Configure(Job job, const char* pszRemote, const char* pszCommand);
    void MarkActivity();
    void WakeCaller();
    /// Wakes a caller waiting for data, when what it waits for is there.
    void HandOver();
    void WakeThread();
    bool TimedOut() const;
    bool VerifySize();
    /// Gives the caller's thread the server's last reply and, for a failure,
    /// its error code; releases the lock (held on entry).  Yields whether
    /// result is a success.
    bool ReportToCaller(CURLcode result, std::unique_lock<std::mutex>* pLock);

    bool m_bReady = false;
    std::string m_host;
    unsigned m_nPort;
    Timeouts m_timeouts;

    CURLM* m_pMulti = nullptr;
    CURL* m_pEasy = nullptr;
    std::thread m_thread;

    // Guarded by m_mutex.
    mutable std::mutex m_mutex;
    std::condition_variable m_callerWake;   // the caller waits on it
    std::condition_variable m_threadWake;   // the connection's thread waits on it
    // Written under m_mutex; atomic so a waiter may look before it sleeps.
    std::atomic<Job> m_job{Job::kNone};
    std::atomic<Phase> m_phase{Phase::kIdle};
    std::atomic<bool> m_bQuit{false};
    Job m_callerJob = Job::kNone;  // the request the caller started last
    CURLcode m_result = CURLE_OK;
    long m_nReplyCode = 0;
    long m_nFinalReplyCode = 0;  // a reply after the 1xx of a transfer
    std::string m_reply;  // the server's last complete reply line
    std::string m_openingReply;  // the 1xx that opened the running transfer

    // Shared with the callbacks of the running request.
    Ring m_ring;
    std::atomic<bool> m_bAbort{false};
    std::atomic<bool> m_bDiscard{false};       // retrieval: drop what still arrives
    std::atomic<bool> m_bInputEnded{false};  // store: the caller closed the file
    std::atomic<size_t> m_nCallerWants{0};   // bytes the caller waits for, or 0
    std::atomic<size_t> m_nThreadWants{0};   // bytes (of room or data) the thread waits for
    std::atomic<bool> m_bWaitingForCaller{false};
    std::atomic<int64_t> m_nLastActivityMs{0};
    Job m_runningJob = Job::kNone;
    std::string m_partialLine;
    std::string m_listing;
    std::atomic<long long> m_nAnnouncedSize{-1};  // "(N bytes)" of the 150 reply
    std::atomic<long long> m_nReceived{0};
    bool m_bKnowsFeatures = false;
    bool m_bOffersMlsd = false;
    bool m_bInFeatures = false;
    bool m_bAccepted = false;             // the server answered 1xx to the transfer
    bool m_bServerAnnouncesSize = false;  // its last 150 reply named the size
    bool m_bSkippedSize = false;          // this retrieval sent no SIZE
    bool m_bSizeUnverified = false;       // ... and its 150 named no size either
    std::string m_remote;
    std::atomic<bool> m_bSawReply{false};
    curl_slist* m_pQuote = nullptr;
};

// ---------------------------------------------------------------------------
// Handles.

enum class Kind { kInternet, kConnect, kFile, kFind };

struct Handle {
    explicit Handle(Kind k) : kind(k) {}
    virtual ~Handle() = default;
    Kind kind;
};

struct InternetHandle : Handle {
    InternetHandle() : Handle(Kind::kInternet) {}
    std::string agent;
    DWORD dwAccessType = INTERNET_OPEN_TYPE_DIRECT;
    std::string proxy;
    Timeouts timeouts;
};

struct ConnectHandle : Handle {
    ConnectHandle() : Handle(Kind::kConnect) {}
    std::unique_ptr<Connection> connection;
    Handle* pChild = nullptr;  // the file or search open on it, if any
};

struct FileHandle : Handle {
    FileHandle() : Handle(Kind::kFile) {}
    ConnectHandle* pParent = nullptr;
    bool bWrite = false;
    bool bEnded = false;   // the retrieval reached its end (or failed)
    bool bFailed = false;
    DWORD dwError = 0;     // why it failed, given again on later calls
};

struct FindHandle : Handle {
    FindHandle() : Handle(Kind::kFind) {}
    ConnectHandle* pParent = nullptr;
    std::vector<WIN32_FIND_DATAA> entries;
    size_t nNext = 0;
    bool bRefineTimes = false;  // LIST gave the times: ask MDTM for each
    std::string directory;      // the directory listed, as the server names it
};

/// Registers a new handle; yields its HINTERNET.
HINTERNET Register(Handle* pHandle);
/// The live handle of that kind, or null with the last error set.
Handle* Lookup(HINTERNET hInternet, Kind kind);
/// Unregisters and deletes a handle (and, for a connection, its child).
void Release(Handle* pHandle);

/// Yields true when pszText holds a character that would end an FTP command.
bool HasLineBreak(const char* pszText);

/// Yields true when pszText holds a control character (below 0x20).  libcurl
/// sends no such character in a file name, so names with one are refused
/// plainly rather than failing deep inside it.
bool HasControlCharacter(const char* pszText);

/// Percent-encodes a remote name into a URL path for the connection's host:
/// the name reaches the server exactly as given.
bool BuildUrl(const std::string& host, unsigned nPort, const char* pszPath, bool bDirectory,
              std::string* pUrl);

/// Milliseconds on a steady clock.
int64_t NowMs();

}  // namespace pelmor_inet

#endif  // PELMOR_INET_POSIX_INTERNAL_H
