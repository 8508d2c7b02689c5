// InternetSetOptionA and InternetQueryOptionA: the options a caller may set
// for a connection, on the Internet handle (for the connections made from it
// later) or on a connection handle.  Each option is one row of kOptions and
// one field of Settings; request.cpp maps the settings to libcurl.  An option
// without a row, our own extensions (inet/inet.h) among them until they are
// carried out, is refused with ERROR_INTERNET_INVALID_OPTION, as WinINet
// refuses it.
#include <string.h>

#include "inet/posix/errors.h"
#include "inet/posix/handles.h"

namespace pelmor_inet {
namespace {

struct OptionRow {
    DWORD dwOption;
    DWORD Settings::*pValue;  // a DWORD; 0 is refused
};

// Values in milliseconds.  0 would mean "never": a dead server would hang
// the caller for good.
const OptionRow kOptions[] = {
    {INTERNET_OPTION_CONNECT_TIMEOUT, &Settings::nConnectMs},
    {INTERNET_OPTION_RECEIVE_TIMEOUT, &Settings::nReceiveMs},
    {INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, &Settings::nReceiveMs},
};

const OptionRow* FindOption(DWORD dwOption) {
    for (const OptionRow& row : kOptions)
        if (row.dwOption == dwOption) return &row;
    SetError(ERROR_INTERNET_INVALID_OPTION);
    return nullptr;
}

/// The handle whose settings an option concerns: an Internet handle or a
/// connection handle.  Null, with the last error set, for anything else.
std::shared_ptr<Handle> SettingsHolder(HINTERNET hInternet) {
    std::shared_ptr<Handle> pHandle = Acquire(hInternet, Kind::kInternet);
    if (!pHandle) pHandle = Acquire(hInternet, Kind::kConnect);
    return pHandle;
}

}  // namespace

BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        const OptionRow* pRow = FindOption(dwOption);
        if (pRow == nullptr) return FALSE;
        if (lpBuffer == nullptr || dwBufferLength != sizeof(DWORD)) {
            SetError(ERROR_INTERNET_BAD_OPTION_LENGTH);
            return FALSE;
        }
        DWORD dwValue;
        memcpy(&dwValue, lpBuffer, sizeof dwValue);
        if (dwValue == 0) {
            SetError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::shared_ptr<Handle> pHandle = SettingsHolder(hInternet);
        if (!pHandle) return FALSE;
        if (pHandle->kind == Kind::kInternet) {
            static_cast<InternetHandle*>(pHandle.get())->SetSetting(pRow->pValue, dwValue);
            return TRUE;
        }
        // A connection's settings change between its calls, not during one;
        // its calls run one at a time, so this is no race with another.
        ConnectHandle* pConnect = static_cast<ConnectHandle*>(pHandle.get());
        std::unique_lock<std::mutex> call(pConnect->callMutex, std::try_to_lock);
        if (!call.owns_lock() || !pConnect->open.expired()) {
            SetError(ERROR_FTP_TRANSFER_IN_PROGRESS);
            return FALSE;
        }
        Settings settings = pConnect->connection->GetSettings();
        settings.*pRow->pValue = dwValue;
        pConnect->connection->SetSettings(settings);
        return TRUE;
    });
}

BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, LPDWORD lpdwBufferLength) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        const OptionRow* pRow = FindOption(dwOption);
        if (pRow == nullptr) return FALSE;
        if (lpdwBufferLength == nullptr) {
            SetError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (lpBuffer == nullptr || *lpdwBufferLength < sizeof(DWORD)) {
            *lpdwBufferLength = sizeof(DWORD);
            SetError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::shared_ptr<Handle> pHandle = SettingsHolder(hInternet);
        if (!pHandle) return FALSE;
        Settings settings = pHandle->kind == Kind::kInternet
                                ? static_cast<InternetHandle*>(pHandle.get())->GetSettings()
                                : static_cast<ConnectHandle*>(pHandle.get())->connection->GetSettings();
        DWORD dwValue = settings.*pRow->pValue;
        memcpy(lpBuffer, &dwValue, sizeof dwValue);
        *lpdwBufferLength = sizeof(DWORD);
        return TRUE;
    });
}

}  // namespace pelmor_inet
