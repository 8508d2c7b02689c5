#include "frontend/local/win32/handles_win32.h"

#include <fcntl.h>
#include <io.h>

#include "frontend/local/win32/openat_win32.h"

namespace {

/// The attributes a replacement takes from the file it replaces, so a
/// hidden file stays hidden.
const DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

/// Where our files are written from: FILE_SHARE_DELETE lets a file be
/// removed, through another handle, while the stream still holds it open.
const DWORD kOwnShare = FILE_SHARE_READ | FILE_SHARE_DELETE;

/// Yields 1 when hFile is a plain file on a disk: no link, device or
/// directory put where a file of ours is to be written.
int IsPlainDiskFile(HANDLE hFile) {
    BY_HANDLE_FILE_INFORMATION opened;
    return GetFileType(hFile) == FILE_TYPE_DISK && GetFileInformationByHandle(hFile, &opened) &&
           (opened.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

/// Wraps a file handle in a binary stream (nFlags: _O_WRONLY, _O_RDONLY or
/// _O_RDWR); on failure the handle is closed.  No mode truncates the file.
FILE* StreamOnHandle(HANDLE hFile, int nFlags, const char* pszMode) {
    int nFile = _open_osfhandle(reinterpret_cast<intptr_t>(hFile), _O_BINARY | nFlags);
    if (nFile < 0) {
        CloseHandle(hFile);
        return NULL;
    }
    FILE* pStream = _fdopen(nFile, pszMode);
    if (pStream == NULL) _close(nFile);
    return pStream;
}

void IdentityOf(const BY_HANDLE_FILE_INFORMATION& info, CFileIdentity* pIdentity) {
    pIdentity->m_nVolume = info.dwVolumeSerialNumber;
    pIdentity->m_nIndex = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

/// The attributes a new file is made with.
DWORD NewAttributes(const CTargetFacts* pFacts) {
    DWORD dwAttributes = pFacts != NULL && pFacts->m_bExists ? (pFacts->m_nMode & kKeptAttributes) : 0;
    return dwAttributes != 0 ? dwAttributes : FILE_ATTRIBUTE_NORMAL;
}

/// Marks the file hFile (opened with DELETE) to be removed when closed.
int RemoveByHandle(HANDLE hFile) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(hFile, FileDispositionInfo, &disposition, sizeof disposition) ? 1 : 0;
}

/// Yields 1 when the open file hFile is the entry pszName names itself, not
/// a file that a link in its place leads to: relative to nAt, a held
/// directory, or as a path.
int IsTargetItself(HANDLE hFile, intptr_t nAt, const char* pszName) {
    return nAt == kHere ? IsNamedFile(hFile, pszName)
                        : IsEntryOf(hFile, reinterpret_cast<HANDLE>(nAt), pszName + DirectoryLength(pszName));
}
