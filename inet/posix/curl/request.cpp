#include "inet/posix/curl/request.h"

#include <limits.h>
#include <string.h>

#include <new>

namespace pelmor_inet {
namespace {

/// Closing logs off with QUIT: a server that does not answer it is not
/// waited for longer than this.
const long kQuitTimeoutSeconds = 5;

/// libcurl counts its connect time-out from the start of a request, so for
/// a data connection dialled after slow replies it would fire early.  After
/// the logon the driver times dials itself (30 s from each dial), and
/// libcurl's limit is set out of the way.
const long kNoConnectLimitMs = INT_MAX;

bool Set(CURL* e, CURLoption option, long nValue) {
    return curl_easy_setopt(e, option, nValue) == CURLE_OK;
}

bool Set(CURL* e, CURLoption option, const char* pszValue) {
    return curl_easy_setopt(e, option, pszValue) == CURLE_OK;
}

bool SetList(CURL* e, CURLoption option, curl_slist* pList) {
    return curl_easy_setopt(e, option, pList) == CURLE_OK;
}

/// Appends every text to *ppList; false when libcurl had no memory.
bool Append(curl_slist** ppList, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        curl_slist* pLonger = curl_slist_append(*ppList, text.c_str());
        if (pLonger == nullptr) return false;
        *ppList = pLonger;
    }
    return true;
}

/// Explicit TLS, or plain FTP.  With TLS, AUTH TLS is asked and a refusal
/// ends the logon (libcurl would ask AUTH SSL next: the driver ends the
/// request at the refusal, driver.cpp); the data connections are
/// protected too (PROT P) and reuse the control connection's TLS session.
/// The peer's certificate and name are always verified.
bool ApplyTls(CURL* e, const Settings& settings) {
    if (!settings.bTls) return Set(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
    bool bApplied = Set(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)) &&
                    Set(e, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS)) &&
                    Set(e, CURLOPT_SSL_VERIFYPEER, 1L) && Set(e, CURLOPT_SSL_VERIFYHOST, 2L) &&
                    Set(e, CURLOPT_SSL_SESSIONID_CACHE, 1L);
    // A file of the caller's replaces the system's store, its directory
    // of certificates included.
    if (bApplied && !settings.caFile.empty())
        bApplied = Set(e, CURLOPT_CAINFO, settings.caFile.c_str()) &&
                   Set(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    return bApplied;
}

}  // namespace

Target::~Target() {
    WipeText(&password);
}

void WipeText(std::string* pText) noexcept {
    // Through a volatile pointer, so the stores are not dropped as dead.
    volatile char* p = &(*pText)[0];
    for (size_t i = 0; i < pText->size(); ++i) p[i] = '\0';
}

CurlLists::~CurlLists() {
    Reset();
}

void CurlLists::Reset() {
    curl_slist_free_all(m_pQuote);
    curl_slist_free_all(m_pPrequote);
    m_pQuote = nullptr;
    m_pPrequote = nullptr;
}

