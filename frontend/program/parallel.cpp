// The batch list over several logged-on connections.  One thread per
// connection retrieves the entries it is handed; the main thread reads the
// list and hands each entry, in list order, to a free connection once
// nothing it must follow is still running: an earlier entry naming the same
// output file (however it is spelled: the file's identity tells), or, for an
// entry whose data goes to standard output, an earlier such entry.
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "frontend/reporting/capture.h"
#include "frontend/program/program.h"
#include "frontend/reporting/console.h"
#include "frontend/retrieval/retrieval.h"
#include "frontend/local/outputfile.h"
#include "frontend/local/identity.h"
#include "frontend/options/options.h"
#include "frontend/platform/platform.h"
#include "frontend/reporting/report.h"
#include "session/ftpsession.h"

namespace {

class CParallelList;

/// What one connection is doing; guarded by CParallelList::m_mutex.
struct CListConnection {
    CListConnection()
        : m_pList(NULL), m_pSession(NULL), m_bReady(0), m_bBusy(0), m_bLoggingOn(0), m_bAbandoned(0),
          m_bLeftRunning(0), m_bEnded(0), m_bStalled(0), m_bStallUnshown(0), m_pRecord(NULL) {}
    CParallelList* m_pList;
    CFtpSession* m_pSession;  // the first connection's, or the thread's own
    int m_bReady;             // logged on and taking entries
    int m_bBusy;              // m_entry is handed to it
    int m_bLoggingOn;         // its own logon is running on m_pSession
    int m_bAbandoned;         // the list no longer needs its logon
    int m_bLeftRunning;       // abandoned, its logon runs on: not waited for
    int m_bEnded;             // its thread is done with the list
    int m_bStalled;           // the stall guard failed its work; left running
    int m_bStallUnshown;      // ... and its lines are still to be printed
    CConsoleRecord* m_pRecord;  // its thread's lines
    std::string m_stallLine;
    CListEntry m_entry;
    COutputIdentity m_identity;  // of m_entry's output
};

class CParallelList {
public:
    CParallelList(CFtpSession* pFirst, const COptions& options)
        : m_pFirst(pFirst),
          m_options(options),
          m_nConnections(options.m_nConnections),
          m_connections(new CListConnection[options.m_nConnections]) {}

    int Run(FILE* pInput);
    /// Whether Run left a thread whose logon runs on: the list must then
    /// stay for as long as the process does, for that thread to finish on.
    int LeftRunning() const { return m_bLeftRunning; }

    /// The stall guard failed pConnection's logon or entry (GuardStalledProc).
    int Stalled(CListConnection* pConnection, int bLogon, const char* pszLine);

private:
    /// Prints the lines of each connection the stall guard failed, once.
    void ShowStalled();
    /// Whether a stalled connection's lines are still to be printed (m_mutex held).
    int StallUnshown() const;
    void Work(CListConnection* pConnection);
    /// A free connection that entry, whose output has identity, may start
    /// on now, or null.
    CListConnection* FreeConnectionFor(const CListEntry& entry, const COutputIdentity& identity);
    /// Retrieves pConnection's entry; the entry's lines go to pRecord, or, for
    /// an entry whose data goes to standard output, straight to it.
    int Retrieve(CListConnection* pConnection, CConsoleRecord* pRecord);

    /// Logs pConnection on over pSession; 0 when it did not.
    int LogOn(CListConnection* pConnection, CFtpSession* pSession, CConsoleRecord* pRecord);
    /// The list has ended: logons still running are not needed (m_mutex held).
    void AbandonLogons();

