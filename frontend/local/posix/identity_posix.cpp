#include "frontend/local/identity.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "frontend/local/filesystem.h"

void IdentifyOutput(const char* pszOutput, COutputIdentity* pIdentity) {
    *pIdentity = COutputIdentity();
    struct stat st;
    // The file the name leads to, a link followed, as the output is written.
    // A link to no file yet is the file the output makes through it.
    std::string created;
    if (stat(pszOutput, &st) == 0) {
        pIdentity->m_bFile = 1;
        pIdentity->m_nFileVolume = static_cast<unsigned long long>(st.st_dev);
        pIdentity->m_nFile = static_cast<unsigned long long>(st.st_ino);
    } else if (char* pszCreated = LinkedName(pszOutput)) {
        created = pszCreated;
        free(pszCreated);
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
