// The file-system calls of filesystem.h on Windows for open streams, a
// local file's facts, and the files this program makes beside a target.
#include "frontend/local/filesystem.h"

#include "frontend/local/win32/handles_win32.h"
#include "frontend/local/win32/openat_win32.h"

#include <windows.h>
#include <aclapi.h>

#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdlib.h>

namespace {

/// FILETIME counts 100 ns from 1601; this many of them to 1970.
const unsigned long long kFileTimeAt1970 = 116444736000000000ULL;

HANDLE HandleOf(FILE* pStream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(pStream)));
}

/// Yields 1 when pSid is the user of the token hToken, or the owner it gives
/// the files it makes (the Administrators group, elevated).
int IsTokenSid(HANDLE hToken, TOKEN_INFORMATION_CLASS nClass, PSID pSid) {
    DWORD nNeeded = 0;
    GetTokenInformation(hToken, nClass, NULL, 0, &nNeeded);
    void* pInformation = nNeeded > 0 ? malloc(nNeeded) : NULL;
    int bSame = 0;
    if (pInformation != NULL && GetTokenInformation(hToken, nClass, pInformation, nNeeded, &nNeeded)) {
        PSID pTokenSid = nClass == TokenUser ? static_cast<TOKEN_USER*>(pInformation)->User.Sid
                                             : static_cast<TOKEN_OWNER*>(pInformation)->Owner;
        bSame = EqualSid(pSid, pTokenSid) ? 1 : 0;
    }
    free(pInformation);
    return bSame;
}

/// Yields 1 when the open file hFile is owned by this process's user (or
/// the owner it gives new files), so that no other user can have written it.
int IsOurs(HANDLE hFile) {
    PSID pOwner = NULL;
    PSECURITY_DESCRIPTOR pDescriptor = NULL;
    if (GetSecurityInfo(hFile, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, NULL, NULL, NULL,
                        &pDescriptor) != ERROR_SUCCESS)
        return 0;
    int bOurs = 0;
    HANDLE hToken = NULL;
    if (pOwner != NULL && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) {
        bOurs = IsTokenSid(hToken, TokenUser, pOwner) || IsTokenSid(hToken, TokenOwner, pOwner);
        CloseHandle(hToken);
    }
    LocalFree(pDescriptor);
    return bOurs;
}

