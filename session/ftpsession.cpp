// CFtpSession's settings, its logon and its close, and the text helpers
// the session's files share.
#include "session/ftpsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "inet/replytext.h"
#include "session/sessionparts.h"

using namespace pelmor_session;

namespace {

const char kAgent[] = "CZelFTP";
const INTERNET_PORT kProxyPort = 1555;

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

/// Yields 1 when pszText is null or fits a 256-character buffer.
int FitsLogonBuffer(const char* pszText) {
    return pszText == NULL || strlen(pszText) <= CFtpSession::MAX_LOGON_TEXT;
}

}  // namespace

namespace pelmor_session {

int SetText(char** ppszField, const char* pszText, int bWipe) {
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

}  // namespace pelmor_session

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
    m_szFailure[0] = '\0';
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
        TellFailure(szMessage);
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

    // The host connected to is the server, or the proxy; either may name
    // its port ("host:2121", "[::1]:2121").  Through a proxy the server's
    // name goes into the user as it is, its port with it.
    char szHost[kTextBuffer];
    INTERNET_PORT nPort = INTERNET_INVALID_PORT_NUMBER;
    if (!bRefused) bRefused = !FtpSplitHost(m_pszProxy != NULL ? m_pszProxy : m_pszServer, szHost, sizeof szHost,
                                            &nPort);
    if (!bRefused && m_pszProxy != NULL) {
        size_t nUser = strlen(szUser);
        snprintf(szUser + nUser, sizeof szUser - nUser, "@%s", m_pszServer);
        if (nPort == INTERNET_INVALID_PORT_NUMBER) nPort = kProxyPort;
    }

    if (bRefused) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (ApplyTls() && ApplyTimeouts()) {
        CCallWatch watch(FTP_CALL_LOGON);
        m_hConnect = InternetConnectA(m_hInternet, szHost, nPort, szUser, szPassword,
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
        TellFailure(szMessage);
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
