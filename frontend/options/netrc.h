// The netrc file: the logons of the user's machines, read when a URL gives
// no id or no password.  netrc.cpp reads its text; netrc_posix.cpp and
// netrc_win32.cpp find the file and read it in.
#ifndef PELMOR_FRONTEND_OPTIONS_NETRC_H
#define PELMOR_FRONTEND_OPTIONS_NETRC_H

#include <stddef.h>

#include "frontend/options/options.h"

/// The login and password of one entry; the password is wiped when it goes.
struct CNetrcEntry {
    CNetrcEntry();
    ~CNetrcEntry();

    char m_szLogin[kArgBuffer];
    char m_szPassword[kArgBuffer];
    int m_bLogin;     // the entry has a login
    int m_bPassword;  // the entry has a password
    int m_bTooLong;   // its login or password does not fit its buffer

    void Clear();

private:
    CNetrcEntry(const CNetrcEntry&);
    CNetrcEntry& operator=(const CNetrcEntry&);
};

/// Finds the entry for pszHost in the nText bytes of pszText: the first
/// "machine" of that name (in any case), else the first "default".  With
/// pszLogin, only an entry whose login is pszLogin counts.  Tokens are
/// separated by white space; one may be quoted ("a b", with \" and \\);
/// "account" and its value are passed over, and so is a "macdef" with its
/// lines up to the first empty one.  Yields 1 with *pEntry filled when one
/// is found.
int FindNetrcEntry(const char* pszText, size_t nText, const char* pszHost, const char* pszLogin,
                   CNetrcEntry* pEntry);

/// Yields 1 when the text holds a "password" token anywhere.
int NetrcHasPassword(const char* pszText, size_t nText);

/// What reading the netrc file came to.
enum ENetrcFile {
    kNetrcMissing,  // there is none (nothing names one, or the one named
                    // by default does not exist)
    kNetrcRead,     // *ppszText holds its text
    kNetrcFailed    // pszError says why it could not be read
};

/// The largest netrc file read.
const size_t kNetrcMost = 1 << 20;

/// Finds and reads the netrc file: the one the environment variable NETRC
/// names, else on POSIX $HOME/.netrc, on Windows _netrc, then .netrc, in
/// %HOME%, then in %USERPROFILE%.  Its name goes to pszName; its text to
/// *ppszText (nul-terminated, freed by FreeNetrcText), its length to
/// *pnText; *pbOthersRead is 1 when other users than its owner may read it
/// (POSIX: its group or others have read permission).
ENetrcFile ReadNetrcFile(char* pszName, size_t nName, char** ppszText, size_t* pnText, int* pbOthersRead,
                         char* pszError, size_t nError);

/// Reads a netrc file of nFileSize bytes in whole through pfnRead (which
/// yields the bytes it read into its buffer, 0 at the end or on a failure),
/// for ReadNetrcFile on each platform: a file over kNetrcMost, or one that
/// gives fewer bytes than its size, is refused with pszError.
ENetrcFile ReadNetrcText(const char* pszName, unsigned long long nFileSize,
                         size_t (*pfnRead)(void* pContext, char* pBuffer, size_t nBuffer), void* pContext,
                         char** ppszText, size_t* pnText, char* pszError, size_t nError);

/// Overwrites and frees the text ReadNetrcFile gave.
void FreeNetrcText(char* pszText, size_t nText);

#endif  // PELMOR_FRONTEND_OPTIONS_NETRC_H
