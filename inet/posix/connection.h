// One logged-on FTP connection and its policy: what to ask before a
// transfer, what each reply of the server means, how to judge the bytes
// that came, what the server is known to offer, and what the caller's
// thread sees as the last error and response.  Everything that talks to
// libcurl is the driver's (driver.h).
//
// Calls come one at a time (the handle's call lock, handles.h), except
// Cancel and the settings, which any thread may use at any time.
#ifndef PELMOR_INET_POSIX_CONNECTION_H
#define PELMOR_INET_POSIX_CONNECTION_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "inet/inet.h"
#include "inet/posix/curl/request.h"
#include "inet/posix/curl/driver.h"

namespace pelmor_inet {

/// What the server has shown of itself, learnt on the way; later requests
/// go by it.
struct ServerFacts {
    bool bKnowsFeatures = false;  // FEAT has been asked
    bool bOffersMlsd = false;     // FEAT named MLST (and so MLSD)
    bool bShowedOpening = false;  // a retrieval has been opened: bAnnouncesSize tells
    bool bAnnouncesSize = false;  // its last 150 named the size: no SIZE needed first
};

/// What one reply line meant for the request it answers.
struct ReplyMeaning {
    bool bOpened = false;   // the server accepted the transfer (1xx): data may flow
    bool bPassive = false;  // it told where to dial the data connection (227, 229)
    long nCode = 0;         // the reply's code, on its last line (0 on others)
};

/// Reads one line of the server's dialogue into the outcome of the request
/// it belongs to: the last reply and its code, the reply that opened a
/// transfer and any after it, the lines kept.  Called by the driver for
/// every line libcurl receives, from libcurl's header callback on the
/// thread that drives the request.  May throw std::bad_alloc.
ReplyMeaning NoteReply(const Request& request, const char* pData, size_t nLength, Outcome* pOutcome);

class Connection {
public:
    Connection(const Target& target, const Settings& settings);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Ready() const { return m_driver.Ready(); }

    Settings GetSettings() const;
    void SetSettings(const Settings& settings);

    // Each of these yields false with the caller's last error set.  The
    // caller's last response is the server's reply as WinINet gives it.

    /// Logs on; the control connection stays for every later request.
    bool Logon();

    /// Opens remote for reading or writing: the server accepted the
    /// transfer, and its 1xx is the last response.  A retrieval starts at
    /// the offset of a REST the caller sent just before, if any.
    bool OpenFile(const std::string& remote, bool bWrite);
    /// A retrieval: up to nWanted bytes, fewer only at the end (0 then).  At
    /// the end the count is judged against the size the server announced.
    bool Read(char* pBuffer, DWORD nWanted, DWORD* pnRead);
    /// A store: all of it, or false.
    bool Write(const char* pData, DWORD nLength, DWORD* pnWritten);
    /// Ends the open file: a store's final reply decides it; a retrieval
    /// not read to its end is dropped (its short rest read and thrown away,
    /// so the control connection stays).
    bool CloseFile();
    /// The whole size of the file open for retrieval, as the server told it
    /// on the way (its 150, or its reply to a SIZE before or after the
    /// transfer): no request is made.  False when it did not tell.
    bool FileSize(long long* pnSize);

    /// One command answered by one reply (FtpCommandA).
    bool Command(const std::string& command, bool bBinary);

    /// Lists a directory ("" for the current one) into entries: with MLSD
    /// where the server offers it (exact sizes and UTC times), else LIST.
    /// *pnUnread gets the number of lines that could not be read as entries
    /// (ParseListing).
    bool List(const std::string& directory, std::vector<WIN32_FIND_DATAA>* pEntries, size_t* pnUnread);

    /// Whether the latest List was by MLSD, which a server answers only for
    /// a directory.
    bool ListedByMachine() const { return m_bListedByMachine; }

    /// Makes directory the current one (CWD), as Command does.
    bool ChangeDirectory(const std::string& directory);
    /// The current directory (PWD) into *pName; false with the error set.
    bool CurrentDirectory(std::string* pName);

    /// From any thread: the running call fails with
    /// ERROR_INTERNET_OPERATION_CANCELLED; with bForGood every later call
    /// fails too.
    void Cancel(bool bForGood) { m_driver.Cancel(bForGood); }

private:
    /// The open transfer, to judge it at its end.
    struct OpenTransfer {
        bool bOpen = false;
        bool bWrite = false;
        bool bEnded = false;           // its outcome has been taken (and reported)
        bool bFailed = false;
        DWORD dwError = ERROR_SUCCESS;  // why it failed, given again on later calls
        std::string remote;
        long long nOffset = 0;
        bool bAskedSize = false;
        long long nFileSize = -1;  // the whole file's size as told, once it ended
        void swap(OpenTransfer& other) noexcept {
            std::swap(bOpen, other.bOpen);
            std::swap(bWrite, other.bWrite);
            std::swap(bEnded, other.bEnded);
            std::swap(bFailed, other.bFailed);
            std::swap(dwError, other.dwError);
            remote.swap(other.remote);
            std::swap(nOffset, other.nOffset);
            std::swap(bAskedSize, other.bAskedSize);
            std::swap(nFileSize, other.nFileSize);
        }
    };

    Request NewRequest(Job job) const;
    /// Runs a request that moves no file; false with the error set when it
    /// failed or could not start.
    bool Run(const Request& request, Outcome* pOutcome);
    /// The running request's outcome (m_driver.End()), with what it tells
    /// of the connection's transfer type noted.
    Outcome Ended(Job job);
    /// Turns a Begin that did not go ahead into the caller's error.
    bool Refused(Driver::Begun begun);
    /// Sets the caller's response and, for a failure, its error.
    bool Report(CURLcode result, const Outcome& outcome);
    /// The whole file's size as the server told it before the data (the 150
    /// of a transfer from the start, a SIZE before the RETR), or -1.
    static long long ToldSize(const OpenTransfer& open, const Outcome& outcome);
    /// The bytes a retrieval must bring at least, or -1 when nothing says.
    static long long ExpectedBytes(const OpenTransfer& open, const Outcome& outcome);
    /// The same from the size told (ToldSize) and the size the 1xx named.
    static long long ExpectedBytes(const OpenTransfer& open, long long nTold, long long nAnnounced);
    /// The retrieval's end: its outcome judged and reported.
    bool EndRetrieval();
    /// A retrieval whose size nothing announced is checked with SIZE.
    bool CheckSizeAfterwards(long long nReceived, const std::string& finalReply);

    Driver m_driver;
    mutable std::mutex m_settingsMutex;
    Settings m_settings;
    ServerFacts m_facts;
    long long m_nRestartOffset = 0;  // from the caller's last REST, for the next retrieval
    /// The control connection is known to be in binary (TYPE I): a command
    /// asked in binary needs no TYPE I before it.
    bool m_bBinary = false;
    OpenTransfer m_open;
    bool m_bListedByMachine = false;
};

}  // namespace pelmor_inet

#endif  // PELMOR_INET_POSIX_CONNECTION_H
