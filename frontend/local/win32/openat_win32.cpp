// Windows: opens relative to a held directory, and what a handle opened.
#include "frontend/local/win32/openat_win32.h"

#include <winternl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frontend/local/filesystem.h"

namespace {

/// The calls of ntdll used here, found at run time as the program's other
/// ntdll calls are: its imports are the documented Win32 libraries only.
typedef NTSTATUS(NTAPI* CreateFileProc)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
typedef NTSTATUS(NTAPI* QueryObjectProc)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
typedef ULONG(NTAPI* StatusToErrorProc)(NTSTATUS);

struct CNtCalls {
    CreateFileProc m_pfnCreateFile;
    QueryObjectProc m_pfnQueryObject;
    StatusToErrorProc m_pfnStatusToError;
};

void* NtProc(const char* pszName) {
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    return hNtdll != NULL ? reinterpret_cast<void*>(GetProcAddress(hNtdll, pszName)) : NULL;
}

/// Looked up once.
const CNtCalls& NtCalls() {
    static const CNtCalls s_calls = {reinterpret_cast<CreateFileProc>(NtProc("NtCreateFile")),
                                     reinterpret_cast<QueryObjectProc>(NtProc("NtQueryObject")),
                                     reinterpret_cast<StatusToErrorProc>(NtProc("RtlNtStatusToDosError"))};
    return s_calls;
}

/// Room for the longest name of an object: UNICODE_STRING's length is 16 bits.
const ULONG kNameRoom = sizeof(UNICODE_STRING) + 65536;

int IsWideSeparator(WCHAR c) {
    return c == L'\\' || c == L'/';
}

/// The name of what hFile opened, as the system resolved it (links
/// followed): what GetFinalPathNameByHandle starts from, without the
/// bound of MAX_PATH characters that wine puts on the latter.  Into
/// pBuffer (kNameRoom bytes); its characters, *pnPath of them, or null.
const WCHAR* FinalPathOf(HANDLE hFile, void* pBuffer, DWORD* pnPath) {
    ULONG nReturned = 0;
    const CNtCalls& calls = NtCalls();
    if (calls.m_pfnQueryObject == NULL ||
        calls.m_pfnQueryObject(hFile, ObjectNameInformation, pBuffer, kNameRoom, &nReturned) < 0)
        return NULL;
    const UNICODE_STRING* pName = static_cast<const UNICODE_STRING*>(pBuffer);
    *pnPath = pName->Length / sizeof(WCHAR);
    return *pnPath > 0 ? pName->Buffer : NULL;
}

/// pszName (ANSI, as the program's other calls take names) in UTF-16, in a
/// buffer of kMaxName + 1 characters; its length, or 0.
int WideName(const char* pszName, WCHAR* pszWide) {
    int nWide = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, pszName, -1, pszWide, static_cast<int>(kMaxName) + 1);
    return nWide > 1 ? nWide - 1 : 0;
}

/// NtCreateFile for the name pszName in the directory hDirectory.
HANDLE CreateRelative(HANDLE hDirectory, const char* pszName, ACCESS_MASK nAccess, ULONG nAttributes, ULONG nShare,
                      ULONG nDisposition, ULONG nOptions) {
    WCHAR szName[kMaxName + 1];
    int nName = WideName(pszName, szName);
    if (nName == 0 || wcschr(szName, L'\\') != NULL || wcschr(szName, L'/') != NULL) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING name;
    name.Buffer = szName;
    name.Length = static_cast<USHORT>(nName * sizeof(WCHAR));
    name.MaximumLength = static_cast<USHORT>(name.Length + sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, hDirectory, NULL);
    IO_STATUS_BLOCK status;
    HANDLE hFile = NULL;
    const CNtCalls& calls = NtCalls();
    if (calls.m_pfnCreateFile == NULL || calls.m_pfnStatusToError == NULL) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // What CreateFileA asks for besides: the handle waits for its I/O, and
    // its attributes can be read.
    NTSTATUS nStatus =
        calls.m_pfnCreateFile(&hFile, nAccess | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &status, NULL,
                              nAttributes, nShare, nDisposition, nOptions | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    if (nStatus < 0) {
        SetLastError(calls.m_pfnStatusToError(nStatus));
        return INVALID_HANDLE_VALUE;
    }
    return hFile;
}

/// Yields 1 when szFile (nFile characters) is szDirectory joined to szName.
/// Under wine the name of an open file is the real path of the file as it
/// was opened: a link's is the file it leads to, and one opened in a
/// directory whose path has since been given to a link leads through it.
int IsPathOfEntry(const WCHAR* szFile, DWORD nFile, const WCHAR* szDirectory, DWORD nDirectory, const WCHAR* szName,
                  DWORD nName) {
    DWORD nStart = IsWideSeparator(szDirectory[nDirectory - 1]) ? nDirectory : nDirectory + 1;
    if (nFile != nStart + nName) return 0;
    if (nStart > nDirectory && !IsWideSeparator(szFile[nDirectory])) return 0;
    return CompareStringOrdinal(szFile, static_cast<int>(nDirectory), szDirectory, static_cast<int>(nDirectory),
                                TRUE) == CSTR_EQUAL &&
           CompareStringOrdinal(szFile + nStart, static_cast<int>(nName), szName, static_cast<int>(nName), TRUE) ==
               CSTR_EQUAL;
}

}  // namespace

