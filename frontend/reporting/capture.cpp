/*
 * Sends console text either straight to standard output or, on a thread that has chosen a record
 * through Collect, into that record's growing buffer. The choice is a thread-local pointer, so
 * each thread switches only its own output. Held text reaches standard output through Flush, or
 * early when the buffer cannot grow.
 */
#include "frontend/reporting/capture.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "frontend/reporting/console.h"
#include "frontend/reporting/meter.h"

namespace {

/// The record the calling thread's console output goes to, or null.
thread_local CConsoleRecord* t_pRecord = NULL;

}  // namespace

std::mutex& ConsoleLock() {
    static std::mutex s_console;
    return s_console;
}

CConsoleRecord::CConsoleRecord() : m_pText(NULL), m_nLength(0), m_nCapacity(0), m_bLost(0) {}

CConsoleRecord::~CConsoleRecord() {
    delete[] m_pText;
}

void CConsoleRecord::Append(const char* pText, size_t nLength) {
    if (m_nLength + nLength > m_nCapacity) {
        // Doubling keeps repeated appends cheap: with 200 bytes held and 400 more to come, 256
        // grows to 512, then 1024.
        size_t nCapacity = m_nCapacity > 0 ? m_nCapacity : 256;
        while (nCapacity < m_nLength + nLength) nCapacity *= 2;
        char* pGrown = new (std::nothrow) char[nCapacity];
        if (pGrown == NULL) {
            // Rather than lose a line, what is held goes out now with it,
            // between the lines of other entries, not among them.
            std::lock_guard<std::mutex> console(ConsoleLock());
            // Flush takes no lock itself; this thread already holds the mutex, which is not
            // recursive.
            Flush();
            m_bLost = 1;
            fwrite(pText, 1, nLength, stdout);
            return;
        }
        if (m_nLength > 0) memcpy(pGrown, m_pText, m_nLength);
        delete[] m_pText;
        m_pText = pGrown;
        m_nCapacity = nCapacity;
    }
    // No terminator is stored, so Text() is only meaningful together with Length().
    memcpy(m_pText + m_nLength, pText, nLength);
    m_nLength += nLength;
}

void CConsoleRecord::Flush() {
    if (m_nLength > 0) {
        MeterBreakLine();
        fwrite(m_pText, 1, m_nLength, stdout);
    }
    // The buffer and its capacity stay for the next lines.
    m_nLength = 0;
}

void CConsoleRecord::Collect(CConsoleRecord* pRecord) {
    // The record is not owned: pass null before it is destroyed, or later writes use a dangling
    // pointer.
    t_pRecord = pRecord;
}

void ConsoleWrite(const char* pszText) {
    // -q: the lines give way to one per failure on standard error.
    if (QuietRun()) return;
    if (t_pRecord != NULL) {
        t_pRecord->Append(pszText, strlen(pszText));
    } else {
        MeterBreakLine();
        fputs(pszText, stdout);
    }
}

std::string FormattedLine(const char* pszFormat, va_list args) {
    va_list again;
    // The measuring pass uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    int nLength = vsnprintf(NULL, 0, pszFormat, args);
    std::string line(nLength > 0 ? static_cast<size_t>(nLength) : 0, '\0');
    if (nLength > 0) vsnprintf(&line[0], line.size() + 1, pszFormat, again);
    va_end(again);
    return line;
}

void ConsolePrintf(const char* pszFormat, ...) {
    if (QuietRun()) return;
    va_list args;
    va_start(args, pszFormat);
    if (t_pRecord == NULL) {
        MeterBreakLine();
        vprintf(pszFormat, args);
        va_end(args);
        return;
    }
    char szLine[1024];
    int nLength = vsnprintf(szLine, sizeof szLine, pszFormat, args);
    va_end(args);
    if (nLength < 0) return;
    // A result of 1023 fits with its terminator; 1024 was cut and is formatted again on the heap.
    if (static_cast<size_t>(nLength) < sizeof szLine) {
        t_pRecord->Append(szLine, static_cast<size_t>(nLength));
        return;
    }
    char* pszLong = static_cast<char*>(malloc(static_cast<size_t>(nLength) + 1));
    if (pszLong == NULL) {
        // Without memory for the whole line, its first 1023 bytes are kept.
        t_pRecord->Append(szLine, sizeof szLine - 1);
        return;
    }
    va_start(args, pszFormat);
    vsnprintf(pszLong, static_cast<size_t>(nLength) + 1, pszFormat, args);
    va_end(args);
    t_pRecord->Append(pszLong, static_cast<size_t>(nLength));
    free(pszLong);
}
