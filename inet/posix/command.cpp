// Single commands on the control connection: SIZE, MDTM, REST and the like,
// sent between transfers and answered by one reply.
#include <stdlib.h>

#include "inet/posix/internal.h"

using namespace pelmor_inet;

extern "C" {

BOOL FtpCommandA(HINTERNET hConnect, BOOL fExpectResponse, DWORD dwFlags, LPCSTR lpszCommand,
                 DWORD_PTR dwContext, HINTERNET* phFtpCommand) {
    (void)dwContext;
    if (phFtpCommand != nullptr) *phFtpCommand = nullptr;
    ConnectHandle* pConnect = static_cast<ConnectHandle*>(Lookup(hConnect, Kind::kConnect));
    if (pConnect == nullptr) return FALSE;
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
    if (pConnect->pChild != nullptr) {
        SetError(ERROR_FTP_TRANSFER_IN_PROGRESS);
        return FALSE;
    }
    Connection* pConnection = pConnect->connection.get();
    SetResponse(std::string());
    // A command whose answer depends on the transfer type (SIZE counts the
    // bytes as they would be sent) is asked in the type the caller names.
    if ((dwFlags & (FTP_TRANSFER_TYPE_ASCII | FTP_TRANSFER_TYPE_BINARY)) == FTP_TRANSFER_TYPE_BINARY &&
        (!pConnection->Start(Job::kQuote, nullptr, "TYPE I") || !pConnection->Finish()))
        return FALSE;
    // The leading "*" has libcurl pass a refusal on to us rather than fail
    // the request; the reply's code decides below.
    std::string command = std::string("*") + lpszCommand;
    if (!pConnection->Start(Job::kQuote, nullptr, command.c_str()) || !pConnection->Finish()) return FALSE;
    std::string reply = pConnection->LastReply();
    long nCode = reply.size() >= 3 ? strtol(reply.substr(0, 3).c_str(), nullptr, 10) : 0;
    if (nCode <= 0 || nCode >= 400) {
        SetError(ERROR_INTERNET_EXTENDED_ERROR);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
