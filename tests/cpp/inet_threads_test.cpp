// The POSIX Internet layer with several threads: a call cancelled by a close
// from another thread, connections of their own on threads side by side, and
// the waits of a slow transfer in a program with many descriptors open.  Run
// under ThreadSanitizer by the tsan preset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "inet/inet.h"
#include "inet/posix/curl/driver.h"
#include "test_support.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// What a call on another thread gave back.
struct CallResult {
    bool bSucceeded = false;
    DWORD dwError = 0;
    double dEndedAt = 0;  // seconds after the start
};

/// Only the close ends the calls here; no time-out comes first.
bool OpenPatientInternet(HINTERNET* phInternet) {
    *phInternet = InternetOpenA("CZelFTP", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    DWORD dwMs = 60000;
    return *phInternet != nullptr &&
           InternetSetOptionA(*phInternet, INTERNET_OPTION_RECEIVE_TIMEOUT, &dwMs, sizeof dwMs) &&
           InternetSetOptionA(*phInternet, INTERNET_OPTION_CONNECT_TIMEOUT, &dwMs, sizeof dwMs);
}

// ---------------------------------------------------------------------------
// InternetCloseHandle from another thread cancels the call that runs on the
// handle, or below it: the call fails with ERROR_INTERNET_OPERATION_CANCELLED
// soon after, and what it used stays alive until it has returned.

enum class ERunning { kRead, kLogon, kCommand, kFind };
enum class EClosed { kFile, kConnection, kInternet };

struct CancelCase {
    const char* pszName;
    const char* pszFault;
    ERunning eRunning;
    EClosed eClosed;
};

void PrintTo(const CancelCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class InetCancelTest : public CInetFixture, public ::testing::TestWithParam<CancelCase> {};

TEST_P(InetCancelTest, CloseFromAnotherThreadCancelsTheRunningCall) {
    const CancelCase& c = GetParam();
    // Larger than the layer takes in before the reader reads: the read,
    // not the open, is the call under way when the data has all come.
    m_root.Write("big.bin", Payload(3 << 20));
    m_root.Write("after.bin", Payload(3000, 9));
    ASSERT_TRUE(StartServer({"--fault", c.pszFault})) << m_server.Failure();
    ASSERT_TRUE(OpenPatientInternet(&m_hInternet));
    if (c.eRunning != ERunning::kLogon) {
        ASSERT_NE(m_hConnect = ConnectTo(m_server), nullptr);
    }
    if (c.eRunning == ERunning::kRead) {
        m_hFile = FtpOpenFileA(m_hConnect, "big.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
        ASSERT_NE(m_hFile, nullptr);
    }

    size_t nConnectsBefore = m_server.Connects();
    std::atomic<bool> bCalled(false);
    auto start = std::chrono::steady_clock::now();
    CallResult result;
    std::thread running([&] {
        bCalled = true;
        switch (c.eRunning) {
            case ERunning::kRead: {
                char buffer[16384];
                DWORD nRead = 1;
                while ((result.bSucceeded = InternetReadFile(m_hFile, buffer, sizeof buffer, &nRead) != FALSE) &&
                       nRead > 0) {
                }
                break;
            }
            case ERunning::kLogon: {
                HINTERNET hConnect = ConnectTo(m_server);
                result.bSucceeded = hConnect != nullptr;
                break;
            }
            case ERunning::kCommand:
                result.bSucceeded = FtpCommandA(m_hConnect, FALSE, 0, "NOOP", 0, nullptr) != FALSE;
                break;
            case ERunning::kFind: {
                WIN32_FIND_DATA data;
                result.bSucceeded = FtpFindFirstFileA(m_hConnect, "*", &data, 0, 0) != nullptr;
                break;
            }
        }
        result.dwError = GetLastError();
        result.dEndedAt = SecondsSince(start);
    });
    // The call is under way, waiting for a server that does not answer: the
    // thread has come to it, the server has what the call sends (a read
    // waits for more than the bytes sent before the stall), and the call has
    // had time to wait.
    auto sent = [&](const std::string& verb) {
        for (const std::string& command : m_server.Commands())
            if (command == verb || command.compare(0, verb.size() + 1, verb + " ") == 0) return true;
        return false;
    };
    auto under_way = [&] {
        if (!bCalled) return false;
        switch (c.eRunning) {
            case ERunning::kRead:
                return true;
            case ERunning::kLogon:
                return m_server.Connects() > nConnectsBefore;
            case ERunning::kCommand:
                return sent("NOOP");
            case ERunning::kFind:
                return sent("MLSD");
        }
        return false;
    };
    auto deadline = start + std::chrono::seconds(60);
    while (!under_way() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(under_way());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    HINTERNET* phClosed = c.eClosed == EClosed::kFile         ? &m_hFile
                          : c.eClosed == EClosed::kConnection ? &m_hConnect
                                                              : &m_hInternet;
    double dClosedAt = SecondsSince(start);
    EXPECT_TRUE(InternetCloseHandle(*phClosed));
    running.join();
    EXPECT_FALSE(result.bSucceeded);
    EXPECT_EQ(result.dwError, static_cast<DWORD>(ERROR_INTERNET_OPERATION_CANCELLED));
    EXPECT_GE(result.dEndedAt, dClosedAt - 0.05) << "the call ended before the close";
    // Well before the 60 s time-outs, with room for a loaded machine.
    EXPECT_LT(result.dEndedAt, dClosedAt + 20.0) << "the close did not end the call";

    // The handles below the closed one went with it.
    std::vector<HINTERNET*> gone = {phClosed};
    if (c.eClosed != EClosed::kFile && m_hFile != nullptr) gone.push_back(&m_hFile);
    if (c.eClosed == EClosed::kInternet && m_hConnect != nullptr) gone.push_back(&m_hConnect);
    for (HINTERNET* phGone : gone) {
        EXPECT_FALSE(InternetCloseHandle(*phGone));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        *phGone = nullptr;
    }
    // A connection whose file was closed goes on.
    if (c.eClosed == EClosed::kFile) {
        HINTERNET hFile = FtpOpenFileA(m_hConnect, "after.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
        ASSERT_NE(hFile, nullptr);
        std::string data(5000, '\0');
        DWORD nRead = 0;
        EXPECT_TRUE(InternetReadFile(hFile, &data[0], 5000, &nRead));
        data.resize(nRead);
        EXPECT_TRUE(data == Payload(3000, 9));
        EXPECT_TRUE(InternetCloseHandle(hFile));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InetCancelTest,
    ::testing::Values(CancelCase{"ReadClosedByItsFile", "stall-after=1000@big.bin", ERunning::kRead, EClosed::kFile},
                      CancelCase{"ReadClosedByItsConnection", "stall-after=1000@big.bin", ERunning::kRead,
                                 EClosed::kConnection},
                      CancelCase{"ReadClosedByTheInternetHandle", "stall-after=1000@big.bin", ERunning::kRead,
                                 EClosed::kInternet},
                      // Every byte came; libcurl waits for the final reply.
                      CancelCase{"ReadAwaitingTheFinalReplyClosedByItsConnection", "no-final-reply@big.bin",
                                 ERunning::kRead, EClosed::kConnection},
                      CancelCase{"LogonClosedByTheInternetHandle", "stall-greeting", ERunning::kLogon,
                                 EClosed::kInternet},
                      CancelCase{"CommandClosedByItsConnection", "stall-on=NOOP", ERunning::kCommand,
                                 EClosed::kConnection},
                      CancelCase{"ListingClosedByItsConnection", "stall-on=MLSD", ERunning::kFind,
                                 EClosed::kConnection}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// Several threads, each with connections of its own, side by side: every
// file arrives whole on every thread, while other threads open and close
// handles of their own.

class InetThreadsTest : public CInetFixture, public ::testing::Test {};

TEST_F(InetThreadsTest, ThreadsWithConnectionsOfTheirOwnDoNotMeet) {
    const int kThreads = 4;
    const int kFiles = 6;
    for (int i = 0; i < kFiles; ++i) m_root.Write("f" + std::to_string(i), Payload(150000 + 1000 * i, i));
    ASSERT_TRUE(StartServer()) << m_server.Failure();
    ASSERT_TRUE(OpenPatientInternet(&m_hInternet));  // shared by every thread

    std::atomic<int> nWhole{0};
    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half of them with an Internet handle of their own.
            HINTERNET hInternet = t % 2 == 0 ? m_hInternet
                                             : InternetOpenA("CZelFTP", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
            HINTERNET hConnect =
                InternetConnectA(hInternet, m_server.Host().c_str(), static_cast<INTERNET_PORT>(m_server.Port()),
                                 "alice", "secret", INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
            for (int i = 0; hConnect != nullptr && i < kFiles; ++i) {
                int nFile = (i + t) % kFiles;
                std::string name = "f" + std::to_string(nFile);
                HINTERNET hFile = FtpOpenFileA(hConnect, name.c_str(), GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
                if (hFile == nullptr) continue;
                std::string data;
                bool bClean = ReadToTheEnd(hFile, &data);
                if (InternetCloseHandle(hFile) && bClean && data == Payload(150000 + 1000 * nFile, nFile)) ++nWhole;
            }
            if (hConnect != nullptr) InternetCloseHandle(hConnect);
            if (hInternet != m_hInternet) InternetCloseHandle(hInternet);
        });
    }
    // Meanwhile handles come and go on another thread.
    std::thread churn([&] {
        while (!bStop.load()) {
            HINTERNET hInternet = InternetOpenA("CZelFTP", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
            DWORD dwMs = 1000;
            InternetSetOptionA(hInternet, INTERNET_OPTION_RECEIVE_TIMEOUT, &dwMs, sizeof dwMs);
            InternetCloseHandle(hInternet);
            // A handle closed already, and one that never was.
            InternetCloseHandle(hInternet);
            InternetReadFile(reinterpret_cast<HINTERNET>(0x7fffffff), nullptr, 0, &dwMs);
        }
    });
    for (std::thread& thread : threads) thread.join();
    bStop = true;
    churn.join();
    EXPECT_EQ(nWhole.load(), kThreads * kFiles);
    EXPECT_EQ(m_server.Logons(), static_cast<size_t>(kThreads));
}

// ---------------------------------------------------------------------------
// A program with many descriptors open: the layer waits for its sockets
// without spinning, whatever their numbers (select's limit is 1024).

class InetWaitTest : public CInetFixture, public ::testing::Test {
protected:
    void TearDown() override {
        for (int nFile : m_files) close(nFile);
    }
    std::vector<int> m_files;
};

TEST_F(InetWaitTest, SlowTransferWithManyDescriptorsOpenWaitsRatherThanSpins) {
    // 20 bytes at one byte per 0.2 s: about 4 s.
    m_root.Write("slow.bin", Payload(20, 6));
    ASSERT_TRUE(StartServer({"--fault", "slow-bytes"})) << m_server.Failure();
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2000 && limit.rlim_max >= 2000) {
        limit.rlim_cur = 2000;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_GE(limit.rlim_cur, 2000u) << "cannot open enough descriptors";
    for (int i = 0; i < 1200; ++i) {
        int nFile = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(nFile, 0);
        m_files.push_back(nFile);
    }
    ASSERT_GE(m_files.back(), 1200);

    ASSERT_TRUE(OpenPatientInternet(&m_hInternet));
    ASSERT_NE(m_hConnect = ConnectTo(m_server), nullptr);
    unsigned long long nWaitsBefore = pelmor_inet::WaitCount();
    auto start = std::chrono::steady_clock::now();
    m_hFile = FtpOpenFileA(m_hConnect, "slow.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(m_hFile, nullptr);
    std::string data;
    char buffer[64];
    DWORD nRead = 0;
    while (InternetReadFile(m_hFile, buffer, sizeof buffer, &nRead) && nRead > 0) data.append(buffer, nRead);
    double seconds = SecondsSince(start);
    unsigned long long nWaits = pelmor_inet::WaitCount() - nWaitsBefore;
    RecordProperty("waits", static_cast<int>(nWaits));
    EXPECT_TRUE(data == Payload(20, 6));
    EXPECT_GE(seconds, 3.5);
    // A wait per byte and a few per second of silence: about a hundred.
    EXPECT_LT(nWaits, 1000u) << nWaits << " waits in " << seconds << " s";
}

}  // namespace
