// Windows: the handle-level steps the file-system calls share
// (filesystem_win32.cpp: names, targets and the steps of a commit;
// ownfiles_win32.cpp: open streams and the files this program makes).
#ifndef PELMOR_FRONTEND_HANDLES_WIN32_H
#define PELMOR_FRONTEND_HANDLES_WIN32_H

#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include "frontend/local/filesystem.h"

/// Where our files are written from: FILE_SHARE_DELETE lets a file be
/// removed, through another handle, while the stream still holds it open.
extern const DWORD kOwnShare;

/// Yields 1 when hFile is a plain file on a disk: no link, device or
/// directory put where a file of ours is to be written.
int IsPlainDiskFile(HANDLE hFile);

/// Wraps a file handle in a binary stream (nFlags: _O_WRONLY, _O_RDONLY or
/// _O_RDWR); on failure the handle is closed.  No mode truncates the file.
FILE* StreamOnHandle(HANDLE hFile, int nFlags, const char* pszMode);

/// The identity of the file info tells of.
void IdentityOf(const BY_HANDLE_FILE_INFORMATION& info, CFileIdentity* pIdentity);

/// The attributes a new file is made with.
DWORD NewAttributes(const CTargetFacts* pFacts);

/// Marks the file hFile (opened with DELETE) to be removed when closed.
int RemoveByHandle(HANDLE hFile);

/// Yields 1 when the open file hFile is the entry pszName names itself, not
/// a file that a link in its place leads to: relative to nAt, a held
/// directory, or as a path.
int IsTargetItself(HANDLE hFile, intptr_t nAt, const char* pszName);

#endif  // PELMOR_FRONTEND_HANDLES_WIN32_H
