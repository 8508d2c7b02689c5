// -m: a remote tree into a local directory.  Each connection's thread takes
// the next piece of work: a directory to list (first, so that the walk stays
// ahead) or a file to fetch.  A directory is made locally, relative to its
// parent's handle, only once the server has shown its listing is that
// directory's; the listing's entries are checked before they become local
// names, its directories queued to be listed and its files to be fetched.
// The work ends when nothing is queued and nothing runs.
#include "frontend/reporting/report.h"
#include "frontend/program/tree.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "frontend/reporting/capture.h"
#include "frontend/local/entryname.h"
#include "frontend/program/program.h"
#include "frontend/reporting/console.h"
#include "frontend/reporting/meter.h"
#include "frontend/retrieval/retrieval.h"
#include "frontend/local/outputfile.h"
#include "frontend/local/localtree.h"
#include "frontend/options/options.h"
#include "frontend/platform/platform.h"
#include "session/ftpsession.h"

namespace {

/// A listing is first read into this many entries; a larger directory is
/// listed again with room for all that the bound leaves.
const int kFirstListing = 4096;

/// Names in lines are cut to this many bytes.
const size_t kShownName = 512;

class CTreeDirs;

/// A directory of the local tree.  It is open while work runs in it, and
/// may be closed between (CTreeDirs), to be opened again from its parent.
struct CTreeDir {
    ~CTreeDir();
    CLocalDir m_dir;
    std::shared_ptr<CTreeDir> m_pParent;
    std::string m_name;   // its name in the parent
    std::string m_shown;  // its path in lines: the top as given, "/", names
    // Guarded by CTreeDirs' lock:
    CTreeDirs* m_pDirs = NULL;  // once it was opened below the top
    int m_nPins = 0;            // work running in it, and open directories below it (HoldsParents)
    int m_bIdle = 0;            // open, unpinned: in CTreeDirs' list
    std::list<CTreeDir*>::iterator m_idleAt;
};

/// The open directories of a tree.  However wide the tree, a directory is
/// open only while work runs in it (and, where the platform holds the
/// parents of an open directory, while one below it is open), and at most
/// kMostIdle others stay open for the work to come; any other is closed,
/// and opened again from its parent, as the directory it was, when its
/// work comes.
class CTreeDirs {
public:
    /// Opens pDir for a piece of work (again, when it was closed); yields 0
    /// when it cannot be: *pnKind tells what is in its place, *pbOutOfHandles
    /// whether there was no free handle.
    int Use(CTreeDir* pDir, int* pnKind, int* pbOutOfHandles);
    /// The work that Use was for has ended.
    void Leave(CTreeDir* pDir);
    /// pDir was just made and opened below its parent, which is in use; it
    /// is in use too, until Leave.
    void Opened(CTreeDir* pDir);
    /// pDir goes.
    void Forget(CTreeDir* pDir);

private:
    static const size_t kMostIdle = 8;

    int Pin(CTreeDir* pDir, int* pnKind, int* pbOutOfHandles);
    void Unpin(CTreeDir* pDir);
    void Close(CTreeDir* pDir);
    void Trim();

    std::mutex m_mutex;
    std::list<CTreeDir*> m_idle;  // least recently used first
};

/// A directory in use for as long as it lives (null: none).
class CDirInUse {
public:
    CDirInUse(CTreeDirs* pDirs, CTreeDir* pDir) : m_pDirs(pDirs), m_pDir(pDir) {}
    ~CDirInUse() {
        if (m_pDir != NULL) m_pDirs->Leave(m_pDir);
    }

private:
    CDirInUse(const CDirInUse&);
    CDirInUse& operator=(const CDirInUse&);
    CTreeDirs* m_pDirs;
    CTreeDir* m_pDir;
};

CTreeDir::~CTreeDir() {
    if (m_pDirs != NULL) m_pDirs->Forget(this);
}

int CTreeDirs::Use(CTreeDir* pDir, int* pnKind, int* pbOutOfHandles) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *pnKind = LOCAL_DIRECTORY;
    *pbOutOfHandles = 0;
    return Pin(pDir, pnKind, pbOutOfHandles);
}

void CTreeDirs::Leave(CTreeDir* pDir) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Unpin(pDir);
    Trim();
}

