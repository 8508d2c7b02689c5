// The local side of a tree retrieval (-m): directories opened one below the
// other, each relative to its parent's handle, never by a path string and
// never through a link.  A link planted anywhere below the top (by another
// user, or by an earlier run) is refused, not followed.  One file per
// platform implements it (localtree_posix.cpp, localtree_win32.cpp).
#ifndef PELMOR_FRONTEND_LOCALTREE_H
#define PELMOR_FRONTEND_LOCALTREE_H

#include <stddef.h>
#include <stdint.h>

#include "frontend/local/entryname.h"

/// The platform's rules for a local name.
const CNameRules& LocalNameRules();

/// What a name in a local directory is, a link not followed.  LOCAL_MOVED:
/// the directory's path no longer leads to the directory held (it, or one
/// above it, was renamed or replaced by a link meanwhile), so nothing in it
/// is written by its path (Windows only: POSIX takes no path).
enum { LOCAL_NONE, LOCAL_FILE, LOCAL_LINK, LOCAL_DIRECTORY, LOCAL_OTHER, LOCAL_MOVED };

class CLocalDir {
public:
    CLocalDir();
    ~CLocalDir();

    /// The top of the tree: the directory pszPath as the user named it
    /// (links in it followed, as for any name the user gives), created with
    /// its parents when missing.  Yields 0 when it cannot be had.
    int OpenTop(const char* pszPath);

    /// The directory pszName (one safe name) in parent, created when
    /// missing.  Yields 0 when it cannot be made or opened, or when the name
    /// is a link or anything else than a directory (*pnKind tells which).
    int OpenChild(const CLocalDir& parent, const char* pszName, int* pnKind);

    /// What pszName is in this directory (LOCAL_*), a link not followed.
    int KindOf(const char* pszName) const;

    /// Closes the handle; the path stays, for Reopen.
    void Close();
    int IsOpen() const;

    /// Opens again the directory pszName in parent that OpenChild opened
    /// (this directory, closed since): no link followed, nothing made, and
    /// only when it is still that directory (the file system's identity of
    /// it).  Yields 0 otherwise; *pnKind tells what is there in its place
    /// (LOCAL_OTHER for another directory).
    int Reopen(const CLocalDir& parent, const char* pszName, int* pnKind);

    /// The last OpenChild or Reopen failed for want of a free handle
    /// (descriptor): the process or the system has too many open files.
    int OutOfHandles() const { return m_bOutOfHandles; }

    /// 1 where an open directory's path keeps its meaning only while its
    /// parents are held open as well (Windows), 0 where the handle alone
    /// names it (POSIX).
    static int HoldsParents();

    /// The path as shown in lines: the top as given, then each name.
    const char* Path() const { return m_pszPath; }

    /// The platform's handle of the open directory.
    intptr_t Handle() const { return m_nHandle; }

private:
    CLocalDir(const CLocalDir&);
    CLocalDir& operator=(const CLocalDir&);
    /// Windows: OpenChild (bCreate) and Reopen, in the parent's handle.
    int OpenEntry(const CLocalDir& parent, const char* pszName, int bCreate, int* pnKind);

    intptr_t m_nHandle;
    char* m_pszPath;
    uint64_t m_aIdentity[2];  // as OpenChild found it: device and file
    int m_bOutOfHandles;
};

/// pszParent (null: none) and pszName joined by cSeparator, which is left
/// out after a parent ending in one of pszSeparators; null when there is no
/// memory.  free() it.
char* JoinLocalPath(const char* pszParent, const char* pszName, char cSeparator, const char* pszSeparators);

/// The local name -m gives a remote directory without an output name: its
/// last name, or null when it has none that is safe.
const char* DefaultTreeName(const char* pszRemote, char* pszName, size_t nName);

#endif  // PELMOR_FRONTEND_LOCALTREE_H
