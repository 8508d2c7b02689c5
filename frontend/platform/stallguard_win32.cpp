// The stall guard of the Windows program: see GuardLogon in platform.h.
#include "frontend/platform/platform.h"

#include <windows.h>
#include <wininet.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "frontend/local/outputfile.h"
#include "frontend/reporting/meter.h"
#include "frontend/reporting/report.h"
#include "session/ftpsession.h"

namespace {

/// A little beyond the time that connecting and logging on may take, and
/// the time a transfer may go without a byte (SetGuardLimits); set before
/// the guard's thread starts.
DWORD s_dwLogonLimitMs = 35000;
DWORD s_dwRetrievalLimitMs = 65000;

enum EGuardPhase { kGuardOff, kGuardLogon, kGuardRetrieval };

/// What one thread waits for: the main thread's logon and retrievals, or
/// those of one connection of a parallel list or a tree.
struct CGuardSlot {
    EGuardPhase phase;
    DWORD dwSince;
    const CFtpSession* pSession;  // whose logon it is (kGuardLogon)
    char szName[256];
    int bTaken;        // a thread owns it
    int bAbandoned;    // its call stalled and its work was failed: held
    GuardStalledProc pfnStalled;  // who fails its work, or null: the end
    void* pContext;
    std::atomic<int> nCall;  // what the thread's session call waits for (FTP_CALL_*)
    const void* pReportMark;  // the thread's in -l (ReportThreadMark)
};

CRITICAL_SECTION s_guardLock;
HANDLE s_hGuardWake = NULL;
HANDLE s_hGuardThread = NULL;
/// Set, under the lock, when the process ends: the guard's thread returns.
bool s_bGuardEnding = false;
/// Every slot ever made; a thread that ends gives its slot back, and the
/// next thread takes it again, so there are never more than threads.
std::vector<CGuardSlot*> s_guardSlots;
/// Work failed by a stall whose thread was left in the service: its
/// temporary files go when the process ends.
int s_bAnyAbandoned = 0;
/// Sessions whose logon was abandoned (AbandonLogon) before it began: it
/// runs unguarded.  Each is taken out when its logon begins.
std::vector<const CFtpSession*> s_abandoned;

/// The calling thread's slot, taken on its first use; a CThreadGuard gives
/// it back when the thread ends.
thread_local CGuardSlot* t_pSlot = NULL;

/// The calling thread's slot, taken now if it has none (the guard's lock
/// held); null when no memory is left for one.
CGuardSlot* OwnSlot() {
    if (t_pSlot != NULL) return t_pSlot;
    CGuardSlot* pSlot = NULL;
    for (CGuardSlot* pFree : s_guardSlots) {
        if (!pFree->bTaken) {
            pSlot = pFree;
            break;
        }
    }
    if (pSlot == NULL) {
        pSlot = new (std::nothrow) CGuardSlot;
        if (pSlot == NULL) return NULL;
        s_guardSlots.push_back(pSlot);
    }
    pSlot->phase = kGuardOff;
    pSlot->bTaken = 1;
    pSlot->bAbandoned = 0;
    pSlot->pfnStalled = NULL;
    pSlot->pContext = NULL;
    CFtpSession::WatchCalls(&pSlot->nCall);
    pSlot->pReportMark = ReportThreadMark();
    t_pSlot = pSlot;
    return pSlot;
}

int IsAbandoned(const CFtpSession* pSession) {
    for (const CFtpSession* pAbandoned : s_abandoned) {
        if (pAbandoned == pSession) return 1;
    }
    return 0;
}

/// Called by a thread whose work was failed for a stall, should its call
/// come back after all (the guard's lock held): it gives the lock back
/// and waits for the end of the process, touching nothing more.
void HoldIfAbandoned(const CGuardSlot* pSlot) {
    if (pSlot == NULL || !pSlot->bAbandoned) return;
    LeaveCriticalSection(&s_guardLock);
    for (;;) Sleep(INFINITE);
}

/// The temporary files go first, as on Ctrl-C: the user's files are then as
/// they were, whatever happens next.  A file that is being put in place is
/// finished first; none is made after.  With pszFailure (-l) the entries
/// under way get their records, failed with it, before the streams close.
/// The streams are closed too: a file removed while open goes only with its
/// last handle, and wine lets that go after the process has ended, when the
/// caller may already look.
void RemoveTemporaryFiles(const char* pszFailure) {
    CTemporaryFiles::Lock();  // kept until the end
    CTemporaryFiles::RemoveAll(1);
    if (pszFailure != NULL) WritePendingRecords(pszFailure);
    _fcloseall();
}

/// The line the session gives for the call of slot that timed out: a
/// retrieval stalls opening the file, reading it or listing a directory of
/// a tree, each named as such; a new logon on the way (-r) is the
/// retrieval's.
void FormatStalledLine(const CGuardSlot& slot, char* pszLine, size_t nSize) {
    int nCall = slot.phase == kGuardLogon ? FTP_CALL_LOGON : slot.nCall.load();
    if (slot.phase != kGuardLogon && (nCall == FTP_CALL_NONE || nCall == FTP_CALL_LOGON)) nCall = FTP_CALL_READ;
    CFtpSession::FormatTimeoutLine(nCall, slot.szName, pszLine, nSize);
}

/// Prints the failure line of the call that stalled (of a logon: bLogon),
/// removes the temporary files and ends the process.  Runs with the guard's
/// lock held, so no thread gets past its next status message should its
/// call come back now.
void EndStalled(int bLogon, const char* pszLine) {
    RemoveTemporaryFiles(pszLine);
    // -q: a failure, on standard error; -b: not on the meter's line.
    MeterBreakLine();
    fprintf(QuietRun() ? stderr : stdout, "%s\n", pszLine);
    int nStatus = bLogon ? 2 : 1;
    fflush(stdout);
    // The stalled thread is still inside the Internet service: nothing may
    // run that would wait for it, so the process ends here and now.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(nStatus));
}

/// A stalled slot whose work may fail alone: the slot is held from now on,
/// its owner is told without the guard's lock (it takes locks of its own,
/// which are held while the guard is called), and the process ends when
/// the owner cannot go on without it.
void FailStalled(CGuardSlot* pSlot) {
    pSlot->bAbandoned = 1;
    s_bAnyAbandoned = 1;
    char szLine[512];
    FormatStalledLine(*pSlot, szLine, sizeof szLine);
    int bLogon = pSlot->phase == kGuardLogon;
    GuardStalledProc pfnStalled = pSlot->pfnStalled;
    void* pContext = pSlot->pContext;
    const void* pReportMark = pSlot->pReportMark;
    LeaveCriticalSection(&s_guardLock);
    int bGoesOn = pfnStalled(pContext, bLogon, szLine);
    // -l: the entry it failed gets its record now, as the others do when
    // they end.
    if (bGoesOn) WritePendingRecordsOf(pReportMark, szLine);
    EnterCriticalSection(&s_guardLock);
    if (!bGoesOn) EndStalled(bLogon, szLine);
}

DWORD WINAPI WatchForStall(LPVOID /*pParameter*/) {
    EnterCriticalSection(&s_guardLock);
    for (;;) {
        if (s_bGuardEnding) {
            LeaveCriticalSection(&s_guardLock);
            return 0;
        }
        DWORD dwWait = INFINITE;
        int bFailed = 0;
        for (size_t i = 0; i < s_guardSlots.size() && !bFailed; ++i) {
            CGuardSlot* pSlot = s_guardSlots[i];
            if (!pSlot->bTaken || pSlot->bAbandoned || pSlot->phase == kGuardOff) continue;
            DWORD dwLimit = pSlot->phase == kGuardLogon ? s_dwLogonLimitMs : s_dwRetrievalLimitMs;
            DWORD dwPassed = GetTickCount() - pSlot->dwSince;
            if (dwPassed >= dwLimit) {
                if (pSlot->pfnStalled == NULL) {
                    char szLine[512];
                    FormatStalledLine(*pSlot, szLine, sizeof szLine);
                    EndStalled(pSlot->phase == kGuardLogon, szLine);
                }
                // The lock was given up meanwhile: the slots are looked at
                // again from the first.
                FailStalled(pSlot);
                bFailed = 1;
                continue;
            }
            if (dwLimit - dwPassed < dwWait) dwWait = dwLimit - dwPassed;
        }
        if (bFailed) continue;
        LeaveCriticalSection(&s_guardLock);
        WaitForSingleObject(s_hGuardWake, dwWait);
        EnterCriticalSection(&s_guardLock);
    }
}

INIT_ONCE s_guardOnce = INIT_ONCE_STATIC_INIT;

/// Run by exit(): the guard's thread ends before the process does.  A
/// process that ends under a thread blocked in a wait is sound on Windows,
/// but wine 8 then now and again dies of a segmentation fault itself, in
/// the thread it stops, after the program's output and before its exit
/// status.  Work failed for a stall leaves its temporary files to this end.
void StopWatching() {
    EnterCriticalSection(&s_guardLock);
    s_bGuardEnding = true;
    int bAnyAbandoned = s_bAnyAbandoned;
    LeaveCriticalSection(&s_guardLock);
    SetEvent(s_hGuardWake);
    WaitForSingleObject(s_hGuardThread, 5000);
    if (bAnyAbandoned) RemoveTemporaryFiles(NULL);
}

BOOL CALLBACK StartWatching(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&s_guardLock);
    s_hGuardWake = CreateEventA(NULL, FALSE, FALSE, NULL);
    if (s_hGuardWake != NULL) s_hGuardThread = CreateThread(NULL, 64 * 1024, WatchForStall, NULL, 0, NULL);
    if (s_hGuardThread != NULL) atexit(StopWatching);
    return TRUE;
}

