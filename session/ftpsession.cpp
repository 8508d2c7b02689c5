#include "session/ftpsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "inet/replytext.h"

namespace {

const char kAgent[] = "CZelFTP";
const INTERNET_PORT kProxyPort = 1555;

/// One transfer call's buffer: the blocks and the status messages share it.
const int kBlockSize = 16384;

/// The type flag of a command whose reply does not depend on the transfer
/// type (MDTM, FEAT, OPTS, a probe): a layer that would send TYPE I before
/// a command in binary (the POSIX layer) sends nothing, and the first
/// transfer of the connection sets binary once.  No data connection comes
/// with such a command, so WinINet has no use for the flag.
const DWORD kNoType = FTP_TRANSFER_TYPE_ASCII;

/// The logon user, the logon password and the two failure messages of
/// Connect and OpenInternet are composed in buffers of this size.
const int kTextBuffer = 256;

// The error-text ring.  Each thread has one of its own, so sessions on
// several threads (a batch list over several connections) never write into
// a text another thread is still reading; on one thread it is the ring every
// session there shares.
thread_local char t_szErrorText[4][kTextBuffer];
thread_local int t_nErrorSlot = 0;

/// Where the calls on this thread say what they wait for (WatchCalls).
thread_local std::atomic<int>* t_pnCall = NULL;

/// Says, for the time it lives, that a call of this thread waits for nCall.
class CCallWatch {
public:
    explicit CCallWatch(int nCall) { Set(nCall); }
    ~CCallWatch() { Set(FTP_CALL_NONE); }
    void Set(int nCall) {
        if (t_pnCall != NULL) t_pnCall->store(nCall);
    }
};

/// Overwrites nLength bytes at pText; the stores are not dropped as dead.
void WipeBytes(void* pText, size_t nLength) {
    volatile char* p = static_cast<volatile char*>(pText);
    for (size_t i = 0; i < nLength; ++i) p[i] = '\0';
}

/// Frees a text whose content is overwritten first.
void FreeWiped(char* pszText) {
    if (pszText != NULL) WipeBytes(pszText, strlen(pszText));
    free(pszText);
}

/// Replaces *ppszField with a heap copy of pszText (or null).  The copy is
/// made before the old value is freed, so pszText may be *ppszField itself.
/// With bWipe the old value is overwritten before it is freed (a password).
int SetText(char** ppszField, const char* pszText, int bWipe = 0) {
    char* pszCopy = NULL;
    if (pszText != NULL) {
        size_t nLength = strlen(pszText);
        pszCopy = static_cast<char*>(malloc(nLength + 1));
        if (pszCopy != NULL) memcpy(pszCopy, pszText, nLength + 1);
    }
    if (bWipe) {
        FreeWiped(*ppszField);
    } else {
        free(*ppszField);
    }
    *ppszField = pszCopy;
    return pszCopy != NULL || pszText == NULL ? 1 : 0;
}

/// Yields 1 when pszText is null or fits a 256-character buffer.
int FitsLogonBuffer(const char* pszText) {
    return pszText == NULL || strlen(pszText) <= CFtpSession::MAX_LOGON_TEXT;
}

/// Writes the signed decimal text of nValue into pszOut (at least 24 chars).
void FormatCount(long long nValue, char* pszOut) {
    char szDigits[24];
    int nDigits = 0;
    unsigned long long nMagnitude = nValue < 0 ? 0ULL - static_cast<unsigned long long>(nValue)
                                               : static_cast<unsigned long long>(nValue);
    do {
        szDigits[nDigits++] = static_cast<char>('0' + nMagnitude % 10);
        nMagnitude /= 10;
    } while (nMagnitude != 0);
    int nOut = 0;
    if (nValue < 0) pszOut[nOut++] = '-';
    while (nDigits > 0) pszOut[nOut++] = szDigits[--nDigits];
    pszOut[nOut] = '\0';
}

const char* OrEmpty(const char* pszText) {
    return pszText != NULL ? pszText : "";
}

/// A remote name ending in "/" names a directory, never a file.
int NamesDirectory(const char* pszRemote) {
    size_t nLength = strlen(pszRemote);
    return nLength > 0 && pszRemote[nLength - 1] == '/';
}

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

/// Why a file the server opened for such a name is not taken (the POSIX
/// layer's text for PELMOR_ERROR_FTP_NAMED_AS_DIRECTORY, the same case).
const char kDirectoryNameText[] = "The server opened it as a file, but a name ending in / names a directory.";

/// The system's text for dwError (wininet.dll's texts included) in pszText;
/// yields its length, 0 when the system has none.  The line end that
/// Windows puts after its texts is dropped: the text goes into a line.
DWORD SystemText(DWORD dwError, char* pszText, DWORD nSize) {
    HMODULE hModule = LoadLibraryA("wininet.dll");
    DWORD nLength = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE, hModule,
                                   dwError, 0, pszText, nSize, NULL);
    if (hModule != NULL) FreeLibrary(hModule);
    if (nLength >= nSize) nLength = 0;
    while (nLength > 0 && (pszText[nLength - 1] == '\r' || pszText[nLength - 1] == '\n' || pszText[nLength - 1] == ' '))
        --nLength;
    if (nLength > 0) pszText[nLength] = '\0';
    return nLength;
}

/// The reason given for a failure after which the server's last reply is
/// one that lets a logon or a transfer go on (IsStepReply): no answer came
/// to the command after it.  Under wine's WinINet a closed control
/// connection and a reply that did not come in time leave the same error.
const char kNoAnswer[] = "The server did not answer: it closed the connection, or its reply did not come in time.";

/// Yields 1 for the codes with which a server lets a logon, or a
/// transfer, go on to its next step: the greeting (220), logged on (230),
/// user name taken (331), a command done (200: TYPE, PORT), passive mode
/// (227, 229), a restart point taken (350), a transfer opened (125, 150)
/// or confirmed (226, 250).  After a failure such a reply is an earlier
/// step's: WinINet keeps it as the last reply when the next command got
/// none.  Any other answer below 400 where one of these was due (such as
/// 314 to USER, PASS, TYPE or RETR) is the server's own refusal of the step.
int IsStepReply(int nCode) {
    switch (nCode) {
    case 125: case 150: case 200: case 220: case 226: case 227: case 229: case 230: case 250: case 331: case 350:
        return 1;
    default:
        return 0;
    }
}

/// Yields 1 when a reply of code nCode, the last one of a step that failed,
/// is the server's refusal: a 4xx or 5xx, or an answer that no step goes on
/// from.
int IsRefusal(int nCode) {
    return nCode >= 400 || (nCode >= 100 && !IsStepReply(nCode));
}

/// The server's last response on this thread, without the line end after
/// it, in pszText (nSize bytes); yields 0 when there is none that fits.
int LastResponse(char* pszText, DWORD nSize) {
    DWORD dwResponseError = 0;
    DWORD nLength = nSize - 1;
    pszText[0] = '\0';
    if (!InternetGetLastResponseInfoA(&dwResponseError, pszText, &nLength)) {
        pszText[0] = '\0';
        return 0;
    }
    if (nLength > nSize - 1) nLength = nSize - 1;
    pszText[nLength] = '\0';
    while (nLength > 0 && (pszText[nLength - 1] == '\r' || pszText[nLength - 1] == '\n'))
        pszText[--nLength] = '\0';
    return nLength > 0 ? 1 : 0;
}

/// The code of the server's last response on this thread, read into
/// pszText (nSize bytes); 0 when there is none.
int LastReplyCode(char* pszText, DWORD nSize) {
    return LastResponse(pszText, nSize) ? pelmor_reply::ResponseCode(pszText, strlen(pszText)) : 0;
}

