// The file-system calls of filesystem.h on Windows: names, the target, the
// temporary file and the steps that put it in place.  Open streams and the
// files this program makes beside a target: ownfiles_win32.cpp.
#include "frontend/local/filesystem.h"

#include "frontend/local/entryname.h"
#include "frontend/local/localtree.h"
#include "frontend/local/win32/handles_win32.h"
#include "frontend/local/win32/openat_win32.h"

#include <windows.h>
#include <aclapi.h>

#include <ctype.h>
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

int IsSeparator(char c) {
    return c == '\\' || c == '/';
}

/// Yields 1 when pszName names a device rather than a file: a "\\.\" name,
/// or one Windows keeps for a device in any directory.
int IsDeviceName(const char* pszName) {
    if (IsSeparator(pszName[0]) && IsSeparator(pszName[1]) && pszName[2] == '.' && IsSeparator(pszName[3]))
        return 1;
    return IsWindowsDeviceName(pszName + DirectoryLength(pszName));
}

/// Removes the file of the facts one, which pszName (a link followed) was
/// seen to open and this program made: through a handle of its own, once
/// that proves to be the same file.
void RemoveSameFile(const char* pszName, const BY_HANDLE_FILE_INFORMATION& one) {
    HANDLE hRemove = CreateFileA(pszName, DELETE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
    if (hRemove == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION other;
    if (GetFileInformationByHandle(hRemove, &other) &&
        one.dwVolumeSerialNumber == other.dwVolumeSerialNumber && one.nFileIndexHigh == other.nFileIndexHigh &&
        one.nFileIndexLow == other.nFileIndexLow)
        RemoveByHandle(hRemove);
    CloseHandle(hRemove);
}

/// The owner, group and access list of a file, as a heap copy of its
/// security descriptor (*pnLength bytes); null when they cannot be read.
char* ReadSecurity(const char* pszName, DWORD* pnLength) {
    const SECURITY_INFORMATION kParts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD nNeeded = 0;
    GetFileSecurityA(pszName, kParts, NULL, 0, &nNeeded);
    if (nNeeded == 0) return NULL;
    char* pDescriptor = static_cast<char*>(malloc(nNeeded));
    if (pDescriptor == NULL) return NULL;
    if (!GetFileSecurityA(pszName, kParts, pDescriptor, nNeeded, pnLength)) {
        free(pDescriptor);
        return NULL;
    }
    return pDescriptor;
}

/// How much of pszBase names the file: the system drops trailing dots and
/// spaces.
size_t NameLength(const char* pszBase) {
    size_t nLength = strlen(pszBase);
    while (nLength > 0 && (pszBase[nLength - 1] == '.' || pszBase[nLength - 1] == ' ')) --nLength;
    return nLength;
}

/// Yields 1 unless nAt is a held directory that the directory part of
/// pszName no longer leads to.
int StillLeadsThere(intptr_t nAt, const char* pszName) {
    return nAt == kHere || LeadsToDirectory(pszName, reinterpret_cast<HANDLE>(nAt));
}

}  // namespace

// Names are paths on Windows: a held directory's path is joined to them, and
// the name alone is opened relative to its handle.
const intptr_t kHere = 0;

char* EntryName(const CLocalDir& directory, const char* pszName, intptr_t* pnAt) {
    // Files are opened relative to the held directory; its path serves the
    // calls that take one, once it is seen to lead there still.
    if (strchr(pszName, '\\') != NULL || strchr(pszName, '/') != NULL) return NULL;
    *pnAt = directory.Handle();
    size_t nDirectory = strlen(directory.Path());
    size_t nName = strlen(pszName);
    char* pszPath = static_cast<char*>(malloc(nDirectory + 1 + nName + 1));
    if (pszPath == NULL) return NULL;
    memcpy(pszPath, directory.Path(), nDirectory);
    pszPath[nDirectory] = '\\';
    memcpy(pszPath + nDirectory + 1, pszName, nName + 1);
    return pszPath;
}

char* LinkedName(const char* pszName) {
    // A link is told by the name of what it opens, which is not the name
    // itself.  A device is opened by no link.
    if (IsDeviceName(pszName)) return NULL;
    HANDLE hFile = CreateFileA(pszName, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (hFile == INVALID_HANDLE_VALUE) return NULL;
    char* pszLinked = IsNamedFile(hFile, pszName) ? NULL : OpenedName(hFile);
    CloseHandle(hFile);
    return pszLinked;
}

size_t DirectoryLength(const char* pszName) {
    size_t nDirectory = 0;
    if (pszName[0] != '\0' && pszName[1] == ':') nDirectory = 2;
    for (size_t i = nDirectory; pszName[i] != '\0'; ++i) {
        if (IsSeparator(pszName[i])) nDirectory = i + 1;
    }
    return nDirectory;
}

int IsTemporaryName(const char* pszBase) {
    // "<base>.pelmor-<hex>-<digits>.tmp", in any case.
    static const char kStart[] = ".pelmor-";
    static const char kEnd[] = ".tmp";
    size_t nLength = NameLength(pszBase);
    const size_t nEnd = sizeof kEnd - 1;
    if (nLength < nEnd || _strnicmp(pszBase + nLength - nEnd, kEnd, nEnd) != 0) return 0;
    size_t nAt = nLength - nEnd;
    size_t nDigits = 0;
    while (nAt > 0 && pszBase[nAt - 1] >= '0' && pszBase[nAt - 1] <= '9') --nAt, ++nDigits;
    if (nDigits == 0 || nAt == 0 || pszBase[nAt - 1] != '-') return 0;
    --nAt;
    size_t nHex = 0;
    while (nAt > 0 && isxdigit(static_cast<unsigned char>(pszBase[nAt - 1]))) --nAt, ++nHex;
    const size_t nStart = sizeof kStart - 1;
    return nHex > 0 && nAt >= nStart && _strnicmp(pszBase + nAt - nStart, kStart, nStart) == 0;
}

int EndsWithName(const char* pszBase, const char* pszSuffix) {
    size_t nLength = NameLength(pszBase);
    size_t nSuffix = strlen(pszSuffix);
    return nLength >= nSuffix && _strnicmp(pszBase + nLength - nSuffix, pszSuffix, nSuffix) == 0;
}

ETargetWay LookAtTarget(intptr_t nAt, const char* pszTarget, int bNoLinks, CTargetFacts* pFacts, FILE** ppStream) {
    memset(pFacts, 0, sizeof *pFacts);
    pFacts->m_nAt = nAt;
    pFacts->m_bNoLinks = bNoLinks;
    *ppStream = NULL;
    if (IsDeviceName(pszTarget) && bNoLinks) return kTargetRefused;
    if (IsDeviceName(pszTarget)) {
        *ppStream = fopen(pszTarget, "wb");
        return *ppStream != NULL ? kTargetDirect : kTargetRefused;
    }
    // In a held directory, its path is used for what takes a path only while
    // it still leads there.
    if (!StillLeadsThere(nAt, pszTarget)) return kTargetRefused;
    // The name itself: a link is not followed here.
    DWORD dwAttributes = GetFileAttributesA(pszTarget);
    int bExists = dwAttributes != INVALID_FILE_ATTRIBUTES;
    if (!bExists && GetLastError() != ERROR_FILE_NOT_FOUND) return kTargetRefused;
    if (!bExists && IsDanglingLink(pszTarget)) {
        // A dangling POSIX link under wine: what it names is created by the
        // copy, as a dangling reparse point's is below.
        if (bNoLinks) return kTargetRefused;
        pFacts->m_bExists = 1;
        pFacts->m_nMode = FILE_ATTRIBUTE_NORMAL;
        return kTargetCreate;
    }
    if (!bExists) return kTargetRename;
    if (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) return kTargetRefused;
    // "wb" opens no read-only file.
    if (dwAttributes & FILE_ATTRIBUTE_READONLY) return kTargetRefused;
    if (bNoLinks && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return kTargetRefused;
    pFacts->m_bExists = 1;
    pFacts->m_nMode = dwAttributes;

    // A plain file with one name whose owner and access list a new file
    // beside it would get as well may be replaced by a move (TakeIdentityOf
    // tells); so may a new file.  Anything else (a link, a file with more
    // names or another owner) is opened as it is named, so that the system
    // follows a link itself, and gets the new data by a copy.
    HANDLE hTarget = OpenFileAt(nAt, pszTarget, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | (bNoLinks ? FILE_FLAG_OPEN_REPARSE_POINT : 0));
    DWORD dwError = hTarget == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (hTarget != INVALID_HANDLE_VALUE && bNoLinks &&
        (!IsPlainDiskFile(hTarget) || !IsTargetItself(hTarget, nAt, pszTarget))) {
        // A link (one that wine followed although asked not to), or what
        // was put in place of what was checked: not written.
        CloseHandle(hTarget);
        return kTargetRefused;
    }
    if (hTarget == INVALID_HANDLE_VALUE) {
        // A dangling link: what it names is created by the copy, once the
        // file has arrived.
        if ((dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND))
            return kTargetCreate;
        return kTargetRefused;
    }
    if (GetFileType(hTarget) != FILE_TYPE_DISK) {
        *ppStream = StreamOnHandle(hTarget, _O_WRONLY, "wb");
        return *ppStream != NULL ? kTargetDirect : kTargetRefused;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(hTarget, &info)) {
        CloseHandle(hTarget);
        return kTargetRefused;
    }
    if (bNoLinks && info.nNumberOfLinks > 1) {
        // In a tree, a file with other names is not written through, as one
        // of them may be outside it: it is replaced as a whole.  Not held
        // open, as wine renames over no file that is open.
        CloseHandle(hTarget);
        return kTargetReplace;
    }
    // A POSIX link under wine shows as the file it leads to, and only its
    // final path tells: it is written through, and stays a link.
    if (!(dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && info.nNumberOfLinks == 1 &&
        (bNoLinks || IsTargetItself(hTarget, nAt, pszTarget))) {
        pFacts->m_hHeld = hTarget;
        return kTargetRename;
    }
    *ppStream = StreamOnHandle(hTarget, _O_WRONLY, "wb");
    return *ppStream != NULL ? kTargetCopy : kTargetRefused;
}

void ReleaseTarget(CTargetFacts* pFacts) {
    if (pFacts->m_hHeld != NULL) CloseHandle(static_cast<HANDLE>(pFacts->m_hHeld));
    pFacts->m_hHeld = NULL;
}

FILE* CreateTemporary(intptr_t nAt, const char* pszDirectory, size_t nDirectory, const char* pszBase,
                      const CTargetFacts* pFacts, char** ppszName, CFileIdentity* pIdentity, int* pbNameTooLong) {
    *pbNameTooLong = 0;
    char szDirectory[MAX_PATH + 1];
    DWORD dwAttributes = NewAttributes(pFacts);
    if (pszDirectory == NULL) {
        nAt = kHere;
        DWORD nLength = GetTempPathA(sizeof szDirectory, szDirectory);
        if (nLength == 0 || nLength >= sizeof szDirectory) return NULL;
        pszDirectory = szDirectory;
        nDirectory = nLength;
        dwAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    const char* pszSeparator = "";
    if (nDirectory > 0 && !IsSeparator(pszDirectory[nDirectory - 1]) && pszDirectory[nDirectory - 1] != ':')
        pszSeparator = "\\";
    if (strlen(pszBase) + 32 > kMaxName) pszBase = "";
    size_t nLength = nDirectory + strlen(pszBase) + 48;
    char* pszName = static_cast<char*>(malloc(nLength));
    if (pszName == NULL) return NULL;
    HANDLE hFile = INVALID_HANDLE_VALUE;
    for (unsigned nTry = 0; nTry < 100 && hFile == INVALID_HANDLE_VALUE; ++nTry) {
        snprintf(pszName, nLength, "%.*s%s%s.pelmor-%lx-%u.tmp", static_cast<int>(nDirectory), pszDirectory,
                 pszSeparator, pszBase, static_cast<unsigned long>(GetCurrentProcessId()), nTry);
        if (strlen(pszName) >= MAX_PATH) {
            *pbNameTooLong = 1;
            break;
        }
        hFile = OpenFileAt(nAt, pszName, GENERIC_READ | GENERIC_WRITE | DELETE, kOwnShare, CREATE_NEW, dwAttributes);
        DWORD dwError = hFile == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (dwError != ERROR_FILE_EXISTS && dwError != ERROR_ALREADY_EXISTS) {
            *pbNameTooLong = dwError == ERROR_FILENAME_EXCED_RANGE;
            break;
        }
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (hFile != INVALID_HANDLE_VALUE && !GetFileInformationByHandle(hFile, &info)) {
        // Made by this call a moment ago: removed through its handle.
        RemoveByHandle(hFile);
        CloseHandle(hFile);
        hFile = INVALID_HANDLE_VALUE;
    }
    if (hFile == INVALID_HANDLE_VALUE) {
        free(pszName);
        return NULL;
    }
    IdentityOf(info, pIdentity);
    FILE* pStream = StreamOnHandle(hFile, _O_RDWR, "w+b");
    if (pStream == NULL) {
        RemoveOwnFile(nAt, pszName, *pIdentity);
        free(pszName);
        return NULL;
    }
    *ppszName = pszName;
    return pStream;
}

int TakeIdentityOf(FILE* /*pTemporary*/, const char* pszTemporary, const char* pszTarget,
                   const CTargetFacts& /*facts*/) {
    // The new file's owner, group and access list are the system's choice:
    // a move keeps the target's only when they are the same, as far as can
    // be told.
    DWORD nOne = 0;
    DWORD nOther = 0;
    char* pOne = ReadSecurity(pszTarget, &nOne);
    char* pOther = ReadSecurity(pszTemporary, &nOther);
    int bSame = pOne != NULL && pOther != NULL && nOne == nOther && memcmp(pOne, pOther, nOne) == 0;
    free(pOne);
    free(pOther);
    return bSame;
}

int OpenForCopy(const char* /*pszTarget*/, CTargetFacts* pFacts, FILE** ppTarget, int* pbCreate) {
    if (pFacts->m_hHeld == NULL) {
        *pbCreate = 1;
        return 1;
    }
    *ppTarget = StreamOnHandle(static_cast<HANDLE>(pFacts->m_hHeld), _O_WRONLY, "wb");
    pFacts->m_hHeld = NULL;
    return *ppTarget != NULL;
}

FILE* CreateForCopy(intptr_t nAt, const char* pszTarget, int bNoLinks, int (*pfnRefused)(const char* pszName)) {
    // Where links are refused, a new file is made only as a new file: wine
    // creates what a dangling link names when a file is opened, or made if
    // missing, through it.
    const DWORD dwFlags = FILE_ATTRIBUTE_NORMAL | (bNoLinks ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const DWORD dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // OPEN_ALWAYS tells an existing file by ERROR_ALREADY_EXISTS, which
    // wine gives for a file it makes through a dangling link as well.
    int bDangling = !bNoLinks && IsDanglingLink(pszTarget);
    SetLastError(ERROR_SUCCESS);
    HANDLE hTarget =
        OpenFileAt(nAt, pszTarget, GENERIC_WRITE, dwShare, bNoLinks ? OPEN_EXISTING : OPEN_ALWAYS, dwFlags);
    int bMade = hTarget != INVALID_HANDLE_VALUE && !bNoLinks && (bDangling || GetLastError() != ERROR_ALREADY_EXISTS);
    if (hTarget != INVALID_HANDLE_VALUE && !bNoLinks && !IsNamedFile(hTarget, pszTarget)) {
        // Opened through a link, which may have led to a name the caller
        // keeps for itself.
        char* pszOpened = OpenedName(hTarget);
        if (pszOpened == NULL || pfnRefused(pszOpened)) {
            BY_HANDLE_FILE_INFORMATION made;
            int bKnown = bMade && GetFileInformationByHandle(hTarget, &made);
            CloseHandle(hTarget);
            if (bKnown) RemoveSameFile(pszTarget, made);
            hTarget = INVALID_HANDLE_VALUE;
        }
        free(pszOpened);
    }
    if (hTarget == INVALID_HANDLE_VALUE && bNoLinks && GetLastError() == ERROR_FILE_NOT_FOUND)
        hTarget = OpenFileAt(nAt, pszTarget, GENERIC_WRITE, dwShare, CREATE_NEW, dwFlags);
    if (hTarget != INVALID_HANDLE_VALUE && bNoLinks &&
        (!IsPlainDiskFile(hTarget) || !IsTargetItself(hTarget, nAt, pszTarget))) {
        // A link or device put where the file of a tree is to be made: not
        // written through.
        CloseHandle(hTarget);
        hTarget = INVALID_HANDLE_VALUE;
    }
    FILE* pTarget = hTarget != INVALID_HANDLE_VALUE ? StreamOnHandle(hTarget, _O_WRONLY, "wb") : NULL;
    if (pTarget != NULL && !EmptyStream(pTarget)) {
        fclose(pTarget);
        pTarget = NULL;
    }
    return pTarget;
}

int RenameOver(intptr_t nFromAt, const char* pszFrom, intptr_t nToAt, const char* pszTo) {
    // A rename takes paths (wine's goes by the paths of the handles too, even
    // one relative to a directory's): made only while they lead to the held
    // directories.  What is put in place of one between this look and the
    // rename is not seen; nothing else narrows that under wine.
    if (!StillLeadsThere(nToAt, pszTo) || (nFromAt != nToAt && !StillLeadsThere(nFromAt, pszFrom))) return 0;
    return MoveFileExA(pszFrom, pszTo, MOVEFILE_REPLACE_EXISTING) != 0;
}

