// Single commands on the control connection: SIZE, MDTM, REST and the like,
// sent between transfers and answered by one reply.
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

}  // namespace pelmor_inet
