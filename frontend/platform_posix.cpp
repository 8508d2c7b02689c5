#include "frontend/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Output files are written through a buffer of this size, so the disk sees
/// large writes whatever the block size of the transfer.
const size_t kFileBuffer = 1 << 20;

const size_t kConsoleBuffer = 4096;

char s_szConsoleBuffer[kConsoleBuffer];

/// One output file is open at a time; its buffer is kept for the next, so a
/// long list does not map and unmap a megabyte for every file.
char* s_pFileBuffer = NULL;
int s_bFileBufferInUse = 0;

/// The temporary file being written, so that an interrupt removes it.
/// Only a fixed buffer may be read from a signal handler.
char s_szPendingTemporary[4096];
volatile sig_atomic_t s_bHavePending = 0;

void RemovePendingAndExit(int nSignal) {
    if (s_bHavePending) unlink(s_szPendingTemporary);
    signal(nSignal, SIG_DFL);
    raise(nSignal);
}

char* CopyText(const char* pszText) {
    size_t nLength = strlen(pszText);
    char* pszCopy = static_cast<char*>(malloc(nLength + 1));
    if (pszCopy != NULL) memcpy(pszCopy, pszText, nLength + 1);
    return pszCopy;
}

void SetPending(const char* pszTemporary) {
    s_bHavePending = 0;
    if (pszTemporary == NULL || strlen(pszTemporary) >= sizeof s_szPendingTemporary) return;
    memcpy(s_szPendingTemporary, pszTemporary, strlen(pszTemporary) + 1);
    s_bHavePending = 1;
}

}  // namespace

void SetUpConsole() {
    if (isatty(STDOUT_FILENO)) {
        setvbuf(stdout, NULL, _IONBF, 0);
    } else {
        setvbuf(stdout, s_szConsoleBuffer, _IOFBF, sizeof s_szConsoleBuffer);
    }
    // A closed pipe is a write that fails, reported like any other, rather
    // than a signal that ends the program with the output half written.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, RemovePendingAndExit);
    signal(SIGTERM, RemovePendingAndExit);
    signal(SIGHUP, RemovePendingAndExit);
}

COutputFile::COutputFile()
    : m_pStream(NULL), m_pszTarget(NULL), m_pszTemporary(NULL), m_pBuffer(NULL) {}

COutputFile::~COutputFile() {
    Discard();
}

int COutputFile::Open(const char* pszTarget) {
    Discard();
    if (pszTarget[0] == '\0') return 0;

    // A link is followed, so the file it names is the one replaced.
    char* pszResolved = NULL;
    struct stat st;
    if (lstat(pszTarget, &st) == 0 && S_ISLNK(st.st_mode)) pszResolved = realpath(pszTarget, NULL);
    m_pszTarget = pszResolved != NULL ? pszResolved : CopyText(pszTarget);
    if (m_pszTarget == NULL) return 0;

    int bExists = stat(m_pszTarget, &st) == 0;
    if (bExists && S_ISDIR(st.st_mode)) return 0;
    if (bExists && !S_ISREG(st.st_mode)) {
        // A device or a pipe has nothing to keep and cannot be replaced.
        m_pStream = fopen(m_pszTarget, "wb");
        return m_pStream != NULL ? 1 : 0;
    }

    mode_t nMode;
    if (bExists) {
        if (access(m_pszTarget, W_OK) != 0) return 0;
        nMode = st.st_mode & 07777;
    } else {
        mode_t nMask = umask(0);
        umask(nMask);
        nMode = 0666 & ~nMask;
    }

    // The temporary file lives beside the target, so moving it over the
    // target is a rename within one file system.
    const char* pszSlash = strrchr(m_pszTarget, '/');
    size_t nDirectory = pszSlash != NULL ? static_cast<size_t>(pszSlash - m_pszTarget) + 1 : 0;
    const char* pszBase = m_pszTarget + nDirectory;
    static const char kSuffix[] = ".pelmor-XXXXXX";
    // A file name holds 255 bytes at most: a long one gets a temporary name
    // of its own rather than its name with the suffix added.
    if (strlen(pszBase) > 255) return 0;
    if (strlen(pszBase) + sizeof kSuffix + 1 > 255) pszBase = "";
    size_t nLength = nDirectory + 1 + strlen(pszBase) + sizeof kSuffix;
    m_pszTemporary = static_cast<char*>(malloc(nLength));
    if (m_pszTemporary == NULL) return 0;
    memcpy(m_pszTemporary, m_pszTarget, nDirectory);
    snprintf(m_pszTemporary + nDirectory, nLength - nDirectory, ".%s%s", pszBase, kSuffix);

    int nFile = mkstemp(m_pszTemporary);
    if (nFile < 0) {
        // A name too long for the directory once the suffix is added is
        // still a file the user may write: write it directly then.
        int nError = errno;
        free(m_pszTemporary);
        m_pszTemporary = NULL;
        if (nError != ENAMETOOLONG) return 0;
        m_pStream = fopen(m_pszTarget, "wb");
        return m_pStream != NULL ? 1 : 0;
    }
    SetPending(m_pszTemporary);
    fchmod(nFile, nMode);
    m_pStream = fdopen(nFile, "wb");
    if (m_pStream == NULL) {
        close(nFile);
        Discard();
        return 0;
    }
    if (!s_bFileBufferInUse) {
        if (s_pFileBuffer == NULL) s_pFileBuffer = static_cast<char*>(malloc(kFileBuffer));
        if (s_pFileBuffer != NULL && setvbuf(m_pStream, s_pFileBuffer, _IOFBF, kFileBuffer) == 0) {
            s_bFileBufferInUse = 1;
            m_pBuffer = s_pFileBuffer;
        }
    }
    return 1;
}

int COutputFile::Commit() {
    if (m_pStream == NULL) return 0;
    int bWritten = fflush(m_pStream) == 0 && !ferror(m_pStream);
    bWritten = fclose(m_pStream) == 0 && bWritten;
    m_pStream = NULL;
    if (bWritten && m_pszTemporary != NULL) bWritten = rename(m_pszTemporary, m_pszTarget) == 0;
    if (bWritten) {
        s_bHavePending = 0;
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
        unlink(m_pszTemporary);
        s_bHavePending = 0;
    }
    free(m_pszTemporary);
    m_pszTemporary = NULL;
    free(m_pszTarget);
    m_pszTarget = NULL;
    if (m_pBuffer != NULL) s_bFileBufferInUse = 0;
    m_pBuffer = NULL;
}

// The layer ends a call that waits too long itself (30 s to connect and log
// on, 60 s without a byte), and its reads fill a whole block before they
// return: a guard that sees only whole blocks would cut off a transfer that
// is slow but alive.
void GuardLogon(const char* /*pszHost*/) {}
void GuardRetrieval(const char* /*pszRemote*/) {}
void GuardActivity() {}
void GuardOff() {}