unsigned long long FileTimeValue(const FILETIME& time) {
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

/// A FILETIME in whole seconds after 1970 (earlier times: 0).
long long SecondsOf(const FILETIME& time) {
    unsigned long long nValue = FileTimeValue(time);
    return nValue > kFileTimeAt1970 ? static_cast<long long>((nValue - kFileTimeAt1970) / 10000000ULL) : 0;
}

/// The size, time and owner of an open file; the handle becomes the stream
/// asked for, or is closed.
int FactsOfHandle(HANDLE hFile, const BY_HANDLE_FILE_INFORMATION& info, long long* pnSize, long long* pnSeconds,
                         int* pbOurs, FILE** ppFile) {
    *pnSize = (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    *pnSeconds = SecondsOf(info.ftLastWriteTime);
    *pbOurs = IsOurs(hFile);
    if (ppFile == NULL) {
        CloseHandle(hFile);
        return 1;
    }
    *ppFile = StreamOnHandle(hFile, _O_RDONLY, "rb");
    return *ppFile != NULL;
}

}  // namespace

int EmptyStream(FILE* pStream) {
    return _chsize(_fileno(pStream), 0) == 0;
}

long long StreamLength(FILE* pStream) {
    return _filelengthi64(_fileno(pStream));
}

int SetStreamTime(FILE* pStream, long long nSeconds) {
    unsigned long long nValue = static_cast<unsigned long long>(nSeconds) * 10000000ULL + kFileTimeAt1970;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(nValue);
    time.dwHighDateTime = static_cast<DWORD>(nValue >> 32);
    return SetFileTime(HandleOf(pStream), NULL, NULL, &time) ? 1 : 0;
}

int StreamTime(FILE* pStream, long long* pnSeconds) {
    FILETIME time;
    if (!GetFileTime(HandleOf(pStream), NULL, NULL, &time)) return 0;
    *pnSeconds = SecondsOf(time);
    return 1;
}

int SeekStream(FILE* pStream, long long nOffset, int nWhence) {
    return _fseeki64(pStream, nOffset, nWhence) == 0 ? 1 : 0;
}

int ReadLocalFile(intptr_t nAt, const char* pszTarget, int bNoFollow, long long* pnSize, long long* pnSeconds,
                  int* pbOurs, FILE** ppFile) {
    if (ppFile != NULL) *ppFile = NULL;
    if (nAt != kHere) {
        // The entry itself, never what a link in its place leads to; its
        // owner and data come from the same handle.
        HANDLE hFile = OpenFileAt(nAt, pszTarget, READ_CONTROL | (ppFile != NULL ? GENERIC_READ : 0),
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT);
        if (hFile == INVALID_HANDLE_VALUE) return 0;
        BY_HANDLE_FILE_INFORMATION info;
        if (!IsPlainDiskFile(hFile) || !IsTargetItself(hFile, nAt, pszTarget) ||
            !GetFileInformationByHandle(hFile, &info)) {
            CloseHandle(hFile);
            return 0;
        }
        return FactsOfHandle(hFile, info, pnSize, pnSeconds, pbOurs, ppFile);
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(pszTarget, GetFileExInfoStandard, &data)) return 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
    if (bNoFollow && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
    // The owner, and the data, come from a handle of the file: sizes and
    // times are read again from it, so that a file put at the name since is
    // not taken for the one looked at.
    HANDLE hFile = CreateFileA(pszTarget, READ_CONTROL | (ppFile != NULL ? GENERIC_READ : 0),
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | (bNoFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), NULL);
    if (hFile == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(hFile) != FILE_TYPE_DISK || !GetFileInformationByHandle(hFile, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (bNoFollow && ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !IsNamedFile(hFile, pszTarget)))) {
        CloseHandle(hFile);
        return 0;
    }
    return FactsOfHandle(hFile, info, pnSize, pnSeconds, pbOurs, ppFile);
}

FILE* OpenOwnFile(intptr_t nAt, const char* pszName, int bWrite, CFileIdentity* pIdentity, int* pbAbsent) {
    DWORD dwAccess = GENERIC_READ | (bWrite ? GENERIC_WRITE : 0);
    // Shared for reading only: another run cannot write it meanwhile.
    HANDLE hFile = OpenFileAt(nAt, pszName, dwAccess, kOwnShare, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    *pbAbsent = hFile == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND;
    if (hFile == INVALID_HANDLE_VALUE) return NULL;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(hFile, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        info.nNumberOfLinks != 1 || !IsOurs(hFile) || !IsTargetItself(hFile, nAt, pszName)) {
        CloseHandle(hFile);
        return NULL;
    }
    IdentityOf(info, pIdentity);
    return StreamOnHandle(hFile, bWrite ? _O_RDWR : _O_RDONLY, bWrite ? "r+b" : "rb");
}

FILE* CreateOwnFile(intptr_t nAt, const char* pszName, const CTargetFacts* pFacts, CFileIdentity* pIdentity) {
    HANDLE hFile = OpenFileAt(nAt, pszName, GENERIC_READ | GENERIC_WRITE | DELETE, kOwnShare, CREATE_NEW,
                              pFacts != NULL ? NewAttributes(pFacts) : FILE_ATTRIBUTE_NORMAL);
    if (hFile == INVALID_HANDLE_VALUE) return NULL;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(hFile, &info)) {
        // Made by this call a moment ago: removed through its handle.
        RemoveByHandle(hFile);
        CloseHandle(hFile);
        return NULL;
    }
    IdentityOf(info, pIdentity);
    FILE* pStream = StreamOnHandle(hFile, _O_RDWR, "w+b");
    if (pStream == NULL) RemoveOwnFile(nAt, pszName, *pIdentity);
    return pStream;
}

void ReleaseFileOf(FILE* pStream) {
    HANDLE hFile = HandleOf(pStream);
    if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
}

int RemoveOwnFile(intptr_t nAt, const char* pszName, const CFileIdentity& identity) {
    // Removed through a handle of our own, once it proves to be the file
    // made or checked before: a name removed as a name could by then be a
    // link, which wine follows, removing what it leads to.  In a held
    // directory, wine removes the file by the path it was opened by: only
    // while that is the entry itself.
    HANDLE hFile = OpenFileAt(nAt, pszName, DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (hFile == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info;
    CFileIdentity now;
    int bRemoved = 0;
    if (GetFileInformationByHandle(hFile, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (nAt == kHere || IsTargetItself(hFile, nAt, pszName))) {
        IdentityOf(info, &now);
        if (now.m_nVolume == identity.m_nVolume && now.m_nIndex == identity.m_nIndex) bRemoved = RemoveByHandle(hFile);
    }
    CloseHandle(hFile);
    return bRemoved;
}
