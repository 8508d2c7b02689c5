// The text and the kind of a failure: the error-text ring (ErrorText), the
// reading of the server's last reply, Report, FaultOf, and the checks of
// texts that go into a command.
#include "session/ftpsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "inet/replytext.h"
#include "session/sessionparts.h"

using namespace pelmor_session;

namespace {

// The error-text ring.  Each thread has one of its own, so sessions on
// several threads (a batch list over several connections) never write into
// a text another thread is still reading; on one thread it is the ring every
// session there shares.
thread_local char t_szErrorText[4][kTextBuffer];
thread_local int t_nErrorSlot = 0;

/// The reason given for a failure after which the server's last reply is
/// one that lets a logon or a transfer go on (IsStepReply): no answer came
/// to the command after it.  Under wine's WinINet a closed control
/// connection and a reply that did not come in time leave the same error.
const char kNoAnswer[] = "The server did not answer: it closed the connection, or its reply did not come in time.";

/// Yields 1 for the codes with which a server lets a logon, or a
/// transfer, go on to its next step: the greeting (220), logged on (230),
/// user name taken (331), a command done (200: TYPE, PORT), passive mode
/// (227, 229), a restart point taken (350), a transfer opened (125, 150)
/// or confirmed (226, 250), and the answers to the questions a session
/// asks on the way (211 FEAT, 213 SIZE and MDTM, 257 PWD).  After a failure
/// such a reply is an earlier step's: WinINet keeps it as the last reply
/// when the next command got none.  Any other answer below 400 where one of these was due (such as
/// 314 to USER, PASS, TYPE or RETR) is the server's own refusal of the step.
int IsStepReply(int nCode) {
    switch (nCode) {
    case 125: case 150: case 200: case 211: case 213: case 220: case 226: case 227: case 229: case 230: case 250:
    case 257: case 331: case 350:
        return 1;
    default:
        return 0;
    }
}

}  // namespace

namespace pelmor_session {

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

int IsRefusal(int nCode) {
    return nCode >= 400 || (nCode >= 100 && !IsStepReply(nCode));
}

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

int LastReplyCode(char* pszText, DWORD nSize) {
    return LastResponse(pszText, nSize) ? pelmor_reply::ResponseCode(pszText, strlen(pszText)) : 0;
}

const char* LastReplyLine(char* pszText, DWORD nSize, int nCode) {
    if (!LastResponse(pszText, nSize)) return NULL;
    size_t nLength = strlen(pszText);
    const char* pszLine = pszText + pelmor_reply::LastLineOffset(pszText, nLength);
    return pelmor_reply::FinalReplyCode(pszLine, strlen(pszLine)) == nCode ? pszLine : NULL;
}

}  // namespace pelmor_session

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

void CFtpSession::TellFailure(const char* pszLine) {
    if (m_pfnStatus == NULL) return;
    snprintf(m_szFailure, sizeof m_szFailure, "%s", pszLine);
    m_pfnStatus(pszLine);
}

void CFtpSession::Report(char* pszBuffer, const char* pszFormat, const char* pszFirst, const char* pszSecond) {
    if (m_pfnStatus == NULL) return;
    snprintf(pszBuffer, kBlockSize, pszFormat, OrEmpty(pszFirst), OrEmpty(pszSecond));
    TellFailure(pszBuffer);
}

void CFtpSession::ReportError(char* pszBuffer, const char* pszFormat, const char* pszName) {
    // Without a callback the error-text ring is left alone.
    if (m_pfnStatus == NULL) return;
    Report(pszBuffer, pszFormat, pszName, ErrorText());
}

DWORD CFtpSession::Explained(DWORD dwError, char* pszBuffer) {
    if (dwError != ERROR_SUCCESS && SystemText(dwError, pszBuffer, kTextBuffer - 1) != 0) return dwError;
    if (IsRefusal(LastReplyCode(pszBuffer, kBlockSize))) return dwError;
    // Neither the system nor the server has words for it: the transfer's
    // connection ended before the file did.
    return ERROR_INTERNET_CONNECTION_ABORTED;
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
    // Wine's WinINet reports a control connection lost under a command of
    // a transfer as a request still in progress.
    case ERROR_FTP_TRANSFER_IN_PROGRESS:
    case ERROR_INTERNET_EXTENDED_ERROR:
    case ERROR_HANDLE_EOF:
    case ERROR_SUCCESS:
        return FTP_FAULT_CONNECTION;
    default:
        return FTP_FAULT_FINAL;
    }
}

void CFtpSession::KeepFault(char* pszBuffer) {
    // Reading the reply must not change the error the caller will read.
    DWORD dwError = GetLastError();
    m_nFault = FaultOf(dwError, pszBuffer);
    SetLastError(dwError);
}
