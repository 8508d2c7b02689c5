// The stall guard of the POSIX program: see GuardLogon in platform.h.
#include "frontend/platform/platform.h"

#include "session/ftpsession.h"

// The layer ends a call that waits too long itself (by default 30 s to
// connect and log on, 60 s without a byte; -t sets them), and its reads fill a whole block before they
// return: a guard that sees only whole blocks would cut off a transfer that
// is slow but alive.
CThreadGuard::CThreadGuard() : m_pSlot(NULL) {}
CThreadGuard::~CThreadGuard() {}
void SetGuardLimits(int /*nLogonSeconds*/, int /*nRetrievalSeconds*/) {}
void GuardLogon(const char* /*pszHost*/, const CFtpSession* /*pSession*/) {}
void GuardRetrieval(const char* /*pszRemote*/) {}
void GuardActivity() {}
void GuardOff() {}
void GuardFailsAlone(GuardStalledProc /*pfnStalled*/, void* /*pContext*/) {}

int AbandonLogon(CFtpSession* pSession) {
    // The layer cancels a call whose handle another thread closes.
    pSession->Abandon();
    return 1;
}
