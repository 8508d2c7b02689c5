// InternetSetOptionA and InternetQueryOptionA: the options a caller may set
// for a connection, on the Internet handle (for the connections made from it
// later) or on a connection handle.  Each option is one row of kOptions and
// one field of Settings; request.cpp maps the settings to libcurl.  An option
// without a row is refused with ERROR_INTERNET_INVALID_OPTION, as WinINet
// refuses it.  PELMOR_OPTION_UNREAD_LISTING_LINES and
// PELMOR_OPTION_MACHINE_LISTING are no settings: they are only queried, on a
// search or connection handle, and have no row.
#include <string.h>

#include "inet/posix/errors.h"
#include "inet/posix/handles.h"
#include "inet/posix/curl/request.h"

namespace pelmor_inet {
namespace {

struct OptionRow {
    DWORD dwOption;
    DWORD Settings::*pValue;       // a DWORD from nLeast to nMost, or
    std::string Settings::*pText;  // a text
    DWORD nLeast;
    DWORD nMost;
    bool bInternetOnly;  // settable on the Internet handle only
};

// Time-outs are in milliseconds.  0 would mean "never": a dead server would
// hang the caller for good.  TLS is settled by the logon, so it is set
// before the connection is made, on the Internet handle.
const OptionRow kOptions[] = {
    {INTERNET_OPTION_CONNECT_TIMEOUT, &Settings::nConnectMs, nullptr, 1, 0xFFFFFFFFu, false},
    {INTERNET_OPTION_RECEIVE_TIMEOUT, &Settings::nReceiveMs, nullptr, 1, 0xFFFFFFFFu, false},
    {INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, &Settings::nReceiveMs, nullptr, 1, 0xFFFFFFFFu, false},
    {PELMOR_INTERNET_OPTION_FTP_TLS, &Settings::bTls, nullptr, 0, 1, true},
    {PELMOR_INTERNET_OPTION_FTP_CA_FILE, nullptr, &Settings::caFile, 0, 0, true},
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

/// Reads the caller's value into settings; false, with the last error set,
/// when it is not one the row takes.
bool ReadValue(const OptionRow& row, LPVOID lpBuffer, DWORD dwBufferLength, Settings* pSettings) {
    if (row.pText != nullptr) {
        if (lpBuffer == nullptr) {
            SetError(ERROR_INVALID_PARAMETER);
            return false;
        }
        const char* pszText = static_cast<const char*>(lpBuffer);
        size_t nLength = strnlen(pszText, dwBufferLength);
        // A zero inside the text would cut it short.
        if (nLength + 1 < dwBufferLength) {
            SetError(ERROR_INTERNET_BAD_OPTION_LENGTH);
            return false;
        }
        if (HasControlCharacter(std::string(pszText, nLength).c_str())) {
            SetError(ERROR_INVALID_PARAMETER);
            return false;
        }
        (pSettings->*row.pText).assign(pszText, nLength);
        return true;
    }
    if (lpBuffer == nullptr || dwBufferLength != sizeof(DWORD)) {
        SetError(ERROR_INTERNET_BAD_OPTION_LENGTH);
        return false;
    }
    DWORD dwValue;
    memcpy(&dwValue, lpBuffer, sizeof dwValue);
    if (dwValue < row.nLeast || dwValue > row.nMost) {
        SetError(ERROR_INVALID_PARAMETER);
        return false;
    }
    pSettings->*row.pValue = dwValue;
    return true;
}

/// Copies the row's value, a text or a DWORD, from one set of settings to
/// another.
void CopyValue(const OptionRow& row, const Settings& from, Settings* pTo) {
    if (row.pText != nullptr) {
        pTo->*row.pText = from.*row.pText;
    } else {
        pTo->*row.pValue = from.*row.pValue;
    }
}

}  // namespace

BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        const OptionRow* pRow = FindOption(dwOption);
        if (pRow == nullptr) return FALSE;
        Settings value;
        if (!ReadValue(*pRow, lpBuffer, dwBufferLength, &value)) return FALSE;
        std::shared_ptr<Handle> pHandle = SettingsHolder(hInternet);
        if (!pHandle) return FALSE;
        if (pHandle->kind == Kind::kInternet) {
            InternetHandle* pInternet = static_cast<InternetHandle*>(pHandle.get());
            if (pRow->pText != nullptr) {
                pInternet->SetText(pRow->pText, value.*pRow->pText);
            } else {
                pInternet->SetSetting(pRow->pValue, value.*pRow->pValue);
            }
            return TRUE;
        }
        if (pRow->bInternetOnly) {
            SetError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
            return FALSE;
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
        CopyValue(*pRow, value, &settings);
        pConnect->connection->SetSettings(settings);
        return TRUE;
    });
}

