// -m: a remote directory tree retrieved into a local directory, over the
// list's connections, walking the tree while its files flow.
#ifndef PELMOR_FRONTEND_MIRROR_H
#define PELMOR_FRONTEND_MIRROR_H

#include <stdio.h>

#include "frontend/fileresult.h"
#include "frontend/platform.h"

class CFtpSession;
class CLocalDir;
struct COptions;

/// The walk stops beyond this many directories below the top, and beyond
/// this many entries in all, with a line that says so.
const int kMirrorMaxDepth = 64;
const int kMirrorMaxEntries = 100000;

/// What a listing told of a file: its size, and its time when that is
/// exact to the second (m_bExact; a LIST line's is to the minute at best).
struct CListedFile {
    long long m_nSize;
    int m_bExact;
    CRemoteTime m_time;
};

/// Retrieves pszInput into the file pszName of directory (shown as
/// pszShown), printing the lines of RetrieveOne.  With -c a file whose
/// local size and time are the listing's is not fetched; where the listing's
/// time is not exact, the server is asked (SIZE, MDTM) only for a file whose
/// local size matches it, and for a file fetched.  A fetched file gets the
/// remote time.  The result is Complete() when the file arrived or was up
/// to date.
CFileResult RetrieveListed(CFtpSession* pSession, const COptions& options, const char* pszInput,
                           const CLocalDir& directory, const char* pszName, const char* pszShown,
                           const CListedFile& listed);

/// Exit statuses of a tree.
enum { MIRROR_ALL = 0, MIRROR_NOT_ALL = 1, MIRROR_NOT_LISTED = 2 };

/// Retrieves the tree pszRemote into the local directory pszLocal (null:
/// the remote directory's last name, in the current directory) over
/// options.m_nConnections logons, pFirst's (made) and others with its
/// logon.
/// Yields MIRROR_ALL, MIRROR_NOT_ALL (a file failed or was skipped for
/// safety, or the walk hit a bound) or MIRROR_NOT_LISTED (the top could not
/// be listed or the local top not made).  *pbFirstLost (when given) is set
/// when the stall guard (Windows) failed the work of the first connection
/// and left its thread in pFirst, which then takes no other call.
int RunMirror(CFtpSession* pFirst, const COptions& options, const char* pszRemote, const char* pszLocal,
              int* pbFirstLost = NULL);

/// -m with a list: every line "remote directory,local directory", each
/// tree retrieved as RunMirror does.  Yields 1 when every tree came whole.
int RunMirrorList(CFtpSession* pFirst, const COptions& options, FILE* pInput);

/// The local name -m gives a remote directory without an output name: its
/// last name, or null when it has none that is safe.
const char* DefaultMirrorName(const char* pszRemote, char* pszName, size_t nName);

#endif  // PELMOR_FRONTEND_MIRROR_H
