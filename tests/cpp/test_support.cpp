/*
 * Runs FTP servers as child processes for the tests and holds the scratch files, client calls and
 * process figures that go with them. A server is driven over two pipes: Start() spawns a launcher
 * and waits for its READY line, Events() asks for the log line by line up to END, and Stop() ends
 * the process. The log queries all filter what Events() returns, so each one is a fresh round
 * trip. The fixture ties a scratch directory, a server and Internet handles together;
 * OpenInternet() and StartServer() have to succeed before ConnectTo() is of use.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

/// How long a server may take to come up, and to answer for its log.
const int kStartWaitMs = 20000;
// Applies to each line of an answer, not to the whole of it.
const int kAnswerWaitMs = 10000;

/// A launcher that died must not take the test with it when it is told to
/// stop: a write to its closed pipe fails instead.
const bool s_bIgnoresBrokenPipes = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

}  // namespace

// ---------------------------------------------------------------------------
// Scratch directories

CScratchDir::CScratchDir() {
    // An array rather than a string literal, because mkdtemp writes the chosen name over the X's.
    char szTemplate[] = "/tmp/pelmor-test-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = szTemplate;
}

CScratchDir::~CScratchDir() {
    std::string command = "rm -rf '" + m_path + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_path.c_str());
}

void CScratchDir::Write(const std::string& relative, const std::string& content) const {
    std::string path = m_path + "/" + relative;
    // The search starts behind the scratch path, so only directories named in relative are made:
    // "a/b/c.txt" makes a, then a/b. The result of mkdir is ignored because the directory may
    // exist already; a real failure shows when the file cannot be opened.
    for (size_t n = path.find('/', m_path.size() + 1); n != std::string::npos; n = path.find('/', n + 1))
        mkdir(path.substr(0, n).c_str(), 0755);
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Unlike Write(), this makes no directories: the parent must exist. ftruncate sets the length
// without writing data, so a huge file costs hardly any disk space.
void CScratchDir::Sparse(const std::string& relative, long long nSize) const {
    std::string path = m_path + "/" + relative;
    int nFile = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (nFile < 0 || ftruncate(nFile, nSize) != 0) throw std::runtime_error("cannot make " + path);
    close(nFile);
}

// A file that cannot be opened reads as an empty string.
std::string CScratchDir::Read(const std::string& relative) const {
    std::ifstream in(m_path + "/" + relative, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// ---------------------------------------------------------------------------
// Servers

std::string ServerName(EServer server) {
    return server == EServer::kPyftpdlib ? "pyftpdlib" : "vsftpd";
}

void PrintTo(EServer server, std::ostream* pOut) {
    *pOut << ServerName(server);
}

CTestServer::~CTestServer() {
    Stop();
}

bool CTestServer::Start(const std::string& root, const std::vector<std::string>& args) {
    CServerOptions options;
    options.root = root;
    options.host = "127.0.0.1";
    options.args = args;
    return Start(options);
}

bool CTestServer::Start(const CServerOptions& options) {
    Stop();
    std::vector<std::string> words = {PELMOR_PYTHON, PELMOR_SERVE, "--kind", ServerName(options.eKind),
                                      "--root", options.root, "--host", options.host};
    // 0 is passed on as a port too; only a negative value leaves the choice to the launcher.
    if (options.nPort >= 0) words.insert(words.end(), {"--port", std::to_string(options.nPort)});
    if (options.bUploads) words.push_back("--uploads");
    words.push_back("--");
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change from here until the spawn is
    // done.
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the pipes' original descriptors out of this child and of later ones; the
    // child gets just the two dup2 copies, which lack the flag. Otherwise a child holding a write
    // end would keep its own standard input from ever reaching its end.
    if (pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    int nSpawn = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here so that ReadLine() sees the end of the pipe as soon as the
    // launcher exits, instead of waiting out its time.
    close(toChild[0]);
    close(fromChild[1]);
    if (nSpawn != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        m_pid = -1;
        m_failure = "cannot run " + words[1];
        return false;
    }
    m_pTo = fdopen(toChild[1], "w");
    m_nFrom = fromChild[0];
    std::string line;
    if (!ReadLine(&line, kStartWaitMs) || line.compare(0, 6, "READY ") != 0) {
        m_failure = line.empty() ? "no answer from " + words[1] : line;
        Stop();
        return false;
    }
    std::istringstream ready(line.substr(6));
    ready >> m_host >> m_nPort;
    return m_nPort > 0;
}

// Takes one line, without its newline, from m_pending, refilling that from the pipe as needed.
// Bytes behind the newline stay for the next call: "a\nb" yields "a" and keeps "b". The deadline
// is fixed at entry, so output arriving in pieces does not extend it.
bool CTestServer::ReadLine(std::string* pLine, int nWaitMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
    for (;;) {
        size_t nEnd = m_pending.find('\n');
        if (nEnd != std::string::npos) {
            *pLine = m_pending.substr(0, nEnd);
            m_pending.erase(0, nEnd + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // This also keeps a negative time from poll, which would take it as waiting forever.
        if (left.count() <= 0) return false;
        struct pollfd poller = {m_nFrom, POLLIN, 0};
        if (poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
        char szChunk[4096];
        ssize_t nRead = read(m_nFrom, szChunk, sizeof szChunk);
        if (nRead <= 0) return false;
        m_pending.append(szChunk, static_cast<size_t>(nRead));
    }
}

// Each member is tested and reset, so repeated calls do nothing more. The launcher is asked to
// stop, gets 100 waits of 50 ms (about 5 s), and is then killed; waitpid reaps it either way. Its
// output pipe is closed last, since it may still write while stopping.
void CTestServer::Stop() {
    if (m_pTo != nullptr) {
        fputs("stop\n", m_pTo);
        fclose(m_pTo);
        m_pTo = nullptr;
    }
    if (m_pid > 0) {
        int nStatus = 0;
        bool bGone = false;
        for (int i = 0; i < 100 && !bGone; ++i) {
            bGone = waitpid(m_pid, &nStatus, WNOHANG) == m_pid;
            if (!bGone) usleep(50000);
        }
        if (!bGone) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &nStatus, 0);
        }
        m_pid = -1;
    }
    if (m_nFrom >= 0) {
        close(m_nFrom);
        m_nFrom = -1;
    }
    // Leftover output must not pass for the next server's READY line.
    m_pending.clear();
}

std::vector<std::string> CTestServer::Events() const {
    std::vector<std::string> events;
    if (m_pTo == nullptr) return events;
    fputs("events\n", m_pTo);
    // Without the flush the request would sit in the stream's buffer while ReadLine() waits for an
    // answer.
    fflush(m_pTo);
    for (std::string line; ReadLine(&line, kAnswerWaitMs) && line != "END";) events.push_back(line);
    return events;
}

std::vector<std::string> CTestServer::Texts(const std::string& kind) const {
    std::vector<std::string> texts;
    for (const std::string& event : Events()) {
        if (event.compare(0, kind.size() + 1, kind + " ") != 0) continue;
        // "<kind> <sid>[ <text>]"
        size_t nText = event.find(' ', kind.size() + 1);
        // For "CMD 3 RETR f.bin" the search starts at index 4, finds the blank at 5 and yields
        // "RETR f.bin". An event without text still adds an empty string, because Logons() and
        // Connects() count the entries.
        texts.push_back(nText == std::string::npos ? std::string() : event.substr(nText + 1));
    }
    return texts;
}

// The verb must match in case and be followed by a blank, so a bare "LIST" adds nothing.
std::vector<std::string> CTestServer::Arguments(const std::string& verb) const {
    std::vector<std::string> arguments;
    for (const std::string& command : Commands())
        if (command.compare(0, verb.size() + 1, verb + " ") == 0) arguments.push_back(command.substr(verb.size() + 1));
    return arguments;
}

// ---------------------------------------------------------------------------
// The layer's tests

bool ReadToTheEnd(HINTERNET hFile, std::string* pData, DWORD* pdwError) {
    // A successful read of 0 bytes marks the end. After a failure, *pData keeps what had arrived
    // before it.
    char buffer[16384];
    for (;;) {
        DWORD nRead = 0;
        if (!InternetReadFile(hFile, buffer, sizeof buffer, &nRead)) {
            if (pdwError != nullptr) *pdwError = GetLastError();
            return false;
        }
        if (nRead == 0) return true;
        pData->append(buffer, nRead);
    }
}

// Handles are closed from the innermost outwards. The members go afterwards in reverse order, so
// the server stops before its root directory is removed.
CInetFixture::~CInetFixture() {
    for (HINTERNET hHandle : {m_hFile, m_hConnect, m_hInternet})
        if (hHandle != nullptr) InternetCloseHandle(hHandle);
}

bool CInetFixture::OpenInternet() {
    m_hInternet = InternetOpenA("CZelFTP", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    return m_hInternet != nullptr;
}

bool CInetFixture::StartServer(const std::vector<std::string>& args, const std::string& host) {
    CServerOptions options;
    options.root = m_root.Path();
    options.host = host;
    options.args = {"--user", "alice:secret"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return m_server.Start(options);
}

// The handle is not stored here; the caller must put it in m_hConnect for Retrieve() and the
// destructor to use it.
HINTERNET CInetFixture::ConnectTo(const CTestServer& server, const char* pszUser, const char* pszPassword) {
    return InternetConnectA(m_hInternet, server.Host().c_str(), static_cast<INTERNET_PORT>(server.Port()), pszUser,
                            pszPassword, INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
}

bool CInetFixture::Retrieve(const char* pszName, std::string* pData, DWORD* pdwError) {
    HINTERNET hFile = FtpOpenFileA(m_hConnect, pszName, GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    if (hFile == nullptr) {
        if (pdwError != nullptr) *pdwError = GetLastError();
        return false;
    }
    bool bClean = ReadToTheEnd(hFile, pData, pdwError);
    InternetCloseHandle(hFile);
    return bClean;
}

// ---------------------------------------------------------------------------
// Data, messages and the rest

std::string Payload(size_t nSize, uint32_t nSeed) {
    // Each call starts a new generator, so a shorter payload is the beginning of a longer one with
    // the same seed.
    return CPattern(nSeed).Take(nSize);
}

// One list serves the whole process and grows until a caller clears it through the reference.
std::vector<std::string>& StatusMessages() {
    static std::vector<std::string> s_messages;
    return s_messages;
}

int CollectStatus(const char* pszMessage) {
    StatusMessages().push_back(pszMessage);
    return 0;
}

std::string LastResponse() {
    char szText[256] = "";
    DWORD dwCode = 0;
    // One byte less than the array, so the final zero stays and the text is always terminated.
    DWORD nLength = sizeof szText - 1;
    InternetGetLastResponseInfoA(&dwCode, szText, &nLength);
    return szText;
}

std::string MessageFor(DWORD dwError) {
    char szText[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE, LoadLibraryA("wininet.dll"), dwError,
                   0, szText, sizeof szText - 1, nullptr);
    return szText;
}

int ClosedPort() {
    int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, which lets the system pick a free port; getsockname then reads the
    // number back.
    bind(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t nLength = sizeof address;
    getsockname(nSocket, reinterpret_cast<sockaddr*>(&address), &nLength);
    close(nSocket);
    return ntohs(address.sin_port);
}

// atol skips the blanks after "VmHWM:" and stops before the unit. Without such a line the result
// is -1.
long PeakRssKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmHWM:") == 0) return atol(line.c_str() + 6);
    return -1;
}

// Lets PeakRssKiB() measure just what follows. A failed write goes unreported and leaves the old
// peak standing.
void ResetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5\n";
}
