// The libcurl side of one connection: a multi handle and one easy handle
// reused for every request (so the control connection is reused), driven
// on the thread of the caller whose call waits.  There is no thread of its
// own: a blocking call runs curl_multi_perform and curl_multi_poll itself
// until what it waits for is there.
//
// Received bytes go from libcurl's write callback straight into the buffer
// of the read that waits for them.  Only what one callback brings beyond
// that buffer waits in a small stash, and receiving is paused while the
// stash could not take another of libcurl's reads, so memory stays bounded
// (the stash, 1 MiB, and libcurl's buffers, 512 KiB each) whatever the size
// of the file.  A store's bytes wait in the same stash for libcurl's
// read callback.
//
// libcurl 7.88 waits inside some of its calls (the final reply of a
// transfer, a QUIT): its progress callback is the watchdog there, ending
// the call when the connection is cancelled or the server has been silent
// past the time-out.  What a reply means for the caller is connection.cpp's
// business (NoteReply).
#ifndef PELMOR_INET_POSIX_DRIVER_H
#define PELMOR_INET_POSIX_DRIVER_H

#include <curl/curl.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "inet/posix/request.h"
#include "inet/posix/ring.h"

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

class Driver {
public:
    explicit Driver(const Target& target);
    /// Gives the connection up: QUIT, if the control connection is alive,
    /// bounded by its own time-out.
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    /// False when libcurl could not be set up.
    bool Ready() const;

    enum class Begun {
        kOpen,    // the server accepted the transfer (1xx): read or write
        kDone,    // the request ended (for a transfer: without being accepted)
        kBusy,    // another request runs on the connection
        kClosed,  // the connection was cancelled for good: nothing starts
    };

    /// Starts the request and drives it until the server accepted the
    /// transfer (retrieve, store) or the request ended.  May throw
    /// std::bad_alloc, before anything started.
    Begun Begin(const Request& request);

    /// The outcome so far of the running request (the opening reply, the
    /// reply lines before it).
    const Outcome& Progress() const { return m_outcome; }

    /// A retrieval: fills pBuffer with nWanted bytes unless the request ends
    /// first.  0 when the request has ended and every byte was taken; End()
    /// then tells how it ended.
    size_t Read(char* pBuffer, size_t nWanted);

    /// A store: takes the bytes; fewer only when the request ended.
    size_t Write(const char* pData, size_t nLength);

    /// Drives the running request to its end (a store's end is the end of
    /// what was written) and yields its outcome; the driver is then idle.
    Outcome End();

    /// Ends the running request at once, the server's side cut off.
    Outcome Abort();

    /// Lets a retrieval run to its end with its bytes dropped, for at most
    /// nWithinMs; else aborts it.  Yields whether it ended by itself.
    bool Drain(int nWithinMs, Outcome* pOutcome);

    /// Shuts the running retrieval's data connection from this side, so
    /// that it ends as a transfer the server cut short would: libcurl reads
    /// the server's final reply (426 or 226) and keeps the control
    /// connection.  Yields false when no data connection is open.
    bool ShutData();

    /// Data bytes of the running request so far.
    long long Received() const { return m_flow.nReceived; }

    /// Whether Cancel stopped the running request.
    bool Cancelled() const { return m_orders.bCancelled.load(); }

    /// From any thread: the running request fails soon (its result
    /// CURLE_ABORTED_BY_CALLBACK), and with bForGood no request starts later.
    void Cancel(bool bForGood);

private:
    enum class State {
        kIdle,     // no request
        kRunning,  // sent; the server has not accepted a transfer
        kOpen,     // the server accepted the transfer (1xx), data may flow
        kDone      // ended; the outcome says how
    };

