#include "frontend/identity.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

/// Links followed to the name a new file gets, at most (the system's own
/// bound on a path's links).
const int kMaxLinks = 40;

/// The name the file is made under when pszOutput, naming no file yet, is
/// opened to be written: a link that leads nowhere is followed to the name
/// it gives, as the open that creates the file follows it.
std::string CreatedName(const char* pszOutput) {
    std::string name = pszOutput;
    for (int nLinks = 0; nLinks < kMaxLinks; ++nLinks) {
        struct stat st;
        if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char szLink[PATH_MAX];
        ssize_t nLink = readlink(name.c_str(), szLink, sizeof szLink - 1);
        if (nLink <= 0) break;
        szLink[nLink] = '\0';
        size_t nSlash = name.rfind('/');
        name = szLink[0] == '/' || nSlash == std::string::npos ? std::string(szLink)
                                                               : name.substr(0, nSlash + 1) + szLink;
    }
    return name;
}

}  // namespace

void IdentifyOutput(const char* pszOutput, COutputIdentity* pIdentity) {
    *pIdentity = COutputIdentity();
    struct stat st;
    // The file the name leads to, a link followed, as the output is written.
    std::string created;
    if (stat(pszOutput, &st) == 0) {
        pIdentity->m_bFile = 1;
        pIdentity->m_nFileVolume = static_cast<unsigned long long>(st.st_dev);
        pIdentity->m_nFile = static_cast<unsigned long long>(st.st_ino);
    } else {
        created = CreatedName(pszOutput);
        pszOutput = created.c_str();
    }
    const char* pszSlash = strrchr(pszOutput, '/');
    const char* pszName = pszSlash != NULL ? pszSlash + 1 : pszOutput;
    // "." and ".." are no name in a directory of their own.
    if (pszName[0] == '\0' || strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) return;
    if (strlen(pszName) >= sizeof pIdentity->m_szName) return;
    std::string directory = pszSlash == NULL ? std::string(".")
                            : pszSlash == pszOutput ? std::string("/")
                                                    : std::string(pszOutput, static_cast<size_t>(pszSlash - pszOutput));
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    pIdentity->m_bDirectory = 1;
    pIdentity->m_nDirVolume = static_cast<unsigned long long>(st.st_dev);
    pIdentity->m_nDir = static_cast<unsigned long long>(st.st_ino);
    snprintf(pIdentity->m_szName, sizeof pIdentity->m_szName, "%s", pszName);
}
