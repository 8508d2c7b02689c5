// The file-system calls of filesystem.h on POSIX.
#include "frontend/local/filesystem.h"

#include "frontend/local/localtree.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const char kTemporarySuffix[] = ".pelmor-XXXXXX";

/// The characters of a temporary name's last six.
const char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

/// How "wb" opens a file, less the truncation, which waits for the copy.
const int kOpenForWriting = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;

/// Six characters for a temporary name.  Any name will do, as the file is
/// created only if no file of that name exists; a random one seldom needs a
/// second try.
void FillRandomName(char* pszX) {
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
    for (size_t i = 0; i < sizeof aRandom; ++i) pszX[i] = kNameChars[aRandom[i] % (sizeof kNameChars - 1)];
}

/// Wraps a descriptor in a binary stream; on failure it is closed.  No
/// mode truncates the file.
FILE* StreamOn(int nFile, const char* pszMode) {
    FILE* pStream = fdopen(nFile, pszMode);
    if (pStream == NULL) close(nFile);
    return pStream;
}

void IdentityOf(const struct stat& st, CFileIdentity* pIdentity) {
    pIdentity->m_nVolume = static_cast<unsigned long long>(st.st_dev);
    pIdentity->m_nIndex = static_cast<unsigned long long>(st.st_ino);
}

/// The mode a new file is made with: a new target as "wb" creates it (less
/// the umask); anything that holds data before it is in place, for this
/// user alone.
mode_t NewMode(const CTargetFacts* pFacts) {
    return pFacts != NULL && !pFacts->m_bExists ? 0666 : 0600;
}

/// Where only a plain file may be written: a link is not followed, and
/// opening a pipe does not wait for its reader.
int NoLinks(int bNoLinks) {
    return bNoLinks ? O_NOFOLLOW | O_NONBLOCK : 0;
}

int At(intptr_t nAt) {
    return static_cast<int>(nAt);
}

}  // namespace

const intptr_t kHere = AT_FDCWD;

char* EntryName(const CLocalDir& directory, const char* pszName, intptr_t* pnAt) {
    if (strchr(pszName, '/') != NULL) return NULL;
    *pnAt = directory.Handle();
    size_t nLength = strlen(pszName) + 1;
    char* pszCopy = static_cast<char*>(malloc(nLength));
    if (pszCopy != NULL) memcpy(pszCopy, pszName, nLength);
    return pszCopy;
}

char* LinkedName(const char* pszName) {
    // The system's own bound on the links of one path.
    const int kMaxLinks = 40;
    char* pszLinked = NULL;
    const char* pszAt = pszName;
    for (int nLinks = 0; nLinks < kMaxLinks; ++nLinks) {
        struct stat st;
        char szLink[PATH_MAX];
        ssize_t nLink = -1;
        if (lstat(pszAt, &st) == 0 && S_ISLNK(st.st_mode)) nLink = readlink(pszAt, szLink, sizeof szLink - 1);
        if (nLink <= 0) break;
        szLink[nLink] = '\0';
        // A relative link is read from the link's own directory.
        size_t nDirectory = szLink[0] == '/' ? 0 : DirectoryLength(pszAt);
        char* pszNext = static_cast<char*>(malloc(nDirectory + static_cast<size_t>(nLink) + 1));
        if (pszNext == NULL) {
            free(pszLinked);
            return NULL;
        }
        memcpy(pszNext, pszAt, nDirectory);
        memcpy(pszNext + nDirectory, szLink, static_cast<size_t>(nLink) + 1);
        free(pszLinked);
        pszLinked = pszNext;
        pszAt = pszLinked;
    }
    return pszLinked;
}

size_t DirectoryLength(const char* pszName) {
    const char* pszSlash = strrchr(pszName, '/');
    return pszSlash != NULL ? static_cast<size_t>(pszSlash - pszName) + 1 : 0;
}