/// The last line of the server's last response on this thread, read into
/// pszText (nSize bytes); null when there is none or it is no final line
/// with the code nCode.
const char* LastReplyLine(char* pszText, DWORD nSize, int nCode) {
    if (!LastResponse(pszText, nSize)) return NULL;
    size_t nLength = strlen(pszText);
    const char* pszLine = pszText + pelmor_reply::LastLineOffset(pszText, nLength);
    return pelmor_reply::FinalReplyCode(pszLine, strlen(pszLine)) == nCode ? pszLine : NULL;
}

/// The whole size of the file open on hFile as the platform knows it,
/// asked without changing the last error: -1 when the server did not tell
/// it (the failure is the server's answer), 0 when the platform cannot tell
/// (WinINet under wine answers 0 for every file; any other failure), else
/// the size.
long long KnownFileSize(HINTERNET hFile) {
    DWORD dwSaved = GetLastError();
    DWORD dwHigh = 0;
    SetLastError(ERROR_SUCCESS);
    DWORD dwLow = FtpGetFileSize(hFile, &dwHigh);
    long long nSize = static_cast<long long>((static_cast<unsigned long long>(dwHigh) << 32) | dwLow);
    if (dwLow == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS)
        nSize = GetLastError() == ERROR_INTERNET_EXTENDED_ERROR ? -1 : 0;
    SetLastError(dwSaved);
    return nSize;
}

}  // namespace

int FtpTextHasLineBreak(const char* pszText) {
    return pszText != NULL && strpbrk(pszText, "\r\n") != NULL ? 1 : 0;
}

int FtpTextHasControlCharacter(const char* pszText) {
    for (const char* p = pszText; p != NULL && *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20) return 1;
    return 0;
}

void FtpShortenText(const char* pszText, char* pszShort, size_t nShort) {
    size_t nText = strlen(pszText);
    if (nText < nShort) {
        memcpy(pszShort, pszText, nText + 1);
    } else {
        memcpy(pszShort, pszText, nShort - 4);
        memcpy(pszShort + nShort - 4, "...", 4);
    }
}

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
// CFtpSession: settings and connection

CFtpSession::CFtpSession()
    : m_hInternet(NULL),
      m_hConnect(NULL),
      m_hGetFile(NULL),
      m_hPutFile(NULL),
      m_bOwnInternet(0),
      m_pszServer(NULL),
      m_pszUserId(NULL),
      m_pszPassword(NULL),
      m_pszProxy(NULL),
      m_bTls(0),
      m_pszCaFile(NULL),
      m_pfnStatus(NULL),
      m_nFault(FTP_FAULT_NONE),
      m_bBinary(0),
      m_bNoTls(0),
      m_dwConnectMs(0),
      m_dwReceiveMs(0),
      m_bLogonProven(0),
      m_bAbandoned(0),
      m_bFoundNone(0),
      m_nUnreadLines(0),
      m_bListedByMachine(0),
      m_pszHome(NULL),
      m_nSizeAnswer(-1),
      m_pszSizeName(NULL),
      m_bDigestsKnown(0),
      m_nHashDigests(0),
      m_nXDigests(0),
      m_bHashRange(0),
      m_nHashAlgorithm(FTP_DIGEST_NONE) {
    m_szRefusal[0] = '\0';
}

CFtpSession::~CFtpSession() {
    Close();
    free(m_pszServer);
    free(m_pszUserId);
    FreeWiped(m_pszPassword);
    free(m_pszProxy);
    free(m_pszCaFile);
    free(m_pszSizeName);
}

int CFtpSession::SetServer(const char* pszServer) { return SetText(&m_pszServer, pszServer); }
int CFtpSession::SetUserId(const char* pszUserId) { return SetText(&m_pszUserId, pszUserId); }
int CFtpSession::SetPassword(const char* pszPassword) { return SetText(&m_pszPassword, pszPassword, 1); }
int CFtpSession::SetProxy(const char* pszProxy) { return SetText(&m_pszProxy, pszProxy); }

int CFtpSession::SetTls(int bTls, const char* pszCaFile) {
    // Set first: a name that could not be copied never leaves plain FTP.
    m_bTls = bTls ? 1 : 0;
    if (!SetText(&m_pszCaFile, bTls ? pszCaFile : NULL)) return 0;
    return m_hInternet != NULL ? ApplyTls() : 1;
}

int CFtpSession::ApplyTls() {
    // Plain FTP is what the service does unasked: nothing to hand over, so
    // the session without TLS runs on WinINet as before.
    if (!m_bTls) return 1;
    DWORD dwTls = 1;
    if (!InternetSetOptionA(m_hInternet, PELMOR_INTERNET_OPTION_FTP_TLS, &dwTls, sizeof dwTls)) {
        if (GetLastError() == ERROR_INTERNET_INVALID_OPTION) m_bNoTls = 1;
        return 0;
    }
    const char* pszCaFile = OrEmpty(m_pszCaFile);
    return InternetSetOptionA(m_hInternet, PELMOR_INTERNET_OPTION_FTP_CA_FILE, const_cast<char*>(pszCaFile),
                              static_cast<DWORD>(strlen(pszCaFile) + 1))
               ? 1
               : 0;
}

int CFtpSession::SetTimeouts(int nConnectSeconds, int nReceiveSeconds) {
    m_dwConnectMs = static_cast<DWORD>(nConnectSeconds) * 1000;
    m_dwReceiveMs = static_cast<DWORD>(nReceiveSeconds) * 1000;
    return m_hInternet != NULL ? ApplyTimeouts() : 1;
}

int CFtpSession::ApplyTimeouts() {
    if (m_dwConnectMs == 0) return 1;
    DWORD dwConnect = m_dwConnectMs;
    DWORD dwReceive = m_dwReceiveMs;
    return InternetSetOptionA(m_hInternet, INTERNET_OPTION_CONNECT_TIMEOUT, &dwConnect, sizeof dwConnect) &&
                   InternetSetOptionA(m_hInternet, INTERNET_OPTION_RECEIVE_TIMEOUT, &dwReceive, sizeof dwReceive) &&
                   InternetSetOptionA(m_hInternet, INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, &dwReceive,
                                      sizeof dwReceive)
               ? 1
               : 0;
}

int CFtpSession::CopyLogon(const CFtpSession& other) {
    m_dwConnectMs = other.m_dwConnectMs;
    m_dwReceiveMs = other.m_dwReceiveMs;
    m_bLogonProven = 1;
    return SetServer(other.m_pszServer) && SetUserId(other.m_pszUserId) && SetPassword(other.m_pszPassword) &&
           SetProxy(other.m_pszProxy) && SetTls(other.m_bTls, other.m_pszCaFile);
}

void CFtpSession::FormatTimeoutLine(int nCall, const char* pszName, char* pszLine, size_t nSize) {
    char szText[kTextBuffer];
    if (SystemText(ERROR_INTERNET_TIMEOUT, szText, sizeof szText - 1) == 0)
        snprintf(szText, sizeof szText, "%s", "The operation timed out.");
    szText[sizeof szText - 1] = '\0';
    // Each worded as the session words that call's own failure.
    if (nCall == FTP_CALL_LOGON) {
        // Shortened as Connect shortens it in its own failure line.
        char szHost[kTextBuffer / 2];
        FtpShortenText(OrEmpty(pszName), szHost, sizeof szHost);
        snprintf(pszLine, nSize, "Error opening connection to %s: %s", szHost, szText);
    } else if (nCall == FTP_CALL_OPEN) {
        snprintf(pszLine, nSize, "Error opening %s: %s", OrEmpty(pszName), szText);
    } else if (nCall == FTP_CALL_LIST) {
        // As a tree's walk words a listing that failed.
        snprintf(pszLine, nSize, "Cannot list %s: %s", OrEmpty(pszName), szText);
    } else {
        snprintf(pszLine, nSize, "Error reading %s: %s", OrEmpty(pszName), szText);
    }
}

