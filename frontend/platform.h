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

/// The stall guard: ends the command when a call into the Internet service
/// does not come back within the command's time-outs.  On POSIX the layer's
/// own time-outs end every such call, and these do nothing.  Under wine a
/// blocked WinINet call cannot be made to return from within the program (a
/// handle closed from another thread, time-out options and
/// CancelSynchronousIo all leave it waiting), so on Windows a thread of the
/// guard's own removes the temporary file, prints the failure line and ends
/// the process.
///
/// GuardLogon: the logon that now starts, naming pszHost in its failure
/// line, must end within 35 s.  GuardRetrieval: the retrieval of pszRemote
/// that now starts fails once 65 s pass without a status message of the
/// session (each block brings one).  GuardActivity: a status message came.
/// GuardOff: nothing is waited for (reading the list, between files).
void GuardLogon(const char* pszHost);
void GuardRetrieval(const char* pszRemote);
void GuardActivity();
void GuardOff();

#endif  // PELMOR_FRONTEND_PLATFORM_H
