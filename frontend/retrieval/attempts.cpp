// The attempts of one retrieval (attempts.h): each transfer, the decision
// after a fault (retry.h), the new logon and the verified resume.
#include <stdio.h>
#include <string.h>

#include "frontend/platform/platform.h"
#include "frontend/reporting/console.h"
#include "frontend/reporting/meter.h"
#include "frontend/retrieval/attempts.h"
#include "frontend/retrieval/sinkchain.h"
#include "frontend/retrieval/retrieval.h"
#include "frontend/retrieval/statuslines.h"

namespace {

/// An output that cannot take back what it was given, whose kept bytes
/// cannot be proved to be the start of the file, fails: the line and the
/// reason say why.  Yields 0.
int CannotResume(CAttemptLines* pLines, const char* pszInput, const char* pszWhy, CFileResult* pResult) {
    return SayFailure(pLines, pResult, pResult->m_nStatus,
                      "Cannot resume %s: %s, and what was written cannot be taken back", pszInput, pszWhy);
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
            if (!bLoggedOn) KeepSessionFailure(*pSession, pResult);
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
            if (!bComplete) KeepSessionFailure(*pSession, pResult);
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
        // The failure is recovered: its lines give way to the recovery's,
        // and its reason is not the file's.
        pLines->m_nHeld = 0;
        pResult->m_szReason[0] = '\0';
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
        return SayFailure(NULL, pResult, pResult->m_nStatus, "Not enough memory to retrieve %s", pszInput);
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

}  // namespace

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

/// Adds the observers the options ask for to pChain and has them look at
/// the file before anything of it is fetched (a look whose reply did not
/// come is asked again, AskAgain); yields 0 when the file is not to be
/// retrieved (*pResult tells why).
int Prepared(CFtpSession* pSession, const COptions& options, const char* pszInput, const char* pszShown,
             CSinkChain* pChain, CAskAgain* pAgain, CFileResult* pResult) {
    if (!AttachObservers(pSession, options, pszInput, pszShown, pChain)) {
        return SayFailure(NULL, pResult, pResult->m_nStatus, "Not enough memory to retrieve %s", pszInput);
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
        if (!bComplete) KeepSessionFailure(*pSession, pResult);
        pResult->m_nFault = pSession->Fault();
        *pbWriteFailed = pChain->WriteFailed();
        return bComplete;
    }
    if (!pChain->AllocateTail()) {
        return SayFailure(NULL, pResult, pResult->m_nStatus, "Not enough memory to retrieve %s", pszInput);
    }
    return RetrieveHeld(pSession, options, pszInput, pChain, pOutput, pFacts, pResult, pbWriteFailed);
}