namespace {

/// Hands out a DWORD as InternetQueryOptionA does.
BOOL GiveDword(DWORD dwValue, LPVOID lpBuffer, LPDWORD lpdwBufferLength) {
    if (lpBuffer == nullptr || *lpdwBufferLength < sizeof(DWORD)) {
        *lpdwBufferLength = sizeof(DWORD);
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(lpBuffer, &dwValue, sizeof dwValue);
    *lpdwBufferLength = sizeof(DWORD);
    return TRUE;
}

/// PELMOR_OPTION_UNREAD_LISTING_LINES of a search or a connection handle.
BOOL QueryUnreadLines(HINTERNET hInternet, LPVOID lpBuffer, LPDWORD lpdwBufferLength) {
    size_t nUnread = 0;
    if (std::shared_ptr<FindHandle> pFind = Acquire<FindHandle>(hInternet, Kind::kFind)) {
        std::lock_guard<std::mutex> call(pFind->parent->callMutex);
        nUnread = pFind->parent->nUnread;
    } else if (std::shared_ptr<ConnectHandle> pConnect = Acquire<ConnectHandle>(hInternet, Kind::kConnect)) {
        std::lock_guard<std::mutex> call(pConnect->callMutex);
        nUnread = pConnect->nUnread;
    } else {
        return FALSE;
    }
    return GiveDword(nUnread > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(nUnread), lpBuffer,
                     lpdwBufferLength);
}

/// PELMOR_OPTION_MACHINE_LISTING of a connection handle.
BOOL QueryMachineListing(HINTERNET hInternet, LPVOID lpBuffer, LPDWORD lpdwBufferLength) {
    std::shared_ptr<ConnectHandle> pConnect = Acquire<ConnectHandle>(hInternet, Kind::kConnect);
    if (!pConnect) return FALSE;
    std::lock_guard<std::mutex> call(pConnect->callMutex);
    return GiveDword(pConnect->bListedByMachine ? 1 : 0, lpBuffer, lpdwBufferLength);
}

}  // namespace

BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, LPDWORD lpdwBufferLength) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        const OptionRow* pRow = nullptr;
        const bool bQueried = dwOption == PELMOR_OPTION_UNREAD_LISTING_LINES || dwOption == PELMOR_OPTION_MACHINE_LISTING;
        if (!bQueried && (pRow = FindOption(dwOption)) == nullptr) return FALSE;
        if (lpdwBufferLength == nullptr) {
            SetError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (dwOption == PELMOR_OPTION_MACHINE_LISTING) return QueryMachineListing(hInternet, lpBuffer, lpdwBufferLength);
        if (pRow == nullptr) return QueryUnreadLines(hInternet, lpBuffer, lpdwBufferLength);
        std::shared_ptr<Handle> pHandle = SettingsHolder(hInternet);
        if (!pHandle) return FALSE;
        Settings settings = pHandle->kind == Kind::kInternet
                                ? static_cast<InternetHandle*>(pHandle.get())->GetSettings()
                                : static_cast<ConnectHandle*>(pHandle.get())->connection->GetSettings();
        if (pRow->pText != nullptr) {
            // As WinINet gives a text: the length without the zero, or the
            // room needed with it.
            const std::string& text = settings.*pRow->pText;
            if (lpBuffer == nullptr || *lpdwBufferLength < text.size() + 1) {
                *lpdwBufferLength = static_cast<DWORD>(text.size() + 1);
                SetError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            memcpy(lpBuffer, text.c_str(), text.size() + 1);
            *lpdwBufferLength = static_cast<DWORD>(text.size());
            return TRUE;
        }
        return GiveDword(settings.*pRow->pValue, lpBuffer, lpdwBufferLength);
    });
}

}  // namespace pelmor_inet
