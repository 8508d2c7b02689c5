#include "frontend/platform.h"

#include <windows.h>
#include <wininet.h>

#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

/// Output files are written through a buffer of this size, so the disk sees
/// large writes whatever the block size of the transfer.
const size_t kFileBuffer = 1 << 20;

const size_t kConsoleBuffer = 4096;

char s_szConsoleBuffer[kConsoleBuffer];

/// The temporary file being written, so that Ctrl-C, Ctrl-Break or closing
/// the console window removes it.  The handler runs on a thread of its own
/// while the main thread goes on, so it reads only this fixed buffer.
char s_szPendingTemporary[MAX_PATH];
volatile LONG s_bHavePending = 0;

BOOL WINAPI RemovePending(DWORD /*dwCtrlType*/) {
    if (InterlockedCompareExchange(&s_bHavePending, 0, 1) == 1) DeleteFileA(s_szPendingTemporary);
    // Not handled: the next handler, the system's, ends the process.
    return FALSE;
}

void SetPending(const char* pszTemporary) {
    InterlockedExchange(&s_bHavePending, 0);
    if (pszTemporary == NULL || strlen(pszTemporary) >= sizeof s_szPendingTemporary) return;
    memcpy(s_szPendingTemporary, pszTemporary, strlen(pszTemporary) + 1);
    InterlockedExchange(&s_bHavePending, 1);
}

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