void CTreeDirs::Opened(CTreeDir* pDir) {
    std::lock_guard<std::mutex> lock(m_mutex);
    pDir->m_pDirs = this;
    if (CLocalDir::HoldsParents()) ++pDir->m_pParent->m_nPins;
    pDir->m_nPins = 1;
}

void CTreeDirs::Forget(CTreeDir* pDir) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (pDir->m_dir.IsOpen()) Close(pDir);
    Trim();
}

int CTreeDirs::Pin(CTreeDir* pDir, int* pnKind, int* pbOutOfHandles) {
    // The top is never closed: every other directory has an open ancestor.
    if (!pDir->m_dir.IsOpen()) {
        CTreeDir* pParent = pDir->m_pParent.get();
        if (!Pin(pParent, pnKind, pbOutOfHandles)) return 0;
        if (!pDir->m_dir.Reopen(pParent->m_dir, pDir->m_name.c_str(), pnKind) && pDir->m_dir.OutOfHandles()) {
            // Others held for work to come make room.
            while (!m_idle.empty() && !pDir->m_dir.IsOpen()) {
                Close(m_idle.front());
                pDir->m_dir.Reopen(pParent->m_dir, pDir->m_name.c_str(), pnKind);
            }
        }
        int bOpen = pDir->m_dir.IsOpen();
        *pbOutOfHandles = !bOpen && pDir->m_dir.OutOfHandles();
        // Where a directory's parents are held with it, the parent's pin
        // stays until it is closed.
        if (!bOpen || !CLocalDir::HoldsParents()) Unpin(pParent);
        if (!bOpen) return 0;
    } else if (pDir->m_bIdle) {
        m_idle.erase(pDir->m_idleAt);
        pDir->m_bIdle = 0;
    }
    ++pDir->m_nPins;
    return 1;
}

void CTreeDirs::Unpin(CTreeDir* pDir) {
    if (--pDir->m_nPins > 0 || pDir->m_pDirs == NULL) return;
    pDir->m_idleAt = m_idle.insert(m_idle.end(), pDir);
    pDir->m_bIdle = 1;
}

void CTreeDirs::Close(CTreeDir* pDir) {
    if (pDir->m_bIdle) {
        m_idle.erase(pDir->m_idleAt);
        pDir->m_bIdle = 0;
    }
    pDir->m_dir.Close();
    if (CLocalDir::HoldsParents()) Unpin(pDir->m_pParent.get());
}

void CTreeDirs::Trim() {
    while (m_idle.size() > kMostIdle) Close(m_idle.front());
}

/// One piece of work.
struct CTreeJob {
    int m_bList;                       // a directory to list, else a file
    std::string m_remote;              // the remote path
    std::shared_ptr<CTreeDir> m_pDir;  // the local directory it goes in (null for the top)
    std::string m_name;                // its local name (the top's: the path given)
    int m_nDepth;                      // directories below the top
    CListedFile m_listed;
};

std::string RemoteChild(const std::string& parent, const char* pszName) {
    if (!parent.empty() && parent[parent.size() - 1] == '/') return parent + pszName;
    return parent + "/" + pszName;
}

/// The entry's time in seconds since 1970, or -1 when the listing gave none.
long long UnixTimeOf(const CFtpDirEntry& entry) {
    unsigned long long nTicks =
        (static_cast<unsigned long long>(entry.ftLastWriteTime.dwHighDateTime) << 32) |
        entry.ftLastWriteTime.dwLowDateTime;
    const unsigned long long kTicksPerSecond = 10000000ULL;
    const long long kUnixEpoch = 11644473600LL;  // seconds from 1601 to 1970
    if (nTicks == 0) return -1;
    long long nSeconds = static_cast<long long>(nTicks / kTicksPerSecond) - kUnixEpoch;
    return nSeconds < 0 ? -1 : nSeconds;
}

