// -m: a remote directory tree retrieved into a local directory, over the
// list's connections, walking the tree while its files flow.
#ifndef PELMOR_FRONTEND_PROGRAM_TREE_H
#define PELMOR_FRONTEND_PROGRAM_TREE_H

#include <stdio.h>

#include <stddef.h>

class CFtpSession;
struct COptions;

/// The walk stops beyond this many directories below the top, and beyond
/// this many entries in all, with a line that says so.
const int kTreeMaxDepth = 64;
const int kTreeMaxEntries = 100000;


/// Exit statuses of a tree.
enum { TREE_ALL = 0, TREE_NOT_ALL = 1, TREE_NOT_LISTED = 2 };

/// Retrieves the tree pszRemote into the local directory pszLocal (null:
/// the remote directory's last name, in the current directory) over
/// options.m_nConnections logons, pFirst's (made) and others with its
/// logon.
/// Yields TREE_ALL, TREE_NOT_ALL (a file failed or was skipped for
/// safety, or the walk hit a bound) or TREE_NOT_LISTED (the top could not
/// be listed or the local top not made).  *pbFirstLost (when given) is set
/// when the stall guard (Windows) failed the work of the first connection
/// and left its thread in pFirst, which then takes no other call.
int RunTree(CFtpSession* pFirst, const COptions& options, const char* pszRemote, const char* pszLocal,
            int* pbFirstLost = NULL);

/// -m with a list: every line "remote directory,local directory", each
/// tree retrieved as RunTree does.  Yields 1 when every tree came whole.
int RunTreeList(CFtpSession* pFirst, const COptions& options, FILE* pInput);

#endif  // PELMOR_FRONTEND_PROGRAM_TREE_H
