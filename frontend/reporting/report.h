// -l<file>: the run's report, one JSON line (JSON Lines) per entry of the
// list, or for the one file of the single-file form, written and flushed
// as the entry ends.  With -j the records come in the order the entries end
// and carry their number in the list.
//
// A record: {"entry": the entry's line in the list (1 for the single-file
// form), "input": the remote name, "output": the output file or null for
// standard output, "outcome": "retrieved", "up to date", "continued" (the
// file was completed from a part kept by an earlier run, which stayed in
// it), "failed" or "skipped" (an entry of a tree not taken, a link on the
// server), "bytes": bytes of the file the output holds as the entry ends,
// "received": bytes of the file that arrived over this run's transfers,
// "seconds", "attempts", "recoveries", "digest": {"algorithm", "value"} of
// the check -i made or null, "failure": the failure line's text (a skipped
// entry's line) or null, "may_pass": whether a later run may succeed}.
//
// Every entry gets its record: a file that ends, an entry the logon failed
// for, a directory of a tree that could not be listed, an entry of a tree
// skipped.
//
// Names are bytes: they are written as JSON strings with '"', '\' and the
// control characters escaped; valid UTF-8 is kept, and a byte that is not
// part of it is written as \u00XX, the character of the byte's value.
#ifndef PELMOR_FRONTEND_REPORT_H
#define PELMOR_FRONTEND_REPORT_H

#include <stddef.h>
#include <stdio.h>

#include <mutex>
#include <string>

#include "frontend/local/identity.h"
#include "frontend/reporting/fileresult.h"

class CPendingRecord;

/// The run's report: its file, the lock its records are written under, and
/// the records of the entries under way.  The program makes one for the run;
/// from Open to Close it is the run's report, which the functions below
/// write to from the thread of every connection, and the stall guard from
/// its own: they have no handle on the run, so the one open report is
/// found through a single pointer that Open sets and Close clears.
class CReport {
public:
    CReport();
    /// Closes the report when still open.
    ~CReport();

    /// Creates or empties the report file pszName before anything is
    /// retrieved, as the command's output files are written (on POSIX not
    /// through a link in a directory others can write).  pszOutput, when not
    /// null, is the output file of the single-file form, which the report
    /// must not be.  Prints why not and yields 0 when it cannot be written:
    /// it names the output, it is not a regular file, or it cannot be opened
    /// at once (a FIFO nobody reads).
    int Open(const char* pszName, const char* pszOutput);

    /// Closes the report; yields 0 when what was written did not all reach
    /// it.  Yields 1 when it was not open.
    int Close();

    /// 1 when the output file pszOutput (as an entry names it, or a tree's
    /// file by its path) is this report, by its name or its identity.
    int IsFile(const char* pszOutput);

    /// Writes one record (a whole line) and flushes it.
    void WriteLine(const std::string& line);

    /// Writes the record of every entry under way as failed with
    /// pszFailure: those of the thread whose ReportThreadMark is pMark, or
    /// all of them when pMark is null.
    void WritePending(const void* pMark, const char* pszFailure);

private:
    CReport(const CReport&);
    CReport& operator=(const CReport&);
    friend class CPendingRecord;

    /// Writes line; m_mutex held.
    void WriteLocked(const std::string& line);

    std::mutex m_mutex;
    FILE* m_pFile;                 // null when not open
    int m_bFailed;                 // a record did not reach the file
    std::string m_name;            // for the outputs that must not be it
    COutputIdentity m_identity;
    CPendingRecord* m_pPending;    // the entries under way, under m_mutex
};

/// 1 when the output file pszOutput is the run's open report (CReport::IsFile).
int IsReportFile(const char* pszOutput);

/// 1 while the run has its report open.
int ReportIsOpen();

/// Appends pszText as a JSON string, quotes included.
void AppendJsonString(std::string* pJson, const char* pszText);

/// The record of one entry that ended (see above), as one line of JSON.
std::string ReportRecord(unsigned long nEntry, const char* pszInput, const char* pszOutput,
                         const CFileResult& result, double dSeconds);

/// Writes one record to the run's report and flushes it, whole: records of
/// entries that end at once on several connections do not mix.  Does
/// nothing without a report.
void WriteReportRecord(unsigned long nEntry, const char* pszInput, const char* pszOutput,
                       const CFileResult& result, double dSeconds);

/// The entry of the list the calling thread retrieves, for its records:
/// set by the list before each entry (1 when never set: the single file).
void SetReportEntry(unsigned long nEntry);
unsigned long ReportEntry();

/// The record of an entry whose line did not fit (it never reached a
/// retrieval).
void ReportLineTooLong(unsigned long nEntry, const char* pszLine);

/// The record of an entry of the calling thread's list entry (ReportEntry)
/// that failed, or was skipped (nStatus kFileSkipped), before any transfer:
/// pszLine is the line said, pszOutput null for standard output.
void ReportNotRetrieved(const char* pszInput, const char* pszOutput, EFileStatus nStatus, const char* pszLine,
                        int bMayPass);

/// The record of an entry under way, registered with the run's report from
/// construction until Write: should the process have to end at once (the
/// Windows stall guard), WritePendingRecords writes it as failed.  Does
/// nothing without a report.
class CPendingRecord {
public:
    CPendingRecord(const char* pszInput, const char* pszOutput);
    ~CPendingRecord();
    /// What the output would hold of the file, what arrived and whether a
    /// transfer began, should the process end now.
    void SetProgress(long long nHeld, long long nReceived, int bBegun);
    /// Writes the record of the entry that ended, once.
    void Write(const CFileResult& result);

private:
    CPendingRecord(const CPendingRecord&);
    CPendingRecord& operator=(const CPendingRecord&);
    friend class CReport;

    CReport* m_pReport;  // the run's report when made, or null
    unsigned long m_nEntry;
    std::string m_input;
    std::string m_output;
    int m_bToStandardOutput;
    double m_dStart;
    long long m_nHeld;
    long long m_nReceived;
    int m_bBegun;
    int m_bWritten;
    const void* m_pMark;  // its thread's ReportThreadMark
    CPendingRecord* m_pNext;
};

/// Writes the record of every entry under way as failed with pszFailure,
/// and flushes the run's report: the process ends next.
void WritePendingRecords(const char* pszFailure);

/// What tells the calling thread's records under way from another's.
const void* ReportThreadMark();

/// WritePendingRecords for the entries under way of the thread whose
/// ReportThreadMark is pMark alone: one the stall guard left where it is
/// while the others go on.
void WritePendingRecordsOf(const void* pMark, const char* pszFailure);

/// The platform's half (report_posix.cpp, report_win32.cpp): opens pszName
/// for writing, created or emptied.  Yields null with the reason in
/// *ppszWhy (a text of the command's own) when it must not be written.
FILE* OpenReportStream(const char* pszName, const char** ppszWhy);

#endif  // PELMOR_FRONTEND_REPORT_H