/// The listing's time of an entry as a CRemoteTime.  Yields 0 when it is not
/// exact to the second: a LIST line tells no seconds, so a listing is taken
/// as exact (MLSD's) when one of its times has seconds.
int ExactTimeOf(const CFtpDirEntry& entry, int bExactListing, CRemoteTime* pTime) {
    long long nSeconds = UnixTimeOf(entry);
    if (nSeconds < 0 || (!bExactListing && nSeconds % 60 == 0)) return 0;
    // Civil date from days since 1970 (proleptic Gregorian).
    long long nDays = nSeconds / 86400;
    long long nRest = nSeconds % 86400;
    nDays += 719468;
    long long nEra = nDays / 146097;
    long long nDayOfEra = nDays - nEra * 146097;
    long long nYearOfEra = (nDayOfEra - nDayOfEra / 1460 + nDayOfEra / 36524 - nDayOfEra / 146096) / 365;
    long long nDayOfYear = nDayOfEra - (365 * nYearOfEra + nYearOfEra / 4 - nYearOfEra / 100);
    long long nMonthIndex = (5 * nDayOfYear + 2) / 153;
    pTime->m_nDay = static_cast<int>(nDayOfYear - (153 * nMonthIndex + 2) / 5 + 1);
    pTime->m_nMonth = static_cast<int>(nMonthIndex < 10 ? nMonthIndex + 3 : nMonthIndex - 9);
    pTime->m_nYear = static_cast<int>(nYearOfEra + nEra * 400 + (pTime->m_nMonth <= 2 ? 1 : 0));
    pTime->m_nHour = static_cast<int>(nRest / 3600);
    pTime->m_nMinute = static_cast<int>(nRest / 60 % 60);
    pTime->m_nSecond = static_cast<int>(nRest % 60);
    return 1;
}

/// Prints the line that tells why an entry of the tree (remote, at local)
/// is not retrieved, and writes its record: failed, or skipped with
/// nStatus kFileSkipped.
void NotRetrieved(const std::string& remote, const std::string& local, EFileStatus nStatus, const char* pszFormat,
                  ...) {
    // A local path may be long: the line is as long as it takes.
    va_list args;
    va_start(args, pszFormat);
    va_list again;
    va_copy(again, args);
    int nLength = vsnprintf(NULL, 0, pszFormat, args);
    va_end(args);
    std::string line(nLength > 0 ? static_cast<size_t>(nLength) : 0, '\0');
    if (nLength > 0) vsnprintf(&line[0], line.size() + 1, pszFormat, again);
    va_end(again);
    ConsolePrintf("%s\n", line.c_str());
    if (nStatus == kFileSkipped) {
        TellSkipped(line.c_str());
    } else {
        TellFailure(line.c_str());
    }
    ReportNotRetrieved(remote.c_str(), local.c_str(), nStatus, line.c_str(), 0);
}

class CTreeRetrieval {
public:
    CTreeRetrieval(CFtpSession* pFirst, const COptions& options)
        : m_pFirst(pFirst), m_options(options), m_nConnections(options.m_nConnections), m_nReportEntry(ReportEntry()) {}

    int Run(const char* pszRemote, const char* pszLocal);
    /// Whether Run left a thread whose abandoned logon runs on: the tree
    /// must then stay for as long as the process does, for it to end on.
    int LeftRunning() const { return m_bLeftRunning; }
    /// Whether the stall guard failed the work of the first connection,
    /// whose thread is left in pFirst: pFirst takes no other call.
    int FirstLost() const { return m_bFirstLost; }

private:
    /// A connection's logon, as the end of the walk finds it, and its work;
    /// guarded by m_mutex.
    struct CLogon {
        CTreeRetrieval* m_pTree = NULL;
        int m_nIndex = 0;
        CFtpSession* m_pSession = NULL;
        int m_bLoggingOn = 0;    // running on m_pSession
        int m_bAbandoned = 0;    // the walk ended first: nothing needs it
        int m_bLeftRunning = 0;  // abandoned, running on: not waited for
        int m_bWorking = 0;      // logged on and taking work
        int m_bInJob = 0;        // a piece of work is running
        int m_bJobIsList = 0;    // ... a listing
        int m_bJobIsTop = 0;     // ... the listing of the top
        int m_bStalled = 0;      // the stall guard failed its work; left running
        int m_bStallUnshown = 0;  // ... and its lines are still to be printed
        CConsoleRecord* m_pRecord = NULL;
        std::string m_stallLine;
    };

    /// The stall guard failed a connection's logon or work (GuardStalledProc).
    static int OnStalled(void* pContext, int bLogon, const char* pszLine);
    int Stalled(CLogon* pLogon, int bLogon, const char* pszLine);
    /// Prints the lines of each connection the stall guard failed, once.
    void ShowStalled();
    int StallUnshown() const;