    CFtpSession* m_pFirst;
    const COptions& m_options;
    int m_nConnections;
    std::unique_ptr<CListConnection[]> m_connections;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_bListEnded = 0;
    int m_bAllRetrieved = 1;
    /// Connections that logged on, and those the server refused for its limit.
    int m_nLoggedOn = 1;
    int m_nLimited = 0;
    int m_bLeftRunning = 0;
    /// Held while anything is printed, and for the whole of an entry whose
    /// data goes to standard output, so that nothing comes between.
    std::mutex& m_console = ConsoleLock();
};

CListConnection* CParallelList::FreeConnectionFor(const CListEntry& entry, const COutputIdentity& identity) {
    CListConnection* pFree = NULL;
    int bStdout = entry.m_szOutput[0] == '\0';
    for (int i = 0; i < m_nConnections; ++i) {
        CListConnection* pConnection = &m_connections[i];
        if (pConnection->m_bBusy) {
            const char* pszOutput = pConnection->m_entry.m_szOutput;
            // The last entry that names an output must write it last, and
            // data for standard output must stay in list order.
            if (bStdout ? pszOutput[0] == '\0'
                        : pszOutput[0] != '\0' &&
                              IsSameOutput(pszOutput, pConnection->m_identity, entry.m_szOutput, identity))
                return NULL;
        } else if (pConnection->m_bReady && pFree == NULL) {
            pFree = pConnection;
        }
    }
    return pFree;
}

int StalledInList(void* pContext, int bLogon, const char* pszLine) {
    CListConnection* pConnection = static_cast<CListConnection*>(pContext);
    return pConnection->m_pList->Stalled(pConnection, bLogon, pszLine);
}

int CParallelList::Stalled(CListConnection* pConnection, int bLogon, const char* pszLine) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // An entry whose data goes to standard output holds the console to its
    // end: nothing could be printed after it.
    if (pConnection->m_bBusy && pConnection->m_entry.m_szOutput[0] == '\0') return 0;
    // The list goes on over the connections that are taking entries.
    int bOthers = 0;
    for (int i = 0; i < m_nConnections; ++i) {
        const CListConnection& other = m_connections[i];
        if (&other != pConnection && other.m_bReady && !other.m_bStalled) bOthers = 1;
    }
    // Once every entry is handed out, none needs another connection.
    if (!bOthers && !m_bListEnded) return 0;
    if (pConnection->m_bBusy) m_bAllRetrieved = 0;
    if (bLogon && pConnection->m_bAbandoned) {
        // The list had no need of it any more: nothing of it is shown.
        pConnection->m_bStallUnshown = 0;
    } else {
        pConnection->m_bStallUnshown = 1;
    }
    pConnection->m_stallLine = pszLine;
    pConnection->m_bStalled = 1;
    pConnection->m_bReady = 0;
    pConnection->m_bBusy = 0;
    pConnection->m_bLoggingOn = 0;
    pConnection->m_bLeftRunning = m_bLeftRunning = 1;
    lock.unlock();
    m_changed.notify_all();
    return 1;
}

int CParallelList::StallUnshown() const {
    for (int i = 0; i < m_nConnections; ++i) {
        if (m_connections[i].m_bStallUnshown) return 1;
    }
    return 0;
}

void CParallelList::ShowStalled() {
    for (;;) {
        CListConnection* pStalled = NULL;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int i = 0; i < m_nConnections && pStalled == NULL; ++i) {
                if (m_connections[i].m_bStallUnshown) pStalled = &m_connections[i];
            }
            if (pStalled == NULL) return;
            pStalled->m_bStallUnshown = 0;
        }
        // Its thread is held in the service, or by the guard should it come
        // back: its record is this thread's to print.
        std::lock_guard<std::mutex> console(m_console);
        pStalled->m_pRecord->Flush();
        ConsolePrintf("%s\n", pStalled->m_stallLine.c_str());
    }
}

