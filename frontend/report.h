// -l<file>: the run's report, one JSON line (JSON Lines) per entry of the
// list, or for the one file of the single-file form, written and flushed
// as the entry ends.  With -j the records come in the order the entries end
// and carry their number in the list.
//
// A record: {"entry": the entry's line in the list (1 for the single-file
// form), "input": the remote name, "output": the output file or null for
// standard output, "outcome": "retrieved", "up to date", "continued" (the
// file was completed from a part kept by an earlier run) or "failed",
// "bytes": bytes the output holds from this file, "seconds", "attempts",
// "recoveries", "digest": {"algorithm", "value"} of the check -i made or
// null, "failure": the failure line's text or null, "may_pass": whether a
// later run may succeed}.
//
// Names are bytes: they are written as JSON strings with '"', '\' and the
// control characters escaped; valid UTF-8 is kept, and a byte that is not
// part of it is written as \u00XX, the character of the byte's value.
#ifndef PELMOR_FRONTEND_REPORT_H
#define PELMOR_FRONTEND_REPORT_H

#include <stddef.h>

#include <string>

#include "frontend/fileresult.h"

/// Creates or empties the report file pszName before anything is
/// retrieved, as the command's output files are written (on POSIX not
/// through a link in a directory others can write).  Prints why not and
/// yields 0 when it cannot be written.
int OpenReport(const char* pszName);

/// Closes the report; yields 0 when what was written did not all reach it.
int CloseReport();

/// 1 while a report is open.
int ReportIsOpen();

/// Appends pszText as a JSON string, quotes included.
void AppendJsonString(std::string* pJson, const char* pszText);

/// The record of one entry that ended (see above), as one line of JSON.
std::string ReportRecord(unsigned long nEntry, const char* pszInput, const char* pszOutput,
                         const CFileResult& result, double dSeconds);

/// Writes one record and flushes it, whole: records of entries that end at
/// once on several connections do not mix.  Does nothing without a report.
void WriteReportRecord(unsigned long nEntry, const char* pszInput, const char* pszOutput,
                       const CFileResult& result, double dSeconds);

/// The entry of the list the calling thread retrieves, for its records:
/// set by the list before each entry (1 when never set: the single file).
void SetReportEntry(unsigned long nEntry);
unsigned long ReportEntry();

/// The record of an entry whose line did not fit (it never reached a
/// retrieval).
void ReportLineTooLong(unsigned long nEntry, const char* pszLine);

/// The platform's half (report_posix.cpp, report_win32.cpp): opens pszName
/// for writing, created or emptied.  Yields null with the reason in
/// *ppszWhy (a text of the command's own) when it must not be written.
FILE* OpenReportStream(const char* pszName, const char** ppszWhy);

#endif  // PELMOR_FRONTEND_REPORT_H
