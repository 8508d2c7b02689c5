/*
 * Turns a list on a stream into retrievals, made one after another over a single session.
 * Characters become lines, lines become entries of an input name and an optional output name, and
 * each usable entry goes to a callback. One CListEntry serves the whole loop, since it carries the
 * running line count from read to read. A failed entry lowers the final result without stopping
 * the list.
 */
#include <stdio.h>
#include <string.h>

#include "frontend/program/program.h"
#include "frontend/reporting/console.h"
#include "frontend/reporting/meter.h"
#include "frontend/retrieval/retrieval.h"
#include "frontend/local/outputfile.h"
#include "frontend/platform/platform.h"
#include "frontend/reporting/report.h"
#include "session/ftpsession.h"

namespace {

const int kCtrlZ = 0x1A;

}  // namespace

// Yields 0 once nothing is left. A line that is too long is still read to its end, so that the
// next call starts on a new one. nSize must be at least 1, for the closing zero.
int ReadListLine(FILE* pInput, char* pszLine, size_t nSize, int* pbTooLong) {
    size_t nLength = 0;
    int bAny = 0;
    int bTextEnded = 0;  // a zero byte ends the usable text
    int bPendingReturn = 0;
    *pbTooLong = 0;

    // Appends one character of the line's text.
    auto append = [&](int c) {
        if (bTextEnded) return;
        if (c == '\0') {
            bTextEnded = 1;
        } else if (nLength + 1 < nSize) {
            pszLine[nLength++] = static_cast<char>(c);
        } else {
            *pbTooLong = 1;
        }
    };

    for (;;) {
        int c = getc(pInput);
        if (c == EOF) break;
        if (c == kCtrlZ) {
            // Nothing after a Ctrl-Z is read, on this call or any later one.
            ungetc(kCtrlZ, pInput);
            break;
        }
        bAny = 1;
        if (c == '\n') {
            bPendingReturn = 0;
            pszLine[nLength] = '\0';
            return 1;
        }
        // The held return was not part of a line ending after all: "a\rb" keeps it, while "a\r\n"
        // gives "a".
        if (bPendingReturn) {
            append('\r');
            bPendingReturn = 0;
        }
        if (c == '\r') {
            bPendingReturn = 1;
            continue;
        }
        append(c);
    }
    if (bPendingReturn) append('\r');
    pszLine[nLength] = '\0';
    // Text cut off by the end of the input or a Ctrl-Z still counts as a line.
    return bAny;
}

int ReadListEntry(FILE* pInput, CListEntry* pEntry) {
    char szLine[kListText];
    int bTooLong = 0;
    while (ReadListLine(pInput, szLine, sizeof szLine, &bTooLong)) {
        // Blank lines count too, so the number matches the list as written.
        ++pEntry->m_nLine;
        pEntry->m_bTooLong = bTooLong;
        pEntry->m_szInput[0] = '\0';
        pEntry->m_szOutput[0] = '\0';
        if (bTooLong) return 1;
        // The first comma alone splits: "a,b,c" gives input "a" and output "b,c".
        const char* pszComma = strchr(szLine, ',');
        size_t nInput = pszComma != NULL ? static_cast<size_t>(pszComma - szLine) : strlen(szLine);
        memcpy(pEntry->m_szInput, szLine, nInput);
        pEntry->m_szInput[nInput] = '\0';
        if (pszComma != NULL) snprintf(pEntry->m_szOutput, sizeof pEntry->m_szOutput, "%s", pszComma + 1);
        // A line without an input name, such as ",b", is passed over.
        if (pEntry->m_szInput[0] != '\0') return 1;
    }
    return 0;
}

// With bSay 0 the failure goes to the report alone.
void FailLineTooLong(const CListEntry& entry, int bSay) {
    char szLine[96];
    snprintf(szLine, sizeof szLine, "Line %lu of the list is too long: %u characters at most", entry.m_nLine,
             static_cast<unsigned>(kListText - 1));
    if (bSay) {
        ConsolePrintf("%s\n", szLine);
        TellFailure(szLine);
    }
    ReportLineTooLong(entry.m_nLine, szLine);
}

void PrintLineTooLong(const CListEntry& entry) {
    FailLineTooLong(entry, 1);
}

int ForEachListEntry(FILE* pInput, const std::function<int(const CListEntry& entry)>& entryWork) {
    ReadListInBinary(pInput);
    CListEntry entry;
    int bAllRetrieved = 1;
    while (ReadListEntry(pInput, &entry)) {
        if (entry.m_bTooLong) {
            PrintLineTooLong(entry);
            bAllRetrieved = 0;
            continue;
        }
        SetReportEntry(entry.m_nLine);
        if (!entryWork(entry)) bAllRetrieved = 0;
    }
    return bAllRetrieved;
}

int RunSerialList(CFtpSession* pSession, const COptions& options, FILE* pInput) {
    return ForEachListEntry(pInput, [&](const CListEntry& entry) {
        // The guard is begun and ended anew for each entry.
        GuardRetrieval(entry.m_szInput);
        CFileResult result =
            RetrieveOne(pSession, options, entry.m_szInput, entry.m_szOutput[0] != '\0' ? entry.m_szOutput : NULL);
        GuardOff();
        return result.Complete();
    });
}
