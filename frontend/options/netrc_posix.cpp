// The netrc file on POSIX: $NETRC, else $HOME/.netrc (the home directory of
// the user's password entry when HOME is not set).
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/options/netrc.h"

namespace {

size_t ReadSome(void* pContext, char* pBuffer, size_t nBuffer) {
    for (;;) {
        ssize_t n = read(*static_cast<int*>(pContext), pBuffer, nBuffer);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
}

/// Reads the open file fd, pszName, in whole.
ENetrcFile ReadOpenFile(int fd, const char* pszName, char** ppszText, size_t* pnText, int* pbOthersRead,
                        char* pszError, size_t nError) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(pszError, nError, "The netrc file %s is not a regular file", pszName);
        return kNetrcFailed;
    }
    ENetrcFile nRead = ReadNetrcText(pszName, static_cast<unsigned long long>(st.st_size), ReadSome, &fd,
                                     ppszText, pnText, pszError, nError);
    if (nRead != kNetrcRead) return nRead;
    *pbOthersRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0 ? 1 : 0;
    return kNetrcRead;
}

}  // namespace

ENetrcFile ReadNetrcFile(char* pszName, size_t nName, char** ppszText, size_t* pnText, int* pbOthersRead,
                         char* pszError, size_t nError) {
    *ppszText = NULL;
    *pnText = 0;
    *pbOthersRead = 0;
    const char* pszNamed = getenv("NETRC");
    int bNamed = pszNamed != NULL && pszNamed[0] != '\0';
    if (bNamed) {
        snprintf(pszName, nName, "%s", pszNamed);
    } else {
        const char* pszHome = getenv("HOME");
        if (pszHome == NULL || pszHome[0] == '\0') {
            const struct passwd* pUser = getpwuid(getuid());
            pszHome = pUser != NULL ? pUser->pw_dir : NULL;
        }
        if (pszHome == NULL || pszHome[0] == '\0') return kNetrcMissing;
        snprintf(pszName, nName, "%s/.netrc", pszHome);
    }
    // Not blocked by a FIFO in its place: it is refused as no regular file.
    int fd = open(pszName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (!bNamed && errno == ENOENT) return kNetrcMissing;
        snprintf(pszError, nError, "The netrc file %s cannot be read", pszName);
        return kNetrcFailed;
    }
    ENetrcFile eRead = ReadOpenFile(fd, pszName, ppszText, pnText, pbOthersRead, pszError, nError);
    close(fd);
    return eRead;
}