int CParallelList::Run(FILE* pInput) {
    m_connections[0].m_pSession = m_pFirst;
    m_connections[0].m_bReady = 1;
    for (int i = 0; i < m_nConnections; ++i) m_connections[i].m_pList = this;
    std::unique_ptr<std::thread[]> threads(new std::thread[m_nConnections]);
    for (int i = 0; i < m_nConnections; ++i) {
        // A thread the system will not give is a connection fewer; the first
        // connection's thread is the one the list cannot do without.
        try {
            threads[i] = std::thread(&CParallelList::Work, this, &m_connections[i]);
        } catch (...) {
            if (i == 0) return RunBatchList(m_pFirst, m_options, pInput);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections[i].m_bEnded = 1;
        }
    }

    CListEntry entry;
    while (ReadListEntry(pInput, &entry)) {
        if (entry.m_bTooLong) {
            std::lock_guard<std::mutex> console(m_console);
            PrintLineTooLong(entry);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bAllRetrieved = 0;
            continue;
        }
        // Looked up before it waits: an earlier entry that is running has
        // not put its file in place yet.
        COutputIdentity identity;
        if (entry.m_szOutput[0] != '\0') IdentifyOutput(entry.m_szOutput, &identity);
        std::unique_lock<std::mutex> lock(m_mutex);
        CListConnection* pConnection = NULL;
        for (;;) {
            m_changed.wait(lock, [&] {
                return (pConnection = FreeConnectionFor(entry, identity)) != NULL || StallUnshown();
            });
            if (pConnection != NULL) break;
            lock.unlock();
            ShowStalled();
            lock.lock();
        }
        pConnection->m_entry = entry;
        pConnection->m_identity = identity;
        pConnection->m_bBusy = 1;
        lock.unlock();
        m_changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bListEnded = 1;
        AbandonLogons();
    }
    m_changed.notify_all();
    // Each thread is waited for until it is done with the list or left
    // running: one whose abandoned logon runs on touches only its own
    // session and this list, which stays, once its logon ends; one the
    // stall guard failed is held where it is.
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] {
            for (int i = 0; i < m_nConnections; ++i) {
                if (!m_connections[i].m_bEnded && !m_connections[i].m_bLeftRunning) return false;
            }
            return true;
        });
    }
    ShowStalled();
    for (int i = 0; i < m_nConnections; ++i) {
        if (!threads[i].joinable()) continue;
        std::unique_lock<std::mutex> lock(m_mutex);
        int bEnded = m_connections[i].m_bEnded;
        lock.unlock();
        if (bEnded) {
            threads[i].join();
        } else {
            threads[i].detach();
        }
    }
    if (m_nLimited > 0) {
        // Said once, not for every connection refused.
        ConsolePrintf("The server took %d of the %d connections asked for; the list went on over those\n", m_nLoggedOn,
               m_nConnections);
    }
    return m_bAllRetrieved;
}

void CParallelList::AbandonLogons() {
    // Every entry is handed out: a logon still running would only log off
    // again, and is not waited for.
    for (int i = 0; i < m_nConnections; ++i) {
        CListConnection* pConnection = &m_connections[i];
        if (pConnection->m_bLoggingOn && !pConnection->m_bAbandoned) {
            pConnection->m_bAbandoned = 1;
            if (!AbandonLogon(pConnection->m_pSession)) pConnection->m_bLeftRunning = m_bLeftRunning = 1;
        }
    }
}

int CParallelList::LogOn(CListConnection* pConnection, CFtpSession* pSession, CConsoleRecord* pRecord) {
    int bReady = PrepareLogOnLike(m_pFirst, pSession);
    {
        // Published before the logon starts, so that AbandonLogons can end it.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bListEnded) return 0;
        pConnection->m_pSession = pSession;
        pConnection->m_bLoggingOn = bReady;
    }
    int bShow = 1;
    int bLoggedOn = bReady && LogOnPrepared(pSession, pRecord, &bShow);
    std::unique_lock<std::mutex> lock(m_mutex);
    pConnection->m_bLoggingOn = 0;
    // What the server took and refused for its limit is counted even when
    // the list no longer needs the connection, for the line said at the end.
    if (!pConnection->m_bAbandoned && bLoggedOn) ++m_nLoggedOn;
    if (!pConnection->m_bAbandoned && bReady && !bLoggedOn && !bShow) ++m_nLimited;
    if (pConnection->m_bAbandoned || m_bListEnded) {
        // Not needed: nothing of it is shown.
        pConnection->m_pSession = NULL;
        pRecord->Clear();
        return 0;
    }
    if (!bLoggedOn) {
        pConnection->m_pSession = NULL;
        // The list goes on over the connections it has; one the server
        // refused for its limit is said once, at the end.
        if (!bShow) {
            pRecord->Clear();
            return 0;
        }
        lock.unlock();
        std::lock_guard<std::mutex> console(m_console);
        pRecord->Flush();
        return 0;
    }
    pConnection->m_bReady = 1;
    return 1;
}