HANDLE OpenFileAt(intptr_t nAt, const char* pszName, DWORD dwAccess, DWORD dwShare, DWORD dwDisposition,
                  DWORD dwFlags) {
    if (nAt == kHere) return CreateFileA(pszName, dwAccess, dwShare, NULL, dwDisposition, dwFlags, NULL);
    ULONG nDisposition = FILE_OPEN;
    switch (dwDisposition) {
        case CREATE_NEW: nDisposition = FILE_CREATE; break;
        case OPEN_ALWAYS: nDisposition = FILE_OPEN_IF; break;
        case CREATE_ALWAYS: nDisposition = FILE_OVERWRITE_IF; break;
        case TRUNCATE_EXISTING: nDisposition = FILE_OVERWRITE; break;
        default: nDisposition = FILE_OPEN; break;
    }
    ULONG nOptions = (dwFlags & FILE_FLAG_BACKUP_SEMANTICS) ? FILE_OPEN_FOR_BACKUP_INTENT : FILE_NON_DIRECTORY_FILE;
    if (dwFlags & FILE_FLAG_OPEN_REPARSE_POINT) nOptions |= FILE_OPEN_REPARSE_POINT;
    const DWORD kAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return CreateRelative(reinterpret_cast<HANDLE>(nAt), pszName + DirectoryLength(pszName), dwAccess,
                          dwFlags & kAttributes, dwShare, nDisposition, nOptions);
}

HANDLE OpenDirectoryAt(HANDLE hParent, const char* pszName, DWORD dwAccess, DWORD dwShare, int bCreate) {
    return CreateRelative(hParent, pszName, dwAccess, FILE_ATTRIBUTE_NORMAL, dwShare,
                          bCreate ? FILE_OPEN_IF : FILE_OPEN,
                          FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT);
}

int IsEntryOf(HANDLE hFile, HANDLE hDirectory, const char* pszName) {
    WCHAR szName[kMaxName + 1];
    int nName = WideName(pszName, szName);
    void* pFileName = malloc(kNameRoom);
    void* pDirectoryName = malloc(kNameRoom);
    DWORD nFile = 0;
    DWORD nDirectory = 0;
    const WCHAR* szFile = pFileName != NULL ? FinalPathOf(hFile, pFileName, &nFile) : NULL;
    const WCHAR* szDirectory = pDirectoryName != NULL ? FinalPathOf(hDirectory, pDirectoryName, &nDirectory) : NULL;
    int bEntry = szFile != NULL && szDirectory != NULL && nName > 0 &&
                 IsPathOfEntry(szFile, nFile, szDirectory, nDirectory, szName, static_cast<DWORD>(nName));
    free(pFileName);
    free(pDirectoryName);
    return bEntry;
}

namespace {


/// Opens the directory of the path pszName (the working directory when it
/// has none), links on the way followed as a call by path follows them.
HANDLE OpenDirectoryOf(const char* pszName) {
    size_t nDirectory = DirectoryLength(pszName);
    char szDirectory[MAX_PATH + 2];
    if (nDirectory + 2 > sizeof szDirectory) return INVALID_HANDLE_VALUE;
    snprintf(szDirectory, sizeof szDirectory, "%.*s.", static_cast<int>(nDirectory), pszName);
    return CreateFileA(szDirectory, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

}  // namespace

int IsNamedFile(HANDLE hFile, const char* pszName) {
    HANDLE hDirectory = OpenDirectoryOf(pszName);
    if (hDirectory == INVALID_HANDLE_VALUE) return 0;
    int bNamed = IsEntryOf(hFile, hDirectory, pszName + DirectoryLength(pszName));
    CloseHandle(hDirectory);
    return bNamed;
}

char* OpenedName(HANDLE hFile) {
    void* pBuffer = malloc(kNameRoom);
    DWORD nPath = 0;
    const WCHAR* szPath = pBuffer != NULL ? FinalPathOf(hFile, pBuffer, &nPath) : NULL;
    int nName =
        szPath != NULL ? WideCharToMultiByte(CP_ACP, 0, szPath, static_cast<int>(nPath), NULL, 0, NULL, NULL) : 0;
    char* pszName = nName > 0 ? static_cast<char*>(malloc(static_cast<size_t>(nName) + 1)) : NULL;
    if (pszName != NULL) {
        WideCharToMultiByte(CP_ACP, 0, szPath, static_cast<int>(nPath), pszName, nName, NULL, NULL);
        pszName[nName] = '\0';
    }
    free(pBuffer);
    return pszName;
}

int IsDanglingLink(const char* pszName) {
    // A name with wildcards would be a search for others.
    if (strpbrk(pszName + DirectoryLength(pszName), "*?") != NULL) return 0;
    WIN32_FIND_DATAA found;
    HANDLE hFind = FindFirstFileA(pszName, &found);
    if (hFind != INVALID_HANDLE_VALUE) {
        FindClose(hFind);
        return 0;
    }
    return GetLastError() == ERROR_NO_MORE_FILES;
}

int LeadsToDirectory(const char* pszName, HANDLE hDirectory) {
    HANDLE hNow = OpenDirectoryOf(pszName);
    if (hNow == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION now;
    BY_HANDLE_FILE_INFORMATION held;
    int bSame = GetFileInformationByHandle(hNow, &now) && GetFileInformationByHandle(hDirectory, &held) &&
                now.dwVolumeSerialNumber == held.dwVolumeSerialNumber && now.nFileIndexHigh == held.nFileIndexHigh &&
                now.nFileIndexLow == held.nFileIndexLow;
    CloseHandle(hNow);
    return bSame;
}
