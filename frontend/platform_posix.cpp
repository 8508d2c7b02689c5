#include "frontend/platform.h"

#include "frontend/localtree.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

/// Output files are written through a buffer of this size, so the disk sees
/// large writes whatever the block size of the transfer.
const size_t kFileBuffer = 1 << 20;

const size_t kConsoleBuffer = 4096;

/// The final copy into a target moves blocks of this size.
const size_t kCopyBlock = 1 << 16;

/// A file name (one part of a path) holds this many bytes at most.
const size_t kMaxName = 255;

const char kTemporarySuffix[] = ".pelmor-XXXXXX";

/// -c: the partial file and its facts, ".<base>" and these.
const char kPartialSuffix[] = ".pelmor-part";
const char kFactsSuffix[] = ".pelmor-facts";

/// A facts file longer than this is not one of ours.
const size_t kMaxFacts = 4096;

/// How "wb" opens a file, less the truncation, which waits for the copy.
const int kOpenForWriting = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;

char s_szConsoleBuffer[kConsoleBuffer];

/// One output file's buffer is kept for the next, so a long list does not
/// map and unmap a megabyte for every file.  Taken and given back under the
/// lock of CTemporaryFiles.
char* s_pFileBuffer = NULL;
int s_bFileBufferInUse = 0;

/// The signals that end the program; they are taken by one thread.
sigset_t s_interrupts;

char* CopyText(const char* pszText) {
    size_t nLength = strlen(pszText);
    char* pszCopy = static_cast<char*>(malloc(nLength + 1));
    if (pszCopy != NULL) memcpy(pszCopy, pszText, nLength + 1);
    return pszCopy;
}

/// Six characters for a temporary name.  Any name will do, as the file is
/// created only if no file of that name exists; a random one seldom needs a
/// second try.
void FillRandomName(char* pszX) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char aRandom[6];
    if (getrandom(aRandom, sizeof aRandom, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof aRandom)) {
        static unsigned s_nCount = 0;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long nSeed = static_cast<unsigned long long>(now.tv_nsec) ^
                                   (static_cast<unsigned long long>(getpid()) << 32) ^ ++s_nCount;
        for (size_t i = 0; i < sizeof aRandom; ++i) {
            nSeed = nSeed * 6364136223846793005ULL + 1442695040888963407ULL;
            aRandom[i] = static_cast<unsigned char>(nSeed >> 56);
        }
    }
    for (size_t i = 0; i < sizeof aRandom; ++i) pszX[i] = kChars[aRandom[i] % (sizeof kChars - 1)];
}

/// Creates a new, empty file ".<base>.pelmor-XXXXXX" (relative to nAt) in the directory
/// pszDirectory (its first nDirectory bytes; none for the current one), or
/// ".pelmor-XXXXXX" when the base name leaves no room for the suffix.  Yields
/// its descriptor, open for reading and writing, with the name in
/// *ppszName; or -1 with errno set.
int CreateTemporary(int nAt, const char* pszDirectory, size_t nDirectory, const char* pszBase, mode_t nMode,
                    char** ppszName) {
    int bSlash = nDirectory > 0 && pszDirectory[nDirectory - 1] != '/';
    if (1 + strlen(pszBase) + sizeof kTemporarySuffix - 1 > kMaxName) pszBase = "";
    size_t nLength = nDirectory + bSlash + 1 + strlen(pszBase) + sizeof kTemporarySuffix;
    char* pszName = static_cast<char*>(malloc(nLength));
    if (pszName == NULL) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(pszName, pszDirectory, nDirectory);
    snprintf(pszName + nDirectory, nLength - nDirectory, "%s.%s%s", bSlash ? "/" : "", pszBase,
             kTemporarySuffix);
    char* pszX = pszName + nLength - 7;
    int nFile = -1;
    for (int nTry = 0; nTry < 100 && nFile < 0; ++nTry) {
        FillRandomName(pszX);
        // O_EXCL follows no link: the file is new, and ours.
        nFile = openat(nAt, pszName, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, nMode);
        if (nFile < 0 && errno != EEXIST) break;
    }
    if (nFile < 0) {
        int nError = errno;
        free(pszName);
        errno = nError;
        return -1;
    }
    *ppszName = pszName;
    return nFile;
}

