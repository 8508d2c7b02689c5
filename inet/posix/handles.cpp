// Handles: the Internet session, the logged-on connection, and their
// options.
#include <string.h>

#include <mutex>
#include <unordered_set>

#include "inet/posix/internal.h"

namespace pelmor_inet {
namespace {

std::mutex s_registryMutex;
std::unordered_set<Handle*>* s_pRegistry = nullptr;

std::once_flag s_curlInit;

bool InitCurl() {
    static CURLcode s_result = CURLE_FAILED_INIT;
    std::call_once(s_curlInit, [] { s_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return s_result == CURLE_OK;
}

}  // namespace

HINTERNET Register(Handle* pHandle) {
    std::lock_guard<std::mutex> lock(s_registryMutex);
    if (s_pRegistry == nullptr) s_pRegistry = new std::unordered_set<Handle*>();
    s_pRegistry->insert(pHandle);
    return pHandle;
}

Handle* Lookup(HINTERNET hInternet, Kind kind) {
    Handle* pHandle = static_cast<Handle*>(hInternet);
    {
        std::lock_guard<std::mutex> lock(s_registryMutex);
        if (hInternet == nullptr || s_pRegistry == nullptr || s_pRegistry->count(pHandle) == 0) {
            SetError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    if (pHandle->kind != kind) {
        SetError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return pHandle;
}

void Release(Handle* pHandle) {
    if (pHandle->kind == Kind::kConnect) {
        ConnectHandle* pConnect = static_cast<ConnectHandle*>(pHandle);
        if (pConnect->pChild != nullptr) {
            // The file or search still open on the connection goes with it.
            if (pConnect->pChild->kind == Kind::kFile && pConnect->connection) pConnect->connection->Abort();
            Handle* pChild = pConnect->pChild;
            pConnect->pChild = nullptr;
            Release(pChild);
        }
    }
    {
        std::lock_guard<std::mutex> lock(s_registryMutex);
        if (s_pRegistry != nullptr) s_pRegistry->erase(pHandle);
    }
    delete pHandle;
}

bool HasLineBreak(const char* pszText) {
    return pszText != nullptr && strpbrk(pszText, "\r\n") != nullptr;
}

bool HasControlCharacter(const char* pszText) {
    for (const char* p = pszText; p != nullptr && *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20) return true;
    return false;
}

bool BuildUrl(const std::string& host, unsigned nPort, const char* pszPath, bool bDirectory,
              std::string* pUrl) {
    CURLU* pUrlHandle = curl_url();
    if (pUrlHandle == nullptr) return false;
    bool bBuilt = false;
    // Every byte of the name that is not plainly safe is percent-encoded, the
    // slashes included: with no CWD walk the server gets the name verbatim.
    std::string path = "/";
    if (pszPath != nullptr && pszPath[0] != '\0') {
        char* pszEscaped = curl_easy_escape(nullptr, pszPath, static_cast<int>(strlen(pszPath)));
        if (pszEscaped == nullptr) {
            curl_url_cleanup(pUrlHandle);
            return false;
        }
        // Dots too: a name "." or ".." is a file name here, never a step
        // of the URL's path that libcurl would fold away.
        for (const char* p = pszEscaped; *p != '\0'; ++p) {
            if (*p == '.') {
                path += "%2E";
            } else {
                path += *p;
            }
        }
        curl_free(pszEscaped);
        if (bDirectory) path += "/";
    }
    // An IPv6 literal is written in brackets in a URL.
    std::string urlHost = host;
    if (host.find(':') != std::string::npos && (host.empty() || host[0] != '[')) urlHost = "[" + host + "]";
    std::string port = std::to_string(nPort);
    char* pszUrl = nullptr;
    if (curl_url_set(pUrlHandle, CURLUPART_SCHEME, "ftp", 0) == CURLUE_OK &&
        curl_url_set(pUrlHandle, CURLUPART_HOST, urlHost.c_str(), 0) == CURLUE_OK &&
        curl_url_set(pUrlHandle, CURLUPART_PORT, port.c_str(), 0) == CURLUE_OK &&
        curl_url_set(pUrlHandle, CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK &&
        curl_url_get(pUrlHandle, CURLUPART_URL, &pszUrl, 0) == CURLUE_OK) {
        *pUrl = pszUrl;
        bBuilt = true;
    }
    curl_free(pszUrl);
    curl_url_cleanup(pUrlHandle);
    return bBuilt;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace pelmor_inet

using namespace pelmor_inet;

extern "C" {

HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy, LPCSTR lpszProxyBypass,
                        DWORD dwFlags) {
    (void)lpszProxyBypass;
    (void)dwFlags;
    if (dwAccessType != INTERNET_OPEN_TYPE_DIRECT && dwAccessType != INTERNET_OPEN_TYPE_PROXY &&
        dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!InitCurl()) {
        SetError(ERROR_INTERNET_INTERNAL_ERROR);
        return nullptr;
    }
    InternetHandle* pHandle = new InternetHandle();
    pHandle->agent = lpszAgent != nullptr ? lpszAgent : "";
    pHandle->dwAccessType = dwAccessType;
    pHandle->proxy = lpszProxy != nullptr ? lpszProxy : "";
    return Register(pHandle);
}

HINTERNET InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort,
                           LPCSTR lpszUserName, LPCSTR lpszPassword, DWORD dwService, DWORD dwFlags,
                           DWORD_PTR dwContext) {
    (void)dwFlags;
    (void)dwContext;
    SetResponse(std::string());
    InternetHandle* pInternet = static_cast<InternetHandle*>(Lookup(hInternet, Kind::kInternet));
    if (pInternet == nullptr) return nullptr;
    if (dwService != INTERNET_SERVICE_FTP || lpszServerName == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Nothing that would end a command early is ever sent.
    if (HasLineBreak(lpszServerName) || HasLineBreak(lpszUserName) || HasLineBreak(lpszPassword)) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (lpszServerName[0] == '\0') {
        SetError(ERROR_INTERNET_NAME_NOT_RESOLVED);
        return nullptr;
    }
    unsigned nPort = nServerPort == INTERNET_INVALID_PORT_NUMBER ? INTERNET_DEFAULT_FTP_PORT : nServerPort;
    std::string user = lpszUserName != nullptr ? lpszUserName : "anonymous";
    std::string password = lpszPassword != nullptr ? lpszPassword : "";

    std::unique_ptr<Connection> connection(
        new Connection(lpszServerName, nPort, user, password, pInternet->timeouts));
    if (!connection->Ready()) {
        SetError(ERROR_INTERNET_INTERNAL_ERROR);
        return nullptr;
    }
    // The handle exists only once the server accepted the logon; the
    // control connection it made stays open for every later transfer.
    if (!connection->Start(Job::kLogon, nullptr) || !connection->Finish()) return nullptr;

    ConnectHandle* pHandle = new ConnectHandle();
    pHandle->connection = std::move(connection);
    return Register(pHandle);
}

BOOL InternetCloseHandle(HINTERNET hInternet) {
    Handle* pHandle = static_cast<Handle*>(hInternet);
    {
        std::lock_guard<std::mutex> lock(s_registryMutex);
        if (hInternet == nullptr || s_pRegistry == nullptr || s_pRegistry->count(pHandle) == 0) {
            SetError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    switch (pHandle->kind) {
        case Kind::kFile: {
            FileHandle* pFile = static_cast<FileHandle*>(pHandle);
            Connection* pConnection = pFile->pParent->connection.get();
            bool bClean = true;
            DWORD dwError = ERROR_SUCCESS;
            if (pFile->bWrite) {
                // Closing ends the upload: the server's final reply decides.
                bClean = pConnection->Finish();
                dwError = GetLastError();
            } else if (!pFile->bEnded) {
                pConnection->Discard();
            } else if (pFile->bFailed) {
                bClean = false;
                dwError = pFile->dwError;
            }
            pFile->pParent->pChild = nullptr;
            Release(pFile);
            if (!bClean) {
                SetError(dwError);
                return FALSE;
            }
            return TRUE;
        }
        case Kind::kFind: {
            FindHandle* pFind = static_cast<FindHandle*>(pHandle);
            pFind->pParent->pChild = nullptr;
            Release(pFind);
            return TRUE;
        }
        case Kind::kConnect:
        case Kind::kInternet:
            Release(pHandle);
            return TRUE;
    }
    return TRUE;
}

BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
    if (dwOption != INTERNET_OPTION_CONNECT_TIMEOUT && dwOption != INTERNET_OPTION_RECEIVE_TIMEOUT &&
        dwOption != INTERNET_OPTION_DATA_RECEIVE_TIMEOUT) {
        SetError(ERROR_INTERNET_INVALID_OPTION);
        return FALSE;
    }
    if (lpBuffer == nullptr || dwBufferLength != sizeof(DWORD)) {
        SetError(ERROR_INTERNET_BAD_OPTION_LENGTH);
        return FALSE;
    }
    DWORD dwValue;
    memcpy(&dwValue, lpBuffer, sizeof dwValue);
    // 0 would mean "never": a dead server would hang the caller for good.
    if (dwValue == 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Handle* pHandle = static_cast<Handle*>(hInternet);
    Timeouts* pTimeouts = nullptr;
    Timeouts connectionTimeouts;
    Connection* pConnection = nullptr;
    if (Lookup(hInternet, Kind::kInternet) != nullptr) {
        pTimeouts = &static_cast<InternetHandle*>(pHandle)->timeouts;
    } else if (Lookup(hInternet, Kind::kConnect) != nullptr) {
        pConnection = static_cast<ConnectHandle*>(pHandle)->connection.get();
        if (pConnection->Busy()) {
            SetError(ERROR_FTP_TRANSFER_IN_PROGRESS);
            return FALSE;
        }
        connectionTimeouts = pConnection->GetTimeouts();
        pTimeouts = &connectionTimeouts;
    } else {
        return FALSE;
    }
    if (dwOption == INTERNET_OPTION_CONNECT_TIMEOUT) {
        pTimeouts->nConnectMs = dwValue;
    } else {
        pTimeouts->nReceiveMs = dwValue;
    }
    if (pConnection != nullptr) pConnection->SetTimeouts(connectionTimeouts);
    return TRUE;
}

BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, LPDWORD lpdwBufferLength) {
    if (dwOption != INTERNET_OPTION_CONNECT_TIMEOUT && dwOption != INTERNET_OPTION_RECEIVE_TIMEOUT &&
        dwOption != INTERNET_OPTION_DATA_RECEIVE_TIMEOUT) {
        SetError(ERROR_INTERNET_INVALID_OPTION);
        return FALSE;
    }
    if (lpdwBufferLength == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpBuffer == nullptr || *lpdwBufferLength < sizeof(DWORD)) {
        *lpdwBufferLength = sizeof(DWORD);
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    Handle* pHandle = static_cast<Handle*>(hInternet);
    Timeouts timeouts;
    if (Lookup(hInternet, Kind::kInternet) != nullptr) {
        timeouts = static_cast<InternetHandle*>(pHandle)->timeouts;
    } else if (Lookup(hInternet, Kind::kConnect) != nullptr) {
        timeouts = static_cast<ConnectHandle*>(pHandle)->connection->GetTimeouts();
    } else {
        return FALSE;
    }
    DWORD dwValue = dwOption == INTERNET_OPTION_CONNECT_TIMEOUT ? timeouts.nConnectMs : timeouts.nReceiveMs;
    memcpy(lpBuffer, &dwValue, sizeof dwValue);
    *lpdwBufferLength = sizeof(DWORD);
    return TRUE;
}

}  // extern "C"
