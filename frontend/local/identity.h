// Which local file an output name stands for, so that two spellings of one
// file ("out" and "./out", "sub/../o2" and "o2", a link and its target) are
// told as one.  The platform calls are in identity_posix.cpp and
// identity_win32.cpp.
#ifndef PELMOR_FRONTEND_IDENTITY_H
#define PELMOR_FRONTEND_IDENTITY_H

/// The identity of an output name: the file's own where it exists (device
/// and inode; on Windows volume serial and file index), and that of its
/// directory with the final name, as the file system compares names.
struct COutputIdentity {
    COutputIdentity() : m_bFile(0), m_bDirectory(0), m_nFileVolume(0), m_nFile(0), m_nDirVolume(0), m_nDir(0) {
        m_szName[0] = '\0';
    }

    int m_bFile;       // the file exists, and m_nFileVolume/m_nFile are its own
    int m_bDirectory;  // its directory exists: m_nDirVolume/m_nDir and m_szName
    unsigned long long m_nFileVolume;
    unsigned long long m_nFile;
    unsigned long long m_nDirVolume;
    unsigned long long m_nDir;
    char m_szName[256];  // the final name, as the file system compares it
};

/// Looks pszOutput up; what cannot be looked up is left unset.
void IdentifyOutput(const char* pszOutput, COutputIdentity* pIdentity);

/// Yields 1 when the two names, with their identities, stand for one file:
/// the same text, the same existing file, or the same final name in the
/// same directory (either is enough).
int IsSameOutput(const char* pszFirst, const COutputIdentity& first, const char* pszSecond,
                 const COutputIdentity& second);

#endif  // PELMOR_FRONTEND_IDENTITY_H
