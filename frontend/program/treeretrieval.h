// What the two halves of a tree retrieval (-m) share: the walk over the
// connections, which queues the pieces of work and hands them out
// (tree.cpp), and one piece of work, a directory listed and its entries
// taken in or a file fetched (treework.cpp).
#ifndef PELMOR_FRONTEND_PROGRAM_TREERETRIEVAL_H
#define PELMOR_FRONTEND_PROGRAM_TREERETRIEVAL_H

#include <stddef.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frontend/local/entryname.h"
#include "frontend/options/options.h"
#include "frontend/program/connections.h"
#include "frontend/program/treedirs.h"
#include "frontend/reporting/capture.h"
#include "frontend/reporting/fileresult.h"
#include "frontend/reporting/report.h"
#include "frontend/retrieval/retrieval.h"

class CFtpSession;
class CFtpDirEntry;

/// Names in lines are cut to this many bytes.
const size_t kShownName = 512;

/// One piece of work.
struct CTreeJob {
    int m_bList;                       // a directory to list, else a file
    std::string m_remote;              // the remote path
    std::shared_ptr<CTreeDir> m_pDir;  // the local directory it goes in (null for the top)
    std::string m_name;                // its local name (the top's: the path given)
    int m_nDepth;                      // directories below the top
    CListedFile m_listed;
};

/// Prints the line that tells why an entry of the tree (remote, at local)
/// is not retrieved, and writes its record: failed, or skipped with
/// nStatus kFileSkipped.
void NotRetrieved(const std::string& remote, const std::string& local, EFileStatus nStatus, const char* pszFormat,
                  ...);

/// The retrieval of one tree over the connections of -j.
class CTreeRetrieval {
public:
    CTreeRetrieval(CFtpSession* pFirst, const COptions& options)
        : m_pFirst(pFirst),
          m_options(options),
          m_nConnections(options.m_nConnections),
          m_nReportEntry(ReportEntry()),
          m_logons(pFirst, m_mutex, options.m_nConnections) {}

    int Run(const char* pszRemote, const char* pszLocal);
    /// Whether Run left a thread whose abandoned logon runs on, or one the
    /// stall guard failed: the tree must then stay for as long as the
    /// process does, for it to end on.
    int LeftRunning() const { return m_logons.AnyLeftRunning(); }
    /// Whether the stall guard failed the work of the first connection,
    /// whose thread is left in pFirst: pFirst takes no other call.
    int FirstLost() const { return m_bFirstLost; }

private:
    /// A connection's work, guarded by m_mutex; its logon and a stall of
    /// it are in m_logons, at m_nIndex.
    struct CWorker {
        CTreeRetrieval* m_pTree = NULL;
        int m_nIndex = 0;
        int m_bWorking = 0;    // logged on and taking work
        int m_bInJob = 0;      // a piece of work is running
        int m_bJobIsList = 0;  // ... a listing
        int m_bJobIsTop = 0;   // ... the listing of the top
    };

    /// The stall guard failed a connection's logon or work (GuardStalledProc).
    static int OnStalled(void* pContext, int bLogon, const char* pszLine);
    int Stalled(CWorker* pWorker, int bLogon, const char* pszLine);

    void Work(int nIndex);
    /// Runs one piece of work over pSession; yields 1 when it was done.
    int RunJob(CFtpSession* pSession, const CTreeJob& job);
    /// Waits for the next piece of work; yields 0 once there is none left.
    int Take(CTreeJob* pJob);
    /// Lists a directory and queues what it holds; yields 0 when it could not
    /// be listed.
    int List(CFtpSession* pSession, const CTreeJob& job);
    /// Makes (or opens) the local directory of a listed job; null, with its
    /// line printed and its record written, when it cannot be made.
    std::shared_ptr<CTreeDir> MakeListedDir(const CTreeJob& job, const char* pszShown);
    /// Takes one entry of the listing of pDir (job's) into the walk.
    void TakeEntry(const CTreeJob& job, const std::shared_ptr<CTreeDir>& pDir, const CFtpDirEntry& entry,
                   int bExactListing, std::vector<CTreeJob>* pNew);
    void Failed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bAllRetrieved = 0;
    }

    CFtpSession* m_pFirst;
    const COptions& m_options;
    int m_nConnections;
    unsigned long m_nReportEntry;  // -l: the list's entry the tree is
    const CNameRules& m_rules = LocalNameRules();

    /// Before the work: every piece holds a directory.
    CTreeDirs m_dirs;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<CTreeJob> m_lists;
    std::deque<CTreeJob> m_files;
    int m_nRunning = 0;
    int m_nEntries = 0;        // entries the walk has taken
    int m_bTooMany = 0;        // the entry bound stopped the walk
    int m_bAllRetrieved = 1;
    int m_bTopFailed = 0;
    std::vector<CWorker> m_workers;  // one per connection
    /// The connections' logons and stalls; Ended() once the walk ended.
    CConnections m_logons;
    int m_bFirstLost = 0;
    /// Held while a piece of work's lines are printed.
    std::mutex& m_console = ConsoleLock();
};

#endif  // PELMOR_FRONTEND_PROGRAM_TREERETRIEVAL_H