bool ApplyRequest(CURL* e, const Target& target, const Request& request, CurlLists* pLists) {
    const Job job = request.job;
    const Settings& settings = request.settings;

    std::string url;
    // libcurl takes a path that ends in "/" for a directory to list,
    // whatever the request: a retrieval of such a name is sent as the RETR
    // it is, in the place of the LIST of that URL, so that the server
    // answers for the name as given (as it does to WinINet).  libcurl then
    // reads the data as a listing's, in ASCII: a server that opens the name
    // all the same has the transfer given up (connection.cpp).
    const bool bNamedAsDirectory =
        job == Job::kRetrieve && !request.remote.empty() && request.remote[request.remote.size() - 1] == '/';
    bool bDirectory = (job == Job::kList && !request.remote.empty()) || bNamedAsDirectory;
    bool bHasPath = job == Job::kRetrieve || job == Job::kStore || job == Job::kList;
    if (!BuildUrl(target.host, target.nPort, bHasPath ? request.remote : std::string(), bDirectory, &url))
        return false;

    // The commands of the request, and those sent right before a RETR (in
    // binary type, after the data connection is up): SIZE to learn what is
    // coming, REST to start further on.
    pLists->Reset();
    std::vector<std::string> prequote;
    // libcurl sets ASCII for what it takes for a listing.
    if (bNamedAsDirectory) prequote.push_back("TYPE I");
    if (job == Job::kRetrieve && request.bAskSize) prequote.push_back("*SIZE " + request.remote);
    if (job == Job::kRetrieve && request.nStartOffset > 0)
        prequote.push_back("REST " + std::to_string(request.nStartOffset));
    if (!Append(&pLists->m_pQuote, job == Job::kCommands ? request.commands : std::vector<std::string>()) ||
        !Append(&pLists->m_pPrequote, prequote))
        return false;

    long nResponseSeconds = static_cast<long>((settings.nReceiveMs + 999) / 1000);
    if (job == Job::kQuit) nResponseSeconds = kQuitTimeoutSeconds;
    long nConnectMs = job == Job::kLogon ? static_cast<long>(settings.nConnectMs) : kNoConnectLimitMs;
    const char* pszListCommand = job == Job::kList && request.bMachineListing ? "MLSD"
                                 : bNamedAsDirectory                              ? "RETR"
                                                                                  : nullptr;
    bool bNoBody = job == Job::kLogon || job == Job::kCommands || job == Job::kQuit;

    return Set(e, CURLOPT_URL, url.c_str()) && Set(e, CURLOPT_NOSIGNAL, 1L) &&
           Set(e, CURLOPT_PROTOCOLS_STR, "ftp") &&
           // The host and port given are the ones connected to: no proxy
           // from the environment comes between.
           Set(e, CURLOPT_PROXY, "") &&
           // Credentials go in their own options: never in a URL, never logged.
           Set(e, CURLOPT_USERNAME, target.user.c_str()) && Set(e, CURLOPT_PASSWORD, target.password.c_str()) &&
           // One RETR with the name as given; no CWD walk.
           Set(e, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD)) &&
           Set(e, CURLOPT_FTP_USE_EPSV, 1L) &&
           // Active mode listens on the control connection's local
           // address; the server's connection back is waited for as a dial.
           Set(e, CURLOPT_FTPPORT, target.bActive ? "-" : nullptr) && Set(e, CURLOPT_FTP_USE_EPRT, 1L) &&
           Set(e, CURLOPT_ACCEPTTIMEOUT_MS, static_cast<long>(settings.nConnectMs)) &&
           // Keep-alive is the driver's, for the control connection alone
           // (its socket option callback): a data connection lives for one
           // transfer, often under a millisecond.
           Set(e, CURLOPT_TCP_KEEPALIVE, 0L) &&
           // No name cache: libcurl keys it by host and port, so each data
           // connection (a new port every time) added an entry that stayed
           // for a minute, and a long list of files grew the cache and the
           // time of every look-up in it.  The control connection is reused
           // and needs no look-up.
           Set(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L) &&
           Set(e, CURLOPT_BUFFERSIZE, static_cast<long>(kTransferBufferSize)) &&
           Set(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kTransferBufferSize)) &&
           Set(e, CURLOPT_CONNECTTIMEOUT_MS, nConnectMs) &&
           Set(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, nResponseSeconds) &&
           Set(e, CURLOPT_TIMEOUT_MS, job == Job::kQuit ? kQuitTimeoutSeconds * 1000 : 0L) &&
           Set(e, CURLOPT_NOBODY, bNoBody ? 1L : 0L) && Set(e, CURLOPT_UPLOAD, job == Job::kStore ? 1L : 0L) &&
           curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1)) == CURLE_OK &&
           Set(e, CURLOPT_CUSTOMREQUEST, pszListCommand) && SetList(e, CURLOPT_QUOTE, pLists->m_pQuote) &&
           SetList(e, CURLOPT_PREQUOTE, pLists->m_pPrequote) &&
           // libcurl neither asks SIZE itself nor stops at the size it
           // learnt: every byte the server sends before its final reply is
           // the file, and the layer judges the count (connection.cpp).
           Set(e, CURLOPT_IGNORE_CONTENT_LENGTH, job == Job::kRetrieve ? 1L : 0L) &&
           // Closing the control connection after QUIT's request is how the
           // connection is given up.
           Set(e, CURLOPT_FORBID_REUSE, job == Job::kQuit ? 1L : 0L) && ApplyTls(e, settings);
}

bool BuildUrl(const std::string& host, unsigned nPort, const std::string& path, bool bDirectory,
              std::string* pUrl) {
    // Every byte of the name that is not plainly safe is percent-encoded, the
    // slashes included: with no CWD walk the server gets the name verbatim.
    std::string urlPath = "/";
    if (!path.empty()) {
        char* pszEscaped = curl_easy_escape(nullptr, path.data(), static_cast<int>(path.size()));
        if (pszEscaped == nullptr) return false;
        // Dots too: a name "." or ".." is a file name here, never a step of
        // the URL's path that libcurl would fold away.
        bool bAppended = true;
        try {
            for (const char* p = pszEscaped; *p != '\0'; ++p) {
                if (*p == '.') {
                    urlPath += "%2E";
                } else {
                    urlPath += *p;
                }
            }
        } catch (...) {
            bAppended = false;
        }
        curl_free(pszEscaped);
        if (!bAppended) throw std::bad_alloc();
        if (bDirectory) urlPath += "/";
    }
    // An IPv6 literal is written in brackets in a URL.
    std::string urlHost = host;
    if (host.find(':') != std::string::npos && host[0] != '[') urlHost = "[" + host + "]";
    std::string port = std::to_string(nPort);
    CURLU* pUrlHandle = curl_url();
    if (pUrlHandle == nullptr) return false;
    char* pszUrl = nullptr;
    bool bBuilt = curl_url_set(pUrlHandle, CURLUPART_SCHEME, "ftp", 0) == CURLUE_OK &&
                  curl_url_set(pUrlHandle, CURLUPART_HOST, urlHost.c_str(), 0) == CURLUE_OK &&
                  curl_url_set(pUrlHandle, CURLUPART_PORT, port.c_str(), 0) == CURLUE_OK &&
                  curl_url_set(pUrlHandle, CURLUPART_PATH, urlPath.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(pUrlHandle, CURLUPART_URL, &pszUrl, 0) == CURLUE_OK;
    curl_url_cleanup(pUrlHandle);
    if (bBuilt) {
        try {
            *pUrl = pszUrl;
        } catch (...) {
            curl_free(pszUrl);
            throw;
        }
    }
    curl_free(pszUrl);
    return bBuilt;
}

bool HasLineBreak(const char* pszText) {
    return pszText != nullptr && strpbrk(pszText, "\r\n") != nullptr;
}

bool HasControlCharacter(const char* pszText) {
    for (const char* p = pszText; p != nullptr && *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20) return true;
    return false;
}

}  // namespace pelmor_inet
