#include "frontend/program/connections.h"

#include <stddef.h>

#include "frontend/platform/platform.h"
#include "frontend/reporting/capture.h"
#include "frontend/reporting/console.h"
#include "frontend/retrieval/retrieval.h"
#include "session/ftpsession.h"

namespace {

/// Its own logon, with the first connection's, on an Internet handle of its
/// own; 0 when that could not be set up.
int PrepareLogOnLike(CFtpSession* pFirst, CFtpSession* pSession) {
    pSession->SetStatus(GuardAndPrint);
    return pSession->CopyLogon(*pFirst) && pSession->OpenInternet(NULL, NULL) != NULL;
}

/// The guard of the logon that pSession now begins.  The host from the
/// session's own copy: the logon may be abandoned and outlive whatever it
/// was copied from.
void GuardLogonOf(const CFtpSession* pSession) {
    GuardLogon(pSession->Proxy() != NULL ? pSession->Proxy() : pSession->Server(), pSession);
}

/// The logon of a prepared session whose guard has begun; as LogOnLike.
int ConnectGuarded(CFtpSession* pSession, CConsoleRecord* pRecord, int* pbShow) {
    HINTERNET hConnect = pSession->Connect(NULL, NULL, NULL, NULL);
    GuardOff();
    // A server at its limit of connections is no failure: the work goes on
    // over those it took.  Any other refusal is shown.
    *pbShow = hConnect == NULL && pSession->Fault() != FTP_FAULT_LIMIT;
    if (hConnect != NULL) pRecord->Clear();
    return hConnect != NULL;
}

}  // namespace

int LogOnLike(CFtpSession* pFirst, CFtpSession* pSession, CConsoleRecord* pRecord, int* pbShow) {
    *pbShow = 1;
    if (!PrepareLogOnLike(pFirst, pSession)) return 0;
    GuardLogonOf(pSession);
    return ConnectGuarded(pSession, pRecord, pbShow);
}

CConnections::CConnections(CFtpSession* pFirst, std::mutex& mutex, int nConnections)
    : m_pFirst(pFirst), m_mutex(mutex), m_connections(static_cast<size_t>(nConnections)) {}

CConnections::ELogon CConnections::LogOn(int nIndex, CFtpSession* pSession, CConsoleRecord* pRecord,
                                         std::unique_lock<std::mutex>* pLock) {
    CConnection& connection = m_connections[static_cast<size_t>(nIndex)];
    int bReady = PrepareLogOnLike(m_pFirst, pSession);
    pLock->lock();
    if (m_bEnded) {
        pRecord->Clear();
        return kNotNeeded;
    }
    if (!bReady) return kRefused;
    // Published and guarded in one step: End, under the same lock, finds the
    // logon under way, never about to begin.  It is the thread's first
    // guarded call, which the guard never holds.
    connection.m_pSession = pSession;
    connection.m_bLoggingOn = 1;
    GuardLogonOf(pSession);
    pLock->unlock();
    int bShow = 1;
    int bLoggedOn = ConnectGuarded(pSession, pRecord, &bShow);
    pLock->lock();
    connection.m_bLoggingOn = 0;
    connection.m_pSession = NULL;
    if (connection.m_bAbandoned || m_bEnded) {
        pRecord->Clear();
        return kNotNeeded;
    }
    if (bLoggedOn) return kLoggedOn;
    if (!bShow) {
        pRecord->Clear();
        return kAtLimit;
    }
    return kRefused;
}

void CConnections::End() {
    if (m_bEnded) return;
    m_bEnded = 1;
    for (CConnection& connection : m_connections) {
        if (connection.m_bLoggingOn && !connection.m_bAbandoned) {
            connection.m_bAbandoned = 1;
            if (!AbandonLogon(connection.m_pSession)) connection.m_bLeftRunning = m_bAnyLeftRunning = 1;
        }
    }
}

void CConnections::Stalled(int nIndex, int bLogon, const char* pszLine) {
    CConnection& connection = m_connections[static_cast<size_t>(nIndex)];
    // A logon the run had no need of any more is not shown.
    connection.m_bStallUnshown = !(bLogon && connection.m_bAbandoned);
    connection.m_stallLine = pszLine;
    connection.m_bStalled = 1;
    connection.m_bLoggingOn = 0;
    connection.m_bLeftRunning = m_bAnyLeftRunning = 1;
}

int CConnections::StallUnshown() const {
    for (const CConnection& connection : m_connections) {
        if (connection.m_bStallUnshown) return 1;
    }
    return 0;
}

void CConnections::ShowStalled() {
    for (;;) {
        CConnection* pStalled = NULL;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (CConnection& connection : m_connections) {
                if (connection.m_bStallUnshown && pStalled == NULL) pStalled = &connection;
            }
            if (pStalled == NULL) return;
            pStalled->m_bStallUnshown = 0;
        }
        // Its thread is held in the service, or by the guard should it come
        // back: its record is this thread's to print.
        std::lock_guard<std::mutex> console(ConsoleLock());
        pStalled->m_pRecord->Flush();
        ConsolePrintf("%s\n", pStalled->m_stallLine.c_str());
    }
}
