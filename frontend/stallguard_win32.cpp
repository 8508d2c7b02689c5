// The stall guard of the Windows program: see GuardLogon in platform.h.
#include "frontend/platform.h"

#include <windows.h>
#include <wininet.h>

#include <stdio.h>
#include <stdlib.h>

#include "frontend/report.h"
#include "session/ftpsession.h"

namespace {

/// A little beyond the time that connecting and logging on may take, and
/// the time a transfer may go without a byte (SetGuardLimits); set before
/// the guard's thread starts.
DWORD s_dwLogonLimitMs = 35000;
DWORD s_dwRetrievalLimitMs = 65000;

enum EGuardPhase { kGuardOff, kGuardLogon, kGuardRetrieval };

/// What one thread waits for: the main thread's logon and retrievals, or
/// those of one connection of a parallel list.
struct CGuardSlot {
    EGuardPhase phase;
    DWORD dwSince;
    const CFtpSession* pSession;  // whose logon it is (kGuardLogon)
    char szName[256];
    std::atomic<int> nCall;  // what the thread's session call waits for (FTP_CALL_*)
};

/// The main thread and one for each connection a list may have.
const int kGuardSlots = 18;

CRITICAL_SECTION s_guardLock;
HANDLE s_hGuardWake = NULL;
HANDLE s_hGuardThread = NULL;
/// Set, under the lock, when the process ends: the guard's thread returns.
bool s_bGuardEnding = false;
CGuardSlot s_guardSlots[kGuardSlots];
int s_nGuardSlots = 0;
/// The calling thread's slot, or -1 before its first use.
thread_local int t_nGuardSlot = -1;
/// Sessions whose logon was abandoned (AbandonLogon): it runs on, unguarded.
/// Abandoned only once a list has ended, by at most one a connection.
const CFtpSession* s_abandoned[kGuardSlots];
int s_nAbandoned = 0;

int IsAbandoned(const CFtpSession* pSession) {
    for (int i = 0; i < s_nAbandoned; ++i) {
        if (s_abandoned[i] == pSession) return 1;
    }
    return 0;
}

/// Prints the failure line of the call that stalled, removes the temporary
/// files and ends the process.  Runs with the guard's lock held, so no
/// thread gets past its next status message should its call come back now.
void EndStalled(const CGuardSlot& slot) {
    // The temporary files go first, as on Ctrl-C: the user's files are
    // then as they were, whatever happens next.  A file that is being put
    // in place is finished first; none is made after.  The streams are
    // closed too: a file removed while open goes only with its last handle,
    // and wine lets that go after the process has ended, when the caller
    // may already look.
    CTemporaryFiles::Lock();  // kept until the end
    CTemporaryFiles::RemoveAll(1);
    // The line the session gives for a call that timed out: a retrieval
    // stalls opening the file, reading it or listing a directory of a tree,
    // each named as such; a new logon on the way (-r) is the retrieval's.
    int nCall = slot.phase == kGuardLogon ? FTP_CALL_LOGON : slot.nCall.load();
    if (slot.phase != kGuardLogon && (nCall == FTP_CALL_NONE || nCall == FTP_CALL_LOGON)) nCall = FTP_CALL_READ;
    char szLine[512];
    CFtpSession::FormatTimeoutLine(nCall, slot.szName, szLine, sizeof szLine);
    // -l: the entries under way get their records before the streams close.
    WritePendingRecords(szLine);
    _fcloseall();
    printf("%s\n", szLine);
    int nStatus = slot.phase == kGuardLogon ? 2 : 1;
    fflush(stdout);
    // The stalled thread is still inside the Internet service: nothing may
    // run that would wait for it, so the process ends here and now.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(nStatus));
}

DWORD WINAPI WatchForStall(LPVOID /*pParameter*/) {
    for (;;) {
        EnterCriticalSection(&s_guardLock);
        if (s_bGuardEnding) {
            LeaveCriticalSection(&s_guardLock);
            return 0;
        }
        DWORD dwWait = INFINITE;
        for (int i = 0; i < s_nGuardSlots; ++i) {
            const CGuardSlot& slot = s_guardSlots[i];
            if (slot.phase == kGuardOff) continue;
            DWORD dwLimit = slot.phase == kGuardLogon ? s_dwLogonLimitMs : s_dwRetrievalLimitMs;
            DWORD dwPassed = GetTickCount() - slot.dwSince;
            if (dwPassed >= dwLimit) EndStalled(slot);
            if (dwLimit - dwPassed < dwWait) dwWait = dwLimit - dwPassed;
        }
        LeaveCriticalSection(&s_guardLock);
        WaitForSingleObject(s_hGuardWake, dwWait);
    }
}

/// The calling thread's slot, taken on its first use (the guard's lock is
/// held); null when every slot is taken.
CGuardSlot* OwnSlot() {
    if (t_nGuardSlot < 0 && s_nGuardSlots < kGuardSlots) {
        t_nGuardSlot = s_nGuardSlots++;
        s_guardSlots[t_nGuardSlot].phase = kGuardOff;
        CFtpSession::WatchCalls(&s_guardSlots[t_nGuardSlot].nCall);
    }
    return t_nGuardSlot >= 0 ? &s_guardSlots[t_nGuardSlot] : NULL;
}

INIT_ONCE s_guardOnce = INIT_ONCE_STATIC_INIT;

/// Run by exit(): the guard's thread ends before the process does.  A
/// process that ends under a thread blocked in a wait is sound on Windows,
/// but wine 8 then now and again dies of a segmentation fault itself, in
/// the thread it stops, after the program's output and before its exit
/// status.
void StopWatching() {
    EnterCriticalSection(&s_guardLock);
    s_bGuardEnding = true;
    LeaveCriticalSection(&s_guardLock);
    SetEvent(s_hGuardWake);
    WaitForSingleObject(s_hGuardThread, 5000);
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
    if (pSlot != NULL) {
        // A logon abandoned before it got here is not guarded either.
        pSlot->phase = phase == kGuardLogon && IsAbandoned(pSession) ? kGuardOff : phase;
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
    if (t_nGuardSlot >= 0) {
        CGuardSlot& slot = s_guardSlots[t_nGuardSlot];
        slot.dwSince = GetTickCount();
        if (bOff) slot.phase = kGuardOff;
    }
    LeaveCriticalSection(&s_guardLock);
}

}  // namespace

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
    if (!IsAbandoned(pSession) && s_nAbandoned < kGuardSlots) s_abandoned[s_nAbandoned++] = pSession;
    for (int i = 0; i < s_nGuardSlots; ++i) {
        CGuardSlot& slot = s_guardSlots[i];
        if (slot.phase == kGuardLogon && slot.pSession == pSession) slot.phase = kGuardOff;
    }
    LeaveCriticalSection(&s_guardLock);
    return 0;
}
