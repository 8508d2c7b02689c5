// The command's pieces shared between its files.
//
// Where things are in frontend/:
//   main.cpp          the steps in order: options, TLS, logon, one file or a list
//   options.*         COptions: every flag and argument (ParseOptions), the
//                     defaults, the time-outs, the back-off (NextWait)
//   retrieve.cpp      RetrieveOne: one file, to a file or standard output,
//                     returning its CFileResult (fileresult.h)
//   retry.*           DecideRetry: the next step after an attempt, a pure function
//   sinkchain.*       CSinkChain: resume check, writer, kept tail, observers
//   observers.cpp     AttachObservers: the one place a check or report
//                     (a CRetrievalObserver) joins every file
//   batch.cpp         the list: its lines, and the list over one connection
//   parallel.cpp      the list over several connections (-j), further logons
//   capture.*         each entry's lines held under -j; the console lock
//   mirror.*, entryname.*   a directory tree (-m) and the names it takes
//   digest.*, digest_*.cpp  CDigest (the platform's cryptography) and
//                     CDigestFeed (a digest on a thread beside the writes)
//   digestcheck.*     -i: a file's digest here against the server's
//   report.*          -l: the run's report, a JSON record per entry
//   outputfile.*      output files: the one policy for both platforms
//                     (temporary, partial and facts files, commit, keep,
//                     discard, the list an interrupt removes), over the
//                     file-system calls of filesystem.h (filesystem_*.cpp)
//   platform.h        what else each platform does itself, one concern a
//                     file: console_* (standard streams), interrupts_*,
//                     stallguard_*; localtree_*, report_*; inputfile.h the
//                     check of a file read (-s<file>)
// A *_posix.cpp / *_win32.cpp pair is picked by the build list; no shared
// file holds an #ifdef.
#ifndef PELMOR_FRONTEND_FRONTEND_H
#define PELMOR_FRONTEND_FRONTEND_H

#include <stddef.h>
#include <stdio.h>

#include "frontend/fileresult.h"

class CConsoleRecord;
class CFtpSession;
struct COptions;

/// The session's status callback: a "." for its progress message, else
/// the message as a line.
int PrintStatus(const char* pszMessage);

/// The last message PrintStatus printed on the calling thread that was not
/// progress (a failure's line), empty before any.
const char* LastStatusLine();

/// PrintStatus for the command's sessions: every message also tells the
/// stall guard that the service is not stuck.
int GuardAndPrint(const char* pszMessage);

/// Waits nSeconds: the pause between two attempts.
void WaitSeconds(int nSeconds);

struct CAttemptLines;

/// The session's failure lines, held while steps run that may then be
/// recovered (-r): a recovered step's lines give way to the one line of its
/// recovery (Drop), and those of the step that was not recovered are
/// printed when the holding ends.  Progress and the first "Opening" pass.
class CHeldLines {
public:
    explicit CHeldLines(CFtpSession* pSession);
    /// Prints what is held and gives the session its callback back.
    ~CHeldLines();
    /// 0 when memory ran out: nothing is held, the lines print as they come.
    int Holding() const { return m_pLines != NULL; }
    CAttemptLines* Lines() const { return m_pLines; }
    /// The step was recovered: what it said is not printed.
    void Drop();

private:
    CHeldLines(const CHeldLines&);
    CHeldLines& operator=(const CHeldLines&);

    CFtpSession* m_pSession;
    CAttemptLines* m_pLines;
    CAttemptLines* m_pOuter;
    int (*m_pfnBefore)(const char*);
};

/// Retrieves pszInput into the file pszOutput, or to standard output when
/// pszOutput is null, printing the command's lines.  The result tells
/// whether the whole file arrived and was written (Complete()), and how.
/// With -r a fault that may pass is met by a new logon and a verified
/// resume; with -c a partial file is kept and taken over.
CFileResult RetrieveOne(CFtpSession* pSession, const COptions& options, const char* pszInput,
                        const char* pszOutput);

/// Writes text to standard output; on a thread that collects the lines of
/// one list entry (RunParallelList), to that entry's record instead.
void ConsoleWrite(const char* pszText);
void ConsolePrintf(const char* pszFormat, ...);

/// The line, input and output buffers of the list hold this many bytes.
const size_t kListText = 256;

/// One entry of the batch list: its line number, and either the names it
/// gives (an empty output name is standard output) or m_bTooLong.
struct CListEntry {
    CListEntry() : m_nLine(0), m_bTooLong(0) { m_szInput[0] = m_szOutput[0] = '\0'; }
    unsigned long m_nLine;
    int m_bTooLong;
    char m_szInput[kListText];
    char m_szOutput[kListText];
};

/// Has the list be read as it is, byte for byte: ReadListLine does what a
/// text-mode stream would, once.
void ReadListInBinary(FILE* pInput);

/// Reads the next entry of the list, skipping lines without an input name.
/// Yields 0 at the end of the input.  pEntry->m_nLine counts on from the
/// entry it held.
int ReadListEntry(FILE* pInput, CListEntry* pEntry);

/// Prints the message for an entry whose line did not fit.
void PrintLineTooLong(const CListEntry& entry);

/// Reads the list from pInput and hands each entry to pfnEntry, printing
/// the line for one too long.  Yields 1 when pfnEntry yielded 1 for every
/// entry and none was too long.
int ForEachListEntry(FILE* pInput, int (*pfnEntry)(const CListEntry& entry, void* pContext), void* pContext);

/// Reads "input,output" lines from pInput and retrieves each over the
/// session's connection.  Yields 1 when every entry arrived complete.
int RunBatchList(CFtpSession* pSession, const COptions& options, FILE* pInput);

/// The same over options.m_nConnections logons: pFirst's, which is made,
/// and others with its logon (CopyLogon).  Each entry's lines are printed together once it
/// ended; entries for standard output run one at a time, in list order,
/// with nothing else printed meanwhile; entries naming the same output run
/// in list order.  Yields 1 when every entry arrived complete.
int RunParallelList(CFtpSession* pFirst, const COptions& options, FILE* pInput);

/// Logs pSession on with pFirst's settings, for another connection of a list
/// or a tree, in two steps, so that the caller knows the session before its
/// logon runs (to abandon it): the logon copied and an Internet handle
/// opened (0 when that failed), then the logon, whose lines go to pRecord,
/// the calling thread's record.  LogOnPrepared yields 0 when it failed;
/// *pbShow then tells whether the lines are worth printing (not so when the
/// server is only at its connection limit).
int PrepareLogOnLike(CFtpSession* pFirst, CFtpSession* pSession);
int LogOnPrepared(CFtpSession* pSession, CConsoleRecord* pRecord, int* pbShow);

/// Reads one line of the batch list as a text-mode stream would: the line
/// feed and a carriage return right before it are dropped, a Ctrl-Z ends the
/// input, a zero byte ends the line's usable text.  The usable text goes to
/// pszLine (nSize bytes); *pbTooLong is set when it did not fit.  Yields 0
/// at the end of the input.
int ReadListLine(FILE* pInput, char* pszLine, size_t nSize, int* pbTooLong);

#endif  // PELMOR_FRONTEND_FRONTEND_H
