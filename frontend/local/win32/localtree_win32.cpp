#include "frontend/local/localtree.h"

#include <windows.h>

#include "frontend/local/win32/openat_win32.h"

#include <stdlib.h>
#include <string.h>

namespace {

/// A name in upper case as the ANSI calls see it: every letter of the
/// code page, as the file system ignores their case ("\xe4" and "\xc4"
/// name one file in code page 1252).
void UpperAnsi(char* pszName, size_t nName) {
    CharUpperBuffA(pszName, static_cast<DWORD>(nName));
}

/// The ANSI calls take paths of MAX_PATH characters, the last a zero.
const CNameRules kRules = {1, 255, MAX_PATH - 1, UpperAnsi};

// A directory is held open without FILE_SHARE_DELETE: while the tree is
// written, nobody can rename it, remove it or put a junction in its place,
// so the path through the held directories names what was checked.
const DWORD kHoldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

/// pszParent (none: the name alone) and pszName as one path; free() it.
char* JoinPath(const char* pszParent, const char* pszName) {
    return JoinLocalPath(pszParent, pszName, '\\', "\\/");
}

int KindOfAttributes(DWORD dwAttributes) {
    if (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return LOCAL_LINK;
    if (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) return LOCAL_DIRECTORY;
    if (dwAttributes & FILE_ATTRIBUTE_DEVICE) return LOCAL_OTHER;
    return LOCAL_FILE;
}

/// Creates the directories of pszPath that are missing, as the user named it.
int MakeDirectories(char* pszPath) {
    size_t nStart = pszPath[0] != '\0' && pszPath[1] == ':' ? 2 : 0;
    for (char* p = pszPath + nStart + 1; *p != '\0'; ++p) {
        if (*p != '\\' && *p != '/') continue;
        char c = *p;
        *p = '\0';
        int bMade = CreateDirectoryA(pszPath, NULL) || GetLastError() == ERROR_ALREADY_EXISTS;
        *p = c;
        if (!bMade) return 0;
    }
    return CreateDirectoryA(pszPath, NULL) || GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

const CNameRules& LocalNameRules() {
    return kRules;
}

CLocalDir::CLocalDir() : m_nHandle(0), m_pszPath(NULL), m_aIdentity(), m_bOutOfHandles(0) {}

CLocalDir::~CLocalDir() {
    if (m_nHandle != 0) CloseHandle(reinterpret_cast<HANDLE>(m_nHandle));
    free(m_pszPath);
}

int CLocalDir::OpenTop(const char* pszPath) {
    m_pszPath = JoinPath(NULL, pszPath);
    if (m_pszPath == NULL || m_pszPath[0] == '\0') return 0;
    DWORD dwAttributes = GetFileAttributesA(m_pszPath);
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
        char* pszMade = JoinPath(NULL, pszPath);
        if (pszMade == NULL) return 0;
        int bMade = MakeDirectories(pszMade);
        free(pszMade);
        if (!bMade) return 0;
    }
    // The top is the user's own name, followed as given: held, not checked.
    HANDLE hDir = CreateFileA(m_pszPath, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kHoldShare, NULL,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (hDir == INVALID_HANDLE_VALUE) return 0;
    // Backup semantics open a plain file too: the top must be a directory.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(hDir, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(hDir);
        return 0;
    }
    m_nHandle = reinterpret_cast<intptr_t>(hDir);
    return 1;
}

int CLocalDir::OpenChild(const CLocalDir& parent, const char* pszName, int* pnKind) {
    *pnKind = LOCAL_NONE;
    m_pszPath = JoinPath(parent.m_pszPath, pszName);
    if (m_pszPath == NULL) return 0;
    // Made and opened in the parent's handle, not by a path, and opened as
    // itself when it is a reparse point.  Wine follows a POSIX link all the
    // same: the directory it opened must be the parent's entry itself.
    return OpenEntry(parent, pszName, 1, pnKind);
}

int CLocalDir::OpenEntry(const CLocalDir& parent, const char* pszName, int bCreate, int* pnKind) {
    m_bOutOfHandles = 0;
    HANDLE hParent = reinterpret_cast<HANDLE>(parent.m_nHandle);
    HANDLE hDir = OpenDirectoryAt(hParent, pszName, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kHoldShare, bCreate);
    if (hDir == INVALID_HANDLE_VALUE) {
        m_bOutOfHandles = GetLastError() == ERROR_TOO_MANY_OPEN_FILES;
        *pnKind = m_bOutOfHandles ? LOCAL_NONE : parent.KindOf(pszName);
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    int nKind = GetFileInformationByHandle(hDir, &info) ? KindOfAttributes(info.dwFileAttributes) : LOCAL_OTHER;
    // Not the entry itself: a link, or the parent's path no longer leads to
    // the parent.
    if (nKind == LOCAL_DIRECTORY && !IsEntryOf(hDir, hParent, pszName))
        nKind = LeadsToDirectory(m_pszPath, hParent) ? LOCAL_LINK : LOCAL_MOVED;
    uint64_t nFile = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (nKind == LOCAL_DIRECTORY && !bCreate &&
        (info.dwVolumeSerialNumber != m_aIdentity[0] || nFile != m_aIdentity[1])) {
        // Opened again: a directory put in place of the one made is not
        // written into.
        nKind = LOCAL_OTHER;
    }
    if (nKind != LOCAL_DIRECTORY) {
        CloseHandle(hDir);
        *pnKind = nKind;
        return 0;
    }
    *pnKind = LOCAL_DIRECTORY;
    m_nHandle = reinterpret_cast<intptr_t>(hDir);
    m_aIdentity[0] = info.dwVolumeSerialNumber;
    m_aIdentity[1] = nFile;
    return 1;
}

void CLocalDir::Close() {
    if (m_nHandle != 0) CloseHandle(reinterpret_cast<HANDLE>(m_nHandle));
    m_nHandle = 0;
}

int CLocalDir::IsOpen() const {
    return m_nHandle != 0;
}

int CLocalDir::HoldsParents() {
    return 1;
}

int CLocalDir::Reopen(const CLocalDir& parent, const char* pszName, int* pnKind) {
    *pnKind = LOCAL_NONE;
    return OpenEntry(parent, pszName, 0, pnKind);
}

int CLocalDir::KindOf(const char* pszName) const {
    char* pszPath = JoinPath(m_pszPath, pszName);
    if (pszPath == NULL) return LOCAL_OTHER;
    HANDLE hDir = reinterpret_cast<HANDLE>(m_nHandle);
    // The path is asked only while it leads to this directory.
    if (!LeadsToDirectory(pszPath, hDir)) {
        free(pszPath);
        return LOCAL_MOVED;
    }
    DWORD dwAttributes = GetFileAttributesA(pszPath);
    DWORD dwError = GetLastError();
    int nKind = LOCAL_OTHER;
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
        nKind = dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND ? LOCAL_NONE : LOCAL_OTHER;
        if (nKind == LOCAL_NONE && IsDanglingLink(pszPath)) nKind = LOCAL_LINK;
    } else {
        nKind = KindOfAttributes(dwAttributes);
    }
    if (nKind == LOCAL_FILE) {
        // Wine shows a POSIX link to a file as that file: the file opened in
        // its place must be the entry itself.
        HANDLE hFile = OpenFileAt(m_nHandle, pszPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
        if (hFile == INVALID_HANDLE_VALUE) {
            nKind = GetLastError() == ERROR_FILE_NOT_FOUND ? LOCAL_NONE : LOCAL_OTHER;
        } else {
            if (!IsEntryOf(hFile, hDir, pszName)) nKind = LOCAL_LINK;
            CloseHandle(hFile);
        }
    }
    free(pszPath);
    return nKind;
}
