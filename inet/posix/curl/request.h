// A request on the control connection as a value, and the one place that
// turns it into libcurl options.  A new option (an offset to resume from,
// TLS) is one field here and a few lines in ApplyRequest.
#ifndef PELMOR_INET_POSIX_CURL_REQUEST_H
#define PELMOR_INET_POSIX_CURL_REQUEST_H

#include <curl/curl.h>

#include <string>
#include <vector>

#include "inet/inet.h"

namespace pelmor_inet {

/// The logon gets 30 s to connect; later, a request that hears nothing from
/// the server for 60 s has failed, and a data connection gets 30 s from
/// when it is dialled.
const DWORD kDefaultConnectTimeoutMs = 30000;
const DWORD kDefaultReceiveTimeoutMs = 60000;

/// libcurl's receive buffer (and so the most one socket read, and one call
/// of the write callback, brings), and its upload buffer.  With the caller
/// driving libcurl, reads and the caller's writes take turns: larger reads
/// cost fewer turns (measured 4 % less time than 256 KiB for 1 GiB on one
/// core; 16 KiB took a third more).
const size_t kTransferBufferSize = 512 * 1024;

/// What the caller set through InternetSetOptionA for a connection (on the
/// Internet handle before InternetConnectA, or on the connection itself).
/// Every request carries a copy of the connection's settings.
struct Settings {
    DWORD nConnectMs = kDefaultConnectTimeoutMs;
    DWORD nReceiveMs = kDefaultReceiveTimeoutMs;
    /// Explicit FTP over TLS for the control and data connections.
    DWORD bTls = 0;
    /// PEM certificates trusted in place of the system's store ("" for it).
    std::string caFile;
};

/// Where a connection goes and who logs on: fixed for the connection's life.
struct Target {
    std::string host;
    unsigned nPort = INTERNET_DEFAULT_FTP_PORT;
    std::string user;
    std::string password;
    /// Active mode: the server connects back for each data connection
    /// (EPRT, then PORT); else passive mode (EPSV, then PASV).
    bool bActive = false;

    Target() = default;
    Target(const Target&) = default;
    Target& operator=(const Target&) = default;
    /// The password's bytes are overwritten before its memory is given back.
    ~Target();
};

/// Overwrites every byte of text, so a secret does not linger in freed
/// memory.
void WipeText(std::string* pText) noexcept;

enum class Job {
    kLogon,     // log on (USER, PASS, PWD) and keep the control connection
    kRetrieve,  // RETR remote into the caller's reads
    kStore,     // STOR remote from the caller's writes
    kList,      // LIST or MLSD of remote (a directory, "" for the current one)
    kCommands,  // the commands, one after the other, each answered by one reply
    kQuit       // QUIT, and the control connection closed
};

/// One request.  Start from Request{} and set what differs: a request never
/// inherits anything from the one before.
struct Request {
    Job job = Job::kCommands;
    /// The file (or directory) exactly as the caller names it.
    std::string remote;
    /// kCommands: sent in order.  A leading "*" lets a command be refused
    /// without failing the request; the reply then tells.
    std::vector<std::string> commands;
    /// kList: MLSD (exact sizes and UTC times) rather than LIST.
    bool bMachineListing = false;
    /// kRetrieve: SIZE right before the RETR, so its reply says how much is
    /// to come.  A refusal does not fail the request: the RETR's reply tells.
    bool bAskSize = false;
    /// kRetrieve: REST right before the RETR; the bytes from there on.
    long long nStartOffset = 0;
    /// Every line of every reply is kept (FEAT's feature lines), not only
    /// the last line of each.
    bool bKeepReplyLines = false;
    Settings settings;
};

/// The lists libcurl holds pointers to while a request runs.
class CurlLists {
public:
    CurlLists() = default;
    ~CurlLists();
    CurlLists(const CurlLists&) = delete;
    CurlLists& operator=(const CurlLists&) = delete;
    void Reset();

    curl_slist* m_pQuote = nullptr;
    curl_slist* m_pPrequote = nullptr;
};

/// Sets every option of the easy handle that a request decides, for target.
/// Yields false when an option could not be set (a name libcurl cannot put
/// into a URL, or no memory).  May throw std::bad_alloc.
bool ApplyRequest(CURL* pEasy, const Target& target, const Request& request, CurlLists* pLists);

/// Percent-encodes a remote name into a URL for the host: the name reaches
/// the server exactly as given.
bool BuildUrl(const std::string& host, unsigned nPort, const std::string& path, bool bDirectory,
              std::string* pUrl);

/// Yields true when pszText holds a character that would end an FTP command.
bool HasLineBreak(const char* pszText);

/// Yields true when pszText holds a control character (below 0x20).  libcurl
/// sends no such character in a file name, so names with one are refused
/// plainly rather than failing deep inside it.
bool HasControlCharacter(const char* pszText);

}  // namespace pelmor_inet

#endif  // PELMOR_INET_POSIX_CURL_REQUEST_H