    void Work(int nIndex);
    /// Logs connection nIndex on over pSession, unless the walk ends first;
    /// as LogOnPrepared.
    int LogOn(int nIndex, CFtpSession* pSession, CConsoleRecord* pRecord, int* pbShow);
    /// With m_mutex held, once: no work is left, and no logon still running
    /// is needed.
    void EndWalk();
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
    std::vector<CLogon> m_logons;  // one per connection
    int m_bWalkEnded = 0;
    int m_bLeftRunning = 0;
    int m_bFirstLost = 0;
    /// Held while a piece of work's lines are printed.
    std::mutex& m_console = ConsoleLock();
};

int CTreeRetrieval::Run(const char* pszRemote, const char* pszLocal) {
    // The local top is made once the remote one is listed.
    CTreeJob top;
    top.m_bList = 1;
    top.m_remote = pszRemote;
    top.m_name = pszLocal;
    top.m_nDepth = 0;
    m_lists.push_back(top);

    std::vector<std::thread> threads;
    m_logons.resize(m_nConnections);
    for (int i = 0; i < m_nConnections; ++i) {
        m_logons[i].m_pTree = this;
        m_logons[i].m_nIndex = i;
    }
    for (int i = 0; i < m_nConnections; ++i) {
        // A thread the system will not give is a connection fewer.
        try {
            threads.push_back(std::thread(&CTreeRetrieval::Work, this, i));
        } catch (...) {
            if (i == 0) {
                NotRetrieved(pszRemote, pszLocal, kFileFailed, "Cannot start the retrieval of %s", pszRemote);
                return MIRROR_NOT_LISTED;
            }
            break;
        }
    }
    // The first connection ends the walk.  A logon it abandoned that runs
    // on touches only its own session and this tree, which stays.
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_bWalkEnded || StallUnshown(); });
            lock.unlock();
            ShowStalled();
            lock.lock();
            if (m_bWalkEnded) break;
        }
    }
    for (size_t i = 0; i < threads.size(); ++i) {
        std::unique_lock<std::mutex> lock(m_mutex);
        int bLeftRunning = m_logons[i].m_bLeftRunning;
        lock.unlock();
        if (bLeftRunning) {
            threads[i].detach();
        } else {
            threads[i].join();
        }
    }
    if (m_bTopFailed) return MIRROR_NOT_LISTED;
    return m_bAllRetrieved ? MIRROR_ALL : MIRROR_NOT_ALL;
}

int CTreeRetrieval::Take(CTreeJob* pJob) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] {
        return !m_lists.empty() || !m_files.empty() || m_nRunning == 0 || m_bTopFailed;
    });
    std::deque<CTreeJob>* pQueue = !m_lists.empty() ? &m_lists : !m_files.empty() ? &m_files : NULL;
    if (m_bTopFailed || pQueue == NULL) {
        EndWalk();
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
    CLogon* pLogon = static_cast<CLogon*>(pContext);
    return pLogon->m_pTree->Stalled(pLogon, bLogon, pszLine);
}

int CTreeRetrieval::Stalled(CLogon* pLogon, int bLogon, const char* pszLine) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The walk goes on over the connections that are taking work.
    int bOthers = 0;
    for (const CLogon& other : m_logons) {
        if (&other != pLogon && other.m_bWorking && !other.m_bStalled) bOthers = 1;
    }
    if (!bOthers) return 0;
    // A listing stalled in the first connection's session leaves it where
    // the command cannot close it (under wine closing the logon then waits
    // for the listing): the run ends, as it did before.
    if (pLogon->m_nIndex == 0 && pLogon->m_bInJob && pLogon->m_bJobIsList) return 0;
    if (pLogon->m_bInJob) {
        // Its piece of work failed; what it would have found is not walked.
        m_bAllRetrieved = 0;
        if (pLogon->m_bJobIsTop) m_bTopFailed = 1;
        pLogon->m_bInJob = 0;
        --m_nRunning;
    }
    // A logon the walk had no need of any more is not shown.
    pLogon->m_bStallUnshown = !(bLogon && pLogon->m_bAbandoned);
    pLogon->m_stallLine = pszLine;
    pLogon->m_bStalled = 1;
    pLogon->m_bWorking = 0;
    pLogon->m_bLoggingOn = 0;
    pLogon->m_bLeftRunning = m_bLeftRunning = 1;
    if (pLogon->m_nIndex == 0) m_bFirstLost = 1;
    lock.unlock();
    m_changed.notify_all();
    return 1;
}