void CFtpSession::WatchCalls(std::atomic<int>* pnCall) {
    t_pnCall = pnCall;
    if (pnCall != NULL) pnCall->store(FTP_CALL_NONE);
}

HINTERNET CFtpSession::OpenInternet(HINTERNET hInternet, const char* pszProxy) {
    if (hInternet != NULL && hInternet != m_hInternet) {
        // The connection made under the handle held goes with it, adopted
        // or not: its owner may close that handle, and the connection with it.
        if (m_bOwnInternet) {
            Close();
        } else {
            CloseConnection();
        }
        m_hInternet = hInternet;
        m_bOwnInternet = 0;
        return hInternet;
    }
    if (pszProxy != NULL && !SetProxy(pszProxy)) return NULL;

    // Asked to open while a handle is held: an owned one is released (with
    // its connection) rather than leaked; an adopted one stays the owner's.
    if (m_hInternet != NULL) {
        if (m_bOwnInternet) {
            Close();
        } else {
            // The connection is the session's own even on an adopted handle.
            CloseConnection();
            m_hInternet = NULL;
        }
    }

    m_hInternet = InternetOpenA(kAgent,
                                m_pszProxy != NULL ? INTERNET_OPEN_TYPE_PROXY
                                                   : INTERNET_OPEN_TYPE_DIRECT,
                                m_pszProxy, NULL, 0);
    m_bOwnInternet = m_hInternet != NULL ? 1 : 0;
    if (m_hInternet == NULL && m_pfnStatus != NULL) {
        char szMessage[kTextBuffer];
        snprintf(szMessage, sizeof szMessage, "Error opening internet: %s", ErrorText());
        m_pfnStatus(szMessage);
    }
    return m_hInternet;
}

HINTERNET CFtpSession::Connect(const char* pszServer, const char* pszUserId,
                               const char* pszPassword, const char* pszProxy) {
    if (pszServer != NULL && !SetServer(pszServer)) return NULL;
    if (pszUserId != NULL && !SetUserId(pszUserId)) return NULL;
    if (pszPassword != NULL && !SetPassword(pszPassword)) return NULL;
    if (pszProxy != NULL && !SetProxy(pszProxy)) return NULL;
    if (m_pszServer == NULL) return NULL;

    // A second logon replaces the first rather than leaking its handle.
    CloseConnection();

    // Every text that goes into the logon must fit its 256-character buffer,
    // and none may carry a line break into the FTP dialogue.
    int bRefused = !FitsLogonBuffer(m_pszServer) || !FitsLogonBuffer(m_pszUserId) ||
                   !FitsLogonBuffer(m_pszPassword) || !FitsLogonBuffer(m_pszProxy);
    if (!bRefused && m_pszProxy != NULL) {
        size_t nUser = m_pszUserId != NULL ? strlen(m_pszUserId) : strlen("anonymous");
        bRefused = nUser + 1 + strlen(m_pszServer) > MAX_LOGON_TEXT;
    }
    bRefused = bRefused || FtpTextHasLineBreak(m_pszServer) || FtpTextHasLineBreak(m_pszUserId) ||
               FtpTextHasLineBreak(m_pszPassword) || FtpTextHasLineBreak(m_pszProxy);

    if (!bRefused && m_hInternet == NULL && OpenInternet(NULL, NULL) == NULL) return NULL;

    char szUser[kTextBuffer];
    char szPassword[kTextBuffer];
    if (!bRefused) {
        if (m_pszUserId == NULL) {
            snprintf(szUser, sizeof szUser, "%s", "anonymous");
            DWORD nLength = kTextBuffer - 1;
            if (!GetUserNameA(szPassword, &nLength)) szPassword[0] = '\0';
            szPassword[kTextBuffer - 2] = '\0';
            strcat(szPassword, "@");
        } else {
            snprintf(szUser, sizeof szUser, "%s", m_pszUserId);
            snprintf(szPassword, sizeof szPassword, "%s", OrEmpty(m_pszPassword));
        }
    }

    const char* pszHost = m_pszServer;
    INTERNET_PORT nPort = INTERNET_INVALID_PORT_NUMBER;
    if (!bRefused && m_pszProxy != NULL) {
        size_t nUser = strlen(szUser);
        snprintf(szUser + nUser, sizeof szUser - nUser, "@%s", m_pszServer);
        pszHost = m_pszProxy;
        nPort = kProxyPort;
    }

    if (bRefused) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (ApplyTls() && ApplyTimeouts()) {
        CCallWatch watch(FTP_CALL_LOGON);
        m_hConnect = InternetConnectA(m_hInternet, pszHost, nPort, szUser, szPassword,
                                      INTERNET_SERVICE_FTP, 0, 0);
        m_bBinary = 0;
    }
    // The password is not kept on the stack longer than the logon needs it.
    WipeBytes(szPassword, sizeof szPassword);

    m_nFault = FTP_FAULT_NONE;
    if (m_hConnect != NULL) m_bLogonProven = 0;
    if (m_hConnect == NULL) {
        DWORD dwError = GetLastError();
        char szReply[kTextBuffer];
        int nCode = LastReplyCode(szReply, sizeof szReply);
        // An answer no logon goes on from (such as 314 to USER) refuses it
        // as a 5xx does.
        if (bRefused || (nCode >= 500 && nCode < 600) || (nCode > 0 && nCode < 400 && IsRefusal(nCode)) ||
            dwError == ERROR_INTERNET_LOGIN_FAILURE || dwError == ERROR_INTERNET_NAME_NOT_RESOLVED) {
            m_nFault = FTP_FAULT_FINAL;
        } else if (dwError == ERROR_INTERNET_TIMEOUT || nCode == 421) {
            m_nFault = FTP_FAULT_LOGON;
        } else {
            m_nFault = FTP_FAULT_CONNECTION;
        }
        // Another connection logged on with the same logon: the server
        // refuses this one for the connections it has already.
        if (!bRefused && m_bLogonProven && (nCode == 421 || nCode == 530)) m_nFault = FTP_FAULT_LIMIT;
        SetLastError(dwError);
    }
    if (m_hConnect == NULL && m_pfnStatus != NULL) {
        // A long host name is shortened so the reason still fits the line.
        const char* pszHost = m_pszProxy != NULL ? m_pszProxy : m_pszServer;
        char szHost[kTextBuffer / 2];
        FtpShortenText(pszHost, szHost, sizeof szHost);
        const char* pszError = ErrorText();
        char szMessage[kTextBuffer];
        snprintf(szMessage, sizeof szMessage, "Error opening connection to %s: %s", szHost, pszError);
        m_pfnStatus(szMessage);
    }
    return m_hConnect;
}

void CFtpSession::Abandon() {
    if (m_hInternet != NULL && m_bOwnInternet && !m_bAbandoned) {
        m_bAbandoned = 1;
        InternetCloseHandle(m_hInternet);
    }
}

void CFtpSession::CloseConnection() {
    if (m_hConnect != NULL) {
        // Closed with the Internet handle already when abandoned.
        if (!m_bAbandoned) InternetCloseHandle(m_hConnect);
        m_hConnect = NULL;
    }
    m_bBinary = 0;
    free(m_pszHome);
    m_pszHome = NULL;
    HoldSizeAnswer(NULL, -1);
    // What the server offered is asked again on the next connection.
    m_bDigestsKnown = 0;
    m_nHashAlgorithm = FTP_DIGEST_NONE;
}

void CFtpSession::AskForBinary() {
    if (!m_bBinary) m_bBinary = FtpCommandA(m_hConnect, FALSE, FTP_TRANSFER_TYPE_BINARY, "TYPE I", 0, NULL) ? 1 : 0;
}

