// Console output of the parallel batch list: each entry's lines are held
// until the entry ended, then printed together.
#ifndef PELMOR_FRONTEND_CAPTURE_H
#define PELMOR_FRONTEND_CAPTURE_H

#include <stddef.h>

#include <mutex>

/// Held while anything is written to standard output by a thread that
/// collects its lines, and by whoever prints such lines: the lines of two
/// entries never mix.
std::mutex& ConsoleLock();

/// What one entry printed, held in memory.
class CConsoleRecord {
public:
    CConsoleRecord();
    ~CConsoleRecord();

    /// Holds nLength more bytes.  When memory runs out, what is held goes
    /// to standard output at once, with the new bytes, under ConsoleLock();
    /// the caller must not hold it.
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
