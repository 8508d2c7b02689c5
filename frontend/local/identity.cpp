#include "frontend/local/identity.h"

#include <string.h>

int IsSameOutput(const char* pszFirst, const COutputIdentity& first, const char* pszSecond,
                 const COutputIdentity& second) {
    if (strcmp(pszFirst, pszSecond) == 0) return 1;
    // The same file, whatever leads to it; or the same name in the same
    // directory, which also holds for a file made or replaced in between.
    if (first.m_bFile && second.m_bFile && first.m_nFileVolume == second.m_nFileVolume &&
        first.m_nFile == second.m_nFile)
        return 1;
    return first.m_bDirectory && second.m_bDirectory && first.m_nDirVolume == second.m_nDirVolume &&
           first.m_nDir == second.m_nDir && strcmp(first.m_szName, second.m_szName) == 0;
}
