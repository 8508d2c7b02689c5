// What the command does differently on each platform where no shared code
// can: the handling of interrupts (interrupts_*.cpp) and the stall guard
// (stallguard_*.cpp), one file per concern and platform, picked by the
// build list.
#ifndef PELMOR_FRONTEND_PLATFORM_PLATFORM_H
#define PELMOR_FRONTEND_PLATFORM_PLATFORM_H

#include <stdio.h>

class CFtpSession;


/// The handling of interrupts: every temporary file is removed (a partial
/// file of -c kept), what was printed reaches standard output, followed by
/// "Interrupted: the command was ended by <what>", and the program ends: on
/// POSIX as the signal ends it, on Windows with status 130.
void SetUpInterrupts();

/// The stall guard: ends the command when a call into the Internet service
/// does not come back within the command's time-outs.  On POSIX the layer's
/// own time-outs end every such call, and these do nothing.  Under wine a
/// blocked WinINet call cannot be made to return from within the program (a
/// handle closed from another thread, time-out options and
/// CancelSynchronousIo all leave it waiting: under wine 8 an InternetReadFile
/// stalled in a transfer stays blocked when its file, connection or
/// Internet handle is closed), so on Windows a thread of the guard's own
/// fails the stalled work of a connection of a list or a tree, its thread
/// left where it is, and the others go on; where nothing can go on without
/// the thread, it removes the temporary file, prints the failure line and
/// ends the process.
///
/// SetGuardLimits (before any other): the logon must end within
/// nLogonSeconds, a retrieval fails after nRetrievalSeconds without a status
/// message (35 s and 65 s unless set).  GuardLogon: the logon of pSession
/// that now starts, naming pszHost in its failure line (the session's own, from
/// CFtpSession::FormatTimeoutLine).  GuardRetrieval: the retrieval of
/// pszRemote that now starts (each block brings a status message).  GuardActivity: a status message came.
/// GuardOff: nothing is waited for (reading the list, between files).
/// Each thread that calls them (main, and the connections of a parallel
/// list or a tree) has a guard of its own, its slot, owned by the thread's
/// CThreadGuard; when one of them stalls, the command ends, unless the
/// thread has said who fails its work alone (GuardFailsAlone).
void SetGuardLimits(int nLogonSeconds, int nRetrievalSeconds);

struct CGuardSlot;

/// Owns the stall guard of the thread it is made on: made first thing on
/// each thread that calls the guard (one per thread; a thread without one is
/// not guarded), it makes the thread's slot on its first call and frees it
/// when it goes, at the thread's end, however many threads come and go.
class CThreadGuard {
public:
    CThreadGuard();
    ~CThreadGuard();

private:
    CThreadGuard(const CThreadGuard&);
    CThreadGuard& operator=(const CThreadGuard&);

    friend CGuardSlot* OwnGuardSlot(int bMake);
    CGuardSlot* m_pSlot;  // on Windows, once the thread called the guard
};

void GuardLogon(const char* pszHost, const CFtpSession* pSession);
void GuardRetrieval(const char* pszRemote);
void GuardActivity();
void GuardOff();

/// Told, on the guard's thread, that the calling thread of GuardFailsAlone
/// stalled in its logon (bLogon) or its work, with the failure line the
/// session gives for it: it fails that work, and yields 1 when the command
/// goes on without the thread, or 0 to end it as a stall does.  It runs
/// with no lock of the guard's held, and must not wait for a thread that
/// may be calling the service.  The stalled thread is left where it is:
/// should its call come back, its next call of the guard holds it until
/// the process ends, and its temporary files go then.
typedef int (*GuardStalledProc)(void* pContext, int bLogon, const char* pszLine);

/// A stall of the calling thread fails its work alone, through pfnStalled
/// (on POSIX, where the layer ends a stalled call itself, nothing).
void GuardFailsAlone(GuardStalledProc pfnStalled, void* pContext);

/// Abandons the logon that another thread runs over pSession, which nothing
/// needs any more.  The logon must have begun (GuardLogon) before it may be
/// abandoned: the two threads publish it and begin it under one lock of
/// their own, so that no abandon comes between.  Yields 1 when the logon
/// comes back at once and its thread may be waited for: on POSIX, where
/// CFtpSession::Abandon closes its Internet handle and the layer cancels
/// the call.  Yields 0 on Windows,
/// where nothing ends a running InternetConnectA soundly under wine (a
/// handle closed under it is not safe there): the logon runs on to its end,
/// its thread is not waited for and the process may end under it (under
/// wine 8 no run of 2,400, each ending under three such logons, failed or
/// lost output); its stall guard no longer counts.
int AbandonLogon(CFtpSession* pSession);

#endif  // PELMOR_FRONTEND_PLATFORM_PLATFORM_H