    bool SetUpCurl();
    /// Hands the request to libcurl; false (the request ended) when it
    /// could not.
    bool Start();
    /// Drives the request until pred(), it ends, or nDeadlineMs (0: none).
    template <typename Pred>
    void DriveUntil(Pred pred, int64_t nDeadlineMs = 0);
    /// Before libcurl is driven again: the time the caller spent away does
    /// not count as the server's silence, and a transfer paused for want of
    /// room or of data goes on when there is some.
    void Resume();
    /// Ends the running request with result, the handle taken off libcurl.
    void Finish(CURLcode result);
    bool Running() const {
        State state = m_state.load();
        return state == State::kRunning || state == State::kOpen;
    }
    bool ControlAlive() const;
    /// Says QUIT on a plain control connection itself and shuts it.
    void QuitPlain();
    /// A transfer over TLS is being set up on the control connection of an
    /// earlier request: its replies are waited for beside libcurl's sockets.
    bool WatchControl() const;
    void MarkActivity();
    bool TimedOut(int64_t nNow) const;
    int64_t TimeLeftMs(int64_t nNow) const;
    int WaitMs(int64_t nNow, int64_t nDeadlineMs);

    // libcurl's callbacks.  None of them lets an exception into libcurl: a
    // failure to allocate ends the request as out of memory.
    static size_t OnHeader(char* pData, size_t nSize, size_t nItems, void* pDriver) noexcept;
    static size_t OnWrite(char* pData, size_t nSize, size_t nItems, void* pDriver) noexcept;
    static size_t OnRead(char* pBuffer, size_t nSize, size_t nItems, void* pDriver) noexcept;
    static int OnDebug(CURL* pEasy, curl_infotype type, char* pData, size_t nSize, void* pDriver) noexcept;
    static int OnProgress(void* pDriver, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
    static int OnSocketOption(void* pDriver, curl_socket_t socket, curlsocktype purpose) noexcept;
    static int OnCloseSocket(void* pDriver, curl_socket_t socket) noexcept;

    const Target m_target;
    CURLM* m_pMulti = nullptr;
    CURL* m_pEasy = nullptr;
    CurlLists m_lists;

    /// Begin and End against Cancel from another thread.
    std::mutex m_mutex;
    std::atomic<State> m_state{State::kIdle};
    std::atomic<bool> m_bClosed{false};  // cancelled for good
    Request m_request;
    Outcome m_outcome;

    /// What the running request is told to do.
    struct Orders {
        std::atomic<bool> bAbort{false};      // end it (Cancel, from any thread)
        std::atomic<bool> bCancelled{false};  // ... by Cancel
        bool bDiscard = false;                // retrieval: drop what still arrives
        bool bInputEnded = false;             // store: the caller wrote all
    } m_orders;

    /// The bytes on their way.
    struct Flow {
        Flow();
        Ring stash;
        /// The read under way: its buffer, its size, what it holds.
        char* pDest = nullptr;
        size_t nDestSize = 0;
        size_t nDestFilled = 0;
        bool bReceivePaused = false;
        bool bSendPaused = false;
        long long nReceived = 0;  // data bytes of the request
    } m_flow;

    /// The server's last sign of life (for the time-outs), and when the
    /// caller last left the driver (0 while it drives).
    struct Clock {
        int64_t nLastActivityMs = 0;
        int64_t nLeftAtMs = 0;
    } m_clock;

    /// The driver's own, for the running request.
    struct Drive {
        bool bDialling = false;  // a connection is being dialled (timed by nConnectMs)
        bool bDataDial = false;  // ... and it is the data connection
        int64_t nDialStartMs = 0;
        bool bPassiveReply = false;  // a 227/229 arrived in this round
        bool bOutOfMemory = false;
        bool bTimedOut = false;         // the watchdog ended a call of libcurl's for silence
        bool bAuthAsked = false;        // an AUTH went out; its reply has not come
        bool bAuthRefused = false;      // ... and the server refused it
        bool bListingTooLarge = false;  // the listing grew past its cap
        int nControlWatches = 0;
        std::string listing;
        curl_socket_t control = CURL_SOCKET_BAD;  // the control connection left open, if any
        curl_socket_t data = CURL_SOCKET_BAD;     // the data connection while it is open
        /// Commands sent on the control connection whose final reply has
        /// not come: 0 between requests while the dialogue is in step.
        int nAwaitedReplies = 0;
    } m_drive;
};

/// How often the drivers of this process have waited for their sockets.
/// For the tests: a wait that spins shows as a count far beyond the time
/// spent divided by the bound of one wait.
unsigned long long WaitCount();

}  // namespace pelmor_inet

#endif  // PELMOR_INET_POSIX_DRIVER_H
