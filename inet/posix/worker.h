// The worker of one connection: a libcurl multi handle, one easy handle
// reused for every request (so the control connection is reused), and a
// thread that drives them.  The caller's thread and the worker meet in a
// ring of bytes: network reads overlap with the caller's writes, and memory
// stays bounded by the ring (1 MiB) and libcurl's buffers (256 KiB each)
// whatever the size of the file.
//
// The worker runs requests and moves their bytes: worker.cpp holds the
// thread and the hand-over to the caller, driver.cpp the libcurl loop,
// ring.h the ring, workercore.h the state the two share.  What a reply
// means for the caller is connection.cpp's business (NoteReply).
#ifndef PELMOR_INET_POSIX_WORKER_H
#define PELMOR_INET_POSIX_WORKER_H

#include <curl/curl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inet/posix/request.h"

namespace pelmor_inet {

/// What the server and libcurl said about one request.
struct Outcome {
    CURLcode result = CURLE_OK;
    /// The last reply line (cleaned for display), its code, and the code of
    /// a reply after the server accepted the transfer (0 if none).
    std::string reply;
    long nReplyCode = 0;
    long nFinalReplyCode = 0;
    /// The TLS library's verdict on the server's certificate (0 for none,
    /// or for a certificate that was good but for another name).
    long nVerifyResult = 0;
    /// The server answered the transfer with 1xx: the data could flow.
    bool bAccepted = false;
    std::string opening;  // that 1xx line
    /// The last line of every reply, in order (every line with
    /// bKeepReplyLines), up to a bound.
    std::vector<std::string> lines;
    /// The request made a new control connection (and logged on) first.
    bool bNewControl = false;
    /// Data bytes that arrived (retrieval, listing).
    long long nReceived = 0;
    std::string listing;  // kList
};

class Worker {
public:
    explicit Worker(const Target& target);
    /// Gives the connection up (QUIT, if the control connection is alive),
    /// waiting a bounded time for the thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    /// False when libcurl or the thread could not be set up.
    bool Ready() const;

    enum class Begun {
        kOpen,    // the server accepted the transfer (1xx): read or write
        kDone,    // the request ended (for a transfer: without being accepted)
        kBusy,    // another request runs on the connection
        kClosed,  // the connection was cancelled for good: nothing starts
    };

    /// Starts the request and waits until the server accepted the transfer
    /// (retrieve, store) or the request ended.  May throw std::bad_alloc,
    /// before anything started.
    Begun Begin(const Request& request);

    /// The outcome so far of the running request (the opening reply, the
    /// reply lines before it).
    Outcome Progress() const;

    /// Caller side of a retrieval: fills pBuffer with nWanted bytes unless
    /// the request ends first.  0 when the request has ended and every byte
    /// was taken; End() then tells how it ended.
    size_t Read(char* pBuffer, size_t nWanted);

    /// Caller side of a store: hands over the bytes; fewer are taken only
    /// when the request ended.
    size_t Write(const char* pData, size_t nLength);

    /// Waits for the running request to end (a store's end is the end of
    /// what was written) and yields its outcome; the worker is then idle.
    Outcome End();

    /// Ends the running request at once, the server's side cut off.
    Outcome Abort();

    /// Lets a retrieval run to its end without a reader, for at most
    /// nWithinMs; else aborts it.  Yields whether it ended by itself.
    bool Drain(int nWithinMs, Outcome* pOutcome);

    /// Data bytes of the running request so far.
    long long Received() const;

    /// Whether Cancel stopped the running request.
    bool Cancelled() const;

    /// From any thread: the running request fails soon (its result
    /// CURLE_ABORTED_BY_CALLBACK), and with bForGood no request starts later.
    void Cancel(bool bForGood);

private:
    struct Core;
    std::shared_ptr<Core> m_pCore;
    /// Joined once it has cleaned up, so that nothing of it (the TLS
    /// library's state for the thread among it) is still being freed when
    /// the process ends; left to end by itself when it does not finish.
    std::thread m_thread;
};

/// How often the workers of this process have waited for their sockets.
/// For the tests: a wait that spins shows as a count far beyond the time
/// spent divided by the bound of one wait.
unsigned long long WaitCount();

}  // namespace pelmor_inet

#endif  // PELMOR_INET_POSIX_WORKER_H