void CFtpSession::Close() {
    CloseConnection();
    // A handle adopted from the owner stays the owner's to release.
    if (m_hInternet != NULL && m_bOwnInternet && !m_bAbandoned) InternetCloseHandle(m_hInternet);
    m_hInternet = NULL;
    m_bOwnInternet = 0;
    m_bAbandoned = 0;
}

const char* CFtpSession::ErrorText() {
    t_nErrorSlot = t_nErrorSlot == 3 ? 0 : t_nErrorSlot + 1;
    char* pszText = t_szErrorText[t_nErrorSlot];
    snprintf(pszText, kTextBuffer, "%s", "Unidentified error");

    DWORD dwError = GetLastError();
    if (dwError == ERROR_INTERNET_EXTENDED_ERROR) {
        DWORD dwResponseError = 0;
        DWORD nLength = kTextBuffer - 1;
        InternetGetLastResponseInfoA(&dwResponseError, pszText, &nLength);
        pszText[kTextBuffer - 1] = '\0';
        // A reply that let an earlier step go on is not why this one failed.
        int nCode = pelmor_reply::ResponseCode(pszText, strlen(pszText));
        if (nCode != 0 && !IsRefusal(nCode)) snprintf(pszText, kTextBuffer, "%s", kNoAnswer);
        pelmor_reply::ShowableText(pszText, strlen(pszText), pszText, kTextBuffer);
    } else if (dwError == ERROR_SUCCESS || SystemText(dwError, pszText, kTextBuffer - 1) == 0) {
        // The system has no text for the code (wine has none for a refused
        // logon, 12015): the server's last reply tells what went wrong, when
        // it is a refusal.  A reply to a step that worked would mislead.
        int nCode = LastReplyCode(pszText, kTextBuffer);
        if (!IsRefusal(nCode)) snprintf(pszText, kTextBuffer, "%s", "Unidentified error");
        pelmor_reply::ShowableText(pszText, strlen(pszText), pszText, kTextBuffer);
    }
    pszText[kTextBuffer - 1] = '\0';
    return pszText;
}

void CFtpSession::Report(char* pszBuffer, const char* pszFormat, const char* pszFirst, const char* pszSecond) {
    if (m_pfnStatus == NULL) return;
    snprintf(pszBuffer, kBlockSize, pszFormat, OrEmpty(pszFirst), OrEmpty(pszSecond));
    m_pfnStatus(pszBuffer);
}

void CFtpSession::ReportError(char* pszBuffer, const char* pszFormat, const char* pszName) {
    // Without a callback the error-text ring is left alone.
    if (m_pfnStatus == NULL) return;
    Report(pszBuffer, pszFormat, pszName, ErrorText());
}

int CFtpSession::Confirmed(const char* pszRemote, const char* pszFormat, DWORD dwReleaseError,
                           char* pszBuffer) {
    // The service reads the server's final reply as the file is released.
    int nCode = LastReplyCode(pszBuffer, kBlockSize);
    if (nCode == 226 || nCode == 250) return 1;
    if (nCode >= 200) {
        // A final reply that does not confirm the file: its own words.
        SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
    } else {
        // No final reply came at all: the control connection broke, or the
        // server stayed silent until the service gave up.
        SetLastError(Explained(dwReleaseError, pszBuffer));
    }
    ReportError(pszBuffer, pszFormat, pszRemote);
    return 0;
}

DWORD CFtpSession::Explained(DWORD dwError, char* pszBuffer) {
    if (dwError != ERROR_SUCCESS && SystemText(dwError, pszBuffer, kTextBuffer - 1) != 0) return dwError;
    if (IsRefusal(LastReplyCode(pszBuffer, kBlockSize))) return dwError;
    // Neither the system nor the server has words for it: the transfer's
    // connection ended before the file did.
    return ERROR_INTERNET_CONNECTION_ABORTED;
}

long long CFtpSession::SizeOnServer(const char* pszRemote, char* pszBuffer) {
    if (snprintf(pszBuffer, kBlockSize, "SIZE %s", pszRemote) >= kBlockSize) return -1;
    if (!FtpCommandA(m_hConnect, FALSE, FTP_TRANSFER_TYPE_BINARY, pszBuffer, 0, NULL)) return -1;
    if (!LastResponse(pszBuffer, kBlockSize)) return -1;
    return pelmor_reply::SizeFromReply(pszBuffer, strlen(pszBuffer));
}

void CFtpSession::HoldSizeAnswer(const char* pszRemote, long long nSize) {
    free(m_pszSizeName);
    m_pszSizeName = NULL;
    m_nSizeAnswer = -1;
    if (pszRemote == NULL || nSize < 0) return;
    // Without memory for the name nothing is held, and nothing is checked.
    if (!SetText(&m_pszSizeName, pszRemote)) return;
    m_nSizeAnswer = nSize;
}

int CFtpSession::SizesDiffer(const char* pszRemote, long long nBySize, long long nCount, char* pszBuffer) {
    m_nFault = FTP_FAULT_SIZES;
    if (m_pfnStatus == NULL) return 0;
    char szBySize[24];
    char szCount[24];
    FormatCount(nBySize, szBySize);
    FormatCount(nCount, szCount);
    snprintf(pszBuffer, kBlockSize,
             "Error reading %s: the server gave two sizes for it, %s bytes in answer to SIZE and %s bytes as it "
             "opened the transfer",
             OrEmpty(pszRemote), szBySize, szCount);
    m_pfnStatus(pszBuffer);
    return 0;
}

// ---------------------------------------------------------------------------
// CFtpSession: transfers

int CFtpSession::GetFileFacts(const char* pszRemote, long long* pnSize, char* pszModified) {
    if (pnSize != NULL) *pnSize = -1;
    pszModified[0] = '\0';
    if (pszRemote == NULL || FtpTextHasControlCharacter(pszRemote)) return 0;
    if (!ReadyForTransfer(NULL, NULL, NULL, NULL, NULL)) return 0;
    // What is asked of a file before it is opened is part of opening it.
    CCallWatch watch(FTP_CALL_OPEN);
    char szBuffer[kBlockSize];
    if (pnSize != NULL) {
        AskForBinary();
        *pnSize = SizeOnServer(pszRemote, szBuffer);
        // The transfer that follows is held to it.
        HoldSizeAnswer(pszRemote, *pnSize);
    }
    if (snprintf(szBuffer, kBlockSize, "MDTM %s", pszRemote) >= kBlockSize) return 1;
    if (!FtpCommandA(m_hConnect, FALSE, kNoType, szBuffer, 0, NULL)) return 1;
    // "213 YYYYMMDDHHMMSS", perhaps with a fraction of a second after it.
    const char* pszLine = LastReplyLine(szBuffer, kBlockSize, 213);
    if (pszLine == NULL) return 1;
    const char* pszTime = pszLine + 4;
    for (int i = 0; i < 14; ++i) {
        if (pszTime[i] < '0' || pszTime[i] > '9') return 1;
    }
    if (pszTime[14] != '\0' && pszTime[14] != '.' && pszTime[14] != ' ') return 1;
    memcpy(pszModified, pszTime, 14);
    pszModified[14] = '\0';
    return 1;
}

int CFtpSession::ReadyForTransfer(HINTERNET hRunning, const char* pszServer, const char* pszUserId,
                                  const char* pszPassword, const char* pszProxy) {
    if (m_hConnect == NULL && Connect(pszServer, pszUserId, pszPassword, pszProxy) == NULL) return 0;
    if (hRunning != NULL) {
        // Both directions use this text.
        if (m_pfnStatus != NULL) m_pfnStatus("An FTP file retrieval is already in progress.");
        return 0;
    }
    return 1;
}

