// Single commands on the control connection: SIZE, MDTM, REST and the like,
// sent between transfers and answered by one reply; and the current
// directory (CWD, PWD).
#include <string.h>

#include "inet/posix/errors.h"
#include "inet/posix/handles.h"

namespace pelmor_inet {

BOOL FtpCommandA(HINTERNET hConnect, BOOL fExpectResponse, DWORD dwFlags, LPCSTR lpszCommand,
                 DWORD_PTR dwContext, HINTERNET* phFtpCommand) {
    (void)dwContext;
    if (phFtpCommand != nullptr) *phFtpCommand = nullptr;
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        std::shared_ptr<ConnectHandle> pConnect = Acquire<ConnectHandle>(hConnect, Kind::kConnect);
        if (!pConnect) return FALSE;
        // A command that opens a data connection (LIST, RETR) has its own calls.
        if (fExpectResponse || lpszCommand == nullptr || lpszCommand[0] == '\0') {
            SetError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // One command, exactly as given: nothing that would end it early.
        if (HasControlCharacter(lpszCommand)) {
            SetError(ERROR_INVALID_NAME);
            return FALSE;
        }
        std::unique_lock<std::mutex> call;
        if (!LockIdle(pConnect.get(), &call)) return FALSE;
        ClearResponse();
        bool bBinary = (dwFlags & (FTP_TRANSFER_TYPE_ASCII | FTP_TRANSFER_TYPE_BINARY)) == FTP_TRANSFER_TYPE_BINARY;
        return pConnect->connection->Command(lpszCommand, bBinary) ? TRUE : FALSE;
    });
}

namespace {

/// The idle connection of hConnect with its call lock, or null with the last
/// error set; a name with a control character is refused.
std::shared_ptr<ConnectHandle> IdleConnection(HINTERNET hConnect, LPCSTR lpszName, std::unique_lock<std::mutex>* pCall) {
    std::shared_ptr<ConnectHandle> pConnect = Acquire<ConnectHandle>(hConnect, Kind::kConnect);
    if (!pConnect) return nullptr;
    if (lpszName != nullptr && HasControlCharacter(lpszName)) {
        SetError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!LockIdle(pConnect.get(), pCall)) return nullptr;
    ClearResponse();
    return pConnect;
}

}  // namespace

BOOL FtpSetCurrentDirectoryA(HINTERNET hConnect, LPCSTR lpszDirectory) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (lpszDirectory == nullptr || lpszDirectory[0] == '\0') {
            SetError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::unique_lock<std::mutex> call;
        std::shared_ptr<ConnectHandle> pConnect = IdleConnection(hConnect, lpszDirectory, &call);
        if (!pConnect) return FALSE;
        return pConnect->connection->ChangeDirectory(lpszDirectory) ? TRUE : FALSE;
    });
}

BOOL FtpGetCurrentDirectoryA(HINTERNET hConnect, LPSTR lpszCurrentDirectory, LPDWORD lpdwCurrentDirectory) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (lpszCurrentDirectory == nullptr || lpdwCurrentDirectory == nullptr) {
            SetError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::unique_lock<std::mutex> call;
        std::shared_ptr<ConnectHandle> pConnect = IdleConnection(hConnect, nullptr, &call);
        if (!pConnect) return FALSE;
        std::string name;
        if (!pConnect->connection->CurrentDirectory(&name)) return FALSE;
        if (name.size() + 1 > *lpdwCurrentDirectory) {
            *lpdwCurrentDirectory = static_cast<DWORD>(name.size() + 1);
            SetError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        memcpy(lpszCurrentDirectory, name.c_str(), name.size() + 1);
        *lpdwCurrentDirectory = static_cast<DWORD>(name.size());
        return TRUE;
    });
}

}  // namespace pelmor_inet
