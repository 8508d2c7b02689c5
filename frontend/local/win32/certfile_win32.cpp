/*
 * Sorts a path into readable, unreadable or not a regular file by opening it for reading and
 * closing it again; no content is read.
 */
#include "frontend/local/certfile.h"

#include <windows.h>

ECertFile CheckCertFile(const char* pszName) {
    // A directory is opened only with backup semantics: its attributes tell it.
    DWORD dwAttributes = GetFileAttributesA(pszName);
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return kCertNotRegular;
    HANDLE hFile = CreateFileA(pszName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) return kCertUnreadable;
    // A device name such as NUL opens too, but is no disk file.
    ECertFile result = GetFileType(hFile) == FILE_TYPE_DISK ? kCertReadable : kCertNotRegular;
    CloseHandle(hFile);
    return result;
}