HINTERNET CFtpSession::OpenRemote(const char* pszRemote, DWORD dwAccess, char* pszBuffer) {
    if (m_pfnStatus != NULL) {
        snprintf(pszBuffer, kBlockSize, "Opening %s", OrEmpty(pszRemote));
        m_pfnStatus(pszBuffer);
    }
    HINTERNET hFile = NULL;
    if (pszRemote == NULL || FtpTextHasControlCharacter(pszRemote)) {
        SetLastError(ERROR_INVALID_NAME);
    } else {
        CCallWatch watch(FTP_CALL_OPEN);
        hFile = FtpOpenFileA(m_hConnect, pszRemote, dwAccess, FTP_TRANSFER_TYPE_BINARY, 0);
        // A file opened in binary leaves the connection so.
        if (hFile != NULL) m_bBinary = 1;
    }
    // The reason is read at once, before anything else can change it.
    if (hFile == NULL && m_pfnStatus != NULL) {
        const char* pszError = ErrorText();
        snprintf(pszBuffer, kBlockSize, "Error opening %s: %s", OrEmpty(pszRemote), pszError);
        m_pfnStatus(pszBuffer);
    }
    return hFile;
}

int CFtpSession::FaultOf(DWORD dwError, char* pszBuffer) {
    int nCode = LastReplyCode(pszBuffer, kBlockSize);
    if (nCode == 421 || nCode == 425 || nCode == 426 || nCode == 450 || nCode == 451)
        return FTP_FAULT_CONNECTION;
    if (nCode >= 400) return FTP_FAULT_FINAL;
    // The server answered, with a code no step goes on from: it refused.
    // Its reply is the reason where the failure's code has no words of its
    // own (as ErrorText shows it).
    char szText[kTextBuffer];
    if (IsRefusal(nCode) && (dwError == ERROR_INTERNET_EXTENDED_ERROR || dwError == ERROR_SUCCESS ||
                             SystemText(dwError, szText, sizeof szText - 1) == 0))
        return FTP_FAULT_FINAL;
    switch (dwError) {
    case ERROR_INTERNET_TIMEOUT:
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_INTERNET_CONNECTION_RESET:
    case ERROR_INTERNET_CANNOT_CONNECT:
    case ERROR_FTP_DROPPED:
    case ERROR_INTERNET_EXTENDED_ERROR:
    case ERROR_HANDLE_EOF:
    case ERROR_SUCCESS:
        return FTP_FAULT_CONNECTION;
    default:
        return FTP_FAULT_FINAL;
    }
}

void CFtpSession::ReportProgress(long long nTotal, char* pszBuffer) {
    if (m_pfnStatus == NULL) return;
    char szCount[24];
    FormatCount(nTotal, szCount);
    snprintf(pszBuffer, kBlockSize, "%s bytes transferred", szCount);
    m_pfnStatus(pszBuffer);
}

int CFtpSession::GetFile(const char* pszRemote, FtpSinkProc pfnSink, void* pContext,
                         const char* pszServer, const char* pszUserId,
                         const char* pszPassword, const char* pszProxy) {
    if (!ReadyForTransfer(m_hGetFile, pszServer, pszUserId, pszPassword, pszProxy)) {
        if (m_hGetFile != NULL) m_nFault = FTP_FAULT_FINAL;
        return 0;
    }
    return GetFileFrom(pszRemote, 0, pfnSink, pContext, NULL);
}

int CFtpSession::GetFileFrom(const char* pszRemote, long long nOffset, FtpSinkProc pfnSink,
                             void* pContext, long long* pnSize) {
    if (pnSize != NULL) *pnSize = -1;
    m_nFault = FTP_FAULT_FINAL;
    m_szRefusal[0] = '\0';
    if (m_hConnect == NULL || m_hGetFile != NULL || nOffset < 0) return 0;
    // SIZE's answer for this file just before, which this transfer is held
    // to; it is held for this transfer only.
    long long nBySize =
        m_pszSizeName != NULL && pszRemote != NULL && strcmp(m_pszSizeName, pszRemote) == 0 ? m_nSizeAnswer : -1;
    HoldSizeAnswer(NULL, -1);
    char szBuffer[kBlockSize];
    long long nSize = -1;
    if (nOffset > 0 && pszRemote != NULL && !FtpTextHasControlCharacter(pszRemote)) {
        CCallWatch watch(FTP_CALL_OPEN);
        // A refusal of TYPE shows in the replies to SIZE and REST.
        AskForBinary();
        // The size after a restart is the whole file's, which the reply that
        // opens the transfer may give as the part still to come.
        nSize = SizeOnServer(pszRemote, szBuffer);
        nBySize = nSize;
        if (pnSize != NULL) *pnSize = nSize;
        char szCount[24];
        FormatCount(nOffset, szCount);
        snprintf(szBuffer, kBlockSize, "REST %s", szCount);
        if (!FtpCommandA(m_hConnect, FALSE, FTP_TRANSFER_TYPE_BINARY, szBuffer, 0, NULL)) {
            DWORD dwError = GetLastError();
            int nCode = LastReplyCode(szBuffer, kBlockSize);
            int nFault = FaultOf(dwError, szBuffer);
            m_nFault = nCode >= 500 || (nCode >= 400 && nFault == FTP_FAULT_FINAL) ? FTP_FAULT_NO_RESTART : nFault;
            SetLastError(dwError);
            ReportError(szBuffer, "Error restarting %s: %s", pszRemote);
            return 0;
        }
    }
    m_hGetFile = OpenRemote(pszRemote, GENERIC_READ, szBuffer);
    if (m_hGetFile == NULL) {
        DWORD dwError = GetLastError();
        m_nFault = FaultOf(dwError, szBuffer);
        if (pszRemote == NULL || FtpTextHasControlCharacter(pszRemote)) {
            m_nFault = FTP_FAULT_FINAL;
        } else if (m_nFault == FTP_FAULT_CONNECTION && LastReplyCode(szBuffer, kBlockSize) >= 400) {
            // The server answered the request, and refused it for now.
            m_nFault = FTP_FAULT_REFUSED;
            LastResponse(szBuffer, kBlockSize);
            const char* pszLine = szBuffer + pelmor_reply::LastLineOffset(szBuffer, strlen(szBuffer));
            pelmor_reply::ShowableText(pszLine, strlen(pszLine), m_szRefusal, sizeof m_szRefusal);
        }
        SetLastError(dwError);
        return 0;
    }
    if (NamesDirectory(pszRemote)) {
        // Most servers refuse such a name, which was sent as given; some
        // (pyftpdlib, proftpd) drop the "/" and open the file named without
        // it, which is not what the name asked for.  Nothing of it is read.
        InternetCloseHandle(m_hGetFile);
        m_hGetFile = NULL;
        Report(szBuffer, "Error opening %s: %s", pszRemote, kDirectoryNameText);
        return 0;
    }
    // The reply that opened the transfer often names the file's size: after
    // the name, which the server may echo, and which may hold a count too.
    long long nCount = LastResponse(szBuffer, kBlockSize)
                           ? pelmor_reply::AnnouncedSize(szBuffer, strlen(szBuffer), pszRemote)
                           : -1;
    long long nAnnounced = nOffset > 0 ? nSize : nCount;
    // Known before the first block, for a sink that counts the bytes.
    if (pnSize != NULL) *pnSize = nAnnounced;

    long long nTotal = 0;
    int bComplete = 0;
    int bReadFailed = 0;
    DWORD dwReadError = ERROR_SUCCESS;
    CCallWatch watch(FTP_CALL_READ);
    for (;;) {
        DWORD nRead = 0;
        if (!InternetReadFile(m_hGetFile, szBuffer, kBlockSize, &nRead)) {
            bReadFailed = 1;
            dwReadError = GetLastError();
            break;
        }
        if (nRead == 0) {
            bComplete = 1;
            break;
        }
        if (!pfnSink(szBuffer, static_cast<int>(nRead), pContext)) break;
        nTotal += nRead;
        ReportProgress(nOffset + nTotal, szBuffer);
    }
    // Where the reply that opened the transfer named no size, the platform
    // may know it (the POSIX layer from the SIZE it sent itself); it is
    // asked while the file is still open, and only where it cannot tell
    // does the session send SIZE once the file is confirmed.
    long long nKnown = 0;
    if (bComplete && nAnnounced < 0 && nOffset == 0) nKnown = KnownFileSize(m_hGetFile);

    // The file is released before a failure is told: the service may learn
    // the server's own account of it (its final reply) only then.
    BOOL bReleased = InternetCloseHandle(m_hGetFile);
    DWORD dwReleaseError = GetLastError();
    m_hGetFile = NULL;
    if (bReadFailed) {
        DWORD dwExplained = Explained(dwReadError, szBuffer);
        m_nFault = FaultOf(dwExplained, szBuffer);
        SetLastError(dwExplained);
        ReportError(szBuffer, "Error reading %s: %s", pszRemote);
        return 0;
    }
    // The sink stopped the transfer: its own failure, which it tells.
    if (!bComplete) return 0;
    if (!bReleased) {
        m_nFault = FaultOf(dwReleaseError, szBuffer);
        SetLastError(dwReleaseError);
        ReportError(szBuffer, "Error reading %s: %s", pszRemote);
        return 0;
    }
    // The end of the data is not the end of the file: the server must
    // confirm it, and the count must reach the size the server gave.
    if (!Confirmed(pszRemote, "Error reading %s: %s", dwReleaseError, szBuffer)) {
        int nCode = LastReplyCode(szBuffer, kBlockSize);
        m_nFault = nCode >= 200 ? FaultOf(ERROR_INTERNET_EXTENDED_ERROR, szBuffer) : FTP_FAULT_CONNECTION;
        if (nCode >= 200 && nCode < 400) m_nFault = FTP_FAULT_CONNECTION;
        return 0;
    }
    // Every size the server gave is held to the others: SIZE's (before a
    // transfer from byte 0, or the one a restart asked) and the count of
    // the reply that opened the transfer, which after a restart may count
    // the whole file or the rest.
    if (nBySize >= 0 && nCount >= 0 && nCount != nBySize && (nOffset == 0 || nCount != nBySize - nOffset))
        return SizesDiffer(pszRemote, nBySize, nCount, szBuffer);
    if (nAnnounced < 0 && nOffset == 0) nAnnounced = nKnown != 0 ? nKnown : SizeOnServer(pszRemote, szBuffer);
    if (pnSize != NULL) *pnSize = nAnnounced;
    if (nAnnounced >= 0 && nOffset + nTotal < nAnnounced) {
        m_nFault = FTP_FAULT_CONNECTION;
        // Fewer bytes than announced: the data connection ended early.  More
        // is a file that grew while it was sent, every byte of it the file's.
        SetLastError(ERROR_INTERNET_CONNECTION_ABORTED);
        ReportError(szBuffer, "Error reading %s: %s", pszRemote);
        return 0;
    }
    m_nFault = FTP_FAULT_NONE;
    return 1;
}

