/*
 * Runs a vsftpd process of the test's own and reads back what its clients sent and were told.
 * Start prepares the anonymous root, writes a configuration into the scratch directory, spawns the
 * server in a process group of its own and probes it until its greeting arrives. The configuration
 * makes the server log the FTP protocol, and Commands and Replies pull their texts out of that log
 * file. Stop signals the whole group and reaps the server. An address per test, derived from the
 * test's place in the googletest registry, lets servers on the same port run side by side.
 */
#include "vsftpd_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program; it hands the environment of the test on to the
// server.
extern char** environ;

namespace {

const char kVsftpd[] = "/usr/sbin/vsftpd";
const char kSecureChroot[] = "/var/run/vsftpd/empty";

// The steady clock keeps the deadlines right when the system time is changed during a test.
int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// Makes one level after another and accepts those that exist. For "/a/b" the search starts at
// index 1, behind the leading slash, and makes "/a" and then the whole path. The first other error
// ends it with false.
bool MakeDirectories(const std::string& path) {
    for (size_t n = path.find('/', 1); ; n = path.find('/', n + 1)) {
        std::string part = n == std::string::npos ? path : path.substr(0, n);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (n == std::string::npos) return true;
    }
}

/// Connects to host:nPort and reads the greeting; yields it once a whole
/// "220 " line arrived, or "" when none came before the deadline.
std::string Greeting(const std::string& host, int nPort, int nWaitMs) {
    int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSocket < 0) return "";
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    std::string reply;
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1 &&
        connect(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        auto start = std::chrono::steady_clock::now();
        // The greeting may arrive in pieces, so they are collected until a newline is there.
        // Polling in steps of 100 ms lets the loop check its deadline even when nothing arrives.
        while (reply.find('\n') == std::string::npos && MsSince(start) < nWaitMs) {
            struct pollfd poller = {nSocket, POLLIN, 0};
            if (poll(&poller, 1, 100) <= 0) continue;
            char szChunk[256];
            ssize_t nRead = read(nSocket, szChunk, sizeof szChunk);
            if (nRead <= 0) break;
            reply.append(szChunk, static_cast<size_t>(nRead));
        }
        // Ends the session the FTP way instead of just dropping the connection; sizeof less 1
        // leaves out the terminating NUL.
        static const char kQuit[] = "QUIT\r\n";
        if (write(nSocket, kQuit, sizeof kQuit - 1) < 0) {
            // The server may have hung up already; the greeting is what counts.
        }
    }
    close(nSocket);
    // Both conditions are needed: a line cut off by the deadline has no newline, and a multi-line
    // greeting, which starts with "220-", does not count either.
    return reply.compare(0, 4, "220 ") == 0 && reply.find('\n') != std::string::npos ? reply : "";
}

}  // namespace

CVsftpdServer::~CVsftpdServer() {
    Stop();
}

// Changing owners takes root privileges, so this yields false for an ordinary user, as it does
// when there is no user "ftp". An existing incoming directory is accepted and gets its owner and
// mode set again.
bool CVsftpdServer::PrepareRoot(const std::string& root) {
    struct passwd* pFtp = getpwnam("ftp");
    if (pFtp == nullptr) return false;
    std::string incoming = root + "/incoming";
    if (mkdir(incoming.c_str(), 0755) != 0 && errno != EEXIST) return false;
    // The modes are set explicitly because the umask may have taken bits away from the mode given
    // to mkdir.
    return chown(root.c_str(), 0, 0) == 0 && chmod(root.c_str(), 0755) == 0 &&
           chown(incoming.c_str(), pFtp->pw_uid, pFtp->pw_gid) == 0 && chmod(incoming.c_str(), 0755) == 0;
}