int CTreeRetrieval::StallUnshown() const {
    for (const CLogon& logon : m_logons) {
        if (logon.m_bStallUnshown) return 1;
    }
    return 0;
}

void CTreeRetrieval::ShowStalled() {
    for (;;) {
        CLogon* pStalled = NULL;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (CLogon& logon : m_logons) {
                if (logon.m_bStallUnshown && pStalled == NULL) pStalled = &logon;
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

void CTreeRetrieval::EndWalk() {
    if (m_bWalkEnded) return;
    m_bWalkEnded = 1;
    for (CLogon& logon : m_logons) {
        if (logon.m_bLoggingOn && !logon.m_bAbandoned) {
            logon.m_bAbandoned = 1;
            if (!AbandonLogon(logon.m_pSession)) logon.m_bLeftRunning = m_bLeftRunning = 1;
        }
    }
}

int CTreeRetrieval::LogOn(int nIndex, CFtpSession* pSession, CConsoleRecord* pRecord, int* pbShow) {
    *pbShow = 1;
    if (!PrepareLogOnLike(m_pFirst, pSession)) return 0;
    CLogon& logon = m_logons[nIndex];
    {
        // Published before the logon starts, so that EndWalk can end it.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bWalkEnded) {
            *pbShow = 0;
            return 0;
        }
        logon.m_pSession = pSession;
        logon.m_bLoggingOn = 1;
    }
    int bLoggedOn = LogOnPrepared(pSession, pRecord, pbShow);
    std::lock_guard<std::mutex> lock(m_mutex);
    logon.m_bLoggingOn = 0;
    if (logon.m_bAbandoned) {
        // Not needed: nothing of it is shown.
        *pbShow = 0;
        pRecord->Clear();
        return 0;
    }
    return bLoggedOn;
}

void CTreeRetrieval::Work(int nIndex) {
    CThreadGuard guard;
    SetReportEntry(m_nReportEntry);
    CConsoleRecord record;
    CConsoleRecord::Collect(&record);
    CLogon& self = m_logons[nIndex];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        self.m_pRecord = &record;
    }
    GuardFailsAlone(OnStalled, &self);
    CFtpSession own;
    CFtpSession* pSession = m_pFirst;
    if (nIndex > 0) {
        int bShow = 0;
        if (!LogOn(nIndex, &own, &record, &bShow)) {
            if (bShow) {
                std::lock_guard<std::mutex> console(m_console);
                record.Flush();
            }
            CConsoleRecord::Collect(NULL);
            return;
        }
        pSession = &own;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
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
        int bDone;
        int nKind = LOCAL_DIRECTORY;
        int bOutOfHandles = 0;
        // The directory it goes in (none for the top's listing).
        int bOpen = job.m_pDir == NULL || m_dirs.Use(job.m_pDir.get(), &nKind, &bOutOfHandles);
        GuardRetrieval(job.m_remote.c_str());
        if (!bOpen) {
            // Its directory, closed meanwhile, cannot be opened again as the
            // one that was made.
            const std::string& shown = job.m_pDir->m_shown;
            std::string local = shown + "/" + job.m_name;
            if (bOutOfHandles) {
                NotRetrieved(job.m_remote, local, kFileFailed, "Cannot open directory %s: Too many open files",
                             shown.c_str());
            } else if (nKind == LOCAL_LINK) {
                NotRetrieved(job.m_remote, local, kFileFailed, "Skipping %s: %s is a symbolic link, not followed",
                             job.m_remote.c_str(), shown.c_str());
            } else {
                NotRetrieved(job.m_remote, local, kFileFailed,
                             "Skipping %s: %s is no longer the directory it was, not followed", job.m_remote.c_str(),
                             shown.c_str());
            }
            bDone = 0;
        } else if (job.m_bList) {
            bDone = List(pSession, job);
        } else {
            std::string shown = job.m_pDir->m_shown + "/" + job.m_name;
            bDone = RetrieveListed(pSession, m_options, job.m_remote.c_str(), job.m_pDir->m_dir, job.m_name.c_str(),
                                   shown.c_str(), job.m_listed)
                        .Complete();
        }
        GuardOff();
        if (bOpen && job.m_pDir != NULL) m_dirs.Leave(job.m_pDir.get());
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

/// The local path of a directory to list, as lines show it.
std::string ListedLocal(const CTreeJob& job) {
    return job.m_pDir == NULL ? job.m_name : job.m_pDir->m_shown + "/" + job.m_name;
}

std::shared_ptr<CTreeDir> CTreeRetrieval::MakeListedDir(const CTreeJob& job, const char* pszShown) {
    std::string local = ListedLocal(job);
    std::shared_ptr<CTreeDir> pDir(new (std::nothrow) CTreeDir);
    if (pDir != NULL) {
        pDir->m_pParent = job.m_pDir;
        pDir->m_name = job.m_name;
        pDir->m_shown = local;
    }
    int nKind = LOCAL_NONE;
    int bOpened = pDir != NULL && (job.m_pDir == NULL ? pDir->m_dir.OpenTop(local.c_str())
                                                      : pDir->m_dir.OpenChild(job.m_pDir->m_dir, job.m_name.c_str(),
                                                                              &nKind));
    if (bOpened) {
        // Below the top, held open only while work runs in it, or for work
        // to come; in use by this listing until it is walked.
        if (job.m_pDir != NULL) m_dirs.Opened(pDir.get());
        return pDir;
    }
    if (pDir != NULL && pDir->m_dir.OutOfHandles()) {
        NotRetrieved(job.m_remote, local, kFileFailed, "Cannot open directory %s: Too many open files",
                     local.c_str());
    } else if (nKind == LOCAL_LINK) {
        NotRetrieved(job.m_remote, local, kFileFailed, "Skipping %s: %s is a symbolic link, not followed", pszShown,
                     local.c_str());
    } else if (nKind == LOCAL_MOVED) {
        NotRetrieved(job.m_remote, local, kFileFailed, "Skipping %s: %s is no longer the directory it was, not followed",
                     pszShown, job.m_pDir->m_shown.c_str());
    } else if (nKind != LOCAL_NONE && nKind != LOCAL_DIRECTORY) {
        NotRetrieved(job.m_remote, local, kFileFailed, "Skipping %s: %s is not a directory", pszShown, local.c_str());
    } else {
        NotRetrieved(job.m_remote, local, kFileFailed, "Cannot make directory %s", local.c_str());
    }
    return NULL;
}

int CTreeRetrieval::List(CFtpSession* pSession, const CTreeJob& job) {
    char szShown[kShownName];
    ShowableName(job.m_remote.c_str(), szShown, sizeof szShown);
    const std::string local = ListedLocal(job);
    // Its record, should the process have to end while it is listed; a
    // failure writes its own.
    CPendingRecord pending(job.m_remote.c_str(), local.c_str());
    int nRoom;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bTooMany) return 1;
        nRoom = kMirrorMaxEntries - m_nEntries;
    }
    int nCapacity = nRoom < kFirstListing ? nRoom : kFirstListing;
    std::unique_ptr<CFtpDirEntry[]> entries;
    int nFound = 0;
    for (;;) {
        entries.reset(new (std::nothrow) CFtpDirEntry[nCapacity + 1]);
        if (!entries) {
            NotRetrieved(job.m_remote, local, kFileFailed, "Not enough memory to list %s", szShown);
            return 0;
        }
        // A listing counts only where the server shows it is that
        // directory's: what cannot be listed, or is no directory, is one
        // line and its record, and nothing is made for it.
        int bListed = pSession->ListDirectory(job.m_remote.c_str(), entries.get(), nCapacity + 1, &nFound);
        // A listing that comes back after the stall guard failed it is held
        // here, before anything of it is walked.
        GuardActivity();
        if (!bListed) {
            NotRetrieved(job.m_remote, local, kFileFailed, "Cannot list %s: %s", szShown, CFtpSession::ErrorText());
            return 0;
        }
        if (nFound <= nCapacity || nCapacity == nRoom) break;
        // More than the first listing holds: again, with room for the rest.
        nCapacity = nRoom;
    }
    // Lines the listing could not give as entries are files that will not
    // arrive: the session has told them, and the tree is not complete.
    if (pSession->UnreadListingLines() > 0) Failed();
    // The top not made ends the tree; a directory below is skipped.
    std::shared_ptr<CTreeDir> pDir = MakeListedDir(job, szShown);
    if (pDir == NULL) return 0;
    CDirInUse inUse(&m_dirs, job.m_pDir != NULL ? pDir.get() : NULL);
    int nTaken = nFound > nRoom ? nRoom : nFound;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_nEntries + nTaken > kMirrorMaxEntries || nFound > nRoom) {
            nTaken = kMirrorMaxEntries - m_nEntries;
            if (nTaken < 0) nTaken = 0;
            if (!m_bTooMany) {
                m_bTooMany = 1;
                m_bAllRetrieved = 0;
                NotRetrieved(job.m_remote, local, kFileFailed,
                             "Stopping the walk at %s: the tree holds more than %d entries", szShown,
                             kMirrorMaxEntries);
            }
        }
        m_nEntries += nTaken;
    }

    int bExactListing = 0;
    for (int i = 0; i < nTaken && !bExactListing; ++i) {
        long long nSeconds = UnixTimeOf(entries[i]);
        bExactListing = nSeconds >= 0 && nSeconds % 60 != 0;
    }
    std::vector<CTreeJob> added;
    std::unordered_set<std::string> names;
    for (int i = 0; i < nTaken; ++i) {
        const CFtpDirEntry& entry = entries[i];
        if (entry.pszFileName == NULL) continue;
        // The first of two entries with one name is taken, the second would
        // write over it.
        if (UnsafeEntryName(entry.pszFileName, strlen(pDir->m_dir.Path()), m_rules) == NULL &&
            !names.insert(EntryNameKey(entry.pszFileName, m_rules)).second) {
            std::string remote = RemoteChild(job.m_remote, entry.pszFileName);
            char szName[kShownName];
            ShowableName(remote.c_str(), szName, sizeof szName);
            NotRetrieved(remote, pDir->m_shown + "/" + entry.pszFileName, kFileFailed,
                         "Skipping %s: the listing names it twice", szName);
            Failed();
            continue;
        }
        TakeEntry(job, pDir, entry, bExactListing, &added);
    }
    if (!added.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (CTreeJob& next : added) (next.m_bList ? m_lists : m_files).push_back(next);
    }
    m_changed.notify_all();
    return 1;
}

