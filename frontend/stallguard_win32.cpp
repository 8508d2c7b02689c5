// The stall guard of the Windows program: see GuardLogon in platform.h.
#include "frontend/platform.h"

#include <windows.h>
#include <wininet.h>

#include <stdio.h>
#include <stdlib.h>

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
    char szName[256];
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
    _fcloseall();
    // The line the session gives for a call that timed out.
    char szLine[512];
    CFtpSession::FormatTimeoutLine(slot.phase == kGuardLogon, slot.szName, szLine, sizeof szLine);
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

void StartGuard(EGuardPhase phase, const char* pszName) {
    InitOnceExecuteOnce(&s_guardOnce, StartWatching, NULL, NULL);
    if (s_hGuardThread == NULL) return;
    EnterCriticalSection(&s_guardLock);
    CGuardSlot* pSlot = OwnSlot();
    if (pSlot != NULL) {
        pSlot->phase = phase;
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

void GuardLogon(const char* pszHost) {
    StartGuard(kGuardLogon, pszHost);
}

void GuardRetrieval(const char* pszRemote) {
    StartGuard(kGuardRetrieval, pszRemote);
}

void GuardActivity() {
    TouchGuard(0);
}

void GuardOff() {
    TouchGuard(1);
}

int LogonsCanBeAbandoned() {
    // A handle closed under a running InternetConnectA faults under wine.
    return 0;
}