int IsTemporaryName(const char* pszBase) {
    // ".<base>.pelmor-XXXXXX", or ".pelmor-XXXXXX".
    const size_t nSuffix = sizeof kTemporarySuffix - 1;
    size_t nLength = strlen(pszBase);
    if (pszBase[0] != '.' || nLength < nSuffix) return 0;
    const char* pszSuffix = pszBase + nLength - nSuffix;
    if (memcmp(pszSuffix, kTemporarySuffix, nSuffix - 6) != 0) return 0;
    for (size_t i = nSuffix - 6; i < nSuffix; ++i) {
        if (pszSuffix[i] == '\0' || strchr(kNameChars, pszSuffix[i]) == NULL) return 0;
    }
    return 1;
}

int EndsWithName(const char* pszBase, const char* pszSuffix) {
    size_t nLength = strlen(pszBase);
    size_t nSuffix = strlen(pszSuffix);
    return nLength >= nSuffix && strcmp(pszBase + nLength - nSuffix, pszSuffix) == 0;
}

ETargetWay LookAtTarget(intptr_t nAt, const char* pszTarget, int bNoLinks, CTargetFacts* pFacts, FILE** ppStream) {
    memset(pFacts, 0, sizeof *pFacts);
    pFacts->m_nAt = nAt;
    pFacts->m_bNoLinks = bNoLinks;
    *ppStream = NULL;
    // The name itself, not what a link names: nothing is resolved here.
    struct stat stName;
    int bExists = fstatat(At(nAt), pszTarget, &stName, AT_SYMLINK_NOFOLLOW) == 0;
    if (!bExists && errno != ENOENT) return kTargetRefused;
    if (bExists && S_ISDIR(stName.st_mode)) return kTargetRefused;
    if (bExists && bNoLinks && !S_ISREG(stName.st_mode)) return kTargetRefused;
    pFacts->m_bExists = bExists;
    if (bExists) {
        pFacts->m_nMode = stName.st_mode;
        pFacts->m_nGroup = stName.st_gid;
    }

    // In a tree, a file with other names is not written through: one of
    // them may be outside it.  It is replaced as a whole, as "wb" would open
    // it.
    if (bExists && bNoLinks && stName.st_nlink > 1) {
        if (faccessat(At(nAt), pszTarget, W_OK, AT_EACCESS) != 0) return kTargetRefused;
        return kTargetReplace;
    }
    // A plain file of ours with one name may be replaced by a rename, which
    // keeps its owner, and its mode once that is set; so may a new file.
    // Anything else (a link, a file of another owner or with more names) is
    // opened as it is named, so that the system follows a link with its own
    // checks, and gets the new data by a copy.
    if (!bExists || (S_ISREG(stName.st_mode) && stName.st_nlink == 1 && stName.st_uid == geteuid())) {
        if (bExists && faccessat(At(nAt), pszTarget, W_OK, AT_EACCESS) != 0) return kTargetRefused;
        return kTargetRename;
    }
    struct stat stNamed;
    if (S_ISLNK(stName.st_mode) && fstatat(At(nAt), pszTarget, &stNamed, 0) != 0 && errno == ENOENT)
        return kTargetCreate;
    int nTarget = openat(At(nAt), pszTarget, kOpenForWriting | NoLinks(bNoLinks), 0666);
    if (nTarget < 0) return kTargetRefused;
    struct stat stOpened;
    if (fstat(nTarget, &stOpened) != 0 || (bNoLinks && !S_ISREG(stOpened.st_mode))) {
        // Put in place of what was checked: not written.
        close(nTarget);
        return kTargetRefused;
    }
    *ppStream = StreamOn(nTarget, "wb");
    if (*ppStream == NULL) return kTargetRefused;
    return S_ISREG(stOpened.st_mode) ? kTargetCopy : kTargetDirect;
}

void ReleaseTarget(CTargetFacts* /*pFacts*/) {}

