// Remote files: opening one for a retrieval or a store, and moving its bytes.
#include "inet/posix/internal.h"

using namespace pelmor_inet;

extern "C" {

HINTERNET FtpOpenFileA(HINTERNET hConnect, LPCSTR lpszFileName, DWORD dwAccess, DWORD dwFlags,
                       DWORD_PTR dwContext) {
    (void)dwContext;
    ConnectHandle* pConnect = static_cast<ConnectHandle*>(Lookup(hConnect, Kind::kConnect));
    if (pConnect == nullptr) return nullptr;
    if (lpszFileName == nullptr || lpszFileName[0] == '\0' ||
        (dwAccess != GENERIC_READ && dwAccess != GENERIC_WRITE) ||
        (dwFlags & (FTP_TRANSFER_TYPE_ASCII | FTP_TRANSFER_TYPE_BINARY)) == FTP_TRANSFER_TYPE_ASCII) {
        // Text mode would rewrite the file's line ends; only binary is offered.
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (HasControlCharacter(lpszFileName)) {
        SetError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (pConnect->pChild != nullptr) {
        SetError(ERROR_FTP_TRANSFER_IN_PROGRESS);
        return nullptr;
    }
    bool bWrite = dwAccess == GENERIC_WRITE;
    Connection* pConnection = pConnect->connection.get();
    SetResponse(std::string());
    if (!pConnection->Start(bWrite ? Job::kStore : Job::kRetrieve, lpszFileName)) return nullptr;

    FileHandle* pFile = new FileHandle();
    pFile->pParent = pConnect;
    pFile->bWrite = bWrite;
    pConnect->pChild = pFile;
    return Register(pFile);
}

BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                      LPDWORD lpdwNumberOfBytesRead) {
    FileHandle* pFile = static_cast<FileHandle*>(Lookup(hFile, Kind::kFile));
    if (pFile == nullptr) return FALSE;
    if (lpdwNumberOfBytesRead == nullptr || (lpBuffer == nullptr && dwNumberOfBytesToRead > 0)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpdwNumberOfBytesRead = 0;
    if (pFile->bWrite) {
        SetError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    if (pFile->bEnded) {
        // After the end, the end (or the failure) is reported again.
        if (pFile->bFailed) SetError(pFile->dwError);
        return pFile->bFailed ? FALSE : TRUE;
    }
    if (dwNumberOfBytesToRead == 0) return TRUE;
    DWORD nRead = 0;
    bool bOk = pFile->pParent->connection->Read(static_cast<char*>(lpBuffer), dwNumberOfBytesToRead, &nRead);
    *lpdwNumberOfBytesRead = nRead;
    if (!bOk || nRead == 0) {
        pFile->bEnded = true;
        pFile->bFailed = !bOk;
        pFile->dwError = bOk ? ERROR_SUCCESS : GetLastError();
    }
    return bOk ? TRUE : FALSE;
}

BOOL InternetWriteFile(HINTERNET hFile, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                       LPDWORD lpdwNumberOfBytesWritten) {
    FileHandle* pFile = static_cast<FileHandle*>(Lookup(hFile, Kind::kFile));
    if (pFile == nullptr) return FALSE;
    if (lpdwNumberOfBytesWritten == nullptr || (lpBuffer == nullptr && dwNumberOfBytesToWrite > 0)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpdwNumberOfBytesWritten = 0;
    if (!pFile->bWrite) {
        SetError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    if (dwNumberOfBytesToWrite == 0) return TRUE;
    DWORD nWritten = 0;
    bool bOk = pFile->pParent->connection->Write(static_cast<const char*>(lpBuffer), dwNumberOfBytesToWrite,
                                                 &nWritten);
    *lpdwNumberOfBytesWritten = nWritten;
    return bOk ? TRUE : FALSE;
}

}  // extern "C"