/// "<directory>.<base><suffix>", or null when it would not fit a name or
/// there is no memory.
char* SideName(const char* pszDirectory, size_t nDirectory, const char* pszBase, const char* pszSuffix) {
    if (1 + strlen(pszBase) + strlen(pszSuffix) > kMaxName) return NULL;
    size_t nLength = nDirectory + 1 + strlen(pszBase) + strlen(pszSuffix) + 1;
    char* pszName = static_cast<char*>(malloc(nLength));
    if (pszName != NULL) {
        memcpy(pszName, pszDirectory, nDirectory);
        snprintf(pszName + nDirectory, nLength - nDirectory, ".%s%s", pszBase, pszSuffix);
    }
    return pszName;
}

/// Yields 1 when the file pszName is a facts file of ours holding pszFacts.
int HoldsFacts(int nAt, const char* pszName, const char* pszFacts) {
    int nFile = openat(nAt, pszName, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (nFile < 0) return 0;
    char szRead[kMaxFacts + 1];
    struct stat st;
    size_t nRead = 0;
    if (fstat(nFile, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        for (;;) {
            ssize_t n = read(nFile, szRead + nRead, sizeof szRead - 1 - nRead);
            if (n <= 0) break;
            nRead += static_cast<size_t>(n);
        }
    }
    close(nFile);
    szRead[nRead] = '\0';
    return nRead > 0 && nRead == strlen(pszFacts) && memcmp(szRead, pszFacts, nRead) == 0;
}

/// Writes pszFacts to the new file pszName.
int WriteFacts(int nAt, const char* pszName, const char* pszFacts) {
    int nFile = openat(nAt, pszName, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    if (nFile < 0) return 0;
    size_t nLength = strlen(pszFacts);
    int bWritten = write(nFile, pszFacts, nLength) == static_cast<ssize_t>(nLength);
    if (close(nFile) != 0) bWritten = 0;
    if (!bWritten) unlinkat(nAt, pszName, 0);
    return bWritten;
}

/// Yields 1 when nFile is a plain file of ours with one name, which no
/// other run holds (it is then locked for this one).
int IsOurPartial(int nFile, struct stat* pStat) {
    return fstat(nFile, pStat) == 0 && S_ISREG(pStat->st_mode) && pStat->st_uid == geteuid() &&
           pStat->st_nlink == 1 && flock(nFile, LOCK_EX | LOCK_NB) == 0;
}

/// -c: opens the partial file of the target <directory><base> for reading
/// and writing: an earlier run's, when its facts are pszFacts (*pnKept then
/// gets its length, and the descriptor is at its end), else a new one, made
/// with nMode after the facts were written.  Yields the descriptor, with
/// the names in *ppszPartial and *ppszFacts; or -1 when none can be had.
int OpenPartial(int nAt, const char* pszDirectory, size_t nDirectory, const char* pszBase, mode_t nMode,
                const char* pszFacts, char** ppszPartial, char** ppszFacts, long long* pnKept) {
    *pnKept = 0;
    char* pszPartial = SideName(pszDirectory, nDirectory, pszBase, kPartialSuffix);
    char* pszFactsName = SideName(pszDirectory, nDirectory, pszBase, kFactsSuffix);
    if (pszPartial == NULL || pszFactsName == NULL) {
        free(pszPartial);
        free(pszFactsName);
        return -1;
    }
    // O_NOFOLLOW: a link in the place of the partial file is not ours.
    int nFile = openat(nAt, pszPartial, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    int bUsable = nFile < 0 && errno == ENOENT;
    if (nFile >= 0) {
        struct stat st;
        if (IsOurPartial(nFile, &st)) {
            if (HoldsFacts(nAt, pszFactsName, pszFacts) && lseek(nFile, 0, SEEK_END) == st.st_size) {
                *pnKept = st.st_size;
                *ppszPartial = pszPartial;
                *ppszFacts = pszFactsName;
                return nFile;
            }
            // Another file's, or another version's: it starts over.
            bUsable = unlinkat(nAt, pszPartial, 0) == 0;
        }
        close(nFile);
        nFile = -1;
    }
    if (bUsable) {
        struct stat st;
        if (fstatat(nAt, pszFactsName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid())
            unlinkat(nAt, pszFactsName, 0);
        if (WriteFacts(nAt, pszFactsName, pszFacts)) {
            nFile = openat(nAt, pszPartial, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, nMode);
            if (nFile >= 0 && flock(nFile, LOCK_EX | LOCK_NB) != 0) {
                close(nFile);
                nFile = -1;
                unlinkat(nAt, pszPartial, 0);
            }
            if (nFile < 0) unlinkat(nAt, pszFactsName, 0);
        }
    }
    if (nFile < 0) {
        free(pszPartial);
        free(pszFactsName);
        return -1;
    }
    *ppszPartial = pszPartial;
    *ppszFacts = pszFactsName;
    return nFile;
}

/// Wraps a descriptor in a binary stream; on failure it is closed.  No
/// mode truncates the file.
FILE* StreamOn(int nFile, const char* pszMode) {
    FILE* pStream = fdopen(nFile, pszMode);
    if (pStream == NULL) close(nFile);
    return pStream;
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

void* WatchInterrupts(void*);

}  // namespace

namespace {

/// Every output file with a temporary file on disk, so that an interrupt
/// removes them all.  The interrupts are taken by a thread of their own,
/// which takes the lock and never gives it back: a file that is being made,
/// or put in place, is finished first, and none is made after.
pthread_mutex_t s_temporariesLock = PTHREAD_MUTEX_INITIALIZER;
COutputFile* s_pFirstTemporary = NULL;

}  // namespace

void CTemporaryFiles::Lock() {
    pthread_mutex_lock(&s_temporariesLock);
}

int CTemporaryFiles::TryLock() {
    return pthread_mutex_trylock(&s_temporariesLock) == 0 ? 1 : 0;
}

void CTemporaryFiles::Unlock() {
    pthread_mutex_unlock(&s_temporariesLock);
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
            unlinkat(static_cast<int>(pFile->m_nTemporaryAt), pFile->m_pszTemporary, 0);
            if (pFile->m_pszFacts != NULL) unlinkat(static_cast<int>(pFile->m_nDirectory), pFile->m_pszFacts, 0);
        }
    }
}

namespace {

void* WatchInterrupts(void*) {
    int nSignal = 0;
    while (sigwait(&s_interrupts, &nSignal) != 0) {
    }
    CTemporaryFiles::Lock();  // kept until the end
    CTemporaryFiles::RemoveAll(1);
    // End as the signal itself would have ended the program.
    signal(nSignal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, nSignal);
    pthread_sigmask(SIG_UNBLOCK, &one, NULL);
    raise(nSignal);
    _exit(128 + nSignal);
}

}  // namespace

void SetUpConsole() {
    if (isatty(STDOUT_FILENO)) {
        setvbuf(stdout, NULL, _IONBF, 0);
    } else {
        setvbuf(stdout, s_szConsoleBuffer, _IOFBF, sizeof s_szConsoleBuffer);
    }
    // A closed pipe, and a file grown past the size limit, are writes that
    // fail, reported like any other, rather than signals that end the
    // program with a temporary file left behind.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    // The interrupts are blocked here, before any thread exists, so every
    // thread started later (the Internet layer's among them) blocks them
    // too, and only the watching thread takes them.  One that the program
    // was started with ignored stays ignored.
    sigemptyset(&s_interrupts);
    sigaddset(&s_interrupts, SIGINT);
    sigaddset(&s_interrupts, SIGTERM);
    sigaddset(&s_interrupts, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &s_interrupts, NULL);
    pthread_attr_t attr;
    pthread_t thread;
    int bStarted = 0;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        bStarted = pthread_create(&thread, &attr, WatchInterrupts, NULL) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!bStarted) pthread_sigmask(SIG_UNBLOCK, &s_interrupts, NULL);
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
      m_nDirectory(AT_FDCWD),
      m_nTemporaryAt(AT_FDCWD),
      m_bNoLinks(0) {}

COutputFile::~COutputFile() {
    Discard();
}

int COutputFile::Open(const char* pszTarget, const char* pszFacts) {
    Discard();
    m_nDirectory = AT_FDCWD;
    m_bNoLinks = 0;
    return OpenNamed(pszTarget, pszFacts);
}

int COutputFile::OpenIn(const CLocalDir& directory, const char* pszName, const char* pszFacts) {
    Discard();
    if (strchr(pszName, '/') != NULL) return 0;
    m_nDirectory = directory.Handle();
    m_bNoLinks = 1;
    return OpenNamed(pszName, pszFacts);
}

int COutputFile::OpenNamed(const char* pszTarget, const char* pszFacts) {
    const int nAt = static_cast<int>(m_nDirectory);
    // OpenIn: the target itself is opened without following a link, and
    // only a plain file is written.
    const int nNoLinks = m_bNoLinks ? O_NOFOLLOW | O_NONBLOCK : 0;
    if (pszTarget[0] == '\0') return 0;
    m_pszTarget = CopyText(pszTarget);
    if (m_pszTarget == NULL) return 0;

    const char* pszSlash = strrchr(m_pszTarget, '/');
    size_t nDirectory = pszSlash != NULL ? static_cast<size_t>(pszSlash - m_pszTarget) + 1 : 0;
    const char* pszBase = m_pszTarget + nDirectory;
    if (strlen(pszBase) > kMaxName) return 0;

    // The name itself, not what a link names: nothing is resolved here.
    struct stat stName;
    int bExists = fstatat(nAt, m_pszTarget, &stName, AT_SYMLINK_NOFOLLOW) == 0;
    if (!bExists && errno != ENOENT) return 0;
    if (bExists && S_ISDIR(stName.st_mode)) return 0;
    if (bExists && m_bNoLinks && !S_ISREG(stName.st_mode)) return 0;

    // A plain file of ours with one name may be replaced by a rename, which
    // keeps its owner, and its mode once that is set; so may a new file.
    // Anything else (a link, a file of another owner or with more names) is
    // opened as it is named, so that the system follows a link with its own
    // checks, and gets the new data by a copy.
    int bRename = !bExists || (S_ISREG(stName.st_mode) && stName.st_nlink == 1 &&
                               stName.st_uid == geteuid());
    int nTarget = -1;
    if (bRename) {
        if (bExists && faccessat(nAt, m_pszTarget, W_OK, AT_EACCESS) != 0) return 0;
    } else {
        struct stat stNamed;
        if (S_ISLNK(stName.st_mode) && fstatat(nAt, m_pszTarget, &stNamed, 0) != 0 && errno == ENOENT) {
            // A dangling link: what it names is created by the copy, once
            // the file has arrived.
            m_bCreateTarget = 1;
        } else {
            nTarget = openat(nAt, m_pszTarget, kOpenForWriting | nNoLinks, 0666);
            if (nTarget < 0) return 0;
            struct stat stOpened;
            if (fstat(nTarget, &stOpened) != 0) {
                close(nTarget);
                return 0;
            }
            if (!S_ISREG(stOpened.st_mode) && m_bNoLinks) {
                close(nTarget);
                return 0;
            }
            if (!S_ISREG(stOpened.st_mode)) {
                // A device or a pipe has nothing to keep and cannot be replaced.
                m_pStream = StreamOn(nTarget, "wb");
                return m_pStream != NULL ? 1 : 0;
            }
            m_pTarget = StreamOn(nTarget, "wb");
            if (m_pTarget == NULL) return 0;
        }
    }

    // The temporary file is made beside the target, where a rename can move
    // it; when none can be made there, in the user's temporary directory,
    // from which it is copied.
    mode_t nMode = 0600;
    if (bRename && !bExists) nMode = 0666;  // less the umask, as "wb" creates it
    CTemporaryFiles::Lock();
    int nFile = -1;
    if (pszFacts != NULL)
        nFile = OpenPartial(nAt, m_pszTarget, nDirectory, pszBase, nMode, pszFacts, &m_pszTemporary, &m_pszFacts,
                            &m_nKept);
    if (nFile < 0) nFile = CreateTemporary(nAt, m_pszTarget, nDirectory, pszBase, nMode, &m_pszTemporary);
    // A new file is made only where its temporary file can be (a name too
    // long for the suffix aside): elsewhere "wb" could not create it either.
    if (nFile < 0 && (bExists || errno == ENAMETOOLONG)) {
        const char* pszDirectory = getenv("TMPDIR");
        if (pszDirectory == NULL || pszDirectory[0] == '\0') pszDirectory = P_tmpdir;
        nFile = CreateTemporary(AT_FDCWD, pszDirectory, strlen(pszDirectory), pszBase, 0600, &m_pszTemporary);
        bRename = 0;
        m_nTemporaryAt = AT_FDCWD;
    } else {
        m_nTemporaryAt = m_nDirectory;
    }
    if (nFile >= 0) CTemporaryFiles::Add(this);
    if (nFile >= 0 && !s_bFileBufferInUse) {
        if (s_pFileBuffer == NULL) s_pFileBuffer = static_cast<char*>(malloc(kFileBuffer));
        if (s_pFileBuffer != NULL) {
            s_bFileBufferInUse = 1;
            m_pBuffer = s_pFileBuffer;
        }
    }
    CTemporaryFiles::Unlock();
    if (nFile < 0) {
        Discard();
        return 0;
    }

    if (bRename && bExists) {
        // The owner is ours already; the group and the mode are set to the
        // old file's (the group first, as a change of group clears the
        // set-id bits).  A group we may not give the file makes it a copy.
        struct stat stTemporary;
        bRename = fstat(nFile, &stTemporary) == 0 &&
                  (stTemporary.st_gid == stName.st_gid ||
                   fchown(nFile, static_cast<uid_t>(-1), stName.st_gid) == 0) &&
                  fchmod(nFile, stName.st_mode & 07777) == 0;
    }
    if (!bRename && m_pTarget == NULL && !m_bCreateTarget) {
        if (bExists) {
            nTarget = openat(nAt, m_pszTarget, kOpenForWriting | nNoLinks, 0666);
            m_pTarget = nTarget >= 0 ? StreamOn(nTarget, "wb") : NULL;
            if (m_pTarget == NULL) {
                close(nFile);
                Discard();
                return 0;
            }
        } else {
            m_bCreateTarget = 1;
        }
    }

    m_pStream = StreamOn(nFile, "w+b");
    if (m_pStream == NULL) {
        Discard();
        return 0;
    }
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

    // An interrupt now waits until the target has all of the new data.
    CTemporaryFiles::Lock();
    int bRenamed = 0;
    if (bWritten && m_pTarget == NULL && !m_bCreateTarget) {
        bWritten = fclose(m_pStream) == 0;
        m_pStream = NULL;
        bWritten = bWritten && renameat(static_cast<int>(m_nTemporaryAt), m_pszTemporary,
                                        static_cast<int>(m_nDirectory), m_pszTarget) == 0;
        bRenamed = bWritten;
    } else if (bWritten) {
        if (m_bCreateTarget) {
            int nTarget = openat(static_cast<int>(m_nDirectory), m_pszTarget,
                                 kOpenForWriting | O_TRUNC | (m_bNoLinks ? O_NOFOLLOW : 0), 0666);
            m_pTarget = nTarget >= 0 ? StreamOn(nTarget, "wb") : NULL;
            bWritten = m_pTarget != NULL;
        } else {
            bWritten = ftruncate(fileno(m_pTarget), 0) == 0;
        }
        bWritten = bWritten && CopyStream(m_pStream, m_pTarget);
        if (m_pTarget != NULL) bWritten = fclose(m_pTarget) == 0 && bWritten;
        m_pTarget = NULL;
    }
    if (!bRenamed) unlinkat(static_cast<int>(m_nTemporaryAt), m_pszTemporary, 0);
    if (m_pszFacts != NULL) unlinkat(static_cast<int>(m_nDirectory), m_pszFacts, 0);
    CTemporaryFiles::Remove(this);
    CTemporaryFiles::Unlock();
    free(m_pszTemporary);
    m_pszTemporary = NULL;
    Discard();
    return bWritten;
}

int COutputFile::Restart() {
    if (m_pStream == NULL || m_pszTemporary == NULL) return 0;
    // Under the lock, so that an interrupt keeps a partial file whole or empty.
    CTemporaryFiles::Lock();
    int bEmptied = fflush(m_pStream) == 0 && !ferror(m_pStream) && ftruncate(fileno(m_pStream), 0) == 0 &&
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
    struct stat st;
    // What reached the file is the start of the remote file, whatever a
    // failed write left out after it.
    int bHoldsData = fstat(fileno(m_pStream), &st) == 0 && st.st_size > 0;
    fclose(m_pStream);
    m_pStream = NULL;
    if (!bHoldsData) {
        unlinkat(static_cast<int>(m_nTemporaryAt), m_pszTemporary, 0);
        unlinkat(static_cast<int>(m_nDirectory), m_pszFacts, 0);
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
        // A partial file taken over from an earlier run, and not written
        // to, stays for the next.
        if (m_nKept == 0) {
            unlinkat(static_cast<int>(m_nTemporaryAt), m_pszTemporary, 0);
            if (m_pszFacts != NULL) unlinkat(static_cast<int>(m_nDirectory), m_pszFacts, 0);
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
    if (m_pBuffer != NULL) {
        CTemporaryFiles::Lock();
        s_bFileBufferInUse = 0;
        CTemporaryFiles::Unlock();
    }
    m_pBuffer = NULL;
}

namespace {

time_t SecondsOf(const CRemoteTime& time) {
    struct tm parts;
    memset(&parts, 0, sizeof parts);
    parts.tm_year = time.m_nYear - 1900;
    parts.tm_mon = time.m_nMonth - 1;
    parts.tm_mday = time.m_nDay;
    parts.tm_hour = time.m_nHour;
    parts.tm_min = time.m_nMinute;
    parts.tm_sec = time.m_nSecond;
    return timegm(&parts);
}

}  // namespace

int SeekStream(FILE* pStream, long long nOffset, int nWhence) {
    return fseeko(pStream, static_cast<off_t>(nOffset), nWhence) == 0 ? 1 : 0;
}

namespace {

int IsSameFileAt(int nAt, const char* pszName, int nFlags, long long nSize, const CRemoteTime& time) {
    struct stat st;
    return fstatat(nAt, pszName, &st, nFlags) == 0 && S_ISREG(st.st_mode) && st.st_size == nSize &&
           st.st_mtime == SecondsOf(time);
}

int SetTimeAt(int nAt, const char* pszName, int nFlags, const CRemoteTime& time) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = SecondsOf(time);
    times[1].tv_nsec = 0;
    return utimensat(nAt, pszName, times, nFlags) == 0 ? 1 : 0;
}

}  // namespace

int IsSameLocalFile(const char* pszTarget, long long nSize, const CRemoteTime& time) {
    return IsSameFileAt(AT_FDCWD, pszTarget, 0, nSize, time);
}

int IsSameLocalFile(const CLocalDir& directory, const char* pszName, long long nSize, const CRemoteTime& time) {
    return IsSameFileAt(static_cast<int>(directory.Handle()), pszName, AT_SYMLINK_NOFOLLOW, nSize, time);
}

int SetModifiedTime(const CLocalDir& directory, const char* pszName, const CRemoteTime& time) {
    return SetTimeAt(static_cast<int>(directory.Handle()), pszName, AT_SYMLINK_NOFOLLOW, time);
}

int SetModifiedTime(const char* pszTarget, const CRemoteTime& time) {
    return SetTimeAt(AT_FDCWD, pszTarget, 0, time);
}
