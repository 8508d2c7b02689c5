// One piece of work of a tree (-m): a directory listed, made locally and
// its entries taken into the walk, or a file fetched into its directory.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "frontend/local/entryname.h"
#include "frontend/local/localtree.h"
#include "frontend/local/remotetime.h"
#include "frontend/platform/platform.h"
#include "frontend/program/tree.h"
#include "frontend/program/treeretrieval.h"
#include "frontend/reporting/console.h"
#include "frontend/reporting/meter.h"
#include "frontend/reporting/report.h"
#include "frontend/retrieval/retrieval.h"
#include "session/ftpsession.h"

namespace {

/// A listing is first read into this many entries; a larger directory is
/// listed again with room for all that the bound leaves.
const int kFirstListing = 4096;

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
    *pTime = RemoteTimeOfSeconds(nSeconds);
    return 1;
}

/// The local path of a directory to list, as lines show it.
std::string ListedLocal(const CTreeJob& job) {
    return job.m_pDir == NULL ? job.m_name : job.m_pDir->m_shown + "/" + job.m_name;
}

}  // namespace

void NotRetrieved(const std::string& remote, const std::string& local, EFileStatus nStatus, const char* pszFormat,
                  ...) {
    // A local path may be long: the line is as long as it takes.
    va_list args;
    va_start(args, pszFormat);
    std::string line = FormattedLine(pszFormat, args);
    va_end(args);
    ConsolePrintf("%s\n", line.c_str());
    if (nStatus == kFileSkipped) {
        TellSkipped(line.c_str());
    } else {
        TellFailure(line.c_str());
    }
    ReportNotRetrieved(remote.c_str(), local.c_str(), nStatus, line.c_str(), 0);
}

int CTreeRetrieval::RunJob(CFtpSession* pSession, const CTreeJob& job) {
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
    return bDone;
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
        nRoom = kTreeMaxEntries - m_nEntries;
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
        if (m_nEntries + nTaken > kTreeMaxEntries || nFound > nRoom) {
            nTaken = kTreeMaxEntries - m_nEntries;
            if (nTaken < 0) nTaken = 0;
            if (!m_bTooMany) {
                m_bTooMany = 1;
                m_bAllRetrieved = 0;
                NotRetrieved(job.m_remote, local, kFileFailed,
                             "Stopping the walk at %s: the tree holds more than %d entries", szShown,
                             kTreeMaxEntries);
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
        if (job.m_nDepth + 1 > kTreeMaxDepth) {
            NotRetrieved(remote, local, kFileFailed, "Stopping the walk at %s: more than %d directories deep",
                         szShown, kTreeMaxDepth);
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