void CParallelList::Work(CListConnection* pConnection) {
    CThreadGuard guard;
    CConsoleRecord record;
    CConsoleRecord::Collect(&record);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pConnection->m_pRecord = &record;
    }
    GuardFailsAlone(StalledInList, pConnection);
    CFtpSession session;
    if (pConnection->m_pSession == NULL && !LogOn(pConnection, &session, &record)) {
        CConsoleRecord::Collect(NULL);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            pConnection->m_bEnded = 1;
        }
        m_changed.notify_all();
        return;
    }
    m_changed.notify_all();

    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [&] { return pConnection->m_bBusy || m_bListEnded; });
            if (!pConnection->m_bBusy) break;
        }
        int bComplete = Retrieve(pConnection, &record);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!bComplete) m_bAllRetrieved = 0;
            pConnection->m_bBusy = 0;
        }
        m_changed.notify_all();
    }
    CConsoleRecord::Collect(NULL);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pConnection->m_bReady = 0;
        if (pConnection->m_pSession == &session) pConnection->m_pSession = NULL;
        pConnection->m_bEnded = 1;
    }
    m_changed.notify_all();
}

int CParallelList::Retrieve(CListConnection* pConnection, CConsoleRecord* pRecord) {
    const CListEntry& entry = pConnection->m_entry;
    if (entry.m_szOutput[0] == '\0') {
        // Its data and its lines go out as they come, and nothing else
        // meanwhile.
        std::lock_guard<std::mutex> console(m_console);
        CConsoleRecord::Collect(NULL);
        SetReportEntry(entry.m_nLine);
        GuardRetrieval(entry.m_szInput);
        int bComplete = RetrieveOne(pConnection->m_pSession, m_options, entry.m_szInput, NULL).Complete();
        GuardOff();
        CConsoleRecord::Collect(pRecord);
        return bComplete;
    }
    SetReportEntry(entry.m_nLine);
    GuardRetrieval(entry.m_szInput);
    int bComplete = RetrieveOne(pConnection->m_pSession, m_options, entry.m_szInput, entry.m_szOutput).Complete();
    GuardOff();
    std::lock_guard<std::mutex> console(m_console);
    pRecord->Flush();
    return bComplete;
}

}  // namespace

int PrepareLogOnLike(CFtpSession* pFirst, CFtpSession* pSession) {
    // Its own logon, with the first connection's (through the proxy and
    // over TLS too), on an Internet handle of its own.
    pSession->SetStatus(GuardAndPrint);
    return pSession->CopyLogon(*pFirst) && pSession->OpenInternet(NULL, NULL) != NULL;
}

int LogOnPrepared(CFtpSession* pSession, CConsoleRecord* pRecord, int* pbShow) {
    // The host from the session's own copy: the logon may be abandoned and
    // outlive whatever it was copied from.
    GuardLogon(pSession->Proxy() != NULL ? pSession->Proxy() : pSession->Server(), pSession);
    HINTERNET hConnect = pSession->Connect(NULL, NULL, NULL, NULL);
    GuardOff();
    // A server at its limit of connections is no failure: the work goes on
    // over those it took.  Any other refusal is shown.
    *pbShow = hConnect == NULL && pSession->Fault() != FTP_FAULT_LIMIT;
    if (hConnect != NULL) pRecord->Clear();
    return hConnect != NULL;
}

int RunParallelList(CFtpSession* pFirst, const COptions& options, FILE* pInput) {
    if (options.m_nConnections <= 1) return RunBatchList(pFirst, options, pInput);
    ReadListInBinary(pInput);
    CParallelList* pList = new CParallelList(pFirst, options);
    int bAllRetrieved = pList->Run(pInput);
    if (!pList->LeftRunning()) delete pList;
    return bAllRetrieved;
}
