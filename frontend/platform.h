// What the command does differently on each platform: the console and the
// way an output file is written and put in place.
#ifndef PELMOR_FRONTEND_PLATFORM_H
#define PELMOR_FRONTEND_PLATFORM_H

#include <stdio.h>

/// Sets standard output up as the console conventions ask: every print
/// reaches an interactive console at once; redirected, a 4096-byte buffer.
void SetUpConsole();

/// A local output file.  A regular file is written to a temporary file
/// beside it and moved over it only once the transfer is complete, so a
/// failed transfer leaves an existing file as it was; other targets (a
/// device, a pipe) are written directly.
class COutputFile {
public:
    COutputFile();
    ~COutputFile();

    /// Yields 1 when the target can be written; Stream() is then ready.
    int Open(const char* pszTarget);
    FILE* Stream() const { return m_pStream; }

    /// Flushes and closes the stream and puts the file in place.  Yields 0
    /// when any of it failed; the temporary file is then removed.
    int Commit();

    /// Closes the stream and removes the temporary file, if there is one.
    void Discard();

private:
    COutputFile(const COutputFile&);
    COutputFile& operator=(const COutputFile&);

    FILE* m_pStream;
    char* m_pszTarget;     // where the file ends up
    char* m_pszTemporary;  // the file being written, or null when direct
    char* m_pBuffer;       // the stream's buffer
};

#endif  // PELMOR_FRONTEND_PLATFORM_H
