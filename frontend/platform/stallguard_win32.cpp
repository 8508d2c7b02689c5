// The stall guard of the Windows program: see GuardLogon in platform.h.
#include "frontend/platform/platform.h"

#include <windows.h>
#include <wininet.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <vector>

#include "frontend/local/outputfile.h"
#include "frontend/reporting/meter.h"
#include "frontend/reporting/report.h"
#include "session/ftpsession.h"

namespace {

enum EGuardPhase { kGuardOff, kGuardLogon, kGuardRetrieval };

}  // namespace

/// What one thread waits for: the main thread's logon and retrievals, or
/// those of one connection of a parallel list or a tree.  The thread's
/// CThreadGuard owns it.
struct CGuardSlot {
    EGuardPhase phase;
    DWORD dwSince;
    const CFtpSession* pSession;  // whose logon it is (kGuardLogon)
    char szName[256];
    int bAbandoned;    // its call stalled and its work was failed: held
    GuardStalledProc pfnStalled;  // who fails its work, or null: the end
    void* pContext;
    std::atomic<int> nCall;  // what the thread's session call waits for (FTP_CALL_*)
    const void* pReportMark;  // the thread's in -l (ReportThreadMark)
};

namespace {

// The guard is one for the process: its one thread watches every thread's
// slot and ends the process when nothing can go on without a stalled one.

/// A little beyond the time that connecting and logging on may take, and
/// the time a transfer may go without a byte (SetGuardLimits); set before
/// the guard's thread starts.
DWORD s_dwLogonLimitMs = 35000;
DWORD s_dwRetrievalLimitMs = 65000;

CRITICAL_SECTION s_guardLock;
HANDLE s_hGuardWake = NULL;
HANDLE s_hGuardThread = NULL;
/// Set, under the lock, when the process ends: the guard's thread returns.
bool s_bGuardEnding = false;
/// The slots of the threads that have one now, each owned by its thread's
/// CThreadGuard, which takes it out when the thread ends.
std::vector<CGuardSlot*> s_guardSlots;
/// Work failed by a stall whose thread was left in the service: its
/// temporary files go when the process ends.
int s_bAnyAbandoned = 0;

/// The calling thread's CThreadGuard, or null: a thread without one is not
/// guarded.
thread_local CThreadGuard* t_pGuard = NULL;

}  // namespace

/// The calling thread's slot (the guard's lock held), made now with bMake
/// if it has none; null for a thread without a CThreadGuard, or when no
/// memory is left for one.
CGuardSlot* OwnGuardSlot(int bMake) {
    if (t_pGuard == NULL) return NULL;
    if (t_pGuard->m_pSlot != NULL || !bMake) return t_pGuard->m_pSlot;
    CGuardSlot* pSlot = new (std::nothrow) CGuardSlot();
    if (pSlot == NULL) return NULL;
    try {
        s_guardSlots.push_back(pSlot);
    } catch (...) {
        delete pSlot;
        return NULL;
    }
    pSlot->phase = kGuardOff;
    pSlot->bAbandoned = 0;
    pSlot->pfnStalled = NULL;
    pSlot->pContext = NULL;
    CFtpSession::WatchCalls(&pSlot->nCall);
    pSlot->pReportMark = ReportThreadMark();
    t_pGuard->m_pSlot = pSlot;
    return pSlot;
}

namespace {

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
            if (pSlot->bAbandoned || pSlot->phase == kGuardOff) continue;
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
    CGuardSlot* pSlot = OwnGuardSlot(1);
    HoldIfAbandoned(pSlot);
    if (pSlot != NULL) {
        pSlot->phase = phase;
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
    CGuardSlot* pSlot = OwnGuardSlot(0);
    HoldIfAbandoned(pSlot);
    if (pSlot != NULL) {
        pSlot->dwSince = GetTickCount();
        if (bOff) pSlot->phase = kGuardOff;
    }
    LeaveCriticalSection(&s_guardLock);
}

}  // namespace

CThreadGuard::CThreadGuard() : m_pSlot(NULL) {
    t_pGuard = this;
}

CThreadGuard::~CThreadGuard() {
    t_pGuard = NULL;
    // A slot is made only once the guard's thread runs, and its lock with it.
    if (m_pSlot == NULL) return;
    CFtpSession::WatchCalls(NULL);
    EnterCriticalSection(&s_guardLock);
    // A thread whose work was failed touches nothing more, its slot neither.
    HoldIfAbandoned(m_pSlot);
    for (size_t i = 0; i < s_guardSlots.size(); ++i) {
        if (s_guardSlots[i] == m_pSlot) {
            s_guardSlots.erase(s_guardSlots.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    LeaveCriticalSection(&s_guardLock);
    delete m_pSlot;
    m_pSlot = NULL;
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
    // wine: the logon is left to run, and a stall of it ends nothing.  It
    // has begun (GuardLogon) before anyone may abandon it.
    InitOnceExecuteOnce(&s_guardOnce, StartWatching, NULL, NULL);
    if (s_hGuardThread == NULL) return 0;
    EnterCriticalSection(&s_guardLock);
    for (CGuardSlot* pSlot : s_guardSlots) {
        if (pSlot->phase == kGuardLogon && pSlot->pSession == pSession) pSlot->phase = kGuardOff;
    }
    LeaveCriticalSection(&s_guardLock);
    return 0;
}

void GuardFailsAlone(GuardStalledProc pfnStalled, void* pContext) {
    InitOnceExecuteOnce(&s_guardOnce, StartWatching, NULL, NULL);
    if (s_hGuardThread == NULL) return;
    EnterCriticalSection(&s_guardLock);
    CGuardSlot* pSlot = OwnGuardSlot(1);
    if (pSlot != NULL) {
        pSlot->pfnStalled = pfnStalled;
        pSlot->pContext = pContext;
    }
    LeaveCriticalSection(&s_guardLock);
}
