/*
 * Runs the test server as a child process and gives each test a directory tree that goes away with
 * it. Start spawns the server with its standard output on a pipe and waits for the line naming its
 * port; Stop ends and reaps the child. What the server did is then read from the event log it
 * writes to a scratch directory of its own, so the log outlives the process until the CTestServer
 * object is destroyed.
 */
#include "test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

CScratchDir::CScratchDir() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char szTemplate[] = "/tmp/pelmor-test-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = szTemplate;
}

CScratchDir::~CScratchDir() {
    std::string command = "rm -rf '" + m_path + "'";
    // Reported and not thrown, since an exception leaving a destructor would end the program.
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_path.c_str());
}

void CScratchDir::Write(const std::string& relative, const std::string& content) const {
    std::string path = m_path + "/" + relative;
    // Starts behind the root's own slash and makes each parent in turn: "sub/.keep" makes "sub",
    // "f" makes nothing. The result of mkdir is ignored because the directory may exist already.
    for (size_t n = path.find('/', m_path.size() + 1); n != std::string::npos; n = path.find('/', n + 1))
        mkdir(path.substr(0, n).c_str(), 0755);
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void CScratchDir::Sparse(const std::string& relative, long long nSize) const {
    std::string path = m_path + "/" + relative;
    int nFile = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (nFile < 0 || ftruncate(nFile, nSize) != 0) throw std::runtime_error("cannot make " + path);
    close(nFile);
}

// A missing file reads as an empty string, not as an error.
std::string CScratchDir::Read(const std::string& relative) const {
    std::ifstream in(m_path + "/" + relative, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

CTestServer::~CTestServer() {
    Stop();
}

bool CTestServer::Start(const std::string& root, const std::vector<std::string>& extraArgs,
                        const std::string& host, int nPort) {
    m_host = host;
    m_logPath = m_logDir.Path() + "/events.log";
    std::vector<std::string> args = {PELMOR_PYTHON, PELMOR_TEST_SERVER, "--host", host, "--port",
                                     std::to_string(nPort), "--root", root, "--log", m_logPath};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change until the spawn is done.
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    int nSpawn = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or read would never see the end of the pipe
    // when the child dies early.
    close(pipeFds[1]);
    if (nSpawn != 0) {
        close(pipeFds[0]);
        m_pid = -1;
        return false;
    }
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        struct pollfd poller = {pipeFds[0], POLLIN, 0};
        // Waits in steps of 100 ms so that the deadline is checked even when the server prints
        // nothing.
        if (poll(&poller, 1, 100) <= 0) continue;
        char szChunk[256];
        ssize_t nRead = read(pipeFds[0], szChunk, sizeof szChunk);
        if (nRead <= 0) break;
        output.append(szChunk, static_cast<size_t>(nRead));
    }
    close(pipeFds[0]);
    if (output.compare(0, 5, "PORT ") != 0) {
        Stop();
        return false;
    }
    // Skips the five characters of "PORT "; atoi stops at the line's end, so "PORT 2121" gives
    // 2121.
    m_nPort = atoi(output.c_str() + 5);
    return m_nPort > 0;
}

void CTestServer::Stop() {
    // Makes a second Stop harmless, and keeps -1 from kill, which would take it to mean every
    // process it may signal.
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int nStatus = 0;
    // 50 tries 100 ms apart give the server about 5 s to end by itself before SIGKILL.
    for (int i = 0; i < 50; ++i) {
        if (waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        usleep(100000);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &nStatus, 0);
    m_pid = -1;
}

// Reads the file anew on each call, so a test can poll it while the server runs; with no file yet
// the list is empty.
std::vector<std::string> CTestServer::Log() const {
    std::vector<std::string> lines;
    std::ifstream in(m_logPath);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> CTestServer::LogLines(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : Log())
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    return lines;
}

// Takes the number from the kernel's peak line, and yields -1 where there is no such line.
long PeakRssKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmHWM:") == 0) return atol(line.c_str() + 6);
    return -1;
}