void StartGuard(EGuardPhase phase, const char* pszName, const CFtpSession* pSession) {
    InitOnceExecuteOnce(&s_guardOnce, StartWatching, NULL, NULL);
    if (s_hGuardThread == NULL) return;
    EnterCriticalSection(&s_guardLock);
    CGuardSlot* pSlot = OwnSlot();
    HoldIfAbandoned(pSlot);
    if (pSlot != NULL) {
        pSlot->phase = phase;
        // A logon abandoned before it got here is not guarded.
        if (phase == kGuardLogon && IsAbandoned(pSession)) {
            pSlot->phase = kGuardOff;
            s_abandoned.erase(std::find(s_abandoned.begin(), s_abandoned.end(), pSession));
        }
        pSlot->pSession = pSession;
        pSlot->dwSince = GetTickCount();
        snprintf(pSlot->szName, sizeof pSlot->szName, "%s", pszName);
    }
    LeaveCriticalSection(&s_guardLock);
    SetEvent(s_hGuardWake);
}

/// Sets the calling thread's slot to now (and to off, with bOff).
void TouchGuard(int bOff) {
    if (s_hGuardThread == NULL) return;
    EnterCriticalSection(&s_guardLock);
    CGuardSlot* pSlot = t_pSlot;
    HoldIfAbandoned(pSlot);
    if (pSlot != NULL) {
        pSlot->dwSince = GetTickCount();
        if (bOff) pSlot->phase = kGuardOff;
    }
    LeaveCriticalSection(&s_guardLock);
}

}  // namespace