FILE* CreateTemporary(intptr_t nAt, const char* pszDirectory, size_t nDirectory, const char* pszBase,
                      const CTargetFacts* pFacts, char** ppszName, CFileIdentity* pIdentity, int* pbNameTooLong) {
    *pbNameTooLong = 0;
    if (pszDirectory == NULL) {
        nAt = kHere;
        pszDirectory = getenv("TMPDIR");
        if (pszDirectory == NULL || pszDirectory[0] == '\0') pszDirectory = P_tmpdir;
        nDirectory = strlen(pszDirectory);
    }
    int bSlash = nDirectory > 0 && pszDirectory[nDirectory - 1] != '/';
    if (1 + strlen(pszBase) + sizeof kTemporarySuffix - 1 > kMaxName) pszBase = "";
    size_t nLength = nDirectory + bSlash + 1 + strlen(pszBase) + sizeof kTemporarySuffix;
    char* pszName = static_cast<char*>(malloc(nLength));
    if (pszName == NULL) return NULL;
    memcpy(pszName, pszDirectory, nDirectory);
    snprintf(pszName + nDirectory, nLength - nDirectory, "%s.%s%s", bSlash ? "/" : "", pszBase,
             kTemporarySuffix);
    char* pszX = pszName + nLength - 7;
    int nFile = -1;
    for (int nTry = 0; nTry < 100 && nFile < 0; ++nTry) {
        FillRandomName(pszX);
        // O_EXCL follows no link: the file is new, and ours.
        nFile = openat(At(nAt), pszName, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, NewMode(pFacts));
        if (nFile < 0 && errno != EEXIST) break;
    }
    struct stat st;
    if (nFile >= 0 && fstat(nFile, &st) != 0) {
        close(nFile);
        unlinkat(At(nAt), pszName, 0);  // made by this call a moment ago
        nFile = -1;
    }
    if (nFile < 0) {
        *pbNameTooLong = errno == ENAMETOOLONG;
        free(pszName);
        return NULL;
    }
    IdentityOf(st, pIdentity);
    FILE* pStream = StreamOn(nFile, "w+b");
    if (pStream == NULL) {
        RemoveOwnFile(nAt, pszName, *pIdentity);
        free(pszName);
        return NULL;
    }
    *ppszName = pszName;
    return pStream;
}

int TakeIdentityOf(FILE* pTemporary, const char* /*pszTemporary*/, const char* /*pszTarget*/,
                   const CTargetFacts& facts) {
    // The owner is ours already; the group and the mode are set to the old
    // file's (the group first, as a change of group clears the set-id
    // bits).  A group we may not give the file makes it a copy; a file that
    // is replaced all the same gets the mode without the set-id bits.
    int nFile = fileno(pTemporary);
    struct stat st;
    gid_t nGroup = static_cast<gid_t>(facts.m_nGroup);
    int bGroup = fstat(nFile, &st) == 0 &&
                 (st.st_gid == nGroup || fchown(nFile, static_cast<uid_t>(-1), nGroup) == 0);
    int bMode = fchmod(nFile, static_cast<mode_t>(facts.m_nMode & (bGroup ? 07777 : 0777))) == 0;
    return bGroup && bMode;
}

int OpenForCopy(const char* pszTarget, CTargetFacts* pFacts, FILE** ppTarget, int* pbCreate) {
    if (!pFacts->m_bExists) {
        *pbCreate = 1;
        return 1;
    }
    int nTarget = openat(At(pFacts->m_nAt), pszTarget, kOpenForWriting | NoLinks(pFacts->m_bNoLinks), 0666);
    *ppTarget = nTarget >= 0 ? StreamOn(nTarget, "wb") : NULL;
    return *ppTarget != NULL;
}

FILE* CreateForCopy(intptr_t nAt, const char* pszTarget, int bNoLinks, int (*/*pfnRefused*/)(const char*)) {
    // Where a link leads was known before (LinkedName).
    int nTarget = openat(At(nAt), pszTarget, kOpenForWriting | O_TRUNC | NoLinks(bNoLinks), 0666);
    return nTarget >= 0 ? StreamOn(nTarget, "wb") : NULL;
}

int RenameOver(intptr_t nFromAt, const char* pszFrom, intptr_t nToAt, const char* pszTo) {
    return renameat(At(nFromAt), pszFrom, At(nToAt), pszTo) == 0;
}

int EmptyStream(FILE* pStream) {
    return ftruncate(fileno(pStream), 0) == 0;
}

