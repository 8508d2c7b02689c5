// Starts the loopback FTP test server (tests/servers/ftpserver.py) for the
// C++ tests, with a directory tree of the test's own.
#ifndef PELMOR_TESTS_CPP_TEST_SERVER_H
#define PELMOR_TESTS_CPP_TEST_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

/// A scratch directory, removed with everything in it at the end.
class CScratchDir {
public:
    CScratchDir();
    ~CScratchDir();
    const std::string& Path() const { return m_path; }
    /// Writes a file below the directory (making its directories).
    void Write(const std::string& relative, const std::string& content) const;
    /// Makes a sparse file of nSize bytes.
    void Sparse(const std::string& relative, long long nSize) const;
    std::string Read(const std::string& relative) const;

private:
    std::string m_path;
};

/// One server process.  Start() launches it and waits for its "PORT n".
class CTestServer {
public:
    CTestServer() = default;
    ~CTestServer();
    CTestServer(const CTestServer&) = delete;
    CTestServer& operator=(const CTestServer&) = delete;

    /// Yields false when the server did not come up within 10 s.
    bool Start(const std::string& root, const std::vector<std::string>& extraArgs = {},
               const std::string& host = "127.0.0.1", int nPort = 0);
    void Stop();

    int Port() const { return m_nPort; }
    const std::string& Host() const { return m_host; }
    /// The event log's lines ("CMD <sid> RETR name", "LOGON <sid> user", ...).
    std::vector<std::string> Log() const;
    /// Lines of the log that start with prefix.
    std::vector<std::string> LogLines(const std::string& prefix) const;

private:
    pid_t m_pid = -1;
    int m_nPort = 0;
    std::string m_host;
    std::string m_logPath;
    CScratchDir m_logDir;
};

/// The peak resident memory of this process so far, in KiB.
long PeakRssKiB();

#endif  // PELMOR_TESTS_CPP_TEST_SERVER_H
