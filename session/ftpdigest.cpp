// CFtpSession's file digests: what the server offers (FEAT or probes) and
// the digest of a file or a range of it.
#include "session/ftpsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "inet/replytext.h"
#include "session/sessionparts.h"
#include "session/digestreply.h"

using namespace pelmor_session;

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
