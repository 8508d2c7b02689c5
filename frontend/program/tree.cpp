// -m: a remote tree into a local directory.  Each connection's thread takes
// the next piece of work: a directory to list (first, so that the walk stays
// ahead) or a file to fetch (treework.cpp).  A directory is made locally,
// relative to its parent's handle, only once the server has shown its
// listing is that directory's; the listing's entries are checked before
// they become local names, its directories queued to be listed and its
// files to be fetched.  The work ends when nothing is queued and nothing
// runs.
#include "frontend/program/tree.h"

#include <stdio.h>

#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "frontend/local/entryname.h"
#include "frontend/local/localtree.h"
#include "frontend/options/options.h"
#include "frontend/platform/platform.h"
#include "frontend/program/connections.h"
#include "frontend/program/program.h"
#include "frontend/program/treeretrieval.h"
#include "frontend/reporting/capture.h"
#include "frontend/reporting/console.h"
#include "frontend/reporting/meter.h"
#include "frontend/reporting/report.h"
#include "session/ftpsession.h"

int CTreeRetrieval::Run(const char* pszRemote, const char* pszLocal) {
    // The local top is made once the remote one is listed.
    CTreeJob top;
    top.m_bList = 1;
    top.m_remote = pszRemote;
    top.m_name = pszLocal;
    top.m_nDepth = 0;
    m_lists.push_back(top);

    std::vector<std::thread> threads;
    m_workers.resize(static_cast<size_t>(m_nConnections));
    for (int i = 0; i < m_nConnections; ++i) {
        m_workers[i].m_pTree = this;
        m_workers[i].m_nIndex = i;
    }
    for (int i = 0; i < m_nConnections; ++i) {
        // A thread the system will not give is a connection fewer.
        try {
            threads.push_back(std::thread(&CTreeRetrieval::Work, this, i));
        } catch (...) {
            if (i == 0) {
                NotRetrieved(pszRemote, pszLocal, kFileFailed, "Cannot start the retrieval of %s", pszRemote);
                return TREE_NOT_LISTED;
            }
            break;
        }
    }
    // The first connection ends the walk.  A logon it abandoned that runs
    // on touches only its own session and this tree, which stays.
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_logons.Ended() || m_logons.StallUnshown(); });
            lock.unlock();
            m_logons.ShowStalled();
            lock.lock();
            if (m_logons.Ended()) break;
        }
    }
    for (size_t i = 0; i < threads.size(); ++i) {
        std::unique_lock<std::mutex> lock(m_mutex);
        int bLeftRunning = m_logons.LeftRunning(static_cast<int>(i));
        lock.unlock();
        if (bLeftRunning) {
            threads[i].detach();
        } else {
            threads[i].join();
        }
    }
    if (m_bTopFailed) return TREE_NOT_LISTED;
    return m_bAllRetrieved ? TREE_ALL : TREE_NOT_ALL;
}

int CTreeRetrieval::Take(CTreeJob* pJob) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] {
        return !m_lists.empty() || !m_files.empty() || m_nRunning == 0 || m_bTopFailed;
    });
    std::deque<CTreeJob>* pQueue = !m_lists.empty() ? &m_lists : !m_files.empty() ? &m_files : NULL;
    if (m_bTopFailed || pQueue == NULL) {
        // No work is left: no logon still running is needed.
        m_logons.End();
        lock.unlock();
        m_changed.notify_all();
        return 0;
    }
    *pJob = pQueue->front();
    pQueue->pop_front();
    ++m_nRunning;
    return 1;
}

int CTreeRetrieval::OnStalled(void* pContext, int bLogon, const char* pszLine) {
    CWorker* pWorker = static_cast<CWorker*>(pContext);
    return pWorker->m_pTree->Stalled(pWorker, bLogon, pszLine);
}

int CTreeRetrieval::Stalled(CWorker* pWorker, int bLogon, const char* pszLine) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The walk goes on over the connections that are taking work.
    int bOthers = 0;
    for (const CWorker& other : m_workers) {
        if (&other != pWorker && other.m_bWorking && !m_logons.IsStalled(other.m_nIndex)) bOthers = 1;
    }
    if (!bOthers) return 0;
    // A listing stalled in the first connection's session leaves it where
    // the command cannot close it (under wine closing the logon then waits
    // for the listing): the run ends, as it did before.
    if (pWorker->m_nIndex == 0 && pWorker->m_bInJob && pWorker->m_bJobIsList) return 0;
    if (pWorker->m_bInJob) {
        // Its piece of work failed; what it would have found is not walked.
        m_bAllRetrieved = 0;
        if (pWorker->m_bJobIsTop) m_bTopFailed = 1;
        pWorker->m_bInJob = 0;
        --m_nRunning;
    }
    m_logons.Stalled(pWorker->m_nIndex, bLogon, pszLine);
    pWorker->m_bWorking = 0;
    if (pWorker->m_nIndex == 0) m_bFirstLost = 1;
    lock.unlock();
    m_changed.notify_all();
    return 1;
}

