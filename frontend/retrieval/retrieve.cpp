#include <stdio.h>
#include <string.h>

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "frontend/reporting/fileresult.h"
#include "frontend/reporting/console.h"
#include "frontend/reporting/meter.h"
#include "frontend/retrieval/retrieval.h"
#include "frontend/local/localtree.h"
#include "frontend/options/options.h"
#include "frontend/platform/platform.h"
#include "frontend/reporting/report.h"
#include "frontend/retrieval/retry.h"
#include "frontend/retrieval/sinkchain.h"
#include "frontend/local/outputfile.h"
#include "frontend/platform/platform.h"
#include "session/ftpsession.h"

namespace {

/// Yields 1 for the session's own progress message, a count (digits after
/// an optional '-') and " bytes transferred".  Any other text that merely
/// holds those words, such as a server's refusal, is a message to show.
int IsProgressMessage(const char* pszMessage) {
    const char* p = pszMessage;
    if (*p == '-') ++p;
    if (*p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9') ++p;
    return strcmp(p, " bytes transferred") == 0 ? 1 : 0;
}

/// The session's last status message on this thread that was not progress:
/// a failed file's reason.
thread_local char t_szLastMessage[256];

}  // namespace

/// The lines of a retrieval with -r or -c.  The session's messages pass
/// through HoldFailure while its attempts run: progress goes on as dots,
/// "Opening" is said on the first attempt only, and any other message (the
/// failure of an attempt) is held.  A failure that is then recovered is
/// told by one line of the command's own; one that ends the retrieval has
/// its held lines printed.
struct CAttemptLines {
    FtpStatusProc m_pfnPrint;  // the session's own callback
    int m_nAttempt;
    int m_bDotLast;            // the last thing printed was a dot
    size_t m_nHeld;
    char m_szHeld[2048];
};

namespace {

thread_local CAttemptLines* t_pLines = NULL;

int HoldFailure(const char* pszMessage) {
    CAttemptLines* pLines = t_pLines;
    if (IsProgressMessage(pszMessage)) {
        pLines->m_bDotLast = DotsShown();
        return pLines->m_pfnPrint(pszMessage);
    }
    if (strncmp(pszMessage, "Opening ", 8) == 0) {
        if (pLines->m_nAttempt > 1) return 1;
        pLines->m_bDotLast = 0;
        return pLines->m_pfnPrint(pszMessage);
    }
    GuardActivity();
    size_t nLength = strlen(pszMessage);
    if (pLines->m_nHeld + nLength + 1 < sizeof pLines->m_szHeld) {
        memcpy(pLines->m_szHeld + pLines->m_nHeld, pszMessage, nLength + 1);
        pLines->m_nHeld += nLength + 1;
    }
    return 1;
}

/// Prints the held lines, each as the session's callback would have.
void PrintHeld(CAttemptLines* pLines) {
    for (size_t nAt = 0; nAt < pLines->m_nHeld; nAt += strlen(pLines->m_szHeld + nAt) + 1)
        pLines->m_pfnPrint(pLines->m_szHeld + nAt);
    if (pLines->m_nHeld > 0) pLines->m_bDotLast = 0;
    pLines->m_nHeld = 0;
}

/// A line of the command's own between attempts, on a line of its own.
void PrintAttemptLine(CAttemptLines* pLines, const char* pszFormat, const char* pszInput, const char* pszWhat) {
    if (pLines->m_bDotLast) ConsoleWrite("\n");
    pLines->m_bDotLast = 0;
    ConsolePrintf(pszFormat, pszInput, pszWhat);
}

/// An output that cannot take back what it was given, whose kept bytes
/// cannot be proved to be the start of the file, fails: the line and the
/// reason say why.  Yields 0.
int CannotResume(CAttemptLines* pLines, const char* pszInput, const char* pszWhy, CFileResult* pResult) {
    PrintAttemptLine(pLines, "Cannot resume %s: %s, and what was written cannot be taken back\n", pszInput, pszWhy);
    snprintf(pResult->m_szReason, sizeof pResult->m_szReason,
             "Cannot resume %s: %s, and what was written cannot be taken back", pszInput, pszWhy);
    return 0;
}

/// Retrieves pszInput with -r or -c through pChain: after a fault that may
/// pass, logs on again and resumes where that is proved: the facts the
/// server tells before each attempt are those the kept bytes came with.
/// pOutput is the output file, or null for standard output.  pFacts, when
/// given, are what the server told of the file just before (with -c), and
/// the facts a partial file taken over came with.  Yields 1 when the whole
/// file arrived; pResult gets the attempts.
int RetrieveAttempts(CFtpSession* pSession, const COptions& options, const char* pszInput, CSinkChain* pChain,
                     COutputFile* pOutput, const CRemoteFacts* pFacts, CAttemptLines* pLines,
                     CRemoteFacts& kept, CFileResult* pResult, int* pbWriteFailed) {
    CAttemptFacts facts;
    // An output that cannot be read back or emptied is only ever added to.
    facts.m_bRewritable = pOutput != NULL && !pOutput->WritesDirectly();
    facts.m_nAttemptsLeft = options.m_nRetries;
    // The facts the kept bytes came with (in kept), and those the server
    // tells now.
    CRemoteFacts now;
    int bToldNow = pFacts != NULL;
    if (pFacts != NULL) now = *pFacts;
    if (pOutput != NULL && pOutput->Kept() > 0 && pFacts != NULL) {
        // Its facts file holds the facts the server tells now.
        kept = now;
        pChain->SetKept(pOutput->Kept());
        pResult->m_nKeptBefore = pOutput->Kept();
        if (WhyNoResume(kept, now, pChain->Kept()) == NULL) {
            char szKept[24];
            snprintf(szKept, sizeof szKept, "%lld", pChain->Kept());
            ConsolePrintf("Continuing %s from byte %s, kept by an earlier run\n", pszInput, szKept);
            facts.m_bEarlierRun = 1;
        }
    }
    if (!pChain->NotifyBegin() && pOutput != NULL) {
        // An observer found what is kept not to be the file's start (-i: its
        // digest): fetched from byte 0, as the earlier run's data ends here.
        if (!pOutput->Restart()) {
            *pbWriteFailed = 1;
            return 0;
        }
        pChain->Restarted();
        pResult->m_nKeptBefore = 0;
        facts.m_bEarlierRun = 0;
    }
    int nWait = 1;
    int bLoggedOn = pSession->IsConnected();
    // An output only added to, which cannot take back what it was given,
    // is fetched from the start with what it has passed over, once the
    // server would not restart.
    int bFromStart = 0;
    for (;;) {
        long long nBefore = pChain->Kept();
        int bComplete = 0;
        facts.m_nFault = FTP_FAULT_CONNECTION;
        facts.m_bLogonFailed = 0;
        ++pResult->m_nAttempts;
        if (!bLoggedOn) {
            bLoggedOn = pSession->Connect(NULL, NULL, NULL, NULL) != NULL;
            facts.m_nFault = pSession->Fault();
            facts.m_bLogonFailed = !bLoggedOn;
        }
        // Before the first fetch from byte 0 the time alone, the size coming
        // with the transfer; before each later attempt the size and the time,
        // the size held to the one the transfer tells.
        if (bLoggedOn && !bToldNow) {
            now = CRemoteFacts();
            int bSize = pChain->Kept() > 0 || pResult->m_nAttempts > 1;
            if (!pSession->GetFileFacts(pszInput, bSize ? &now.m_nSize : NULL, now.m_szModified)) now = CRemoteFacts();
        }
        bToldNow = 0;
        // Kept bytes whose transfer told no size are of the size SIZE gives
        // now where the time proves the file unchanged.
        if (pChain->Kept() > 0 && kept.m_nSize < 0 && kept.m_szModified[0] != '\0' &&
            strcmp(kept.m_szModified, now.m_szModified) == 0)
            kept.m_nSize = now.m_nSize;
        const char* pszWhy = bLoggedOn && pChain->Kept() > 0 ? WhyNoResume(kept, now, pChain->Kept()) : NULL;
        if (pszWhy != NULL && !facts.m_bRewritable) {
            return CannotResume(pLines, pszInput, pszWhy, pResult);
        }
        if (pszWhy != NULL) {
            // What is kept is not proved to be the start of the file the
            // server holds now: it is fetched from byte 0.
            if (!pOutput->Restart()) {
                *pbWriteFailed = 1;
                return 0;
            }
            PrintAttemptLine(pLines, "Starting %s over from byte 0: %s\n", pszInput, pszWhy);
            pChain->Restarted();
            facts.m_bEarlierRun = 0;
        }
        // The bytes this attempt brings from byte 0 come with what the
        // server tells now.
        if (pChain->Kept() == 0) kept = now;
        long long nOverlap = pChain->Kept() < kOverlap ? pChain->Kept() : kOverlap;
        long long nSize = -1;
        long long nFrom = 0;
        if (bLoggedOn) {
            if (facts.m_bRewritable && pChain->Kept() > 0 && !pChain->ReadTail()) {
                *pbWriteFailed = 1;
                return 0;
            }
            // Kept bytes that look like the file's start cannot tell a server
            // that ignored REST: the file is asked for from its start, and
            // what is kept passed over.
            int bPassOver = bFromStart || (pChain->Kept() > kOverlap && pChain->OverlapLooksLikeStart());
            nFrom = pChain->BeginAttempt(bPassOver);
            pChain->SetSize(kept.m_nSize, &nSize);
            bComplete = pSession->GetFileFrom(pszInput, nFrom, CSinkChain::Sink, pChain, &nSize);
            pChain->SetSize(kept.m_nSize, NULL);
            facts.m_nFault = pSession->Fault();
            if (nOverlap == 0) {
                // Fetched from byte 0: the kept bytes are of the size the
                // transfer told, where SIZE gave none; of none where the two
                // differ or the file grew on the way.
                if (kept.m_nSize < 0) kept.m_nSize = nSize;
                if ((nSize >= 0 && nSize != kept.m_nSize) || pChain->Grew()) kept.m_nSize = -1;
            } else if (bComplete && (pChain->Kept() != kept.m_nSize || (nSize >= 0 && nSize != kept.m_nSize))) {
                pChain->SetChanged();
            }
            // The file ended within what was kept: not the file we began.
            if (bComplete && pChain->Compared() < nOverlap) pChain->SetDiffered();
            if (pChain->TooLong() || pChain->Differed() || pChain->Changed()) bComplete = 0;
        }
        pResult->m_nFault = facts.m_nFault;
        if (pChain->Compared() > 0 && !pChain->Differed()) pResult->m_fChecked |= kCheckedOverlap;
        if (bComplete) {
            pLines->m_nHeld = 0;
            return 1;
        }
        facts.m_bWriteFailed = pChain->WriteFailed();
        facts.m_bDiffered = pChain->Differed();
        facts.m_bTooLong = pChain->TooLong();
        facts.m_bChanged = pChain->Changed();
        facts.m_bFromStart = nFrom == 0;
        // No size for the kept bytes, nor a time by which a later SIZE could
        // be taken for theirs.
        facts.m_bNoSize = pChain->Kept() > 0 && kept.m_nSize < 0 && kept.m_szModified[0] == '\0';
        facts.m_nGained = pChain->Kept() - nBefore;
        CRetryDecision decision = DecideRetry(facts);
        if (decision.m_bCountsAttempt) --facts.m_nAttemptsLeft;
        if (decision.m_bEndsEarlierRun) facts.m_bEarlierRun = 0;
        if (decision.m_step == kRetryWriteFailed) *pbWriteFailed = 1;
        if (decision.m_step == kRetryGiveUp && pChain->Kept() > 0 && !facts.m_bRewritable &&
            (facts.m_bNoSize || facts.m_bChanged)) {
            // No later attempt could prove a resume.
            PrintHeld(pLines);
            return CannotResume(pLines, pszInput,
                                facts.m_bChanged ? "it changed on the server" : WhyNoResume(kept, now, 1), pResult);
        }
        if (decision.m_step == kRetryGiveUp || decision.m_step == kRetryWriteFailed) return 0;
        if (decision.m_step == kRetryRestart && !pOutput->Restart()) return 0;
        if (decision.m_step == kRetryFromStart) bFromStart = 1;
        // The failure is recovered: its lines give way to the recovery's.
        pLines->m_nHeld = 0;
        ++pLines->m_nAttempt;
        ++pResult->m_nRecoveries;
        char szWhat[512];
        // A refusal is told in the server's words.
        char szBroke[320];
        if (!facts.m_bLogonFailed && facts.m_nFault == FTP_FAULT_REFUSED) {
            snprintf(szBroke, sizeof szBroke, "%s (%s)", WhatBroke(facts), pSession->Refusal());
        } else {
            snprintf(szBroke, sizeof szBroke, "%s", WhatBroke(facts));
        }
        if (facts.m_bLogonFailed) {
            snprintf(szWhat, sizeof szWhat, "%s; attempt %d in %d s\n", szBroke, pResult->m_nAttempts + 1, nWait);
        } else {
            snprintf(szWhat, sizeof szWhat, "%s at byte %lld; attempt %d in %d s\n", szBroke,
                     nBefore > pChain->Kept() ? nBefore : pChain->Kept(), pResult->m_nAttempts + 1, nWait);
        }
        PrintAttemptLine(pLines, "Recovering %s: %s", pszInput, szWhat);
        if (decision.m_step == kRetryRestart) pChain->Restarted();
        pSession->CloseConnection();
        bLoggedOn = 0;
        WaitSeconds(nWait);
        nWait = NextWait(nWait);
    }
}

/// RetrieveAttempts with the session's lines held for each attempt.
int RetrieveHeld(CFtpSession* pSession, const COptions& options, const char* pszInput, CSinkChain* pChain,
                 COutputFile* pOutput, const CRemoteFacts* pFacts, CFileResult* pResult, int* pbWriteFailed) {
    CHeldLines held(pSession);
    if (!held.Holding()) {
        ConsolePrintf("Not enough memory to retrieve %s\n", pszInput);
        snprintf(pResult->m_szReason, sizeof pResult->m_szReason, "Not enough memory to retrieve %s", pszInput);
        return 0;
    }
    CRemoteFacts kept;
    int bComplete = RetrieveAttempts(pSession, options, pszInput, pChain, pOutput, pFacts, held.Lines(), kept,
                                     pResult, pbWriteFailed);
    // -c: a partial file whose bytes are of another version than its facts
    // file tells (the file changed during the run) is emptied, so that no
    // later run takes it over.
    int bOtherVersion = pFacts != NULL && (strcmp(kept.m_szModified, pFacts->m_szModified) != 0 ||
                                           (kept.m_nSize >= 0 && pFacts->m_nSize >= 0 &&
                                            kept.m_nSize != pFacts->m_nSize));
    if (!bComplete && bOtherVersion && pOutput != NULL && !pOutput->WritesDirectly() && pChain->Kept() > 0 &&
        pOutput->Restart())
        pChain->Restarted();
    return bComplete;
}

/// The facts of a partial file: which file of which server it began, and
/// what the server told of it then.
const size_t kFactsText = 1536;

/// Yields 0 when they do not fit: cut short, they would lose the size and
/// the time that prove a later resume.
int FormatFacts(const CFtpSession* pSession, const char* pszInput, long long nSize, const char* pszModified,
                char* pszFacts) {
    const char* pszProxy = pSession->Proxy() != NULL ? pSession->Proxy() : "";
    int nLength = snprintf(pszFacts, kFactsText,
                           "pelmor partial file\nserver %s\nproxy %s\nuser %s\nfile %s\nsize %lld\nmodified %s\n",
                           pSession->Server() != NULL ? pSession->Server() : "", pszProxy,
                           pSession->UserId() != NULL ? pSession->UserId() : "", pszInput, nSize, pszModified);
    return nLength >= 0 && static_cast<size_t>(nLength) < kFactsText;
}

/// Reads "YYYYMMDDHHMMSS" (MDTM's time); yields 0 for anything else.
int ReadRemoteTime(const char* pszText, CRemoteTime* pTime) {
    if (strlen(pszText) != 14) return 0;
    int aField[6];
    static const int kWidth[6] = {4, 2, 2, 2, 2, 2};
    for (int i = 0, nAt = 0; i < 6; nAt += kWidth[i], ++i) {
        aField[i] = 0;
        for (int j = 0; j < kWidth[i]; ++j) {
            char c = pszText[nAt + j];
            if (c < '0' || c > '9') return 0;
            aField[i] = aField[i] * 10 + (c - '0');
        }
    }
    if (aField[0] < 1970 || aField[1] < 1 || aField[1] > 12 || aField[2] < 1 || aField[2] > 31 ||
        aField[3] > 23 || aField[4] > 59 || aField[5] > 60)
        return 0;
    pTime->m_nYear = aField[0];
    pTime->m_nMonth = aField[1];
    pTime->m_nDay = aField[2];
    pTime->m_nHour = aField[3];
    pTime->m_nMinute = aField[4];
    pTime->m_nSecond = aField[5];
    return 1;
}

}  // namespace

void WaitSeconds(int nSeconds) {
    std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
}

const char* LastStatusLine() {
    return t_szLastMessage;
}

int PrintStatus(const char* pszMessage) {
    if (IsProgressMessage(pszMessage)) {
        // -b's meter and -q take the place of the dots.
        if (DotsShown()) ConsoleWrite(".");
    } else {
        snprintf(t_szLastMessage, sizeof t_szLastMessage, "%s", pszMessage);
        ConsolePrintf("%s\n", pszMessage);
    }
    return 1;
}

CHeldLines::CHeldLines(CFtpSession* pSession)
    : m_pSession(pSession), m_pLines(new (std::nothrow) CAttemptLines), m_pOuter(t_pLines), m_pfnBefore(NULL) {
    if (m_pLines == NULL) return;
    m_pfnBefore = pSession->SetStatus(HoldFailure);
    m_pLines->m_pfnPrint = m_pfnBefore != NULL ? m_pfnBefore : PrintStatus;
    m_pLines->m_nAttempt = 1;
    m_pLines->m_bDotLast = 0;
    m_pLines->m_nHeld = 0;
    t_pLines = m_pLines;
}

CHeldLines::~CHeldLines() {
    if (m_pLines == NULL) return;
    PrintHeld(m_pLines);
    m_pSession->SetStatus(m_pfnBefore);
    t_pLines = m_pOuter;
    delete m_pLines;
}

void CHeldLines::Drop() {
    if (m_pLines != NULL) m_pLines->m_nHeld = 0;
}

int GuardAndPrint(const char* pszMessage) {
    GuardActivity();
    return PrintStatus(pszMessage);
}

namespace {

/// -r: what is left for the digest questions of one file (the server's
/// offer before the file, its digest of the file after it) that are asked
/// again: attempts, and the next wait.
struct CAskAgain {
    explicit CAskAgain(const COptions& options)
        : m_nLeft(options.m_nRetries > 0 ? options.m_nRetries : 0), m_nWait(1) {}
    int m_nLeft;
    int m_nWait;
};

/// A digest question that a broken connection or a time-out left without a
/// reply (*pResult kFileFailed, a fault that may pass, its line not yet
/// printed) is asked again over a new logon while -r leaves attempts: the
/// recovery line (pszWhat says what did not come; bNewLine ends the dots
/// before it), the wait, the logon.  Yields 1 when the question is to be
/// asked again (the failure is cleared); 0 when the failure stands, its
/// line printed.  bTransferFollows: the question comes before a transfer,
/// which the attempt announced then is.
int AskAgain(CFtpSession* pSession, const char* pszInput, const char* pszWhat, int bNewLine, int bTransferFollows,
             CAskAgain* pAgain, CFileResult* pResult) {
    if (pResult->m_nStatus != kFileFailed) return 0;
    int nAttempt = pResult->m_nAttempts > 0 ? pResult->m_nAttempts : 1;
    int bLogonFailed = 0;
    int bMayPass = pResult->m_nFault != FTP_FAULT_FINAL && pResult->m_nFault != FTP_FAULT_NONE;
    while (bMayPass && pAgain->m_nLeft > 0) {
        --pAgain->m_nLeft;
        ++pResult->m_nRecoveries;
        CAttemptFacts facts;
        facts.m_nFault = pResult->m_nFault;
        facts.m_bLogonFailed = bLogonFailed;
        if (bNewLine && DotsShown()) ConsoleWrite("\n");
        bNewLine = 0;
        ConsolePrintf("Recovering %s: %s; attempt %d in %d s\n", pszInput, bLogonFailed ? WhatBroke(facts) : pszWhat,
                      ++nAttempt, pAgain->m_nWait);
        pSession->CloseConnection();
        WaitSeconds(pAgain->m_nWait);
        pAgain->m_nWait = NextWait(pAgain->m_nWait);
        pResult->m_nAttempts = bTransferFollows ? nAttempt - 1 : nAttempt;
        int bConnected;
        {
            // The logon's failure line is the recovery's to replace, but
            // for the last.
            CHeldLines held(pSession);
            bConnected = pSession->Connect(NULL, NULL, NULL, NULL) != NULL;
            bLogonFailed = !bConnected;
            if (bConnected) {
                pResult->m_nStatus = kFileFailed;
                pResult->m_nFault = FTP_FAULT_NONE;
                pResult->m_szReason[0] = '\0';
                return 1;
            }
            pResult->m_nFault = pSession->Fault();
            bMayPass = pResult->m_nFault != FTP_FAULT_FINAL;
            if (bMayPass && pAgain->m_nLeft > 0) held.Drop();
        }
    }
    // The logon that failed last has said why.
    if (!bLogonFailed) {
        if (bNewLine && DotsShown()) ConsoleWrite("\n");
        ConsolePrintf("%s\n", pResult->m_szReason);
    }
    return 0;
}

/// The observers take the file whose every byte has arrived (NotifyComplete);
/// a digest whose reply did not come is asked again (AskAgain).  Yields 1
/// when they took it.
int TakenWhole(CFtpSession* pSession, const char* pszInput, CSinkChain* pChain, int bNewLine, CAskAgain* pAgain,
               CFileResult* pResult) {
    while (!pChain->NotifyComplete(pResult)) {
        if (!AskAgain(pSession, pszInput, "the server's digest did not come", bNewLine, 0, pAgain, pResult)) return 0;
        bNewLine = 0;
    }
    return 1;
}

/// Ends the result: the reason of a failure, what may pass, the observers.
CFileResult Finish(CFileResult* pResult, CSinkChain* pChain) {
    if (!pResult->Complete() && pResult->m_szReason[0] == '\0')
        snprintf(pResult->m_szReason, sizeof pResult->m_szReason, "%s", t_szLastMessage);
    pResult->m_bMayPass = pResult->m_nStatus == kFileFailed && pResult->m_nFault != FTP_FAULT_FINAL &&
                          pResult->m_nFault != FTP_FAULT_NONE;
    pChain->NotifyResult(*pResult);
    if (pResult->Complete()) ConsoleWrite("done\n");
    return *pResult;
}

/// Adds the observers the options ask for to pChain and has them look at
/// the file before anything of it is fetched (a look whose reply did not
/// come is asked again, AskAgain); yields 0 when the file is not to be
/// retrieved (*pResult tells why).
int Prepared(CFtpSession* pSession, const COptions& options, const char* pszInput, const char* pszShown,
             CSinkChain* pChain, CAskAgain* pAgain, CFileResult* pResult) {
    if (!AttachObservers(pSession, options, pszInput, pszShown, pChain)) {
        ConsolePrintf("Not enough memory to retrieve %s\n", pszInput);
        snprintf(pResult->m_szReason, sizeof pResult->m_szReason, "Not enough memory to retrieve %s", pszInput);
        return 0;
    }
    while (!pChain->NotifyPrepare(pResult)) {
        if (!AskAgain(pSession, pszInput, "the server's digest offer did not come", 0, 1, pAgain, pResult)) return 0;
    }
    return 1;
}

/// Retrieves into pChain: resumable with -r, and with -c (pbResumable),
/// else in one attempt.  Yields 1 when the whole file arrived.
int Transfer(CFtpSession* pSession, const COptions& options, const char* pszInput, CSinkChain* pChain,
             COutputFile* pOutput, const CRemoteFacts* pFacts, int bResumable, CFileResult* pResult,
             int* pbWriteFailed) {
    if (!bResumable) {
        pChain->NotifyBegin();
        pResult->m_nAttempts = 1;
        int bComplete;
        if (MeterOn() && pSession->IsConnected()) {
            // The meter is told the size the transfer was opened with.
            long long nSize = -1;
            pChain->SetSize(-1, &nSize);
            bComplete = pSession->GetFileFrom(pszInput, 0, CSinkChain::Sink, pChain, &nSize);
            pChain->SetSize(-1, NULL);
        } else {
            bComplete = pSession->GetFile(pszInput, CSinkChain::Sink, pChain, NULL, NULL, NULL, NULL);
        }
        pResult->m_nFault = pSession->Fault();
        *pbWriteFailed = pChain->WriteFailed();
        return bComplete;
    }
    if (!pChain->AllocateTail()) {
        ConsolePrintf("Not enough memory to retrieve %s\n", pszInput);
        snprintf(pResult->m_szReason, sizeof pResult->m_szReason, "Not enough memory to retrieve %s", pszInput);
        return 0;
    }
    return RetrieveHeld(pSession, options, pszInput, pChain, pOutput, pFacts, pResult, pbWriteFailed);
}

/// Retrieves pszInput into the file pszName (in pDirectory, or as named when
/// that is null), shown as pszShown in lines.  pListed: what a listing told
/// of the file, which then stands for SIZE and MDTM where it can.
CFileResult RetrieveToFile(CFtpSession* pSession, const COptions& options, const char* pszInput,
                           const CLocalDir* pDirectory, const char* pszName, const char* pszShown,
                           const CListedFile* pListed) {
    t_szLastMessage[0] = '\0';
    CFileResult result;
    CSinkChain chain;
    CAskAgain again(options);
    if (!Prepared(pSession, options, pszInput, pszShown, &chain, &again, &result)) return Finish(&result, &chain);
    // Refused before anything is asked or touched: another entry's (or an
    // earlier run's) partial, facts or temporary file, by its name or
    // through a link.
    if (COutputFile::IsOwnName(pszName) || (pDirectory == NULL && COutputFile::LeadsToOwnName(pszName))) {
        ConsolePrintf("Refused output file %s: the name is one pelmor keeps for its own partial files\n", pszShown);
        snprintf(result.m_szReason, sizeof result.m_szReason,
                 "Refused output file %s: the name is one pelmor keeps for its own partial files", pszShown);
        result.m_nStatus = kFileNotOpened;
        return Finish(&result, &chain);
    }
    // The report is written as entries end: the output is never put in
    // place over it, nor written into it.
    if (IsReportFile(pDirectory != NULL ? (std::string(pDirectory->Path()) + "/" + pszName).c_str() : pszName)) {
        ConsolePrintf("Refused output file %s: it is the report\n", pszShown);
        snprintf(result.m_szReason, sizeof result.m_szReason, "Refused output file %s: it is the report", pszShown);
        result.m_nStatus = kFileNotOpened;
        return Finish(&result, &chain);
    }
    // -c: what the server tells of the file, for a target that is up to
    // date already and for a partial file to be taken over.  A tree sets
    // every file's time, so that a later run with -c tells by it.
    char szFacts[kFactsText];
    const char* pszFacts = NULL;
    CRemoteTime modified;
    int bModified = 0;
    long long nSize = -1;
    char szModified[15] = "";
    if (pListed != NULL) {
        nSize = pListed->m_nSize;
        bModified = pListed->m_bExact;
        if (bModified) {
            modified = pListed->m_time;
            snprintf(szModified, sizeof szModified, "%04d%02d%02d%02d%02d%02d", modified.m_nYear,
                     modified.m_nMonth, modified.m_nDay, modified.m_nHour, modified.m_nMinute, modified.m_nSecond);
        }
    }
    int bAsk = pListed == NULL ? options.m_bContinue : !bModified;
    // -i: a file kept as up to date is proved by its digest too, read from
    // the very file judged.
    FILE* pLocal = NULL;
    FILE** ppLocal = options.m_nDigest != FTP_DIGEST_NONE ? &pLocal : NULL;
    int bUpToDate = pListed != NULL && options.m_bContinue && bModified &&
                    IsSameLocalFile(*pDirectory, pszName, nSize, modified, ppLocal);
    if (!bUpToDate && bAsk) {
        if (pSession->GetFileFacts(pszInput, &nSize, szModified)) {
            bModified = ReadRemoteTime(szModified, &modified);
            int bSame = nSize >= 0 && bModified && options.m_bContinue &&
                        (pDirectory != NULL ? IsSameLocalFile(*pDirectory, pszName, nSize, modified, ppLocal)
                                            : IsSameLocalFile(pszName, nSize, modified, ppLocal));
            bUpToDate = bSame;
        } else {
            nSize = -1;
            bAsk = 0;
        }
    }
    if (pLocal != NULL) {
        int nKept;
        while ((nKept = chain.NotifyKept(pLocal, nSize, pszShown, &result)) < 0) {
            if (!AskAgain(pSession, pszInput, "the server's digest did not come", 0, 0, &again, &result)) break;
        }
        fclose(pLocal);
        // Not the server's file: fetched again.  Not told: the output stays
        // as it is, and the entry fails.
        if (nKept == 0) bUpToDate = 0;
        if (nKept < 0) return Finish(&result, &chain);
    }
    if (bUpToDate) {
        if (MeterOn()) {
            // Counted in the summary instead.
        } else if (result.m_fChecked & kCheckedDigest) {
            ConsolePrintf("%s is up to date: it has the size, time and %s digest of %s\n", pszShown,
                          FtpDigestName(result.m_nDigest), pszInput);
        } else {
            ConsolePrintf("%s is up to date: it has the size and time of %s\n", pszShown, pszInput);
        }
        result.m_nStatus = kFileUpToDate;
        result.m_fChecked |= kCheckedFacts;
        result.m_nBytes = nSize;
        chain.NotifyResult(result);
        return result;
    }
    // Facts too long to write whole leave the file without a partial file,
    // as when none can be made: it is retrieved from byte 0 each time.
    if (options.m_bContinue && (bAsk || pListed != NULL) &&
        FormatFacts(pSession, pszInput, nSize, bModified ? szModified : "unknown", szFacts))
        pszFacts = szFacts;
    COutputFile output;
    int bOpen = pDirectory != NULL ? output.OpenIn(*pDirectory, pszName, pszFacts) : output.Open(pszName, pszFacts);
    if (!bOpen) {
        ConsolePrintf("Cannot open file %s\n", pszShown);
        snprintf(result.m_szReason, sizeof result.m_szReason, "Cannot open file %s", pszShown);
        result.m_nStatus = kFileNotOpened;
        return Finish(&result, &chain);
    }
    if (output.Replaces())
        ConsolePrintf("%s has other names (hard links): it is replaced by a new file, not written through\n",
                      pszShown);
    // A device or a pipe cannot give its data back: the chain keeps it.
    chain.Begin(output.Stream(), output.WritesDirectly());
    CRemoteFacts facts;
    facts.m_nSize = nSize;
    snprintf(facts.m_szModified, sizeof facts.m_szModified, "%s", szModified);
    int bWriteFailed = 0;
    int bComplete = Transfer(pSession, options, pszInput, &chain, &output, pszFacts != NULL ? &facts : NULL,
                             options.m_nRetries >= 0 || pszFacts != NULL, &result, &bWriteFailed);
    // A transfer that comes back after the stall guard failed it is held
    // here, before anything is put in place.
    GuardActivity();
    bWriteFailed = bWriteFailed || ferror(output.Stream()) != 0;
    int bRefused =
        bComplete && !bWriteFailed && !TakenWhole(pSession, pszInput, &chain, chain.Kept() > 0, &again, &result);
    if (bRefused && result.m_bDigestDiffered && options.m_nRetries > 0 && output.Restart()) {
        // -r: a file whose digest differed from the server's is fetched once
        // more from its first byte, as one attempt more.
        ++result.m_nRecoveries;
        ConsolePrintf("Recovering %s: its digest differed from the server's; attempt %d in 1 s\n", pszInput,
                      result.m_nAttempts + 1);
        chain.Restarted();
        result.m_nStatus = kFileFailed;
        result.m_bDigestDiffered = 0;
        result.m_nKeptBefore = 0;
        WaitSeconds(1);
        bComplete = Transfer(pSession, options, pszInput, &chain, &output, pszFacts != NULL ? &facts : NULL, 1,
                             &result, &bWriteFailed);
        GuardActivity();
        bWriteFailed = bWriteFailed || ferror(output.Stream()) != 0;
        bRefused =
            bComplete && !bWriteFailed && !TakenWhole(pSession, pszInput, &chain, chain.Kept() > 0, &again, &result);
    }
    int bDirect = output.WritesDirectly();
    int bPartialKept = 0;
    if (bRefused) {
        // Data that was refused is not kept to be resumed, a partial file
        // of an earlier run's neither: emptied first, it is removed.
        output.Restart();
        output.Discard();
        bComplete = 0;
    } else if (bComplete) {
        // The next run with -c tells by it that the file is here.
        if (bModified && (options.m_bContinue || pListed != NULL)) output.SetModifiedTime(modified);
        bWriteFailed = !output.Commit();
        bComplete = !bWriteFailed;
    } else if (pszFacts != NULL) {
        bPartialKept = output.Keep();
    } else {
        output.Discard();
    }
    // What the output holds of the file: all of it once in place, the part
    // a partial file keeps, what went to a device or a pipe, which nothing
    // takes back; none of what a removed temporary file held.
    int bHeld = (bComplete && !bWriteFailed) || bPartialKept || bDirect;
    result.m_nBytes = bHeld ? chain.Kept() : 0;
    result.m_nReceived = chain.Received();
    // Emptied on the way: no byte of an earlier run is in the output.
    if (chain.WasRestarted()) result.m_nKeptBefore = 0;
    if (bWriteFailed) {
        ConsolePrintf("Cannot write file %s\n", pszShown);
        snprintf(result.m_szReason, sizeof result.m_szReason, "Cannot write file %s", pszShown);
        result.m_nStatus = kFileNotWritten;
    } else if (bComplete) {
        result.m_nStatus = kFileRetrieved;
        result.m_fChecked |= kCheckedConfirmed;
    } else if (bRefused && result.m_nStatus != kFileFailed) {
        // A digest whose reply did not come stays a failure that may pass.
        result.m_nStatus = kFileRefused;
    }
    return Finish(&result, &chain);
}

}  // namespace

CFileResult RetrieveOne(CFtpSession* pSession, const COptions& options, const char* pszInput,
                        const char* pszOutput) {
    if (pszOutput != NULL) return RetrieveToFile(pSession, options, pszInput, NULL, pszOutput, pszOutput, NULL);
    t_szLastMessage[0] = '\0';
    CFileResult result;
    CSinkChain chain;
    CAskAgain again(options);
    if (!Prepared(pSession, options, pszInput, NULL, &chain, &again, &result)) return Finish(&result, &chain);
    chain.Begin(stdout, 1);
    int bWriteFailed = 0;
    int bComplete =
        Transfer(pSession, options, pszInput, &chain, NULL, NULL, options.m_nRetries >= 0, &result, &bWriteFailed);
    if (bComplete && !TakenWhole(pSession, pszInput, &chain, 0, &again, &result)) bComplete = 0;
    // Data still in the stream's buffer has not reached its reader yet.
    if (fflush(stdout) != 0 || ferror(stdout) || bWriteFailed) {
        bComplete = 0;
        result.Fail(kFileNotWritten, "Cannot write to standard output");
        // -q tells it once, with the entry's failure.
        if (!QuietRun()) fputs("Cannot write to standard output\n", stderr);
    }
    if (bComplete) {
        result.m_nStatus = kFileRetrieved;
        result.m_fChecked |= kCheckedConfirmed;
    }
    result.m_nBytes = chain.Kept();
    result.m_nReceived = chain.Received();
    return Finish(&result, &chain);
}

CFileResult RetrieveListed(CFtpSession* pSession, const COptions& options, const char* pszInput,
                           const CLocalDir& directory, const char* pszName, const char* pszShown,
                           const CListedFile& listed) {
    return RetrieveToFile(pSession, options, pszInput, &directory, pszName, pszShown, &listed);
}
