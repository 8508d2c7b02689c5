// The report file on Windows: created or emptied as it is named, once it
// proved a file on a disk.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

#include "frontend/reporting/report.h"

FILE* OpenReportStream(const char* pszName, const char** ppszWhy) {
    *ppszWhy = NULL;
    if (pszName[0] == '\0') {
        *ppszWhy = "no file is named";
        return NULL;
    }
    DWORD dwAttributes = GetFileAttributesA(pszName);
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *ppszWhy = "it is a directory";
        return NULL;
    }
    // Opened without emptying it: a device, a pipe or a console is no
    // report, and what it holds is left alone.
    HANDLE hFile = CreateFileA(pszName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        DWORD dwError = GetLastError();
        *ppszWhy = dwError == ERROR_ACCESS_DENIED                                        ? "Permission denied"
                   : dwError == ERROR_PATH_NOT_FOUND || dwError == ERROR_FILE_NOT_FOUND ? "No such file or directory"
                                                                                         : "it cannot be opened";
        return NULL;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(hFile) != FILE_TYPE_DISK || !GetFileInformationByHandle(hFile, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(hFile);
        *ppszWhy = "it is not a regular file";
        return NULL;
    }
    if (!SetEndOfFile(hFile)) {
        CloseHandle(hFile);
        *ppszWhy = "it cannot be emptied";
        return NULL;
    }
    int nFile = _open_osfhandle(reinterpret_cast<intptr_t>(hFile), _O_BINARY | _O_WRONLY);
    if (nFile < 0) {
        CloseHandle(hFile);
        *ppszWhy = "it cannot be opened";
        return NULL;
    }
    FILE* pStream = _fdopen(nFile, "wb");
    if (pStream == NULL) {
        _close(nFile);
        *ppszWhy = "it cannot be opened";
    }
    return pStream;
}