bool CVsftpdServer::Start(const std::string& root, const std::string& host, int nPort) {
    Stop();
    m_host = host;
    m_nPort = nPort;
    if (!PrepareRoot(root) || !MakeDirectories(kSecureChroot)) return false;

    const std::string config = m_scratch.Path() + "/vsftpd.conf";
    {
        // The block closes the stream, and so flushes the file, before the server is started and
        // reads it.
        std::ofstream out(config);
        // background=NO keeps the server in the spawned process, so that m_pid is the one to wait
        // for and to signal. log_ftp_protocol produces the lines that LoggedTexts looks for.
        out << "background=NO\n"
               "listen=YES\n"
               "listen_ipv6=NO\n"
               "listen_address=" << host << "\n"
               "listen_port=" << nPort << "\n"
               "seccomp_sandbox=NO\n"
               "anonymous_enable=YES\n"
               "anon_root=" << root << "\n"
               "no_anon_password=YES\n"
               "local_enable=NO\n"
               "write_enable=YES\n"
               "anon_upload_enable=YES\n"
               "anon_mkdir_write_enable=YES\n"
               "anon_other_write_enable=YES\n"
               "anon_umask=022\n"
               // The vsftpd-style log, the one that holds the protocol, is
               // written only with xferlog_enable on and the standard format off.
               "xferlog_enable=YES\n"
               "xferlog_std_format=NO\n"
               "log_ftp_protocol=YES\n"
               "vsftpd_log_file=" << m_scratch.Path() << "/vsftpd.log\n"
               "secure_chroot_dir=" << kSecureChroot << "\n"
               "pasv_enable=YES\n"
               "hide_ids=NO\n"
               "use_localtime=NO\n";
        if (!out) return false;
    }

    // The server gets a process group of its own, so that Stop reaches the
    // session processes it forks as well.
    const std::string errors = m_scratch.Path() + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added, so standard output is already the file when
    // standard error is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // A group of 0 means a new group whose number is the child's own pid, which is why Stop can
    // signal -m_pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string program = kVsftpd;
    std::string argument = config;
    char* argv[] = {&program[0], &argument[0], nullptr};
    int nSpawn = posix_spawn(&m_pid, kVsftpd, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (nSpawn != 0) {
        m_pid = -1;
        return false;
    }

    auto start = std::chrono::steady_clock::now();
    // Each round first checks whether the server has ended and then tries to get a greeting. The
    // 10 s cover all rounds together, as each probe is given only the time that is left.
    while (MsSince(start) < 10000) {
        int nStatus = 0;
        // waitpid has reaped the process here, so its pid may be given to another one. Clearing
        // m_pid keeps a later Stop from signalling that number.
        if (waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
            // It could not listen or did not like its configuration.
            m_pid = -1;
            return false;
        }
        std::string greeting = Greeting(host, nPort, static_cast<int>(10000 - MsSince(start)));
        // A greeting from someone else's server on the address does not count.
        if (greeting.find("vsFTPd") != std::string::npos) return true;
        // An empty greeting usually means that the server is not listening yet and the connection
        // was refused at once; the pause keeps the loop from spinning.
        if (greeting.empty()) usleep(20000);
    }
    Stop();
    return false;
}

void CVsftpdServer::Stop() {
    // Makes a second call harmless, such as the one from the destructor after an explicit Stop.
    if (m_pid <= 0) return;
    kill(-m_pid, SIGTERM);
    int nStatus = 0;
    bool bGone = false;
    // 100 polls 50 ms apart allow about 5 s for the server to end after SIGTERM.
    for (int i = 0; i < 100 && !bGone; ++i) {
        if (waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
            bGone = true;
            break;
        }
        usleep(50000);
    }
    // Session processes left behind, or a server that did not hear SIGTERM.
    kill(-m_pid, SIGKILL);
    // Reaps a server that had to be killed. One that was reaped in the loop must not be waited for
    // again.
    if (!bGone) waitpid(m_pid, &nStatus, 0);
    m_pid = -1;
}

std::vector<std::string> CVsftpdServer::LoggedTexts(const std::string& marker) const {
    // Lines look like
    //   ... [pid 4787] [ftp] FTP command: Client "127.0.0.1", "STOR no.txt"
    // and the text is the last quoted field.
    std::vector<std::string> texts;
    std::ifstream in(m_scratch.Path() + "/vsftpd.log");
    for (std::string line; std::getline(in, line);) {
        // Lines without the marker, such as those about connections or transfers, are passed over.
        size_t nMarker = line.find(marker);
        if (nMarker == std::string::npos) continue;
        // Finds the end of the quoted client address and the start of the next field. It takes the
        // first such separator after the marker, so a command that contains the same characters
        // stays whole.
        size_t nOpen = line.find("\", \"", nMarker);
        // Also skips a line without a closing quote, for instance one the server is still writing.
        if (nOpen == std::string::npos || line.empty() || line.back() != '"') continue;
        nOpen += 4;
        // In the line above, nOpen now stands on the S of STOR. Leaving out the last character,
        // the closing quote, gives "STOR no.txt".
        texts.push_back(line.substr(nOpen, line.size() - 1 - nOpen));
    }
    return texts;
}

std::vector<std::string> CVsftpdServer::Commands() const {
    return LoggedTexts("] FTP command: ");
}

std::vector<std::string> CVsftpdServer::Replies() const {
    return LoggedTexts("] FTP response: ");
}

// Can also be called after a failed Start: a file that was never written simply reads as empty.
std::string CVsftpdServer::Diagnostics() const {
    std::ostringstream text;
    text << "vsftpd stderr:\n" << m_scratch.Read("stderr") << "vsftpd log:\n" << m_scratch.Read("vsftpd.log");
    return text.str();
}

// Counts the tests of all matching suites up to the running one. With nFirst 10 and two matching
// suites of 3 and 2 tests, the second test of the second suite has index 4 and gets 127.0.2.14.
std::string OwnLoopbackAddress(const char* pszSuitePrefix, int nFirst, int nLast) {
    // Registration order: the same in every process, as long as nothing
    // shuffles the tests.
    const ::testing::UnitTest* pUnit = ::testing::UnitTest::GetInstance();
    const ::testing::TestInfo* pRunning = pUnit->current_test_info();
    if (pRunning == nullptr) return "";
    const size_t nPrefix = strlen(pszSuitePrefix);
    int nIndex = 0;
    for (int nSuite = 0; nSuite < pUnit->total_test_suite_count(); ++nSuite) {
        const ::testing::TestSuite* pSuite = pUnit->GetTestSuite(nSuite);
        std::string name = pSuite->name();
        size_t nSlash = name.rfind('/');
        // Parameterized suites are named "Prefix/Suite"; only the part after the last slash is
        // compared with pszSuitePrefix.
        if (nSlash != std::string::npos) name.erase(0, nSlash + 1);
        if (name.compare(0, nPrefix, pszSuitePrefix) != 0) continue;
        // total_test_count includes tests that a filter leaves out, so running a single test gives
        // it the same address as running them all.
        for (int nTest = 0; nTest < pSuite->total_test_count(); ++nTest) {
            const ::testing::TestInfo* pInfo = pSuite->GetTestInfo(nTest);
            if (strcmp(pInfo->test_suite_name(), pRunning->test_suite_name()) == 0 &&
                strcmp(pInfo->name(), pRunning->name()) == 0) {
                // Once the range is used up the caller gets an empty string, not an address that
                // belongs to another test.
                if (nFirst + nIndex > nLast) return "";
                return "127.0.2." + std::to_string(nFirst + nIndex);
            }
            ++nIndex;
        }
    }
    // Reached when the running test belongs to no suite with this prefix.
    return "";
}
