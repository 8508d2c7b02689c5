// Console output of the parallel batch list: each entry's lines are held
// until the entry ended, then printed together.
#ifndef PELMOR_FRONTEND_CAPTURE_H
#define PELMOR_FRONTEND_CAPTURE_H

#include <stddef.h>

/// What one entry printed, held in memory.
class CConsoleRecord {
public:
    CConsoleRecord();
    ~CConsoleRecord();

    void Append(const char* pText, size_t nLength);
    /// Writes what is held to standard output and empties the record.
    void Flush();
    /// Clears what is held without printing it.
    void Clear() { m_nLength = 0; }
    const char* Text() const { return m_pText; }
    size_t Length() const { return m_nLength; }

    /// From now on the calling thread's ConsoleWrite and ConsolePrintf go to
    /// pRecord (null: to standard output again).
    static void Collect(CConsoleRecord* pRecord);

private:
    CConsoleRecord(const CConsoleRecord&);
    CConsoleRecord& operator=(const CConsoleRecord&);

    char* m_pText;
    size_t m_nLength;
    size_t m_nCapacity;
    int m_bLost;  // memory ran out once: the record was printed early
};

#endif  // PELMOR_FRONTEND_CAPTURE_H
