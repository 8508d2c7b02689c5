// CFtpSession's transfers: GetFileFacts, GetFile, GetFileFrom, PutFile,
// and the checks that a file arrived whole.
#include "session/ftpsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "inet/replytext.h"
#include "session/sessionparts.h"

using namespace pelmor_session;

namespace {

/// A remote name ending in "/" names a directory, never a file.
int NamesDirectory(const char* pszRemote) {
    size_t nLength = strlen(pszRemote);
    return nLength > 0 && pszRemote[nLength - 1] == '/';
}

/// Why a file the server opened for such a name is not taken (the POSIX
/// layer's text for PELMOR_ERROR_FTP_NAMED_AS_DIRECTORY, the same case).
const char kDirectoryNameText[] = "The server opened it as a file, but a name ending in / names a directory.";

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
    TellFailure(pszBuffer);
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
        TellFailure("An FTP file retrieval is already in progress.");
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
        TellFailure(pszBuffer);
    }
    return hFile;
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