/// When pszTarget is a symbolic link (or another name surrogate), yields a
/// heap copy of the path it leads to, so the file it names is the one
/// replaced; else null.
char* ResolveLink(const char* pszTarget) {
    DWORD dwAttributes = GetFileAttributesA(pszTarget);
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return NULL;
    HANDLE hFile = CreateFileA(pszTarget, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (hFile == INVALID_HANDLE_VALUE) return NULL;
    char szFinal[MAX_PATH + 8];
    DWORD nFinal = GetFinalPathNameByHandleA(hFile, szFinal, sizeof szFinal,
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(hFile);
    if (nFinal == 0 || nFinal >= sizeof szFinal) return NULL;
    // "\\?\C:\dir\file" is "C:\dir\file" to the ANSI calls below.
    const char* pszFinal = szFinal;
    if (strncmp(pszFinal, "\\\\?\\", 4) == 0 && pszFinal[5] == ':') pszFinal += 4;
    return CopyText(pszFinal);
}

/// Yields 1 when the existing file pszTarget may be written: not read-only,
/// and open to us for writing.  Nothing in it is changed.
int CanWrite(const char* pszTarget) {
    HANDLE hFile = CreateFileA(pszTarget, GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) return 0;
    CloseHandle(hFile);
    return 1;
}

/// Wraps a file handle open for writing in a binary stream; on failure the
/// handle is closed.
FILE* StreamOnHandle(HANDLE hFile) {
    int nFile = _open_osfhandle(reinterpret_cast<intptr_t>(hFile), _O_BINARY | _O_WRONLY);
    if (nFile < 0) {
        CloseHandle(hFile);
        return NULL;
    }
    FILE* pStream = _fdopen(nFile, "wb");
    if (pStream == NULL) _close(nFile);
    return pStream;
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
    SetConsoleCtrlHandler(RemovePending, TRUE);
}

COutputFile::COutputFile()
    : m_pStream(NULL), m_pszTarget(NULL), m_pszTemporary(NULL), m_pBuffer(NULL) {}

COutputFile::~COutputFile() {
    Discard();
}

int COutputFile::Open(const char* pszTarget) {
    Discard();
    if (pszTarget[0] == '\0') return 0;

    if (IsDeviceName(pszTarget)) {
        // A device has nothing to keep and cannot be replaced.
        m_pszTarget = CopyText(pszTarget);
        if (m_pszTarget == NULL) return 0;
        m_pStream = fopen(m_pszTarget, "wb");
        return m_pStream != NULL ? 1 : 0;
    }

    char* pszResolved = ResolveLink(pszTarget);
    m_pszTarget = pszResolved != NULL ? pszResolved : CopyText(pszTarget);
    if (m_pszTarget == NULL) return 0;

    DWORD dwAttributes = GetFileAttributesA(m_pszTarget);
    int bExists = dwAttributes != INVALID_FILE_ATTRIBUTES;
    if (bExists && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    if (bExists && ((dwAttributes & FILE_ATTRIBUTE_READONLY) || !CanWrite(m_pszTarget))) return 0;

    // The replacement takes the attributes the file has now, so a hidden
    // file stays hidden.
    DWORD dwKeep = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                   FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD dwNewAttributes = bExists ? (dwAttributes & dwKeep) : 0;
    if (dwNewAttributes == 0) dwNewAttributes = FILE_ATTRIBUTE_NORMAL;

    // The temporary file lives beside the target, so moving it over the
    // target stays within one volume.
    size_t nDirectory = 0;
    if (m_pszTarget[0] != '\0' && m_pszTarget[1] == ':') nDirectory = 2;
    for (size_t i = nDirectory; m_pszTarget[i] != '\0'; ++i) {
        if (IsSeparator(m_pszTarget[i])) nDirectory = i + 1;
    }
    const char* pszBase = m_pszTarget + nDirectory;
    // A file name holds 255 characters at most: a long one gets a temporary
    // name of its own rather than its name with the suffix added.
    if (strlen(pszBase) > 255) return 0;
    if (strlen(pszBase) + 32 > 255) pszBase = "";
    size_t nLength = strlen(m_pszTarget) + 48;
    m_pszTemporary = static_cast<char*>(malloc(nLength));
    if (m_pszTemporary == NULL) return 0;

    HANDLE hFile = INVALID_HANDLE_VALUE;
    DWORD dwError = ERROR_SUCCESS;
    // FILE_SHARE_DELETE lets the console handler remove the file while the
    // stream still holds it open.
    for (unsigned nTry = 0; nTry < 100 && hFile == INVALID_HANDLE_VALUE; ++nTry) {
        snprintf(m_pszTemporary, nLength, "%.*s%s.pelmor-%lx-%u.tmp", static_cast<int>(nDirectory),
                 m_pszTarget, pszBase, static_cast<unsigned long>(GetCurrentProcessId()), nTry);
        if (strlen(m_pszTemporary) >= MAX_PATH) {
            dwError = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
        hFile = CreateFileA(m_pszTemporary, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                            CREATE_NEW, dwNewAttributes, NULL);
        dwError = hFile == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (dwError != ERROR_FILE_EXISTS && dwError != ERROR_ALREADY_EXISTS) break;
    }
    if (hFile == INVALID_HANDLE_VALUE) {
        // A name that no longer fits MAX_PATH once the suffix is added is
        // still a file the user may write: write it directly then.
        free(m_pszTemporary);
        m_pszTemporary = NULL;
        if (dwError != ERROR_FILENAME_EXCED_RANGE) return 0;
        m_pStream = fopen(m_pszTarget, "wb");
        return m_pStream != NULL ? 1 : 0;
    }
    SetPending(m_pszTemporary);
    m_pStream = StreamOnHandle(hFile);
    if (m_pStream == NULL) {
        Discard();
        return 0;
    }
    m_pBuffer = static_cast<char*>(malloc(kFileBuffer));
    if (m_pBuffer != NULL) setvbuf(m_pStream, m_pBuffer, _IOFBF, kFileBuffer);
    return 1;
}

int COutputFile::Commit() {
    if (m_pStream == NULL) return 0;
    int bWritten = fflush(m_pStream) == 0 && !ferror(m_pStream);
    bWritten = fclose(m_pStream) == 0 && bWritten;
    m_pStream = NULL;
    if (bWritten && m_pszTemporary != NULL)
        bWritten = MoveFileExA(m_pszTemporary, m_pszTarget, MOVEFILE_REPLACE_EXISTING) != 0;
    if (bWritten) {
        InterlockedExchange(&s_bHavePending, 0);
        free(m_pszTemporary);
        m_pszTemporary = NULL;
    }
    Discard();
    return bWritten;
}

void COutputFile::Discard() {
    if (m_pStream != NULL) fclose(m_pStream);
    m_pStream = NULL;
    if (m_pszTemporary != NULL) {
        InterlockedExchange(&s_bHavePending, 0);
        DeleteFileA(m_pszTemporary);
    }
    free(m_pszTemporary);
    m_pszTemporary = NULL;
    free(m_pszTarget);
    m_pszTarget = NULL;
    free(m_pBuffer);
    m_pBuffer = NULL;
}

// ---------------------------------------------------------------------------
// The stall guard

namespace {

/// A little beyond the 30 s that connecting and logging on may take.
const DWORD kLogonLimitMs = 35000;
/// A little beyond the 60 s that a transfer may go without a byte.
const DWORD kRetrievalLimitMs = 65000;

enum EGuardPhase { kGuardOff, kGuardLogon, kGuardRetrieval };

CRITICAL_SECTION s_guardLock;
HANDLE s_hGuardWake = NULL;
HANDLE s_hGuardThread = NULL;
EGuardPhase s_guardPhase = kGuardOff;
DWORD s_dwGuardSince = 0;
char s_szGuardName[256];

/// Prints the failure line of the call that stalled, removes the temporary
/// file and ends the process.  Runs with the guard's lock held, so the main
/// thread stops at its next status message should the call come back now.
void EndStalled() {
    // The temporary file goes first: the user's file is then as it was,
    // whatever happens next.  Its stream is closed too: a file removed while
    // open goes only with its last handle, and wine lets that go after the
    // process has ended, when the caller may already look.
    RemovePending(0);
    _fcloseall();
    char szText[256];
    HMODULE hModule = LoadLibraryA("wininet.dll");
    DWORD nText = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE, hModule,
                                 ERROR_INTERNET_TIMEOUT, 0, szText, sizeof szText - 1, NULL);
    if (nText == 0) snprintf(szText, sizeof szText, "%s", "The operation timed out.");
    szText[sizeof szText - 1] = '\0';
    int nStatus;
    if (s_guardPhase == kGuardLogon) {
        printf("Error opening connection to %s: %s\n", s_szGuardName, szText);
        nStatus = 2;
    } else {
        printf("Error reading %s: %s\n", s_szGuardName, szText);
        nStatus = 1;
    }
    fflush(stdout);
    // The main thread is still inside the Internet service: nothing may run
    // that would wait for it, so the process ends here and now.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(nStatus));
}

DWORD WINAPI WatchForStall(LPVOID /*pParameter*/) {
    for (;;) {
        EnterCriticalSection(&s_guardLock);
        DWORD dwWait = INFINITE;
        if (s_guardPhase != kGuardOff) {
            DWORD dwLimit = s_guardPhase == kGuardLogon ? kLogonLimitMs : kRetrievalLimitMs;
            DWORD dwPassed = GetTickCount() - s_dwGuardSince;
            if (dwPassed >= dwLimit) EndStalled();
            dwWait = dwLimit - dwPassed;
        }
        LeaveCriticalSection(&s_guardLock);
        WaitForSingleObject(s_hGuardWake, dwWait);
    }
}

void StartGuard(EGuardPhase phase, const char* pszName) {
    if (s_hGuardWake == NULL) {
        InitializeCriticalSection(&s_guardLock);
        s_hGuardWake = CreateEventA(NULL, FALSE, FALSE, NULL);
        if (s_hGuardWake == NULL) return;
        s_hGuardThread = CreateThread(NULL, 64 * 1024, WatchForStall, NULL, 0, NULL);
    }
    if (s_hGuardThread == NULL) return;
    EnterCriticalSection(&s_guardLock);
    s_guardPhase = phase;
    s_dwGuardSince = GetTickCount();
    snprintf(s_szGuardName, sizeof s_szGuardName, "%s", pszName);
    LeaveCriticalSection(&s_guardLock);
    SetEvent(s_hGuardWake);
}

}  // namespace

void GuardLogon(const char* pszHost) {
    // Shortened as the session shortens it in its own failure line.
    char szHost[128];
    size_t nHost = strlen(pszHost);
    if (nHost < sizeof szHost) {
        memcpy(szHost, pszHost, nHost + 1);
    } else {
        memcpy(szHost, pszHost, sizeof szHost - 4);
        memcpy(szHost + sizeof szHost - 4, "...", 4);
    }
    StartGuard(kGuardLogon, szHost);
}

void GuardRetrieval(const char* pszRemote) {
    StartGuard(kGuardRetrieval, pszRemote);
}

void GuardActivity() {
    if (s_hGuardThread == NULL) return;
    EnterCriticalSection(&s_guardLock);
    s_dwGuardSince = GetTickCount();
    LeaveCriticalSection(&s_guardLock);
}

void GuardOff() {
    if (s_hGuardThread == NULL) return;
    EnterCriticalSection(&s_guardLock);
    s_guardPhase = kGuardOff;
    LeaveCriticalSection(&s_guardLock);
}
