// Directory listings as the FTP server sends them, turned into the
// WIN32_FIND_DATAA records that FtpFindFirstFileA and InternetFindNextFileA
// hand out.  Pure functions of the text: no I/O, no libcurl, no locale.
//
// Every parser zeroes the whole record first and leaves it zeroed when the
// line is not an entry.  Directories get FILE_ATTRIBUTE_DIRECTORY and size 0,
// symbolic links (LIST's "l" lines, MLSD's OS.unix=symlink and slink types)
// FILE_ATTRIBUTE_REPARSE_POINT, as Windows marks a link, and every other
// entry FILE_ATTRIBUTE_NORMAL.  The modification time goes into
// ftLastWriteTime and, as the server reports nothing better, into
// ftCreationTime and ftLastAccessTime as well.  A name is never cut: a line
// whose name is empty, holds a NUL or does not fit cFileName is skipped.
// Trailing CR and LF characters of a line are not part of it.  Nothing reads
// past nLength.
#ifndef PELMOR_INET_POSIX_LISTPARSE_H
#define PELMOR_INET_POSIX_LISTPARSE_H

#include <stddef.h>
#include <vector>
#include "inet/inet.h"

namespace pelmor_inet {

/// Seconds since 1970-01-01 UTC -> FILETIME (100 ns units since 1601-01-01 UTC).
/// Times before 1601 give 0; times past the range Windows converts are clamped to it.
FILETIME FileTimeFromUnix(long long nUnixSeconds);

/// One MLSD/MLST fact line ("type=file;size=12;modify=20261221101500; name"). Yields 1 when it is an entry
/// to report (type file, dir, or OS.unix=symlink and similar; never cdir/pdir), 0 otherwise.
/// Facts end at the first space and the name is the rest, spaces included.  MLST's single leading space
/// is accepted; a malformed size or modify fact makes the line unusable.
int ParseMlsdLine(const char* pszLine, size_t nLength, WIN32_FIND_DATAA* pData);

/// One line of a LIST reply: the common Unix `ls -l` forms (with the year, or with the time of day, whose
/// year is the one that puts the date within the six months before nNowUnix or up to one day after it;
/// device entries "crw-r--r-- 1 root root 1, 3 Dec 21 10:15 null"; symlinks "name -> target" give "name";
/// names with spaces; an optional leading "total N" line is not an entry; numeric or missing group column,
/// owners and groups of many words; an ACL mark with the link count joined to it, "drwxr-x---+1464"; long-ISO
/// dates, "2005-04-08 11:22", which give the year)
/// and the DOS/Windows form ("12-21-26  10:15PM  <DIR>  name", "12-21-2026  10:15AM  1234 name"). Yields 1
/// when parsed.  LIST times are taken as UTC.
int ParseListLine(const char* pszLine, size_t nLength, long long nNowUnix, WIN32_FIND_DATAA* pData);

/// A whole listing (CRLF or LF line ends; a last line without one counts): every line parsed with the
/// function for bMlsd, lines that parse as neither skipped, "." and ".." never returned.  When pnUnread is
/// given it gets the number of lines skipped that could not be read (a bad fact, a name too long, a shape
/// not known): every skipped line but blank ones, LIST's "total N" and MLSD's cdir and pdir entries.
std::vector<WIN32_FIND_DATAA> ParseListing(const char* pText, size_t nLength, bool bMlsd, long long nNowUnix,
                                           size_t* pnUnread = nullptr);

}  // namespace pelmor_inet

#endif  // PELMOR_INET_POSIX_LISTPARSE_H
