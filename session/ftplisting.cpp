// Remote directory listings: CFtpDirEntry, FindFiles and ListDirectory.
#include "session/ftpsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "inet/replytext.h"
#include "session/sessionparts.h"

using namespace pelmor_session;

namespace {

/// The last name of pszPath (its trailing "/" aside) in pszName (nSize
/// bytes); empty when it does not fit.
const char* LastName(const char* pszPath, char* pszName, size_t nSize) {
    size_t nEnd = strlen(pszPath);
    while (nEnd > 0 && pszPath[nEnd - 1] == '/') --nEnd;
    size_t nStart = nEnd;
    while (nStart > 0 && pszPath[nStart - 1] != '/') --nStart;
    pszName[0] = '\0';
    if (nEnd - nStart + 1 <= nSize) {
        memcpy(pszName, pszPath + nStart, nEnd - nStart);
        pszName[nEnd - nStart] = '\0';
    }
    return pszName;
}

}  // namespace

// ---------------------------------------------------------------------------
// CFtpDirEntry

CFtpDirEntry::CFtpDirEntry()
    : dwFileAttributes(0xFFFFFFFFu),
      nFileSizeHigh(0),
      nFileSizeLow(0),
      pszFileName(NULL) {
    memset(&ftCreationTime, 0, sizeof ftCreationTime);
    memset(&ftLastAccessTime, 0, sizeof ftLastAccessTime);
    memset(&ftLastWriteTime, 0, sizeof ftLastWriteTime);
}

CFtpDirEntry::~CFtpDirEntry() {
    free(pszFileName);
}

int CFtpDirEntry::Assign(const WIN32_FIND_DATA* pData) {
    free(pszFileName);
    pszFileName = NULL;
    if (pData == NULL) {
        dwFileAttributes = 0xFFFFFFFFu;
        memset(&ftCreationTime, 0, sizeof ftCreationTime);
        memset(&ftLastAccessTime, 0, sizeof ftLastAccessTime);
        memset(&ftLastWriteTime, 0, sizeof ftLastWriteTime);
        nFileSizeHigh = 0;
        nFileSizeLow = 0;
        return 1;
    }
    // The name is read within its array even if the service left it
    // unterminated.
    size_t nLength = 0;
    while (nLength < sizeof pData->cFileName && pData->cFileName[nLength] != '\0') ++nLength;
    pszFileName = static_cast<char*>(malloc(nLength + 1));
    if (pszFileName == NULL) return 0;
    memcpy(pszFileName, pData->cFileName, nLength);
    pszFileName[nLength] = '\0';
    dwFileAttributes = pData->dwFileAttributes;
    ftCreationTime = pData->ftCreationTime;
    ftLastAccessTime = pData->ftLastAccessTime;
    ftLastWriteTime = pData->ftLastWriteTime;
    nFileSizeHigh = pData->nFileSizeHigh;
    nFileSizeLow = pData->nFileSizeLow;
    return 1;
}

// ---------------------------------------------------------------------------
// CFtpSession: listings

int CFtpSession::FindFiles(const char* pszPattern, CFtpDirEntry* pEntries, int nMaxEntries,
                           const char* pszServer, const char* pszUserId,
                           const char* pszPassword, const char* pszProxy) {
    m_bFoundNone = 0;
    m_nUnreadLines = 0;
    if (m_hConnect == NULL && Connect(pszServer, pszUserId, pszPassword, pszProxy) == NULL)
        return 0;
    int nCount = Search(pszPattern, pEntries, nMaxEntries);
    if (nCount < 0) {
        // A listing that could not be taken whole is told; a refusal is
        // the caller's to tell.
        DWORD dwError = GetLastError();
        if (dwError == PELMOR_ERROR_FTP_LISTING_TOO_LARGE || dwError == ERROR_NOT_ENOUGH_MEMORY ||
            dwError == ERROR_INTERNET_TIMEOUT || dwError == ERROR_INTERNET_CONNECTION_ABORTED ||
            dwError == ERROR_INTERNET_CONNECTION_RESET) {
            char szBuffer[kBlockSize];
            ReportError(szBuffer, "Error listing %s: %s", pszPattern);
        }
        return 0;
    }
    ReportUnreadLines(pszPattern);
    return nCount;
}

int CFtpSession::Search(const char* pszPattern, CFtpDirEntry* pEntries, int nMaxEntries) {
    m_bFoundNone = 0;
    m_nUnreadLines = 0;
    m_bListedByMachine = 0;
    if (pszPattern == NULL || FtpTextHasControlCharacter(pszPattern)) {
        SetLastError(ERROR_INVALID_NAME);
        return -1;
    }

    WIN32_FIND_DATA data;
    memset(&data, 0, sizeof data);
    CCallWatch watch(FTP_CALL_LIST);
    HINTERNET hFind = FtpFindFirstFileA(m_hConnect, pszPattern, &data, 0, 0);
    // A listing goes in ASCII.
    m_bBinary = 0;
    if (hFind == NULL) {
        // WinINet tells an empty listing by ERROR_NO_MORE_FILES; wine sets
        // no error at all, and the server's reply confirms the listing.
        DWORD dwError = GetLastError();
        if (dwError == ERROR_NO_MORE_FILES) {
            m_bFoundNone = 1;
            LearnListing(m_hConnect);
        } else if (dwError == ERROR_SUCCESS) {
            char szReply[1024];
            int nCode = LastReplyCode(szReply, sizeof szReply);
            m_bFoundNone = nCode == 226 || nCode == 250;
        }
        SetLastError(dwError);
        return m_bFoundNone ? 0 : -1;
    }

    int nCount = 0;
    if (nMaxEntries > 0) {
        for (;;) {
            pEntries[nCount].Assign(&data);
            ++nCount;
            // The service is asked for one entry more than fits; it is dropped.
            if (!InternetFindNextFileA(hFind, &data)) break;
            if (nCount >= nMaxEntries) break;
        }
    }
    LearnListing(hFind);
    InternetCloseHandle(hFind);
    return nCount;
}

