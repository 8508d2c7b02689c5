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
#include "frontend/program/connections.h"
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
/// Its logon and a stall of it are in CParallelList::m_logons, at m_nIndex.
struct CListConnection {
    CListConnection() : m_pList(NULL), m_nIndex(0), m_pSession(NULL), m_bReady(0), m_bBusy(0), m_bEnded(0) {}
    CParallelList* m_pList;
    int m_nIndex;
    CFtpSession* m_pSession;  // the first connection's, or the thread's own
    int m_bReady;             // logged on and taking entries
    int m_bBusy;              // m_entry is handed to it
    int m_bEnded;             // its thread is done with the list
    CListEntry m_entry;
    COutputIdentity m_identity;  // of m_entry's output
};

class CParallelList {
public:
    CParallelList(CFtpSession* pFirst, const COptions& options)
        : m_pFirst(pFirst),
          m_options(options),
          m_nConnections(options.m_nConnections),
          m_connections(new CListConnection[options.m_nConnections]),
          m_logons(pFirst, m_mutex, options.m_nConnections) {}

    int Run(FILE* pInput);
    /// Whether Run left a thread whose logon runs on: the list must then
    /// stay for as long as the process does, for that thread to finish on.
    int LeftRunning() const { return m_logons.AnyLeftRunning(); }

    /// The stall guard failed pConnection's logon or entry (GuardStalledProc).
    int Stalled(CListConnection* pConnection, int bLogon, const char* pszLine);

private:
    void Work(CListConnection* pConnection);
    /// A free connection that entry, whose output has identity, may start
    /// on now, or null.
    CListConnection* FreeConnectionFor(const CListEntry& entry, const COutputIdentity& identity);
    /// Retrieves pConnection's entry; the entry's lines go to pRecord, or, for
    /// an entry whose data goes to standard output, straight to it.
    int Retrieve(CListConnection* pConnection, CConsoleRecord* pRecord);

    /// Logs pConnection on over pSession; 0 when it did not.
    int LogOn(CListConnection* pConnection, CFtpSession* pSession, CConsoleRecord* pRecord);

    CFtpSession* m_pFirst;
    const COptions& m_options;
    int m_nConnections;
    std::unique_ptr<CListConnection[]> m_connections;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    /// The connections' logons and stalls; Ended() once every entry is
    /// handed out.
    CConnections m_logons;
    int m_bAllRetrieved = 1;
    /// Connections that logged on, and those the server refused for its limit.
    int m_nLoggedOn = 1;
    int m_nLimited = 0;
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
        if (&other != pConnection && other.m_bReady && !m_logons.IsStalled(i)) bOthers = 1;
    }
    // Once every entry is handed out, none needs another connection.
    if (!bOthers && !m_logons.Ended()) return 0;
    if (pConnection->m_bBusy) m_bAllRetrieved = 0;
    m_logons.Stalled(pConnection->m_nIndex, bLogon, pszLine);
    pConnection->m_bReady = 0;
    pConnection->m_bBusy = 0;
    lock.unlock();
    m_changed.notify_all();
    return 1;
}

int CParallelList::Run(FILE* pInput) {
    m_connections[0].m_pSession = m_pFirst;
    m_connections[0].m_bReady = 1;
    for (int i = 0; i < m_nConnections; ++i) {
        m_connections[i].m_pList = this;
        m_connections[i].m_nIndex = i;
    }
    std::unique_ptr<std::thread[]> threads(new std::thread[m_nConnections]);
    for (int i = 0; i < m_nConnections; ++i) {
        // A thread the system will not give is a connection fewer; the first
        // connection's thread is the one the list cannot do without.
        try {
            threads[i] = std::thread(&CParallelList::Work, this, &m_connections[i]);
        } catch (...) {
            if (i == 0) return RunSerialList(m_pFirst, m_options, pInput);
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
                return (pConnection = FreeConnectionFor(entry, identity)) != NULL || m_logons.StallUnshown();
            });
            if (pConnection != NULL) break;
            lock.unlock();
            m_logons.ShowStalled();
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
        m_logons.End();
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
                if (!m_connections[i].m_bEnded && !m_logons.LeftRunning(i)) return false;
            }
            return true;
        });
    }
    m_logons.ShowStalled();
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

int CParallelList::LogOn(CListConnection* pConnection, CFtpSession* pSession, CConsoleRecord* pRecord) {
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    CConnections::ELogon nLogon = m_logons.LogOn(pConnection->m_nIndex, pSession, pRecord, &lock);
    // What the server took and refused for its limit is counted for the
    // line said at the end; the list goes on over the connections it has.
    if (nLogon == CConnections::kLoggedOn) {
        ++m_nLoggedOn;
        pConnection->m_pSession = pSession;
        pConnection->m_bReady = 1;
        return 1;
    }
    if (nLogon == CConnections::kAtLimit) ++m_nLimited;
    if (nLogon != CConnections::kRefused) return 0;
    lock.unlock();
    std::lock_guard<std::mutex> console(m_console);
    pRecord->Flush();
    return 0;
}

void CParallelList::Work(CListConnection* pConnection) {
    CThreadGuard guard;
    CConsoleRecord record;
    CConsoleRecord::Collect(&record);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_logons.SetRecord(pConnection->m_nIndex, &record);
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
            m_changed.wait(lock, [&] { return pConnection->m_bBusy || m_logons.Ended(); });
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

int RunList(CFtpSession* pFirst, const COptions& options, FILE* pInput) {
    if (options.m_nConnections <= 1) return RunSerialList(pFirst, options, pInput);
    ReadListInBinary(pInput);
    CParallelList* pList = new CParallelList(pFirst, options);
    int bAllRetrieved = pList->Run(pInput);
    if (!pList->LeftRunning()) delete pList;
    return bAllRetrieved;
}
