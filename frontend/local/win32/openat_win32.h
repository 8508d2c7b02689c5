// Windows: files opened relative to a held directory's handle, and the
// checks that what a handle opened is the entry that was meant.  Wine
// follows a POSIX symbolic link even when asked for the link itself
// (FILE_FLAG_OPEN_REPARSE_POINT), and shows a link to a file as that file:
// only the handle's final path tells, as it is the file the link leads to.
// Used by the file-system calls (filesystem_win32.cpp, ownfiles_win32.cpp,
// handles_win32.cpp) and localtree_win32.cpp.
#ifndef PELMOR_FRONTEND_OPENAT_WIN32_H
#define PELMOR_FRONTEND_OPENAT_WIN32_H

#include <windows.h>

#include <stdint.h>

/// Opens pszName as CreateFileA does (dwDisposition, dwFlags: CreateFileA's
/// own).  With nAt a held directory's handle (not kHere), pszName is that
/// directory's path joined to the entry's name, and only the name is opened,
/// relative to the handle: a path that now leads elsewhere is not taken.
HANDLE OpenFileAt(intptr_t nAt, const char* pszName, DWORD dwAccess, DWORD dwShare, DWORD dwDisposition,
                  DWORD dwFlags);

/// Opens the directory pszName (one name) in hParent, created when bCreate
/// and missing; a reparse point in its place is opened itself, not followed,
/// where the system allows.
HANDLE OpenDirectoryAt(HANDLE hParent, const char* pszName, DWORD dwAccess, DWORD dwShare, int bCreate);

/// Yields 1 when hFile is the entry pszName (one name) of the directory
/// hDirectory itself, not what a link in its place leads to: its final path
/// is the directory's joined to the name.
int IsEntryOf(HANDLE hFile, HANDLE hDirectory, const char* pszName);

/// The same for a file opened by the path pszName.
int IsNamedFile(HANDLE hFile, const char* pszName);

/// Yields 1 when the directory part of the path pszName still leads to the
/// held directory hDirectory: not when it, or a directory above it, was
/// renamed or replaced by a link since it was opened.  Calls that take a
/// path (a rename) are made only after it.
int LeadsToDirectory(const char* pszName, HANDLE hDirectory);

/// The name of what hFile opened, links followed, in the ANSI code page
/// (under wine "\\??\\Z:\\...", on Windows "\\Device\\..."); null when it
/// cannot be had.  free() it.
char* OpenedName(HANDLE hFile);

/// Yields 1 when pszName, which shows as no file, is an entry of its
/// directory all the same: how wine presents a dangling POSIX link.  Its
/// attributes cannot be read, and a search for it finds the name but
/// yields no entry (ERROR_NO_MORE_FILES, where a missing name gives
/// ERROR_FILE_NOT_FOUND).  Windows shows such a link as a reparse point.
int IsDanglingLink(const char* pszName);

#endif  // PELMOR_FRONTEND_OPENAT_WIN32_H