void CTreeRetrieval::TakeEntry(const CTreeJob& job, const std::shared_ptr<CTreeDir>& pDir, const CFtpDirEntry& entry,
                               int bExactListing, std::vector<CTreeJob>* pNew) {
    const CLocalDir& parent = pDir->m_dir;
    std::string remote = RemoteChild(job.m_remote, entry.pszFileName);
    char szShown[kShownName];
    ShowableName(remote.c_str(), szShown, sizeof szShown);
    std::string local = pDir->m_shown + "/" + entry.pszFileName;
    const char* pszWhy = UnsafeEntryName(entry.pszFileName, strlen(parent.Path()), m_rules);
    if (pszWhy != NULL) {
        NotRetrieved(remote, local, kFileFailed, "Skipping %s: %s", szShown, pszWhy);
        Failed();
        return;
    }
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // Not a failure: the tree is retrieved as the server holds it, and
        // a link is no file of it.
        NotRetrieved(remote, local, kFileSkipped, "Skipping %s: a symbolic link on the server, not followed",
                     szShown);
        return;
    }
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (job.m_nDepth + 1 > kMirrorMaxDepth) {
            NotRetrieved(remote, local, kFileFailed, "Stopping the walk at %s: more than %d directories deep",
                         szShown, kMirrorMaxDepth);
            Failed();
            return;
        }
        // Made once it is listed.
        CTreeJob next;
        next.m_bList = 1;
        next.m_remote = remote;
        next.m_pDir = pDir;
        next.m_name = entry.pszFileName;
        next.m_nDepth = job.m_nDepth + 1;
        pNew->push_back(next);
        return;
    }
    int nKind = parent.KindOf(entry.pszFileName);
    if (nKind == LOCAL_LINK) {
        NotRetrieved(remote, local, kFileFailed, "Skipping %s: %s is a symbolic link, not followed", szShown,
                     local.c_str());
        Failed();
        return;
    }
    if (nKind == LOCAL_MOVED) {
        NotRetrieved(remote, local, kFileFailed, "Skipping %s: %s is no longer the directory it was, not followed",
                     szShown, job.m_pDir->m_shown.c_str());
        Failed();
        return;
    }
    if (nKind != LOCAL_NONE && nKind != LOCAL_FILE) {
        NotRetrieved(remote, local, kFileFailed, "Skipping %s: %s is not a plain file", szShown, local.c_str());
        Failed();
        return;
    }
    CTreeJob next;
    next.m_bList = 0;
    next.m_remote = remote;
    next.m_pDir = pDir;
    next.m_name = entry.pszFileName;
    next.m_nDepth = job.m_nDepth;
    next.m_listed.m_nSize = (static_cast<long long>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
    next.m_listed.m_bExact = ExactTimeOf(entry, bExactListing, &next.m_listed.m_time);
    pNew->push_back(next);
}

}  // namespace