CThreadGuard::CThreadGuard() {}

CThreadGuard::~CThreadGuard() {
    if (t_pSlot == NULL) return;
    CFtpSession::WatchCalls(NULL);
    EnterCriticalSection(&s_guardLock);
    t_pSlot->phase = kGuardOff;
    t_pSlot->pfnStalled = NULL;
    t_pSlot->bTaken = 0;
    t_pSlot = NULL;
    LeaveCriticalSection(&s_guardLock);
}

void SetGuardLimits(int nLogonSeconds, int nRetrievalSeconds) {
    s_dwLogonLimitMs = static_cast<DWORD>(nLogonSeconds) * 1000;
    s_dwRetrievalLimitMs = static_cast<DWORD>(nRetrievalSeconds) * 1000;
}

void GuardLogon(const char* pszHost, const CFtpSession* pSession) {
    StartGuard(kGuardLogon, pszHost, pSession);
}

void GuardRetrieval(const char* pszRemote) {
    StartGuard(kGuardRetrieval, pszRemote, NULL);
}

void GuardActivity() {
    TouchGuard(0);
}

void GuardOff() {
    TouchGuard(1);
}

int AbandonLogon(CFtpSession* pSession) {
    // A handle closed under a running InternetConnectA is not safe under
    // wine: the logon is left to run, and a stall of it ends nothing.
    InitOnceExecuteOnce(&s_guardOnce, StartWatching, NULL, NULL);
    if (s_hGuardThread == NULL) return 0;
    EnterCriticalSection(&s_guardLock);
    int bRunning = 0;
    for (CGuardSlot* pSlot : s_guardSlots) {
        if (pSlot->bTaken && pSlot->phase == kGuardLogon && pSlot->pSession == pSession) {
            pSlot->phase = kGuardOff;
            bRunning = 1;
        }
    }
    // Not yet begun: its GuardLogon finds it here.
    if (!bRunning && !IsAbandoned(pSession)) s_abandoned.push_back(pSession);
    LeaveCriticalSection(&s_guardLock);
    return 0;
}

void GuardFailsAlone(GuardStalledProc pfnStalled, void* pContext) {
    InitOnceExecuteOnce(&s_guardOnce, StartWatching, NULL, NULL);
    if (s_hGuardThread == NULL) return;
    EnterCriticalSection(&s_guardLock);
    CGuardSlot* pSlot = OwnSlot();
    if (pSlot != NULL) {
        pSlot->pfnStalled = pfnStalled;
        pSlot->pContext = pContext;
    }
    LeaveCriticalSection(&s_guardLock);
}