void CTreeRetrieval::Work(int nIndex) {
    CThreadGuard guard;
    SetReportEntry(m_nReportEntry);
    CConsoleRecord record;
    CConsoleRecord::Collect(&record);
    CWorker& self = m_workers[static_cast<size_t>(nIndex)];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_logons.SetRecord(nIndex, &record);
    }
    GuardFailsAlone(OnStalled, &self);
    CFtpSession own;
    CFtpSession* pSession = m_pFirst;
    {
        std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
        if (nIndex > 0) {
            // Unless the walk ends first.
            CConnections::ELogon nLogon = m_logons.LogOn(nIndex, &own, &record, &lock);
            if (nLogon != CConnections::kLoggedOn) {
                lock.unlock();
                if (nLogon == CConnections::kRefused) {
                    std::lock_guard<std::mutex> console(m_console);
                    record.Flush();
                }
                CConsoleRecord::Collect(NULL);
                return;
            }
            pSession = &own;
        } else {
            lock.lock();
        }
        self.m_bWorking = 1;
    }
    CTreeJob job;
    while (Take(&job)) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            self.m_bInJob = 1;
            self.m_bJobIsList = job.m_bList;
            self.m_bJobIsTop = job.m_bList && job.m_nDepth == 0;
        }
        int bDone = RunJob(pSession, job);
        {
            std::lock_guard<std::mutex> console(m_console);
            record.Flush();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!bDone) {
                m_bAllRetrieved = 0;
                if (job.m_bList && job.m_nDepth == 0) m_bTopFailed = 1;
            }
            self.m_bInJob = 0;
            --m_nRunning;
        }
        m_changed.notify_all();
        job = CTreeJob();
    }
    CConsoleRecord::Collect(NULL);
    std::lock_guard<std::mutex> lock(m_mutex);
    self.m_bWorking = 0;
}

int RunTree(CFtpSession* pFirst, const COptions& options, const char* pszRemote, const char* pszLocal,
            int* pbFirstLost) {
    if (pbFirstLost != NULL) *pbFirstLost = 0;
    char szName[kListText];
    if (pszLocal == NULL || pszLocal[0] == '\0') {
        pszLocal = DefaultTreeName(pszRemote, szName, sizeof szName);
        if (pszLocal == NULL) {
            ConsolePrintf("The remote directory %s has no last name to take for the local one\n", pszRemote);
            char szLine[kShownName + 80];
            snprintf(szLine, sizeof szLine, "The remote directory %s has no last name to take for the local one",
                     pszRemote);
            TellFailure(szLine);
            ReportNotRetrieved(pszRemote, "", kFileFailed, szLine, 0);
            return TREE_NOT_LISTED;
        }
    }
    CTreeRetrieval* pTree = new (std::nothrow) CTreeRetrieval(pFirst, options);
    if (pTree == NULL) {
        NotRetrieved(pszRemote, pszLocal, kFileFailed, "Cannot start the retrieval of %s", pszRemote);
        return TREE_NOT_LISTED;
    }
    int nResult = pTree->Run(pszRemote, pszLocal);
    if (pbFirstLost != NULL) *pbFirstLost = pTree->FirstLost();
    if (!pTree->LeftRunning()) delete pTree;
    return nResult;
}

namespace {

/// A session logged on as pLost was, for the trees after one whose first
/// connection the stall guard left in pLost; null when there is none.  It
/// is never freed: pLost is not either, its thread being in it.
CFtpSession* LogOnAgain(CFtpSession* pLost) {
    CFtpSession* pSession = new (std::nothrow) CFtpSession;
    if (pSession == NULL) return NULL;
    CConsoleRecord record;
    CConsoleRecord::Collect(&record);
    int bShow = 1;
    int bLoggedOn = LogOnLike(pLost, pSession, &record, &bShow);
    CConsoleRecord::Collect(NULL);
    record.Flush();
    return bLoggedOn ? pSession : NULL;
}

}  // namespace

int RunTreeList(CFtpSession* pFirst, const COptions& options, FILE* pInput) {
    return ForEachListEntry(pInput, [&](const CListEntry& entry) {
        if (pFirst == NULL) {
            ConsolePrintf("Cannot start the retrieval of %s\n", entry.m_szInput);
            std::string line = std::string("Cannot start the retrieval of ") + entry.m_szInput;
            TellFailure(line.c_str());
            return 0;
        }
        int bFirstLost = 0;
        int nResult = RunTree(pFirst, options, entry.m_szInput, entry.m_szOutput, &bFirstLost);
        if (bFirstLost) pFirst = LogOnAgain(pFirst);
        return nResult == TREE_ALL ? 1 : 0;
    });
}