int RunMirror(CFtpSession* pFirst, const COptions& options, const char* pszRemote, const char* pszLocal,
              int* pbFirstLost) {
    if (pbFirstLost != NULL) *pbFirstLost = 0;
    char szName[kListText];
    if (pszLocal == NULL || pszLocal[0] == '\0') {
        pszLocal = DefaultMirrorName(pszRemote, szName, sizeof szName);
        if (pszLocal == NULL) {
            ConsolePrintf("The remote directory %s has no last name to take for the local one\n", pszRemote);
            char szLine[kShownName + 80];
            snprintf(szLine, sizeof szLine, "The remote directory %s has no last name to take for the local one",
                     pszRemote);
            TellFailure(szLine);
            ReportNotRetrieved(pszRemote, "", kFileFailed, szLine, 0);
            return MIRROR_NOT_LISTED;
        }
    }
    CTreeRetrieval* pTree = new (std::nothrow) CTreeRetrieval(pFirst, options);
    if (pTree == NULL) {
        NotRetrieved(pszRemote, pszLocal, kFileFailed, "Cannot start the retrieval of %s", pszRemote);
        return MIRROR_NOT_LISTED;
    }
    int nResult = pTree->Run(pszRemote, pszLocal);
    if (pbFirstLost != NULL) *pbFirstLost = pTree->FirstLost();
    if (!pTree->LeftRunning()) delete pTree;
    return nResult;
}

