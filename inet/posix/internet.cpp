// Opening the Internet session and logging on.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "inet/posix/errors.h"
#include "inet/posix/handles.h"

namespace pelmor_inet {
namespace {

// libcurl's memory is overwritten before it is given back: libcurl copies
// the password into strings of its own (the option, the connection's, the
// pieces of a logon), and a freed block would keep it for anyone who reads
// the heap later (a core dump).
void WipedFree(void* pBlock) {
    if (pBlock == nullptr) return;
    explicit_bzero(pBlock, malloc_usable_size(pBlock));
    free(pBlock);
}

void* WipedRealloc(void* pBlock, size_t nSize) {
    if (pBlock == nullptr) return malloc(nSize);
    size_t nHeld = malloc_usable_size(pBlock);
    if (nSize != 0 && nSize <= nHeld) return pBlock;
    void* pGrown = malloc(nSize != 0 ? nSize : 1);
    if (pGrown == nullptr) return nullptr;
    memcpy(pGrown, pBlock, nSize < nHeld ? nSize : nHeld);
    WipedFree(pBlock);
    return pGrown;
}

char* CopiedText(const char* pszText) {
    size_t nLength = strlen(pszText) + 1;
    char* pszCopy = static_cast<char*>(malloc(nLength));
    if (pszCopy != nullptr) memcpy(pszCopy, pszText, nLength);
    return pszCopy;
}

bool InitCurl() {
    static std::once_flag s_once;
    static CURLcode s_result = CURLE_FAILED_INIT;
    std::call_once(s_once, [] {
        s_result = curl_global_init_mem(CURL_GLOBAL_DEFAULT, malloc, WipedFree, WipedRealloc, CopiedText, calloc);
    });
    return s_result == CURLE_OK;
}

}  // namespace

HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy, LPCSTR lpszProxyBypass,
                        DWORD dwFlags) {
    // The agent names no one here, and the proxy of an FTP session is the
    // host it connects to (the session composes the logon for it).
    (void)lpszAgent;
    (void)lpszProxy;
    (void)lpszProxyBypass;
    return Guarded<HINTERNET>(nullptr, [&]() -> HINTERNET {
        if (dwAccessType != INTERNET_OPEN_TYPE_DIRECT && dwAccessType != INTERNET_OPEN_TYPE_PROXY &&
            dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG) {
            SetError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (!InitCurl()) {
            SetError(ERROR_INTERNET_INTERNAL_ERROR);
            return nullptr;
        }
        return Register(std::make_shared<InternetHandle>(dwFlags), nullptr);
    });
}

HINTERNET InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort,
                           LPCSTR lpszUserName, LPCSTR lpszPassword, DWORD dwService, DWORD dwFlags,
                           DWORD_PTR dwContext) {
    (void)dwContext;
    return Guarded<HINTERNET>(nullptr, [&]() -> HINTERNET {
        ClearResponse();
        std::shared_ptr<InternetHandle> pInternet = Acquire<InternetHandle>(hInternet, Kind::kInternet);
        if (!pInternet) return nullptr;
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
        Target target;
        target.host = lpszServerName;
        target.nPort = nServerPort == INTERNET_INVALID_PORT_NUMBER ? INTERNET_DEFAULT_FTP_PORT : nServerPort;
        target.user = lpszUserName != nullptr ? lpszUserName : "anonymous";
        target.password = lpszPassword != nullptr ? lpszPassword : "";
        // As on WinINet: passive mode only when asked, here or on the
        // Internet handle.
        target.bActive = ((dwFlags | pInternet->Flags()) & INTERNET_FLAG_PASSIVE) == 0;

        std::shared_ptr<ConnectHandle> pConnect = std::make_shared<ConnectHandle>();
        pConnect->connection.reset(new Connection(target, pInternet->GetSettings()));
        if (!pConnect->connection->Ready()) {
            SetError(ERROR_INTERNET_INTERNAL_ERROR);
            return nullptr;
        }
        // Below the Internet handle already, so closing that cancels the
        // logon.  The handle exists only once the server accepted the
        // logon; the control connection it made stays open for every later
        // transfer.
        if (!Adopt(pInternet, pConnect) || !pConnect->connection->Logon()) return nullptr;
        return Register(pConnect, pInternet);
    });
}

}  // namespace pelmor_inet
