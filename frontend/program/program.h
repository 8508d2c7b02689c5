// The batch list: its lines, and its run over one connection or several.
#ifndef PELMOR_FRONTEND_PROGRAM_PROGRAM_H
#define PELMOR_FRONTEND_PROGRAM_PROGRAM_H

#include <stddef.h>
#include <stdio.h>

#include <functional>

#include "frontend/reporting/console.h"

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

/// Reads the list from pInput (in binary) and hands each entry, one after
/// the other, to entryWork, with -l's entry number set to its line; prints
/// the line for one too long.  Yields 1 when entryWork yielded 1 for every
/// entry and none was too long.
int ForEachListEntry(FILE* pInput, const std::function<int(const CListEntry& entry)>& entryWork);

/// Reads "input,output" lines from pInput and retrieves each: over
/// options.m_nConnections logons where that is more than one (pFirst's,
/// which is made, and others with its logon; parallel.cpp), else over
/// pFirst alone (RunSerialList, batch.cpp).  Over several,
/// each entry's lines are printed together once it ended; entries for
/// standard output run one at a time, in list order, with nothing else
/// printed meanwhile; entries naming the same output run in list order.
/// Yields 1 when every entry arrived complete.
int RunList(CFtpSession* pFirst, const COptions& options, FILE* pInput);

/// The list over the session's connection alone, entry after entry.
int RunSerialList(CFtpSession* pSession, const COptions& options, FILE* pInput);

/// Reads one line of the batch list as a text-mode stream would: the line
/// feed and a carriage return right before it are dropped, a Ctrl-Z ends the
/// input, a zero byte ends the line's usable text.  The usable text goes to
/// pszLine (nSize bytes); *pbTooLong is set when it did not fit.  Yields 0
/// at the end of the input.
int ReadListLine(FILE* pInput, char* pszLine, size_t nSize, int* pbTooLong);

#endif  // PELMOR_FRONTEND_PROGRAM_PROGRAM_H
