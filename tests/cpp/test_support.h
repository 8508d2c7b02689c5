// What the C++ tests share: scratch directories, the test servers (started
// through tests/servers/serve.py, the launchers the Python tests use too),
// test data, and the status messages a session reports.
#ifndef PELMOR_TESTS_CPP_TEST_SUPPORT_H
#define PELMOR_TESTS_CPP_TEST_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

#include "inet/inet.h"

/// A scratch directory, removed with everything in it at the end.
class CScratchDir {
public:
    CScratchDir();
    ~CScratchDir();
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;
    const std::string& Path() const { return m_path; }
    /// Writes a file below the directory (making its directories).
    void Write(const std::string& relative, const std::string& content) const;
    /// Makes a sparse file of nSize bytes.
    void Sparse(const std::string& relative, long long nSize) const;
    std::string Read(const std::string& relative) const;

private:
    std::string m_path;
};

/// The two servers the tests run against.
enum class EServer { kPyftpdlib, kVsftpd };
std::string ServerName(EServer server);
void PrintTo(EServer server, std::ostream* pOut);

struct CServerOptions {
    EServer eKind = EServer::kPyftpdlib;
    std::string root;
    /// "auto": a loopback address of the server's own (any test may run
    /// beside any other, in any order); else the address to listen on.
    std::string host = "auto";
    /// -1: 21 for vsftpd, any free port for pyftpdlib.
    int nPort = -1;
    /// pyftpdlib: arguments of tests/servers/ftpserver.py ("--user", "a:b",
    /// "--fault", "no-epsv", ...).
    std::vector<std::string> args;
    /// vsftpd: anonymous uploads below incoming/.
    bool bUploads = false;
};

/// One server, up from Start() to Stop() or the end of the object.
class CTestServer {
public:
    CTestServer() = default;
    ~CTestServer();
    CTestServer(const CTestServer&) = delete;
    CTestServer& operator=(const CTestServer&) = delete;

    /// Yields false (with the reason in Failure()) when it did not come up.
    bool Start(const CServerOptions& options);
    /// Shorthands: pyftpdlib on any port of 127.0.0.1 with these arguments.
    bool Start(const std::string& root, const std::vector<std::string>& args = {});
    void Stop();

    const std::string& Host() const { return m_host; }
    int Port() const { return m_nPort; }
    const std::string& Failure() const { return m_failure; }

    /// The server's log so far: "CONNECT <sid>", "CMD <sid> <verb> <arg>",
    /// "REPLY <sid> <text>", "LOGON <sid> <user>", the same for both servers.
    std::vector<std::string> Events() const;
    /// The events of one kind ("CMD"), without the kind and the session:
    /// "RETR f.bin", "226 Transfer complete.".
    std::vector<std::string> Texts(const std::string& kind) const;
    std::vector<std::string> Commands() const { return Texts("CMD"); }
    std::vector<std::string> Replies() const { return Texts("REPLY"); }
    size_t Logons() const { return Texts("LOGON").size(); }
    size_t Connects() const { return Texts("CONNECT").size(); }
    /// The commands with one verb ("RETR"), their arguments.
    std::vector<std::string> Arguments(const std::string& verb) const;

private:
    bool ReadLine(std::string* pLine, int nWaitMs) const;

    pid_t m_pid = -1;
    FILE* m_pTo = nullptr;  // the launcher's standard input
    int m_nFrom = -1;       // its standard output
    mutable std::string m_pending;
    std::string m_host;
    int m_nPort = 0;
    std::string m_failure;
};

/// Reads hFile to its end, appending to *pData; true for a clean end, else
/// *pdwError (if given) says why it failed.
bool ReadToTheEnd(HINTERNET hFile, std::string* pData, DWORD* pdwError = nullptr);

/// What the tests of the layer start from: an Internet session, a
/// pyftpdlib server with the user alice (password "secret"), a connection.
/// The handles left open are closed at the end, before the server stops.
class CInetFixture {
public:
    CInetFixture() = default;
    ~CInetFixture();
    CInetFixture(const CInetFixture&) = delete;
    CInetFixture& operator=(const CInetFixture&) = delete;

    bool OpenInternet();
    /// pyftpdlib with the user alice and args, on any port of host.
    bool StartServer(const std::vector<std::string>& args = {}, const std::string& host = "127.0.0.1");
    HINTERNET ConnectTo(const CTestServer& server, const char* pszUser = "alice", const char* pszPassword = "secret");
    /// Retrieves a whole file on m_hConnect: whether it ended cleanly.
    bool Retrieve(const char* pszName, std::string* pData, DWORD* pdwError = nullptr);

protected:
    CScratchDir m_root;
    CTestServer m_server;
    HINTERNET m_hInternet = nullptr;
    HINTERNET m_hConnect = nullptr;
    HINTERNET m_hFile = nullptr;
};

/// Bytes that a text-mode transfer would not leave alone (CR, LF, NUL and
/// every other value), from a linear congruential generator: the same bytes
/// for the same starting state.
class CPattern {
public:
    explicit CPattern(uint32_t nSeed = 12345) : m_nState(nSeed) {}
    unsigned char Next() {
        m_nState = m_nState * 1103515245u + 12345u;
        return static_cast<unsigned char>(m_nState >> 23);
    }
    std::string Take(size_t nSize) {
        std::string data(nSize, '\0');
        for (char& c : data) c = static_cast<char>(Next());
        return data;
    }

private:
    uint32_t m_nState;
};

/// nSize bytes of CPattern(nSeed).
std::string Payload(size_t nSize, uint32_t nSeed = 12345);

/// The status messages a session reported through CollectStatus.
std::vector<std::string>& StatusMessages();
int CollectStatus(const char* pszMessage);

/// The calling thread's last response of the Internet service.
std::string LastResponse();
/// The service's text for an error code.
std::string MessageFor(DWORD dwError);

/// A port on loopback that nothing listens on.
int ClosedPort();

/// The peak resident memory of this process so far, in KiB, and a reset of
/// it to what is resident now (Linux 4.0 on).
long PeakRssKiB();
void ResetPeakRss();

#endif  // PELMOR_TESTS_CPP_TEST_SUPPORT_H