void CFtpSession::LearnListing(HINTERNET hSearch) {
    // WinINet refuses both options: its parser's dropped lines stay
    // unknown, and it lists with LIST alone.
    DWORD dwError = GetLastError();
    DWORD dwUnread = 0;
    DWORD dwLength = sizeof dwUnread;
    if (!InternetQueryOptionA(hSearch, PELMOR_OPTION_UNREAD_LISTING_LINES, &dwUnread, &dwLength)) dwUnread = 0;
    m_nUnreadLines = dwUnread > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(dwUnread);
    DWORD dwMachine = 0;
    dwLength = sizeof dwMachine;
    if (!InternetQueryOptionA(m_hConnect, PELMOR_OPTION_MACHINE_LISTING, &dwMachine, &dwLength)) dwMachine = 0;
    m_bListedByMachine = dwMachine != 0;
    SetLastError(dwError);
}

void CFtpSession::ReportUnreadLines(const char* pszPattern) {
    if (m_nUnreadLines == 0 || m_pfnStatus == NULL) return;
    char szBuffer[kBlockSize];
    snprintf(szBuffer, sizeof szBuffer, "Listing %s: %d of its lines could not be read", pszPattern,
             m_nUnreadLines);
    m_pfnStatus(szBuffer);
}

int CFtpSession::ListDirectory(const char* pszDirectory, CFtpDirEntry* pEntries, int nMaxEntries, int* pnFound) {
    *pnFound = 0;
    m_nFault = FTP_FAULT_FINAL;
    m_bFoundNone = 0;
    m_nUnreadLines = 0;
    if (m_hConnect == NULL) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return 0;
    }
    if (pszDirectory == NULL || pszDirectory[0] == '\0' || FtpTextHasControlCharacter(pszDirectory)) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    // "dir/*" is every entry of the directory, in one listing, with either
    // Internet service (WinINet matches nothing to the empty name of "dir/").
    size_t nLength = strlen(pszDirectory);
    int bSlash = pszDirectory[nLength - 1] == '/';
    char szPattern[kBlockSize];
    if (snprintf(szPattern, sizeof szPattern, "%s%s*", pszDirectory, bSlash ? "" : "/") >=
        static_cast<int>(sizeof szPattern)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    int nFound = Search(szPattern, pEntries, nMaxEntries);
    if (nFound < 0) {
        KeepFault(szPattern);
        return 0;
    }
    // A listing is that directory's only where the server showed it: MLSD
    // is answered for nothing else.  LIST is answered for a name that is
    // not there with nothing, for a file with the file's own line, and by
    // some servers (vsftpd) for a directory they cannot read with the
    // directory's own line: a line named as the one listed, or by a path
    // (proftpd names a file so).  Such an answer is checked by entering
    // the directory, or for a directory named as the one listed, that one;
    // one entry of another plain name is the directory's own.
    if (!m_bListedByMachine && nFound <= 1) {
        char szLast[kBlockSize];
        const char* pszName = nFound == 1 ? pEntries[0].pszFileName : NULL;
        int bOwnLine = pszName == NULL || strchr(pszName, '/') != NULL ||
                       strcmp(pszName, LastName(pszDirectory, szLast, sizeof szLast)) == 0;
        if (bOwnLine) {
            char szEnter[kBlockSize];
            const char* pszEnter = pszDirectory;
            if (pszName != NULL && strchr(pszName, '/') == NULL &&
                (pEntries[0].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                snprintf(szEnter, sizeof szEnter, "%s%s%s", pszDirectory, bSlash ? "" : "/", pszName) <
                    static_cast<int>(sizeof szEnter))
                pszEnter = szEnter;
            // A stall here is the listing's.
            CCallWatch watch(FTP_CALL_LIST);
            if (!EnterAndReturn(pszEnter)) {
                if (nFound > 0) pEntries[0].Assign(NULL);
                return 0;
            }
        }
    }
    *pnFound = nFound;
    m_nFault = FTP_FAULT_NONE;
    ReportUnreadLines(szPattern);
    return 1;
}

int CFtpSession::EnterAndReturn(const char* pszDirectory) {
    char szBuffer[kBlockSize];
    // Names are the logon directory's: it is learnt once per connection,
    // to come back to.
    if (m_pszHome == NULL) {
        DWORD nLength = sizeof szBuffer;
        if (!FtpGetCurrentDirectoryA(m_hConnect, szBuffer, &nLength)) {
            KeepFault(szBuffer);
            return 0;
        }
        if (!SetText(&m_pszHome, szBuffer)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
    }
    if (!FtpSetCurrentDirectoryA(m_hConnect, pszDirectory)) {
        KeepFault(szBuffer);
        return 0;
    }
    if (!FtpSetCurrentDirectoryA(m_hConnect, m_pszHome)) {
        // Later names would be taken from the wrong place: the connection
        // is given up, and the next logon starts where names start.
        DWORD dwError = GetLastError();
        m_nFault = FTP_FAULT_CONNECTION;
        CloseConnection();
        SetLastError(dwError);
        return 0;
    }
    return 1;
}
