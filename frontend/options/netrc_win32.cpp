// The netrc file on Windows: %NETRC%, else _netrc, then .netrc, in %HOME%,
// then in %USERPROFILE%.  Who else may read it is not asked: a file in the
// user's profile is the user's own unless its access list was widened.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "frontend/options/netrc.h"

namespace {

/// Opens pszName; INVALID_HANDLE_VALUE with *pbMissing set when it does not
/// exist.
HANDLE OpenNetrc(const char* pszName, int* pbMissing) {
    HANDLE hFile = CreateFileA(pszName, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               NULL);
    DWORD dwError = hFile == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    *pbMissing = dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
    return hFile;
}

size_t ReadSome(void* pContext, char* pBuffer, size_t nBuffer) {
    DWORD dwRead = 0;
    if (!ReadFile(static_cast<HANDLE>(pContext), pBuffer, static_cast<DWORD>(nBuffer), &dwRead, NULL)) return 0;
    return dwRead;
}

ENetrcFile ReadOpenFile(HANDLE hFile, const char* pszName, char** ppszText, size_t* pnText, char* pszError,
                        size_t nError) {
    LARGE_INTEGER size;
    if (GetFileType(hFile) != FILE_TYPE_DISK || !GetFileSizeEx(hFile, &size)) {
        snprintf(pszError, nError, "The netrc file %s is not a regular file", pszName);
        return kNetrcFailed;
    }
    return ReadNetrcText(pszName, static_cast<unsigned long long>(size.QuadPart), ReadSome, hFile, ppszText,
                         pnText, pszError, nError);
}

}  // namespace

ENetrcFile ReadNetrcFile(char* pszName, size_t nName, char** ppszText, size_t* pnText, int* pbOthersRead,
                         char* pszError, size_t nError) {
    *ppszText = NULL;
    *pnText = 0;
    *pbOthersRead = 0;
    const char* pszNamed = getenv("NETRC");
    HANDLE hFile = INVALID_HANDLE_VALUE;
    int bMissing = 1;
    if (pszNamed != NULL && pszNamed[0] != '\0') {
        snprintf(pszName, nName, "%s", pszNamed);
        hFile = OpenNetrc(pszName, &bMissing);
        bMissing = 0;
    } else {
        const char* const apszDirectories[] = {getenv("HOME"), getenv("USERPROFILE")};
        const char* const apszNames[] = {"_netrc", ".netrc"};
        for (const char* pszDirectory : apszDirectories) {
            if (pszDirectory == NULL || pszDirectory[0] == '\0') continue;
            for (const char* pszFile : apszNames) {
                snprintf(pszName, nName, "%s\\%s", pszDirectory, pszFile);
                hFile = OpenNetrc(pszName, &bMissing);
                if (hFile != INVALID_HANDLE_VALUE || !bMissing) break;
            }
            if (hFile != INVALID_HANDLE_VALUE || !bMissing) break;
        }
    }
    if (hFile == INVALID_HANDLE_VALUE) {
        if (bMissing) return kNetrcMissing;
        snprintf(pszError, nError, "The netrc file %s cannot be read", pszName);
        return kNetrcFailed;
    }
    ENetrcFile eRead = ReadOpenFile(hFile, pszName, ppszText, pnText, pszError, nError);
    CloseHandle(hFile);
    return eRead;
}
