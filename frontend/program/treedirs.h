// The local directories of a tree (-m), each held open only while work
// runs in it, and reopened from its parent, as the directory it was, when
// work comes to it again.
#ifndef PELMOR_FRONTEND_PROGRAM_TREEDIRS_H
#define PELMOR_FRONTEND_PROGRAM_TREEDIRS_H

#include <stddef.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "frontend/local/localtree.h"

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

#endif  // PELMOR_FRONTEND_PROGRAM_TREEDIRS_H
