// No exception crosses a C frame: allocations made to fail inside the
// layer's libcurl callbacks and inside the operations themselves (both on
// the caller's thread, which drives libcurl) end as ERROR_NOT_ENOUGH_MEMORY and
// a null or FALSE result, and leave nothing half open.  An exception that
// reached libcurl's frames would end the program here.
//
// This test binary replaces the global operator new with one that can be
// told to fail; it passes every other allocation to malloc.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <new>
#include <string>
#include <vector>

#include "frontend/reporting/capture.h"
#include "inet/inet.h"
#include "test_support.h"

namespace {

enum class EFailOn { kNothing, kThisThread };

std::atomic<EFailOn> g_eFailOn{EFailOn::kNothing};
std::atomic<size_t> g_nFailFrom{0};  // allocations of at least this size fail
std::atomic<int> g_nFailed{0};
thread_local bool t_bArming = false;  // the thread that armed the failures

bool ShouldFail(size_t nSize) {
    EFailOn eFailOn = g_eFailOn.load(std::memory_order_relaxed);
    if (eFailOn == EFailOn::kNothing || nSize < g_nFailFrom.load(std::memory_order_relaxed)) return false;
    if ((eFailOn == EFailOn::kThisThread) != t_bArming) return false;
    g_nFailed.fetch_add(1);
    return true;
}

/// Makes allocations of nFrom bytes or more fail where eFailOn says, for
/// its lifetime.
class CFailingAllocations {
public:
    CFailingAllocations(EFailOn eFailOn, size_t nFrom) {
        t_bArming = true;
        g_nFailed = 0;
        g_nFailFrom = nFrom;
        g_eFailOn = eFailOn;
    }
    ~CFailingAllocations() {
        g_eFailOn = EFailOn::kNothing;
        t_bArming = false;
    }
    CFailingAllocations(const CFailingAllocations&) = delete;
    CFailingAllocations& operator=(const CFailingAllocations&) = delete;
};

void* Allocate(size_t nSize) {
    if (ShouldFail(nSize)) throw std::bad_alloc();
    void* p = malloc(nSize != 0 ? nSize : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t nSize) {
    return Allocate(nSize);
}
void* operator new[](size_t nSize) {
    return Allocate(nSize);
}
void* operator new(size_t nSize, const std::nothrow_t&) noexcept {
    return ShouldFail(nSize) ? nullptr : malloc(nSize != 0 ? nSize : 1);
}
void* operator new[](size_t nSize, const std::nothrow_t&) noexcept {
    return ShouldFail(nSize) ? nullptr : malloc(nSize != 0 ? nSize : 1);
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
void operator delete[](void* p, size_t) noexcept {
    free(p);
}

namespace {

TEST(FailingAllocations, FailOnlyWhereTheyAreToldTo) {
    {
        CFailingAllocations failing(EFailOn::kThisThread, 1000);
        EXPECT_THROW(new char[5000], std::bad_alloc);
        char* pSmall = new char[10];
        delete[] pSmall;
    }
    char* pLarge = new char[5000];
    delete[] pLarge;
    EXPECT_EQ(g_nFailed.load(), 1);
}

class AllocationTest : public CInetFixture, public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OpenInternet()); }
    void StartServer(const std::vector<std::string>& args = {}) {
        ASSERT_TRUE(CInetFixture::StartServer(args)) << m_server.Failure();
    }
    HINTERNET Connect() { return ConnectTo(m_server); }
    /// The whole file, or "" when it did not arrive cleanly.
    std::string Retrieve(const char* pszName) {
        std::string data;
        return CInetFixture::Retrieve(pszName, &data) ? data : "";
    }
};

// --- inside the callbacks -------------------------------------------------------

TEST_F(AllocationTest, ListingThatCannotGrowInTheWriteCallbackFailsTheSearch) {
    // An MLSD listing of several hundred KiB: its buffer grows inside
    // libcurl's write callback.
    for (int i = 0; i < 3000; ++i) m_root.Write("d/file-with-a-long-name-" + std::to_string(i), "x");
    StartServer();
    ASSERT_NE(m_hConnect = Connect(), nullptr);
    WIN32_FIND_DATA data;
    HINTERNET hFind;
    DWORD dwError;
    {
        CFailingAllocations failing(EFailOn::kThisThread, 64 * 1024);
        hFind = FtpFindFirstFileA(m_hConnect, "d/*", &data, 0, 0);
        dwError = GetLastError();
    }
    EXPECT_GT(g_nFailed.load(), 0) << "no allocation was made to fail";
    EXPECT_EQ(hFind, nullptr);
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    // The connection is still good for the next search.
    hFind = FtpFindFirstFileA(m_hConnect, "d/*", &data, 0, 0);
    ASSERT_NE(hFind, nullptr);
    int nEntries = 1;
    while (InternetFindNextFileA(hFind, &data)) ++nEntries;
    EXPECT_EQ(nEntries, 3000);
    EXPECT_TRUE(InternetCloseHandle(hFind));
}

TEST_F(AllocationTest, ReplyThatCannotBeKeptInTheHeaderCallbackFailsTheOpen) {
    // A 550 of 100 KiB: its text is copied inside libcurl's header callback.
    m_root.Write("here.bin", Payload(5000));
    StartServer({"--fault", "long-reply=550:102400"});
    ASSERT_NE(m_hConnect = Connect(), nullptr);
    HINTERNET hFile;
    DWORD dwError;
    {
        CFailingAllocations failing(EFailOn::kThisThread, 1000);
        hFile = FtpOpenFileA(m_hConnect, "nosuch.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
        dwError = GetLastError();
    }
    EXPECT_GT(g_nFailed.load(), 0) << "no allocation was made to fail";
    EXPECT_EQ(hFile, nullptr);
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(Retrieve("here.bin") == Payload(5000));
}

// --- inside the operations, on the caller's thread ------------------------------

struct OperationCase {
    const char* pszName;
    std::function<bool(AllocationTest*)> call;  // yields whether it failed as it should
};

void PrintTo(const OperationCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class AllocationOperationTest : public AllocationTest, public ::testing::WithParamInterface<OperationCase> {
public:
    HINTERNET Internet() const { return m_hInternet; }
    HINTERNET Connection() const { return m_hConnect; }
    HINTERNET ConnectNow() { return Connect(); }
};

TEST_P(AllocationOperationTest, FailsWithNotEnoughMemoryAndLeavesNothingHalfOpen) {
    m_root.Write("f.bin", Payload(20000));
    StartServer();
    ASSERT_NE(m_hConnect = Connect(), nullptr);
    bool bFailedAsItShould;
    DWORD dwError;
    {
        CFailingAllocations failing(EFailOn::kThisThread, 0);
        bFailedAsItShould = GetParam().call(this);
        dwError = GetLastError();
    }
    EXPECT_GT(g_nFailed.load(), 0) << "no allocation was made to fail";
    EXPECT_TRUE(bFailedAsItShould);
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    // Nothing was left open that would keep the connection busy.
    EXPECT_TRUE(Retrieve("f.bin") == Payload(20000));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, AllocationOperationTest,
    ::testing::Values(
        OperationCase{"InternetOpenA",
                      [](AllocationTest*) {
                          return InternetOpenA("CZelFTP", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0) == nullptr;
                      }},
        OperationCase{"InternetConnectA",
                      [](AllocationTest* pTest) {
                          return static_cast<AllocationOperationTest*>(pTest)->ConnectNow() == nullptr;
                      }},
        OperationCase{"FtpOpenFileA",
                      [](AllocationTest* pTest) {
                          HINTERNET hConnect = static_cast<AllocationOperationTest*>(pTest)->Connection();
                          return FtpOpenFileA(hConnect, "f.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0) ==
                                 nullptr;
                      }},
        OperationCase{"FtpCommandA",
                      [](AllocationTest* pTest) {
                          HINTERNET hConnect = static_cast<AllocationOperationTest*>(pTest)->Connection();
                          return !FtpCommandA(hConnect, FALSE, FTP_TRANSFER_TYPE_BINARY, "SIZE f.bin", 0, nullptr);
                      }},
        OperationCase{"FtpFindFirstFileA",
                      [](AllocationTest* pTest) {
                          HINTERNET hConnect = static_cast<AllocationOperationTest*>(pTest)->Connection();
                          WIN32_FIND_DATA data;
                          return FtpFindFirstFileA(hConnect, "*", &data, 0, 0) == nullptr;
                      }}),
    [](const ::testing::TestParamInfo<OperationCase>& info) { return std::string(info.param.pszName); });

}  // namespace

namespace {

// The -j output capture, when memory runs out, prints what it holds at
// once: under the console lock, so that it never lands among the lines of
// another entry that is being printed.
TEST(ConsoleRecordAllocation, OutOfMemoryWaitsForTheConsoleLock) {
    testing::internal::CaptureStdout();
    std::atomic<bool> bAppended{false};
    std::thread appender;
    {
        std::unique_lock<std::mutex> console(ConsoleLock());
        appender = std::thread([&] {
            CFailingAllocations failing(EFailOn::kThisThread, 1);
            CConsoleRecord record;
            record.Append("held line\n", 10);
            bAppended = true;
        });
        // Another entry's lines, printed while the lock is held.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(bAppended.load());
        fputs("first entry\n", stdout);
        fflush(stdout);
    }
    appender.join();
    fflush(stdout);
    EXPECT_TRUE(bAppended.load());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "first entry\nheld line\n");
}

}  // namespace