namespace {

struct CTreeList {
    CFtpSession* m_pFirst;
    const COptions* m_pOptions;
};

/// A session logged on as pLost was, for the trees after one whose first
/// connection the stall guard left in pLost; null when there is none.  It
/// is never freed: pLost is not either, its thread being in it.
CFtpSession* LogOnAgain(CFtpSession* pLost) {
    CFtpSession* pSession = new (std::nothrow) CFtpSession;
    if (pSession == NULL) return NULL;
    CConsoleRecord record;
    CConsoleRecord::Collect(&record);
    int bShow = 1;
    int bLoggedOn = PrepareLogOnLike(pLost, pSession) && LogOnPrepared(pSession, &record, &bShow);
    CConsoleRecord::Collect(NULL);
    record.Flush();
    return bLoggedOn ? pSession : NULL;
}

int RetrieveTree(const CListEntry& entry, void* pContext) {
    CTreeList* pList = static_cast<CTreeList*>(pContext);
    SetReportEntry(entry.m_nLine);
    if (pList->m_pFirst == NULL) {
        ConsolePrintf("Cannot start the retrieval of %s\n", entry.m_szInput);
        std::string line = std::string("Cannot start the retrieval of ") + entry.m_szInput;
        TellFailure(line.c_str());
        return 0;
    }
    int bFirstLost = 0;
    int nResult = RunMirror(pList->m_pFirst, *pList->m_pOptions, entry.m_szInput, entry.m_szOutput, &bFirstLost);
    if (bFirstLost) pList->m_pFirst = LogOnAgain(pList->m_pFirst);
    return nResult == MIRROR_ALL;
}

}  // namespace

int RunMirrorList(CFtpSession* pFirst, const COptions& options, FILE* pInput) {
    CTreeList list = {pFirst, &options};
    return ForEachListEntry(pInput, RetrieveTree, &list);
}
