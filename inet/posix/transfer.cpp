// Remote files: opening one for a retrieval or a store, moving its bytes,
// and what closing it means.
#include "inet/posix/errors.h"
#include "inet/posix/handles.h"

namespace pelmor_inet {

bool FileHandle::Close() {
    // A read or write running on another thread is cancelled first: that
    // call fails and tells why, and the close has done what it was asked.
    // Otherwise the file is ended as the rules say.
    bool bCancelled = false;
    std::unique_lock<std::mutex> call = TakeOverCalls(parent.get(), &bCancelled);
    if (parent->open.lock().get() == this) parent->open.reset();
    return parent->connection->CloseFile() || bCancelled;
}

HINTERNET FtpOpenFileA(HINTERNET hConnect, LPCSTR lpszFileName, DWORD dwAccess, DWORD dwFlags,
                       DWORD_PTR dwContext) {
    (void)dwContext;
    return Guarded<HINTERNET>(nullptr, [&]() -> HINTERNET {
        std::shared_ptr<ConnectHandle> pConnect = Acquire<ConnectHandle>(hConnect, Kind::kConnect);
        if (!pConnect) return nullptr;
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
        std::unique_lock<std::mutex> call;
        if (!LockIdle(pConnect.get(), &call)) return nullptr;
        const bool bWrite = dwAccess == GENERIC_WRITE;
        std::shared_ptr<FileHandle> pFile = std::make_shared<FileHandle>(pConnect, bWrite);
        ClearResponse();
        if (!pConnect->connection->OpenFile(lpszFileName, bWrite)) return nullptr;
        HINTERNET hFile = nullptr;
        try {
            hFile = Register(pFile, pConnect);
        } catch (...) {
            pConnect->connection->CloseFile();
            throw;
        }
        if (hFile == nullptr) {
            // The connection was closed meanwhile.
            pConnect->connection->CloseFile();
            SetError(ERROR_INTERNET_OPERATION_CANCELLED);
            return nullptr;
        }
        pConnect->open = pFile;
        return hFile;
    });
}

namespace {

/// The file handle of a read (or a write), its arguments checked and the
/// count set to 0; null with the last error set.
std::shared_ptr<FileHandle> FileFor(HINTERNET hFile, bool bWrite, const void* pBuffer, DWORD nBytes,
                                    LPDWORD pnDone) {
    std::shared_ptr<FileHandle> pFile = Acquire<FileHandle>(hFile, Kind::kFile);
    if (!pFile) return nullptr;
    if (pnDone == nullptr || (pBuffer == nullptr && nBytes > 0)) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    *pnDone = 0;
    if (pFile->bWrite != bWrite) {
        SetError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return nullptr;
    }
    return pFile;
}

}  // namespace

BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                      LPDWORD lpdwNumberOfBytesRead) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        std::shared_ptr<FileHandle> pFile =
            FileFor(hFile, false, lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
        if (!pFile) return FALSE;
        std::lock_guard<std::mutex> call(pFile->parent->callMutex);
        Connection* pConnection = pFile->parent->connection.get();
        return pConnection->Read(static_cast<char*>(lpBuffer), dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
    });
}

DWORD FtpGetFileSize(HINTERNET hFile, LPDWORD lpdwFileSizeHigh) {
    return Guarded<DWORD>(INVALID_FILE_SIZE, [&]() -> DWORD {
        std::shared_ptr<FileHandle> pFile = Acquire<FileHandle>(hFile, Kind::kFile);
        if (!pFile) return INVALID_FILE_SIZE;
        std::lock_guard<std::mutex> call(pFile->parent->callMutex);
        long long nSize = -1;
        if (!pFile->parent->connection->FileSize(&nSize)) return INVALID_FILE_SIZE;
        if (lpdwFileSizeHigh != nullptr) *lpdwFileSizeHigh = static_cast<DWORD>(static_cast<unsigned long long>(nSize) >> 32);
        SetError(ERROR_SUCCESS);
        return static_cast<DWORD>(nSize);
    });
}

BOOL InternetWriteFile(HINTERNET hFile, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                       LPDWORD lpdwNumberOfBytesWritten) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        std::shared_ptr<FileHandle> pFile =
            FileFor(hFile, true, lpBuffer, dwNumberOfBytesToWrite, lpdwNumberOfBytesWritten);
        if (!pFile) return FALSE;
        std::lock_guard<std::mutex> call(pFile->parent->callMutex);
        Connection* pConnection = pFile->parent->connection.get();
        return pConnection->Write(static_cast<const char*>(lpBuffer), dwNumberOfBytesToWrite,
                                  lpdwNumberOfBytesWritten);
    });
}

}  // namespace pelmor_inet
