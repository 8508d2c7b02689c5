#include "frontend/local/identity.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

/// The volume serial and file index of what pszName opens (a directory too),
/// reparse points followed as the output is written.
int FileIndexOf(const char* pszName, unsigned long long* pnVolume, unsigned long long* pnIndex) {
    HANDLE hFile = CreateFileA(pszName, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (hFile == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info;
    int bKnown = GetFileInformationByHandle(hFile, &info) != 0;
    CloseHandle(hFile);
    if (!bKnown) return 0;
    *pnVolume = info.dwVolumeSerialNumber;
    *pnIndex = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return 1;
}

int IsSeparator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

void IdentifyOutput(const char* pszOutput, COutputIdentity* pIdentity) {
    *pIdentity = COutputIdentity();
    DWORD dwAttributes = GetFileAttributesA(pszOutput);
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        pIdentity->m_bFile = FileIndexOf(pszOutput, &pIdentity->m_nFileVolume, &pIdentity->m_nFile);
    // The final name follows the last separator, or a drive's colon.
    size_t nName = 0;
    for (size_t i = 0; pszOutput[i] != '\0'; ++i) {
        if (IsSeparator(pszOutput[i]) || (i == 1 && pszOutput[i] == ':')) nName = i + 1;
    }
    // Windows drops trailing dots and spaces from a name, and compares names
    // without regard to case.
    std::string name(pszOutput + nName);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    if (name.empty() || name.size() >= sizeof pIdentity->m_szName) return;
    std::string directory(pszOutput, nName);
    if (directory.empty() || directory.back() == ':') directory += ".";
    if (!FileIndexOf(directory.c_str(), &pIdentity->m_nDirVolume, &pIdentity->m_nDir)) return;
    pIdentity->m_bDirectory = 1;
    snprintf(pIdentity->m_szName, sizeof pIdentity->m_szName, "%s", name.c_str());
    CharUpperBuffA(pIdentity->m_szName, static_cast<DWORD>(strlen(pIdentity->m_szName)));
}