int CFtpSession::PutFile(const char* pszRemote, FtpSourceProc pfnSource, void* pContext,
                         const char* pszServer, const char* pszUserId,
                         const char* pszPassword, const char* pszProxy) {
    if (!ReadyForTransfer(m_hPutFile, pszServer, pszUserId, pszPassword, pszProxy)) return 0;
    char szBuffer[kBlockSize];
    m_hPutFile = OpenRemote(pszRemote, GENERIC_WRITE, szBuffer);
    if (m_hPutFile == NULL) return 0;

    long long nTotal = 0;
    int bComplete = 0;
    for (;;) {
        unsigned nPlaced = pfnSource(szBuffer, kBlockSize, pContext);
        if (nPlaced == 0) {
            bComplete = 1;
            break;
        }
        if (nPlaced > static_cast<unsigned>(kBlockSize)) {
            // A count beyond the buffer cannot be sent without reading past it.
            SetLastError(ERROR_INVALID_PARAMETER);
            ReportError(szBuffer, "Error writing %s: %s", pszRemote);
            break;
        }
        // A block the service takes only in part is sent on from where it
        // stopped: skipping the rest would leave a hole in the remote file.
        DWORD nSent = 0;
        int bWriteFailed = 0;
        while (nSent < nPlaced) {
            DWORD nWritten = 0;
            if (!InternetWriteFile(m_hPutFile, szBuffer + nSent, nPlaced - nSent, &nWritten) ||
                nWritten == 0 || nWritten > nPlaced - nSent) {
                bWriteFailed = 1;
                break;
            }
            nSent += nWritten;
        }
        if (bWriteFailed) {
            ReportError(szBuffer, "Error writing %s: %s", pszRemote);
            break;
        }
        nTotal += nSent;
        ReportProgress(nTotal, szBuffer);
    }

    // Releasing the file ends the upload and reads the server's final reply.
    BOOL bReleased = InternetCloseHandle(m_hPutFile);
    DWORD dwReleaseError = GetLastError();
    m_hPutFile = NULL;
    if (!bComplete) return 0;
    if (!bReleased) {
        SetLastError(dwReleaseError);
        ReportError(szBuffer, "Error writing %s: %s", pszRemote);
        return 0;
    }
    // A service that reads the final reply without judging it leaves the
    // judgement to us: only 226 or 250 confirm the file.
    return Confirmed(pszRemote, "Error writing %s: %s", dwReleaseError, szBuffer);
}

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

