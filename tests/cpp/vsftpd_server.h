// Starts vsftpd on loopback for the C++ tests: anonymous logon on a tree of
// the test's own, uploads allowed below "incoming/", every command and reply
// logged so a test can see what the client sent.
#ifndef PELMOR_TESTS_CPP_VSFTPD_SERVER_H
#define PELMOR_TESTS_CPP_VSFTPD_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_server.h"

/// One vsftpd process in the foreground, with a configuration file of its own.
class CVsftpdServer {
public:
    CVsftpdServer() = default;
    ~CVsftpdServer();
    CVsftpdServer(const CVsftpdServer&) = delete;
    CVsftpdServer& operator=(const CVsftpdServer&) = delete;

    /// Makes root fit for vsftpd's anonymous service (see PrepareRoot) and
    /// starts the server on host:nPort.  Yields false when it did not accept
    /// a connection and greet with 220 within 10 s.
    bool Start(const std::string& root, const std::string& host, int nPort = 21);
    /// SIGTERM to the server and its session processes, SIGKILL after 5 s.
    void Stop();

    const std::string& Host() const { return m_host; }
    int Port() const { return m_nPort; }

    /// vsftpd refuses an anonymous root that user "ftp" may write to: root is
    /// made root's own (mode 0755) and gets an "incoming/" directory owned by
    /// "ftp" for uploads.  Yields false when that could not be done.
    static bool PrepareRoot(const std::string& root);

    /// The command lines the server received, oldest first ("STOR incoming/x").
    std::vector<std::string> Commands() const;
    /// The replies the server sent, oldest first ("553 Could not create file.").
    std::vector<std::string> Replies() const;
    /// Stderr of the server and its log, for a failure message.
    std::string Diagnostics() const;

private:
    std::vector<std::string> LoggedTexts(const std::string& marker) const;

    pid_t m_pid = -1;
    std::string m_host;
    int m_nPort = 0;
    CScratchDir m_scratch;
};

/// A loopback address of the running test's own for servers on port 21 (the
/// session always dials the default port, and ctest runs every test in a
/// process of its own, side by side).  Tests of the suites whose name, after
/// any instantiation prefix, starts with pszSuitePrefix get 127.0.2.nFirst,
/// nFirst + 1, ... in the order in which they are registered, which is the same
/// in every process of the test binary.  Empty when the range is used up or no
/// test is running.
std::string OwnLoopbackAddress(const char* pszSuitePrefix, int nFirst, int nLast);

#endif  // PELMOR_TESTS_CPP_VSFTPD_SERVER_H
