#include "frontend/local/localtree.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const CNameRules kRules = {0, NAME_MAX, 0, NULL};

const int kNoHandle = -1;

/// pszParent (none: the name alone) and pszName as one path; free() it.
char* JoinPath(const char* pszParent, const char* pszName) {
    return JoinLocalPath(pszParent, pszName, '/', "/");
}

int KindOfMode(mode_t nMode) {
    if (S_ISREG(nMode)) return LOCAL_FILE;
    if (S_ISLNK(nMode)) return LOCAL_LINK;
    if (S_ISDIR(nMode)) return LOCAL_DIRECTORY;
    return LOCAL_OTHER;
}

/// mkdir -p for the top, as the user named it.
int MakeDirectories(char* pszPath) {
    for (char* p = pszPath + 1; *p != '\0'; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        int bMade = mkdir(pszPath, 0777) == 0 || errno == EEXIST;
        *p = '/';
        if (!bMade) return 0;
    }
    return mkdir(pszPath, 0777) == 0 || errno == EEXIST;
}

}  // namespace

const CNameRules& LocalNameRules() {
    return kRules;
}

CLocalDir::CLocalDir() : m_nHandle(kNoHandle), m_pszPath(NULL), m_aIdentity(), m_bOutOfHandles(0) {}

CLocalDir::~CLocalDir() {
    if (m_nHandle != kNoHandle) close(static_cast<int>(m_nHandle));
    free(m_pszPath);
}

namespace {

/// A tree holds a bounded number of directories open (program/tree.cpp); the soft
/// limit still goes up to the hard one (bounded), once, for the files and
/// connections of many at once.
void RaiseDescriptorLimit() {
    static int s_bRaised = 0;
    if (s_bRaised) return;
    s_bRaised = 1;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t kMost = 1 << 20;
    rlim_t nWanted = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kMost ? kMost : limit.rlim_max;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < nWanted) {
        limit.rlim_cur = nWanted;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int CLocalDir::OpenTop(const char* pszPath) {
    RaiseDescriptorLimit();
    m_pszPath = JoinPath(NULL, pszPath);
    if (m_pszPath == NULL || m_pszPath[0] == '\0') return 0;
    int nDir = open(m_pszPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nDir < 0 && errno == ENOENT) {
        char* pszMade = JoinPath(NULL, pszPath);
        if (pszMade == NULL) return 0;
        int bMade = MakeDirectories(pszMade);
        free(pszMade);
        if (bMade) nDir = open(m_pszPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (nDir < 0) return 0;
    m_nHandle = nDir;
    return 1;
}

int CLocalDir::OpenChild(const CLocalDir& parent, const char* pszName, int* pnKind) {
    int nParent = static_cast<int>(parent.m_nHandle);
    *pnKind = LOCAL_NONE;
    m_pszPath = JoinPath(parent.m_pszPath, pszName);
    if (m_pszPath == NULL) return 0;
    if (mkdirat(nParent, pszName, 0777) != 0 && errno != EEXIST) return 0;
    // One name, opened in the parent's descriptor: O_NOFOLLOW refuses a link
    // in its place, O_DIRECTORY anything else that is not a directory.
    int nDir = openat(nParent, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (nDir >= 0 && fstat(nDir, &st) != 0) {
        close(nDir);
        nDir = -1;
    }
    if (nDir < 0) {
        m_bOutOfHandles = errno == EMFILE || errno == ENFILE;
        *pnKind = m_bOutOfHandles ? LOCAL_NONE : parent.KindOf(pszName);
        return 0;
    }
    *pnKind = LOCAL_DIRECTORY;
    m_nHandle = nDir;
    m_aIdentity[0] = static_cast<uint64_t>(st.st_dev);
    m_aIdentity[1] = static_cast<uint64_t>(st.st_ino);
    return 1;
}

void CLocalDir::Close() {
    if (m_nHandle != kNoHandle) close(static_cast<int>(m_nHandle));
    m_nHandle = kNoHandle;
}

int CLocalDir::IsOpen() const {
    return m_nHandle != kNoHandle;
}

int CLocalDir::HoldsParents() {
    return 0;
}

int CLocalDir::Reopen(const CLocalDir& parent, const char* pszName, int* pnKind) {
    *pnKind = LOCAL_NONE;
    m_bOutOfHandles = 0;
    int nDir = openat(static_cast<int>(parent.m_nHandle), pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (nDir < 0) {
        m_bOutOfHandles = errno == EMFILE || errno == ENFILE;
        if (!m_bOutOfHandles) *pnKind = parent.KindOf(pszName);
        return 0;
    }
    // A directory put in place of the one made is not written into.
    struct stat st;
    if (fstat(nDir, &st) != 0 || static_cast<uint64_t>(st.st_dev) != m_aIdentity[0] ||
        static_cast<uint64_t>(st.st_ino) != m_aIdentity[1]) {
        close(nDir);
        *pnKind = LOCAL_OTHER;
        return 0;
    }
    *pnKind = LOCAL_DIRECTORY;
    m_nHandle = nDir;
    return 1;
}

int CLocalDir::KindOf(const char* pszName) const {
    struct stat st;
    if (fstatat(static_cast<int>(m_nHandle), pszName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? LOCAL_NONE : LOCAL_OTHER;
    return KindOfMode(st.st_mode);
}