void CFtpSession::KeepFault(char* pszBuffer) {
    // Reading the reply must not change the error the caller will read.
    DWORD dwError = GetLastError();
    m_nFault = FaultOf(dwError, pszBuffer);
    SetLastError(dwError);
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

// ---------------------------------------------------------------------------
// CFtpSession: file digests

namespace {

/// Each algorithm's names: HASH's (as FEAT and OPTS HASH write it), the X
/// command's, and the length of its value in hex digits.
struct CDigestKind {
    const char* pszHashName;
    const char* pszXCommand;
    int nHexLength;
};

const CDigestKind kDigestKinds[FTP_DIGEST_LAST + 1] = {
    {NULL, NULL, 0},
    {"CRC32", "XCRC", 8},
    {"MD5", "XMD5", 32},
    {"SHA-1", "XSHA1", 40},
    {"SHA-256", "XSHA256", 64},
    {"SHA-512", "XSHA512", 128},
};

int IsKnownDigest(int nAlgorithm) {
    return nAlgorithm > FTP_DIGEST_NONE && nAlgorithm <= FTP_DIGEST_LAST;
}

/// The algorithm whose HASH name is the nLength characters at pszName.
int DigestByHashName(const char* pszName, size_t nLength) {
    for (int n = FTP_DIGEST_CRC32; n <= FTP_DIGEST_LAST; ++n) {
        const char* pszKnown = kDigestKinds[n].pszHashName;
        if (strlen(pszKnown) == nLength && strncasecmp(pszKnown, pszName, nLength) == 0) return n;
    }
    return FTP_DIGEST_NONE;
}

/// Reads FEAT's reply (all of its lines that the service kept): what HASH
/// lists, the X commands named, RANG.  *pnCurrent gets HASH's present
/// choice, marked "*".  Yields 1 when the text held any feature line.
int ReadDigestFeatures(const char* pszReply, int* pnHash, int* pnX, int* pbRange, int* pnCurrent) {
    int bFeatureLines = 0;
    for (const char* pszLine = pszReply; *pszLine != '\0';) {
        size_t nLine = strcspn(pszLine, "\r\n");
        const char* pszEnd = pszLine + nLine;
        // Feature lines begin with a space; the first and last carry the code.
        if (*pszLine == ' ') {
            bFeatureLines = 1;
            const char* p = pszLine + strspn(pszLine, " ");
            size_t nName = strcspn(p, " \r\n");
            if (nName == 4 && strncasecmp(p, "HASH", 4) == 0) {
                p += 4;
                while (p < pszEnd && *p == ' ') ++p;
                while (p < pszEnd) {
                    size_t nItem = strcspn(p, ";\r\n");
                    if (p + nItem > pszEnd) nItem = static_cast<size_t>(pszEnd - p);
                    int bCurrent = nItem > 0 && p[nItem - 1] == '*';
                    int nAlgorithm = DigestByHashName(p, bCurrent ? nItem - 1 : nItem);
                    if (nAlgorithm != FTP_DIGEST_NONE) {
                        *pnHash |= 1 << nAlgorithm;
                        if (bCurrent) *pnCurrent = nAlgorithm;
                    }
                    p += nItem;
                    if (p < pszEnd && *p == ';') ++p;
                }
            } else if (nName == 4 && strncasecmp(p, "RANG", 4) == 0) {
                *pbRange = 1;
            } else {
                for (int n = FTP_DIGEST_CRC32; n <= FTP_DIGEST_LAST; ++n) {
                    const char* pszCommand = kDigestKinds[n].pszXCommand;
                    if (strlen(pszCommand) == nName && strncasecmp(p, pszCommand, nName) == 0) *pnX |= 1 << n;
                }
            }
        }
        pszLine = pszEnd + strspn(pszEnd, "\r\n");
    }
    return bFeatureLines;
}

/// Reads nLength hex digits at pszText, lower-cased into pszHex; yields 0
/// unless there are exactly that many, followed by the end or a space.
int ReadHexValue(const char* pszText, int nLength, char* pszHex, const char** ppszAfter) {
    int i = 0;
    for (; isxdigit(static_cast<unsigned char>(pszText[i])); ++i) {
        if (i >= nLength) return 0;
        pszHex[i] = static_cast<char>(tolower(static_cast<unsigned char>(pszText[i])));
    }
    if (i != nLength || (pszText[i] != '\0' && pszText[i] != ' ')) return 0;
    pszHex[i] = '\0';
    *ppszAfter = pszText + i;
    return 1;
}

/// HASH's reply line: "213 <algorithm> <start>-<end> <value> <name>".  The
/// end is the last byte's place (as the extension writes it) or the one
/// after it (as some servers do); either must match the range asked for.
int ReadHashReply(const char* pszLine, int nAlgorithm, const char* pszRemote, long long nStart, long long nEnd,
                  char* pszHex) {
    if (pelmor_reply::FinalReplyCode(pszLine, strlen(pszLine)) != 213) return 0;
    const char* p = pszLine + 4;
    size_t nName = strcspn(p, " ");
    if (DigestByHashName(p, nName) != nAlgorithm || p[nName] != ' ') return 0;
    p += nName + 1;
    const char* pszLineEnd = p + strlen(p);
    const char* pszEnd = NULL;
    long long nFirst = pelmor_reply::ReadCount(p, pszLineEnd, &pszEnd);
    if (nFirst < 0 || nFirst != nStart || *pszEnd != '-') return 0;
    long long nLast = pelmor_reply::ReadCount(pszEnd + 1, pszLineEnd, &pszEnd);
    if (nLast < 0 || *pszEnd != ' ') return 0;
    if (nEnd >= 0 && nLast != nEnd && !(nEnd > nStart && nLast == nEnd - 1)) return 0;
    if (!ReadHexValue(pszEnd + 1, kDigestKinds[nAlgorithm].nHexLength, pszHex, &pszEnd)) return 0;
    // The name is the rest of the line, exactly the one asked for.
    return *pszEnd == ' ' && strcmp(pszEnd + 1, pszRemote) == 0 ? 1 : 0;
}

/// The algorithm HASH's reply line names ("213 <algorithm> ..."), or none.
int HashReplyAlgorithm(const char* pszLine) {
    if (strlen(pszLine) < 4) return FTP_DIGEST_NONE;
    const char* p = pszLine + 4;
    return DigestByHashName(p, strcspn(p, " "));
}

/// An X command's reply line: "2xx <value>", or "2xx <value> <name>" with
/// the name asked for.
int ReadXReply(const char* pszLine, int nAlgorithm, const char* pszRemote, char* pszHex) {
    int nCode = pelmor_reply::FinalReplyCode(pszLine, strlen(pszLine));
    if (nCode < 200 || nCode >= 300) return 0;
    const char* pszAfter = NULL;
    if (!ReadHexValue(pszLine + 4, kDigestKinds[nAlgorithm].nHexLength, pszHex, &pszAfter)) return 0;
    return *pszAfter == '\0' || strcmp(pszAfter + 1, pszRemote) == 0 ? 1 : 0;
}

}  // namespace

const char* FtpDigestName(int nAlgorithm) {
    return IsKnownDigest(nAlgorithm) ? kDigestKinds[nAlgorithm].pszHashName : NULL;
}

int FtpDigestHexLength(int nAlgorithm) {
    return IsKnownDigest(nAlgorithm) ? kDigestKinds[nAlgorithm].nHexLength : 0;
}

int CFtpSession::AskCommand(const char* pszCommand, DWORD dwType, char* pszBuffer) {
    // The reply before, to tell it from this command's own.
    char szBefore[kTextBuffer];
    LastResponse(szBefore, sizeof szBefore);
    BOOL bAnswered = FtpCommandA(m_hConnect, FALSE, dwType, pszCommand, 0, NULL);
    DWORD dwError = GetLastError();
    int nCode = 0;
    int bSameAsBefore = 0;
    // A refusal is the server's answer; anything else left no reply to read.
    if ((bAnswered || dwError == ERROR_INTERNET_EXTENDED_ERROR) && LastResponse(pszBuffer, kBlockSize)) {
        bSameAsBefore = strncmp(pszBuffer, szBefore, sizeof szBefore - 1) == 0;
        const char* pszLine = pszBuffer + pelmor_reply::LastLineOffset(pszBuffer, strlen(pszBuffer));
        nCode = pelmor_reply::FinalReplyCode(pszLine, strlen(pszLine));
    }
    // A failure that shows the reply before, no refusal, got no reply: wine's
    // WinINet gives that when the connection broke.  (One that shows a new
    // reply below 400 is a reply it could not read, such as a line too long:
    // the server's answer.)
    if (!bAnswered && (nCode == 0 || (nCode < 400 && bSameAsBefore))) {
        if (dwError == ERROR_INTERNET_EXTENDED_ERROR || dwError == ERROR_SUCCESS)
            dwError = ERROR_INTERNET_CONNECTION_ABORTED;
        m_nFault = FaultOf(dwError, pszBuffer);
        pszBuffer[0] = '\0';
        SetLastError(dwError);
        return 0;
    }
    m_nFault = FTP_FAULT_FINAL;
    if (nCode == 0) pszBuffer[0] = '\0';
    return nCode;
}

int CFtpSession::DigestCommand(const char* pszCommand, char* pszBuffer, DWORD dwType) {
    int nCode = AskCommand(pszCommand, dwType, pszBuffer);
    // The reply's last line, where its code and its value are.
    const char* pszLine = pszBuffer + pelmor_reply::LastLineOffset(pszBuffer, strlen(pszBuffer));
    memmove(pszBuffer, pszLine, strlen(pszLine) + 1);
    return nCode;
}

int CFtpSession::LearnDigests() {
    if (m_bDigestsKnown) return 1;
    m_nHashDigests = m_nXDigests = m_bHashRange = 0;
    m_nHashAlgorithm = FTP_DIGEST_NONE;
    char szBuffer[kBlockSize];
    // What the server offers does not depend on the transfer type: binary
    // is asked for only before a digest (AskDigest), and a connection whose
    // first transfer comes first gets TYPE I once, from that transfer.
    int nCode = AskCommand("FEAT", kNoType, szBuffer);
    // No reply: the offer is not known, and is asked for again.
    if (nCode == 0) return 0;
    // A server without FEAT offers nothing.
    if (nCode != 211 ||
        ReadDigestFeatures(szBuffer, &m_nHashDigests, &m_nXDigests, &m_bHashRange, &m_nHashAlgorithm)) {
        m_bDigestsKnown = 1;
        return 1;
    }
    // Only the reply's last line came through (wine's WinINet keeps no
    // more): what FEAT would list is asked for one by one.  OPTS HASH alone
    // names HASH's present choice; a server without HASH refuses it.
    int bRefused = 0;
    nCode = DigestCommand("OPTS HASH", szBuffer, kNoType);
    if (nCode == 0) return 0;
    if (nCode == 200) {
        for (int n = FTP_DIGEST_LAST; n >= FTP_DIGEST_CRC32; --n) {
            char szCommand[32];
            snprintf(szCommand, sizeof szCommand, "OPTS HASH %s", kDigestKinds[n].pszHashName);
            nCode = DigestCommand(szCommand, szBuffer, kNoType);
            if (nCode == 0) return 0;
            if (nCode == 200) {
                m_nHashDigests |= 1 << n;
                m_nHashAlgorithm = n;
            }
        }
        // RANG alone is a malformed request to a server that knows it (501)
        // and an unknown command (500, 502) to one that does not.
        nCode = DigestCommand("RANG", szBuffer, kNoType);
        if (nCode == 0) return 0;
        m_bHashRange = nCode == 501 || nCode == 504;
    }
    for (int n = FTP_DIGEST_CRC32; n <= FTP_DIGEST_LAST; ++n) {
        // Likewise an X command without its file name.
        nCode = DigestCommand(kDigestKinds[n].pszXCommand, szBuffer, kNoType);
        if (nCode == 0) return 0;
        if (nCode == 501 || nCode == 504) m_nXDigests |= 1 << n;
        bRefused = nCode >= 400;
    }
    // A refusal may be the reply before, given again for a connection that
    // broke (wine's WinINet): the connection must still answer.  Every
    // server has NOOP.
    if (bRefused && !FtpCommandA(m_hConnect, FALSE, kNoType, "NOOP", 0, NULL)) {
        DWORD dwError = GetLastError();
        if (dwError == ERROR_INTERNET_EXTENDED_ERROR || dwError == ERROR_SUCCESS)
            dwError = ERROR_INTERNET_CONNECTION_ABORTED;
        m_nFault = FaultOf(dwError, szBuffer);
        if (m_nFault == FTP_FAULT_FINAL) m_nFault = FTP_FAULT_CONNECTION;
        SetLastError(dwError);
        return 0;
    }
    m_bDigestsKnown = 1;
    return 1;
}

int CFtpSession::GetDigestAlgorithms(int* pnRanged) {
    if (pnRanged != NULL) *pnRanged = 0;
    if (!ReadyForTransfer(NULL, NULL, NULL, NULL, NULL) || !LearnDigests()) return -1;
    if (pnRanged != NULL) *pnRanged = m_nXDigests | (m_bHashRange ? m_nHashDigests : 0);
    return m_nHashDigests | m_nXDigests;
}

int CFtpSession::GetFileDigest(const char* pszRemote, int nAlgorithm, long long nSize, char* pszHex) {
    if (AskDigest(pszRemote, nAlgorithm, 0, 0, nSize, pszHex)) return 1;
    // Nothing of a reply that could not be used is given on.
    pszHex[0] = '\0';
    return 0;
}

int CFtpSession::GetRangeDigest(const char* pszRemote, int nAlgorithm, long long nStart, long long nEnd,
                                char* pszHex) {
    pszHex[0] = '\0';
    if (nStart < 0 || nEnd <= nStart) {
        m_nFault = FTP_FAULT_FINAL;
        return 0;
    }
    if (AskDigest(pszRemote, nAlgorithm, 1, nStart, nEnd, pszHex)) return 1;
    pszHex[0] = '\0';
    return 0;
}

int CFtpSession::AskDigest(const char* pszRemote, int nAlgorithm, int bPart, long long nStart, long long nEnd,
                           char* pszHex) {
    pszHex[0] = '\0';
    m_nFault = FTP_FAULT_FINAL;
    if (pszRemote == NULL || FtpTextHasControlCharacter(pszRemote) || !IsKnownDigest(nAlgorithm)) return 0;
    if (!ReadyForTransfer(NULL, NULL, NULL, NULL, NULL)) return 0;
    if (!LearnDigests()) return 0;
    const int nBit = 1 << nAlgorithm;
    // The digests are of the file's bytes as a binary transfer sends them.
    AskForBinary();
    char szBuffer[kBlockSize];
    char szCommand[kBlockSize];
    char szStart[24];
    char szEnd[24];
    FormatCount(nStart, szStart);
    FormatCount(nEnd, szEnd);
    // A part goes by the X command where there is one: it names its range
    // itself, where RANG stays set for the next transfer if HASH passes it
    // over (proftpd's does).
    int bHash = (m_nHashDigests & nBit) && (!bPart || (m_bHashRange && !(m_nXDigests & nBit)));
    if (bHash) {
        for (int nTry = 1;; ++nTry) {
            int bChosenNow = m_nHashAlgorithm != nAlgorithm;
            if (bChosenNow) {
                snprintf(szCommand, sizeof szCommand, "OPTS HASH %s", kDigestKinds[nAlgorithm].pszHashName);
                if (DigestCommand(szCommand, szBuffer) != 200) return 0;
                m_nHashAlgorithm = nAlgorithm;
            }
            if (bPart) {
                // RANG counts the last byte in.
                char szLast[24];
                FormatCount(nEnd - 1, szLast);
                snprintf(szCommand, sizeof szCommand, "RANG %s %s", szStart, szLast);
                int nCode = DigestCommand(szCommand, szBuffer);
                if (nCode < 200 || nCode >= 400) return 0;
            }
            int bSent =
                snprintf(szCommand, sizeof szCommand, "HASH %s", pszRemote) < static_cast<int>(sizeof szCommand);
            int nCode = bSent ? DigestCommand(szCommand, szBuffer) : 0;
            int bUsable = nCode != 0 && ReadHashReply(szBuffer, nAlgorithm, pszRemote, nStart, nEnd, pszHex);
            // The range is reset, so that no later transfer takes it for its own.
            if (bPart) {
                int nFault = m_nFault;
                DigestCommand("RANG 1 0", szCommand);
                m_nFault = nFault;
            }
            // A value by another algorithm than the one set: the server's
            // choice is its default again, as after a logon redone under the
            // session (the POSIX layer logs on anew once the control
            // connection broke).  It is set again, once.
            int nReplied = nCode == 213 ? HashReplyAlgorithm(szBuffer) : FTP_DIGEST_NONE;
            if (bUsable || bChosenNow || nTry > 1 || nReplied == FTP_DIGEST_NONE || nReplied == nAlgorithm)
                return bUsable;
            m_nHashAlgorithm = nReplied;
        }
    }
    if (!(m_nXDigests & nBit)) return 0;
    int nLength = bPart ? snprintf(szCommand, sizeof szCommand, "%s %s %s %s", kDigestKinds[nAlgorithm].pszXCommand,
                                   pszRemote, szStart, szEnd)
                        : snprintf(szCommand, sizeof szCommand, "%s %s", kDigestKinds[nAlgorithm].pszXCommand,
                                   pszRemote);
    if (nLength >= static_cast<int>(sizeof szCommand)) return 0;
    if (DigestCommand(szCommand, szBuffer) == 0) return 0;
    return ReadXReply(szBuffer, nAlgorithm, pszRemote, pszHex);
}
