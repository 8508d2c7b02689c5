// The runs of the command: the batch list (its lines, over one connection
// or several), and the further logons a list or a tree opens.
#ifndef PELMOR_FRONTEND_PROGRAM_PROGRAM_H
#define PELMOR_FRONTEND_PROGRAM_PROGRAM_H

#include <stddef.h>
#include <stdio.h>

#include "frontend/reporting/console.h"

class CConsoleRecord;
class CFtpSession;
struct COptions;


/// One entry of the batch list: its line number, and either the names it
/// gives (an empty output name is standard output) or m_bTooLong.
struct CListEntry {
    CListEntry() : m_nLine(0), m_bTooLong(0) { m_szInput[0] = m_szOutput[0] = '\0'; }
    unsigned long m_nLine;
    int m_bTooLong;
    char m_szInput[kListText];
    char m_szOutput[kListText];
};

/// Reads the next entry of the list, skipping lines without an input name.
/// Yields 0 at the end of the input.  pEntry->m_nLine counts on from the
/// entry it held.
int ReadListEntry(FILE* pInput, CListEntry* pEntry);

/// An entry whose line did not fit: its line, printed when bSay, and its
/// record.
void FailLineTooLong(const CListEntry& entry, int bSay);
/// FailLineTooLong, the line printed.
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

#endif  // PELMOR_FRONTEND_PROGRAM_PROGRAM_H