long long StreamLength(FILE* pStream) {
    struct stat st;
    return fstat(fileno(pStream), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int SetStreamTime(FILE* pStream, long long nSeconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(nSeconds);
    times[1].tv_nsec = 0;
    return futimens(fileno(pStream), times) == 0;
}

int StreamTime(FILE* pStream, long long* pnSeconds) {
    struct stat st;
    if (fstat(fileno(pStream), &st) != 0) return 0;
    *pnSeconds = static_cast<long long>(st.st_mtime);
    return 1;
}

int SeekStream(FILE* pStream, long long nOffset, int nWhence) {
    return fseeko(pStream, static_cast<off_t>(nOffset), nWhence) == 0 ? 1 : 0;
}

int ReadLocalFile(intptr_t nAt, const char* pszTarget, int bNoFollow, long long* pnSize, long long* pnSeconds,
                  int* pbOurs, FILE** ppFile) {
    struct stat st;
    if (fstatat(At(nAt), pszTarget, &st, bNoFollow ? AT_SYMLINK_NOFOLLOW : 0) != 0 || !S_ISREG(st.st_mode)) return 0;
    *pnSize = static_cast<long long>(st.st_size);
    *pnSeconds = static_cast<long long>(st.st_mtime);
    *pbOurs = st.st_uid == geteuid();
    if (ppFile == NULL) return 1;
    // Opened only once it proved a regular file (a FIFO would wait for a
    // writer), and only that one: what is at the name now must be it.
    *ppFile = NULL;
    int nFile = openat(At(nAt), pszTarget, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (bNoFollow ? O_NOFOLLOW : 0));
    if (nFile < 0) return 0;
    struct stat stOpen;
    if (fstat(nFile, &stOpen) != 0 || !S_ISREG(stOpen.st_mode) || stOpen.st_dev != st.st_dev ||
        stOpen.st_ino != st.st_ino || stOpen.st_size != st.st_size || stOpen.st_mtime != st.st_mtime ||
        stOpen.st_uid != st.st_uid) {
        close(nFile);
        return 0;
    }
    *ppFile = StreamOn(nFile, "rb");
    return *ppFile != NULL;
}

FILE* OpenOwnFile(intptr_t nAt, const char* pszName, int bWrite, CFileIdentity* pIdentity, int* pbAbsent) {
    // O_NOFOLLOW: a link in the place of the file is not ours.
    int nFile = openat(At(nAt), pszName, (bWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    *pbAbsent = nFile < 0 && errno == ENOENT;
    if (nFile < 0) return NULL;
    struct stat st;
    if (fstat(nFile, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        flock(nFile, LOCK_EX | LOCK_NB) != 0) {
        close(nFile);
        return NULL;
    }
    IdentityOf(st, pIdentity);
    return StreamOn(nFile, bWrite ? "r+b" : "rb");
}

FILE* CreateOwnFile(intptr_t nAt, const char* pszName, const CTargetFacts* pFacts, CFileIdentity* pIdentity) {
    int nFile = openat(At(nAt), pszName, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, NewMode(pFacts));
    if (nFile < 0) return NULL;
    struct stat st;
    if (fstat(nFile, &st) != 0) {
        close(nFile);
        return NULL;
    }
    IdentityOf(st, pIdentity);
    if (flock(nFile, LOCK_EX | LOCK_NB) != 0) {
        close(nFile);
        RemoveOwnFile(nAt, pszName, *pIdentity);
        return NULL;
    }
    FILE* pStream = StreamOn(nFile, "w+b");
    if (pStream == NULL) RemoveOwnFile(nAt, pszName, *pIdentity);
    return pStream;
}

void ReleaseFileOf(FILE* /*pStream*/) {
    // An unlinked name is gone at once, open or not: nothing to let go of.
}

int RemoveOwnFile(intptr_t nAt, const char* pszName, const CFileIdentity& identity) {
    // What the name is now: a file put in its place (a link, another
    // file) is left alone.  The name could still change between the look
    // and the unlink; POSIX has no call that removes a name only when it
    // is a given file.
    struct stat st;
    if (fstatat(At(nAt), pszName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
    CFileIdentity now;
    IdentityOf(st, &now);
    if (now.m_nVolume != identity.m_nVolume || now.m_nIndex != identity.m_nIndex) return 0;
    return unlinkat(At(nAt), pszName, 0) == 0;
}
