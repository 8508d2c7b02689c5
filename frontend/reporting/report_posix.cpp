// The report file on POSIX: opened as the user names it, but never through
// a symbolic link that sits in a directory others can write, where anyone
// could have put it to point at a file of the user's.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "frontend/reporting/report.h"

namespace {

/// The directory that holds pszName's last component.
std::string DirectoryOf(const char* pszName) {
    std::string name = pszName;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    size_t nSlash = name.rfind('/');
    if (nSlash == std::string::npos) return ".";
    return nSlash == 0 ? "/" : name.substr(0, nSlash);
}

}  // namespace

FILE* OpenReportStream(const char* pszName, const char** ppszWhy) {
    *ppszWhy = NULL;
    if (pszName[0] == '\0') {
        *ppszWhy = "no file is named";
        return NULL;
    }
    struct stat stName;
    int bExists = stat(pszName, &stName) == 0;
    if (bExists && S_ISDIR(stName.st_mode)) {
        *ppszWhy = "it is a directory";
        return NULL;
    }
    // Records are written as entries end, and the run waits on nothing
    // that is not a file: a FIFO nobody reads would hold it before the logon.
    if (bExists && !S_ISREG(stName.st_mode)) {
        *ppszWhy = "it is not a regular file";
        return NULL;
    }
    int bLink = lstat(pszName, &stName) == 0 && S_ISLNK(stName.st_mode);
    if (bLink) {
        struct stat stDirectory;
        if (stat(DirectoryOf(pszName).c_str(), &stDirectory) != 0 ||
            (stDirectory.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            *ppszWhy = "it is a symbolic link in a directory others can write";
            return NULL;
        }
    }
    // Not a link when looked at: none is followed if one is put there now.
    // Whatever is put there meanwhile is opened without waiting, and
    // emptied only once it proved a regular file.
    int nFile = open(pszName, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (bLink ? 0 : O_NOFOLLOW), 0666);
    if (nFile < 0) {
        *ppszWhy = errno == ELOOP  ? "it is a symbolic link in a directory others can write"
                   : errno == ENXIO ? "it is not a regular file"
                                    : strerror(errno);
        return NULL;
    }
    struct stat stFile;
    if (fstat(nFile, &stFile) != 0 || !S_ISREG(stFile.st_mode)) {
        close(nFile);
        *ppszWhy = S_ISDIR(stFile.st_mode) ? "it is a directory" : "it is not a regular file";
        return NULL;
    }
    int nFlags = fcntl(nFile, F_GETFL);
    if (ftruncate(nFile, 0) != 0 || nFlags < 0 || fcntl(nFile, F_SETFL, nFlags & ~O_NONBLOCK) != 0) {
        *ppszWhy = strerror(errno);
        close(nFile);
        return NULL;
    }
    FILE* pStream = fdopen(nFile, "w");
    if (pStream == NULL) {
        *ppszWhy = strerror(errno);
        close(nFile);
    }
    return pStream;
}
