#include "frontend/platform.h"

#include "frontend/localtree.h"

#include <windows.h>
#include <aclapi.h>
#include <wininet.h>

#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "session/ftpsession.h"

namespace {

/// Output files are written through a buffer of this size, so the disk sees
/// large writes whatever the block size of the transfer.
const size_t kFileBuffer = 1 << 20;

const size_t kConsoleBuffer = 4096;

/// The final copy into a target moves blocks of this size.
const size_t kCopyBlock = 1 << 16;

/// A file name (one part of a path) holds this many characters at most.
const size_t kMaxName = 255;

/// -c: the partial file and its facts, ".<base>" and these.
const char kPartialSuffix[] = ".pelmor-part";
const char kFactsSuffix[] = ".pelmor-facts";

/// A facts file longer than this is not one of ours.
const DWORD kMaxFacts = 4096;

char s_szConsoleBuffer[kConsoleBuffer];

char* CopyText(const char* pszText) {
    size_t nLength = strlen(pszText);
    char* pszCopy = static_cast<char*>(malloc(nLength + 1));
    if (pszCopy != NULL) memcpy(pszCopy, pszText, nLength + 1);
    return pszCopy;
}

int IsSeparator(char c) {
    return c == '\\' || c == '/';
}

/// Yields 1 when pszName names a device rather than a file: a "\\.\" name,
/// or one of the reserved names (CON, NUL, COM1, ...) in any directory, in
/// any case, with or without an extension or a trailing colon.
int IsDeviceName(const char* pszName) {
    if (IsSeparator(pszName[0]) && IsSeparator(pszName[1]) && pszName[2] == '.' &&
        IsSeparator(pszName[3]))
        return 1;

    const char* pszBase = pszName;
    if (pszBase[0] != '\0' && pszBase[1] == ':') pszBase += 2;
    for (const char* p = pszBase; *p != '\0'; ++p) {
        if (IsSeparator(*p)) pszBase = p + 1;
    }
    // The stem ends at the first dot or colon; spaces before it do not count.
    size_t nStem = strcspn(pszBase, ".:");
    while (nStem > 0 && pszBase[nStem - 1] == ' ') --nStem;

    static const char* const kReserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (size_t i = 0; i < sizeof kReserved / sizeof kReserved[0]; ++i) {
        if (nStem == strlen(kReserved[i]) && _strnicmp(pszBase, kReserved[i], nStem) == 0) return 1;
    }
    if (nStem == 4 && (_strnicmp(pszBase, "COM", 3) == 0 || _strnicmp(pszBase, "LPT", 3) == 0) &&
        pszBase[3] >= '1' && pszBase[3] <= '9')
        return 1;
    return 0;
}

/// Wraps a file handle in a binary stream (nFlags: _O_WRONLY or _O_RDWR);
/// on failure the handle is closed.  No mode truncates the file.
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

/// Creates a new, empty file "<base>.pelmor-<process>-<n>.tmp" in the
/// directory pszDirectory (its first nDirectory characters; none for the
/// current one), or ".pelmor-<process>-<n>.tmp" when the base name leaves no
/// room for the suffix.  Yields ERROR_SUCCESS with the handle, open for
/// reading and writing, in *phFile and the name in *ppszName; else the
/// reason.
DWORD CreateTemporary(const char* pszDirectory, size_t nDirectory, const char* pszBase,
                      DWORD dwAttributes, HANDLE* phFile, char** ppszName) {
    const char* pszSeparator = "";
    if (nDirectory > 0 && !IsSeparator(pszDirectory[nDirectory - 1]) &&
        pszDirectory[nDirectory - 1] != ':')
        pszSeparator = "\\";
    if (strlen(pszBase) + 32 > kMaxName) pszBase = "";
    size_t nLength = nDirectory + strlen(pszBase) + 48;
    char* pszName = static_cast<char*>(malloc(nLength));
    if (pszName == NULL) return ERROR_NOT_ENOUGH_MEMORY;
    HANDLE hFile = INVALID_HANDLE_VALUE;
    DWORD dwError = ERROR_SUCCESS;
    // FILE_SHARE_DELETE lets the console handler remove the file while the
    // stream still holds it open.
    for (unsigned nTry = 0; nTry < 100 && hFile == INVALID_HANDLE_VALUE; ++nTry) {
        snprintf(pszName, nLength, "%.*s%s%s.pelmor-%lx-%u.tmp", static_cast<int>(nDirectory),
                 pszDirectory, pszSeparator, pszBase,
                 static_cast<unsigned long>(GetCurrentProcessId()), nTry);
        if (strlen(pszName) >= MAX_PATH) {
            dwError = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
        hFile = CreateFileA(pszName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            NULL, CREATE_NEW, dwAttributes, NULL);
        dwError = hFile == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (dwError != ERROR_FILE_EXISTS && dwError != ERROR_ALREADY_EXISTS) break;
    }
    if (hFile == INVALID_HANDLE_VALUE) {
        free(pszName);
        return dwError != ERROR_SUCCESS ? dwError : ERROR_FILE_EXISTS;
    }
    *phFile = hFile;
    *ppszName = pszName;
    return ERROR_SUCCESS;
}

/// "<directory>.<base><suffix>", or null when it would not fit a name or
/// MAX_PATH, or there is no memory.
char* SideName(const char* pszDirectory, size_t nDirectory, const char* pszBase, const char* pszSuffix) {
    if (1 + strlen(pszBase) + strlen(pszSuffix) > kMaxName) return NULL;
    size_t nLength = nDirectory + 1 + strlen(pszBase) + strlen(pszSuffix) + 1;
    if (nLength > MAX_PATH) return NULL;
    char* pszName = static_cast<char*>(malloc(nLength));
    if (pszName != NULL) snprintf(pszName, nLength, "%.*s.%s%s", static_cast<int>(nDirectory), pszDirectory,
                                  pszBase, pszSuffix);
    return pszName;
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

/// Yields 1 when the file pszName is a plain file of ours holding pszFacts.
int HoldsFacts(const char* pszName, const char* pszFacts) {
    HANDLE hFile = CreateFileA(pszName, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (hFile == INVALID_HANDLE_VALUE) return 0;
    char szRead[kMaxFacts + 1];
    DWORD nRead = 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(hFile, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        IsOurs(hFile)) {
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(hFile, szRead + nRead, kMaxFacts - nRead, &n, NULL) || n == 0) break;
            nRead += n;
        }
    }
    CloseHandle(hFile);
    szRead[nRead] = '\0';
    return nRead > 0 && nRead == strlen(pszFacts) && memcmp(szRead, pszFacts, nRead) == 0;
}

/// Writes pszFacts to the new file pszName.
int WriteFacts(const char* pszName, const char* pszFacts) {
    HANDLE hFile = CreateFileA(pszName, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) return 0;
    DWORD nLength = static_cast<DWORD>(strlen(pszFacts));
    DWORD nWritten = 0;
    int bWritten = WriteFile(hFile, pszFacts, nLength, &nWritten, NULL) && nWritten == nLength;
    if (!CloseHandle(hFile)) bWritten = 0;
    if (!bWritten) DeleteFileA(pszName);
    return bWritten;
}

/// -c: opens the partial file of the target <directory><base> for reading
/// and writing: an earlier run's, when its facts are pszFacts (*pnKept then
/// gets its length, and the handle is at its end), else a new one, made
/// with dwAttributes after the facts were written.  Another run cannot
/// write it meanwhile: it is shared for reading only.  Yields
/// ERROR_SUCCESS with the handle and the names; else the reason.
DWORD OpenPartial(const char* pszDirectory, size_t nDirectory, const char* pszBase, DWORD dwAttributes,
                  const char* pszFacts, HANDLE* phFile, char** ppszPartial, char** ppszFacts,
                  long long* pnKept) {
    *pnKept = 0;
    char* pszPartial = SideName(pszDirectory, nDirectory, pszBase, kPartialSuffix);
    char* pszFactsName = SideName(pszDirectory, nDirectory, pszBase, kFactsSuffix);
    if (pszPartial == NULL || pszFactsName == NULL) {
        free(pszPartial);
        free(pszFactsName);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    const DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
    // A link in the place of the partial file is not ours: it is opened
    // itself, not followed, and then left alone.
    HANDLE hFile = CreateFileA(pszPartial, GENERIC_READ | GENERIC_WRITE, kShare, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    DWORD dwError = hFile == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    int bUsable = dwError == ERROR_FILE_NOT_FOUND;
    if (hFile != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(hFile, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            info.nNumberOfLinks == 1 && IsOurs(hFile)) {
            LARGE_INTEGER nSize;
            LARGE_INTEGER nZero;
            nZero.QuadPart = 0;
            if (HoldsFacts(pszFactsName, pszFacts) && GetFileSizeEx(hFile, &nSize) &&
                SetFilePointerEx(hFile, nZero, NULL, FILE_END)) {
                *pnKept = nSize.QuadPart;
                *phFile = hFile;
                *ppszPartial = pszPartial;
                *ppszFacts = pszFactsName;
                return ERROR_SUCCESS;
            }
            // Another file's, or another version's: it starts over.
            CloseHandle(hFile);
            hFile = INVALID_HANDLE_VALUE;
            bUsable = DeleteFileA(pszPartial) != 0;
        }
        if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
        hFile = INVALID_HANDLE_VALUE;
    }
    if (bUsable) {
        DWORD dwFactsAttributes = GetFileAttributesA(pszFactsName);
        if (dwFactsAttributes != INVALID_FILE_ATTRIBUTES &&
            !(dwFactsAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
            DeleteFileA(pszFactsName);
        if (WriteFacts(pszFactsName, pszFacts)) {
            hFile = CreateFileA(pszPartial, GENERIC_READ | GENERIC_WRITE, kShare, NULL, CREATE_NEW,
                                dwAttributes, NULL);
            if (hFile == INVALID_HANDLE_VALUE) DeleteFileA(pszFactsName);
        }
    }
    if (hFile == INVALID_HANDLE_VALUE) {
        free(pszPartial);
        free(pszFactsName);
        return ERROR_FILE_EXISTS;
    }
    *phFile = hFile;
    *ppszPartial = pszPartial;
    *ppszFacts = pszFactsName;
    return ERROR_SUCCESS;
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

/// Yields 1 when the two files have the same owner, group and access list,
/// as far as can be told; 0 when they differ or cannot be read.
int SameSecurity(const char* pszOne, const char* pszOther) {
    DWORD nOne = 0;
    DWORD nOther = 0;
    char* pOne = ReadSecurity(pszOne, &nOne);
    char* pOther = ReadSecurity(pszOther, &nOther);
    int bSame = pOne != NULL && pOther != NULL && nOne == nOther && memcmp(pOne, pOther, nOne) == 0;
    free(pOne);
    free(pOther);
    return bSame;
}

/// Copies the whole of pFrom, from its start, into pTo.
int CopyStream(FILE* pFrom, FILE* pTo) {
    if (fseek(pFrom, 0, SEEK_SET) != 0) return 0;
    char aBlock[kCopyBlock];
    for (;;) {
        size_t nRead = fread(aBlock, 1, sizeof aBlock, pFrom);
        if (nRead > 0 && fwrite(aBlock, 1, nRead, pTo) != nRead) return 0;
        if (nRead < sizeof aBlock) return ferror(pFrom) == 0;
    }
}

}  // namespace

namespace {

/// Every output file with a temporary file on disk, so that Ctrl-C,
/// Ctrl-Break or closing the console window removes them all.  The handler
/// runs on a thread of its own while the others go on; it takes the lock
/// and never gives it back: a file that is being made, or put in place, is
/// finished first, and none is made after.
SRWLOCK s_temporariesLock = SRWLOCK_INIT;
COutputFile* s_pFirstTemporary = NULL;

}  // namespace

void CTemporaryFiles::Lock() {
    AcquireSRWLockExclusive(&s_temporariesLock);
}

int CTemporaryFiles::TryLock() {
    return TryAcquireSRWLockExclusive(&s_temporariesLock) ? 1 : 0;
}

void CTemporaryFiles::Unlock() {
    ReleaseSRWLockExclusive(&s_temporariesLock);
}

void CTemporaryFiles::Add(COutputFile* pFile) {
    pFile->m_pNextTemporary = s_pFirstTemporary;
    s_pFirstTemporary = pFile;
}

void CTemporaryFiles::Remove(COutputFile* pFile) {
    for (COutputFile** ppAt = &s_pFirstTemporary; *ppAt != NULL; ppAt = &(*ppAt)->m_pNextTemporary) {
        if (*ppAt == pFile) {
            *ppAt = pFile->m_pNextTemporary;
            break;
        }
    }
    pFile->m_pNextTemporary = NULL;
}

void CTemporaryFiles::RemoveAll(int bFlush) {
    for (COutputFile* pFile = s_pFirstTemporary; pFile != NULL; pFile = pFile->m_pNextTemporary) {
        if (pFile->m_bKeep) {
            if (bFlush) fflush(pFile->m_pStream);
        } else {
            DeleteFileA(pFile->m_pszTemporary);
            if (pFile->m_pszFacts != NULL) DeleteFileA(pFile->m_pszFacts);
        }
    }
}

namespace {

BOOL WINAPI RemoveTemporaries(DWORD /*dwCtrlType*/) {
    CTemporaryFiles::Lock();  // kept until the end
    CTemporaryFiles::RemoveAll(1);
    // Not handled: the next handler, the system's, ends the process.
    return FALSE;
}

/// A fault the program cannot go on from (wine's WinINet takes a page fault
/// when a data connection it has yet to accept is reset): the temporary
/// files go before the process ends.  The lock is only tried: the thread
/// that faulted may hold it.
LONG WINAPI RemoveTemporariesOnFault(EXCEPTION_POINTERS* /*pException*/) {
    // A stream is not flushed: the thread that faulted may be inside it.
    if (CTemporaryFiles::TryLock()) CTemporaryFiles::RemoveAll(0);  // kept until the end
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void SetUpConsole() {
    // Standard output stays in text mode: every line feed, file data
    // included, goes out as a carriage return and a line feed.
    if (_isatty(_fileno(stdout))) {
        setvbuf(stdout, NULL, _IONBF, 0);
    } else {
        setvbuf(stdout, s_szConsoleBuffer, _IOFBF, sizeof s_szConsoleBuffer);
    }
    SetConsoleCtrlHandler(RemoveTemporaries, TRUE);
    SetUnhandledExceptionFilter(RemoveTemporariesOnFault);
}

COutputFile::COutputFile()
    : m_pStream(NULL),
      m_pTarget(NULL),
      m_bCreateTarget(0),
      m_pszTarget(NULL),
      m_pszTemporary(NULL),
      m_pszFacts(NULL),
      m_nKept(0),
      m_bKeep(0),
      m_pBuffer(NULL),
      m_pNextTemporary(NULL),
      m_nDirectory(0),
      m_nTemporaryAt(0),
      m_bNoLinks(0) {}

COutputFile::~COutputFile() {
    Discard();
}

int COutputFile::Open(const char* pszTarget, const char* pszFacts) {
    Discard();
    m_bNoLinks = 0;
    return OpenNamed(pszTarget, pszFacts);
}

int COutputFile::OpenIn(const CLocalDir& directory, const char* pszName, const char* pszFacts) {
    Discard();
    // The directories on the way are held open by the tree (CLocalDir), so
    // the path names the one checked; the name itself is checked here and
    // its handle opened without following a reparse point.
    if (strchr(pszName, '\\') != NULL || strchr(pszName, '/') != NULL) return 0;
    size_t nDirectory = strlen(directory.Path());
    size_t nName = strlen(pszName);
    char* pszPath = static_cast<char*>(malloc(nDirectory + 1 + nName + 1));
    if (pszPath == NULL) return 0;
    memcpy(pszPath, directory.Path(), nDirectory);
    pszPath[nDirectory] = '\\';
    memcpy(pszPath + nDirectory + 1, pszName, nName + 1);
    m_bNoLinks = 1;
    int bOpen = OpenNamed(pszPath, pszFacts);
    free(pszPath);
    return bOpen;
}

int COutputFile::OpenNamed(const char* pszTarget, const char* pszFacts) {
    if (pszTarget[0] == '\0') return 0;
    m_pszTarget = CopyText(pszTarget);
    if (m_pszTarget == NULL) return 0;

    if (IsDeviceName(m_pszTarget) && m_bNoLinks) return 0;
    if (IsDeviceName(m_pszTarget)) {
        // A device has nothing to keep and cannot be replaced.
        m_pStream = fopen(m_pszTarget, "wb");
        return m_pStream != NULL ? 1 : 0;
    }

    size_t nDirectory = 0;
    if (m_pszTarget[0] != '\0' && m_pszTarget[1] == ':') nDirectory = 2;
    for (size_t i = nDirectory; m_pszTarget[i] != '\0'; ++i) {
        if (IsSeparator(m_pszTarget[i])) nDirectory = i + 1;
    }
    const char* pszBase = m_pszTarget + nDirectory;
    if (strlen(pszBase) > kMaxName) return 0;

    // The name itself: a link is not followed here.
    DWORD dwAttributes = GetFileAttributesA(m_pszTarget);
    int bExists = dwAttributes != INVALID_FILE_ATTRIBUTES;
    if (!bExists && GetLastError() != ERROR_FILE_NOT_FOUND) return 0;
    if (bExists && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    // "wb" opens no read-only file.
    if (bExists && (dwAttributes & FILE_ATTRIBUTE_READONLY)) return 0;
    if (bExists && m_bNoLinks && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;

    // A plain file with one name whose owner and access list a new file
    // beside it would get as well may be replaced by a move; so may a new
    // file.  Anything else (a link, a file with more names or another
    // owner) is opened as it is named, so that the system follows a link
    // itself, and gets the new data by a copy.
    int bMove = !bExists;
    HANDLE hTarget = INVALID_HANDLE_VALUE;
    if (bExists) {
        hTarget = CreateFileA(m_pszTarget, GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | (m_bNoLinks ? FILE_FLAG_OPEN_REPARSE_POINT : 0), NULL);
        DWORD dwError = hTarget == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        BY_HANDLE_FILE_INFORMATION opened;
        if (hTarget != INVALID_HANDLE_VALUE && m_bNoLinks &&
            (GetFileType(hTarget) != FILE_TYPE_DISK || !GetFileInformationByHandle(hTarget, &opened) ||
             (opened.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))) {
            // Put in place of what was checked: not written.
            CloseHandle(hTarget);
            return 0;
        }
        if (hTarget != INVALID_HANDLE_VALUE && GetFileType(hTarget) != FILE_TYPE_DISK) {
            // A pipe or a device has nothing to keep and cannot be replaced.
            m_pStream = StreamOnHandle(hTarget, _O_WRONLY, "wb");
            return m_pStream != NULL ? 1 : 0;
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (hTarget != INVALID_HANDLE_VALUE) {
            bMove = !(dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                    GetFileInformationByHandle(hTarget, &info) && info.nNumberOfLinks == 1;
        } else if ((dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                   (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND)) {
            // A dangling link: what it names is created by the copy, once
            // the file has arrived.
            m_bCreateTarget = 1;
        } else {
            return 0;
        }
    }

    // The replacement takes the attributes the file has now, so a hidden
    // file stays hidden.
    DWORD dwKeep = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                   FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD dwNewAttributes = bExists ? (dwAttributes & dwKeep) : 0;
    if (dwNewAttributes == 0) dwNewAttributes = FILE_ATTRIBUTE_NORMAL;

    // The temporary file is made beside the target, where a move stays
    // within one volume; when none can be made there, in the temporary
    // directory, from which it is copied.
    HANDLE hFile = INVALID_HANDLE_VALUE;
    CTemporaryFiles::Lock();
    DWORD dwError = ERROR_FILE_NOT_FOUND;
    if (pszFacts != NULL)
        dwError = OpenPartial(m_pszTarget, nDirectory, pszBase, dwNewAttributes, pszFacts, &hFile,
                              &m_pszTemporary, &m_pszFacts, &m_nKept);
    if (dwError != ERROR_SUCCESS)
        dwError = CreateTemporary(m_pszTarget, nDirectory, pszBase, dwNewAttributes, &hFile, &m_pszTemporary);
    // A new file is made only where its temporary file can be (a name too
    // long for the suffix aside): elsewhere "wb" could not create it either.
    if (dwError != ERROR_SUCCESS && (bExists || dwError == ERROR_FILENAME_EXCED_RANGE)) {
        char szDirectory[MAX_PATH + 1];
        DWORD nDirectoryLength = GetTempPathA(sizeof szDirectory, szDirectory);
        if (nDirectoryLength > 0 && nDirectoryLength < sizeof szDirectory) {
            dwError = CreateTemporary(szDirectory, nDirectoryLength, pszBase, FILE_ATTRIBUTE_NORMAL,
                                      &hFile, &m_pszTemporary);
        }
        bMove = 0;
    }
    if (dwError == ERROR_SUCCESS) CTemporaryFiles::Add(this);
    CTemporaryFiles::Unlock();
    if (dwError != ERROR_SUCCESS) {
        if (hTarget != INVALID_HANDLE_VALUE) CloseHandle(hTarget);
        Discard();
        return 0;
    }
    m_pStream = StreamOnHandle(hFile, _O_RDWR, "w+b");
    if (m_pStream == NULL) {
        if (hTarget != INVALID_HANDLE_VALUE) CloseHandle(hTarget);
        Discard();
        return 0;
    }

    if (bMove && bExists) bMove = SameSecurity(m_pszTarget, m_pszTemporary);
    if (bMove) {
        if (hTarget != INVALID_HANDLE_VALUE) CloseHandle(hTarget);
    } else if (hTarget != INVALID_HANDLE_VALUE) {
        m_pTarget = StreamOnHandle(hTarget, _O_WRONLY, "wb");
        if (m_pTarget == NULL) {
            Discard();
            return 0;
        }
    } else {
        m_bCreateTarget = 1;
    }

    m_pBuffer = static_cast<char*>(malloc(kFileBuffer));
    if (m_pBuffer != NULL) setvbuf(m_pStream, m_pBuffer, _IOFBF, kFileBuffer);
    if (m_pszFacts != NULL) {
        CTemporaryFiles::Lock();
        m_bKeep = 1;
        CTemporaryFiles::Unlock();
    }
    return 1;
}

int COutputFile::Commit() {
    if (m_pStream == NULL) return 0;
    int bWritten = fflush(m_pStream) == 0 && !ferror(m_pStream);
    if (m_pszTemporary == NULL) {
        bWritten = fclose(m_pStream) == 0 && bWritten;
        m_pStream = NULL;
        Discard();
        return bWritten;
    }

    // The console handler now waits until the target has all of the new data.
    CTemporaryFiles::Lock();
    int bMoved = 0;
    if (bWritten && m_pTarget == NULL && !m_bCreateTarget) {
        bWritten = fclose(m_pStream) == 0;
        m_pStream = NULL;
        bWritten = bWritten && MoveFileExA(m_pszTemporary, m_pszTarget, MOVEFILE_REPLACE_EXISTING) != 0;
        bMoved = bWritten;
    } else if (bWritten) {
        if (m_bCreateTarget) {
            HANDLE hTarget = CreateFileA(m_pszTarget, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
            m_pTarget = hTarget != INVALID_HANDLE_VALUE ? StreamOnHandle(hTarget, _O_WRONLY, "wb") : NULL;
            bWritten = m_pTarget != NULL;
        }
        bWritten = bWritten && _chsize(_fileno(m_pTarget), 0) == 0 && CopyStream(m_pStream, m_pTarget);
        if (m_pTarget != NULL) bWritten = fclose(m_pTarget) == 0 && bWritten;
        m_pTarget = NULL;
    }
    if (m_pStream != NULL) fclose(m_pStream);
    m_pStream = NULL;
    if (!bMoved) DeleteFileA(m_pszTemporary);
    if (m_pszFacts != NULL) DeleteFileA(m_pszFacts);
    CTemporaryFiles::Remove(this);
    CTemporaryFiles::Unlock();
    free(m_pszTemporary);
    m_pszTemporary = NULL;
    Discard();
    return bWritten;
}

int COutputFile::Restart() {
    if (m_pStream == NULL || m_pszTemporary == NULL) return 0;
    // Under the lock, so that Ctrl-C keeps a partial file whole or empty.
    CTemporaryFiles::Lock();
    int bEmptied = fflush(m_pStream) == 0 && !ferror(m_pStream) && _chsize(_fileno(m_pStream), 0) == 0 &&
                   fseek(m_pStream, 0, SEEK_SET) == 0;
    m_nKept = 0;
    CTemporaryFiles::Unlock();
    return bEmptied;
}

void COutputFile::Keep() {
    if (m_pszFacts == NULL || m_pStream == NULL) {
        Discard();
        return;
    }
    CTemporaryFiles::Lock();
    fflush(m_pStream);
    // What reached the file is the start of the remote file, whatever a
    // failed write left out after it.
    int bHoldsData = _filelengthi64(_fileno(m_pStream)) > 0;
    fclose(m_pStream);
    m_pStream = NULL;
    if (!bHoldsData) {
        DeleteFileA(m_pszTemporary);
        DeleteFileA(m_pszFacts);
    }
    CTemporaryFiles::Remove(this);
    m_bKeep = 0;
    CTemporaryFiles::Unlock();
    free(m_pszTemporary);
    m_pszTemporary = NULL;
    Discard();
}

void COutputFile::Discard() {
    if (m_pszTemporary != NULL) {
        CTemporaryFiles::Lock();
        if (m_pStream != NULL) fclose(m_pStream);
        m_pStream = NULL;
        // A partial file taken over from an earlier run, and not written
        // to, stays for the next.
        if (m_nKept == 0) {
            DeleteFileA(m_pszTemporary);
            if (m_pszFacts != NULL) DeleteFileA(m_pszFacts);
        }
        CTemporaryFiles::Remove(this);
        m_bKeep = 0;
        CTemporaryFiles::Unlock();
        free(m_pszTemporary);
        m_pszTemporary = NULL;
    }
    free(m_pszFacts);
    m_pszFacts = NULL;
    m_nKept = 0;
    // Closed without a write, the target is as it was.
    if (m_pTarget != NULL) fclose(m_pTarget);
    m_pTarget = NULL;
    if (m_pStream != NULL) fclose(m_pStream);
    m_pStream = NULL;
    m_bCreateTarget = 0;
    free(m_pszTarget);
    m_pszTarget = NULL;
    free(m_pBuffer);
    m_pBuffer = NULL;
}

namespace {

int FileTimeOf(const CRemoteTime& time, FILETIME* pTime) {
    SYSTEMTIME parts;
    memset(&parts, 0, sizeof parts);
    parts.wYear = static_cast<WORD>(time.m_nYear);
    parts.wMonth = static_cast<WORD>(time.m_nMonth);
    parts.wDay = static_cast<WORD>(time.m_nDay);
    parts.wHour = static_cast<WORD>(time.m_nHour);
    parts.wMinute = static_cast<WORD>(time.m_nMinute);
    parts.wSecond = static_cast<WORD>(time.m_nSecond);
    return SystemTimeToFileTime(&parts, pTime) ? 1 : 0;
}

/// A FILETIME in whole seconds.
unsigned long long SecondsOf(const FILETIME& time) {
    return ((static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000000ULL;
}

}  // namespace

int SeekStream(FILE* pStream, long long nOffset, int nWhence) {
    return _fseeki64(pStream, nOffset, nWhence) == 0 ? 1 : 0;
}

int IsSameLocalFile(const char* pszTarget, long long nSize, const CRemoteTime& time) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    FILETIME remote;
    if (!FileTimeOf(time, &remote) || !GetFileAttributesExA(pszTarget, GetFileExInfoStandard, &data))
        return 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
    long long nLocal = (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return nLocal == nSize && SecondsOf(data.ftLastWriteTime) == SecondsOf(remote);
}

namespace {

/// The path of pszName in directory, when it is there and no reparse point.
char* PlainEntryPath(const CLocalDir& directory, const char* pszName) {
    if (directory.KindOf(pszName) != LOCAL_FILE) return NULL;
    size_t nDirectory = strlen(directory.Path());
    size_t nName = strlen(pszName);
    char* pszPath = static_cast<char*>(malloc(nDirectory + 1 + nName + 1));
    if (pszPath == NULL) return NULL;
    memcpy(pszPath, directory.Path(), nDirectory);
    pszPath[nDirectory] = '\\';
    memcpy(pszPath + nDirectory + 1, pszName, nName + 1);
    return pszPath;
}

}  // namespace

int IsSameLocalFile(const CLocalDir& directory, const char* pszName, long long nSize, const CRemoteTime& time) {
    char* pszPath = PlainEntryPath(directory, pszName);
    int bSame = pszPath != NULL && IsSameLocalFile(pszPath, nSize, time);
    free(pszPath);
    return bSame;
}

int SetModifiedTime(const CLocalDir& directory, const char* pszName, const CRemoteTime& time) {
    char* pszPath = PlainEntryPath(directory, pszName);
    int bSet = pszPath != NULL && SetModifiedTime(pszPath, time);
    free(pszPath);
    return bSet;
}

int SetModifiedTime(const char* pszTarget, const CRemoteTime& time) {
    FILETIME remote;
    if (!FileTimeOf(time, &remote)) return 0;
    HANDLE hFile = CreateFileA(pszTarget, FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (hFile == INVALID_HANDLE_VALUE) return 0;
    int bSet = SetFileTime(hFile, NULL, NULL, &remote) ? 1 : 0;
    return CloseHandle(hFile) && bSet;
}
