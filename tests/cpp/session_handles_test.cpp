// The session's own handles and its process-wide error-text ring, through the
// real layer against the loopback test server: a connection held on an
// adopted Internet handle is released, not dropped, when the session opens
// a handle of its own; and a failure reported to no one asks for no text.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "session/ftpsession.h"
#include "test_support.h"

namespace {

std::vector<std::string> g_reported;

int Record(const char* pszMessage) {
    g_reported.push_back(pszMessage);
    return 0;
}

int Discard(const void*, int, void*) {
    return 1;
}

/// Yields nCapacity + 1 at once: more than the buffer it was given.
unsigned Overflow(void*, unsigned nCapacity, void*) {
    return nCapacity + 1;
}

/// 100000 bytes of zeros in blocks, then the end.
unsigned Zeros(void* pBuffer, unsigned nCapacity, void* pContext) {
    unsigned* pnLeft = static_cast<unsigned*>(pContext);
    unsigned nCount = *pnLeft < nCapacity ? *pnLeft : nCapacity;
    memset(pBuffer, 0, nCount);
    *pnLeft -= nCount;
    return nCount;
}

/// Waits up to 60 s (ample on a loaded machine) for the server's log to hold a
/// line starting with prefix.
bool LogShows(const CTestServer& server, const std::string& prefix) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto shows = [&] {
        for (const std::string& event : server.Events())
            if (event.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    };
    while (!shows()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class SessionHandles : public ::testing::Test {
protected:
    void StartServer(const std::vector<std::string>& faults = {}) {
        m_root.Write("f", std::string(100000, 'x'));
        m_root.Write("sub/.keep", "");
        std::vector<std::string> args = {"--user", "alice:secret"};
        for (const std::string& fault : faults) {
            args.push_back("--fault");
            args.push_back(fault);
        }
        ASSERT_TRUE(m_server.Start(m_root.Path(), args));
    }
    HINTERNET LogOn(HINTERNET hInternet) {
        return InternetConnectA(hInternet, "127.0.0.1", static_cast<INTERNET_PORT>(m_server.Port()), "alice",
                                "secret", INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    }

    CScratchDir m_root;
    CTestServer m_server;
};

TEST_F(SessionHandles, OpeningItsOwnHandleReleasesTheConnectionHeldOnAnAdoptedOne) {
    StartServer();
    HINTERNET hOwner = InternetOpenA("owner", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(hOwner, nullptr);
    {
        CFtpSession session;
        ASSERT_EQ(session.OpenInternet(hOwner, nullptr), hOwner);
        session.m_hConnect = LogOn(hOwner);
        ASSERT_NE(session.m_hConnect, nullptr);
        ASSERT_TRUE(LogShows(m_server, "LOGON "));

        HINTERNET hOwn = session.OpenInternet(nullptr, nullptr);
        ASSERT_NE(hOwn, nullptr);
        EXPECT_NE(hOwn, hOwner);
        EXPECT_EQ(session.m_bOwnInternet, 1);
        EXPECT_EQ(session.m_hConnect, nullptr);
        // Released while the session lives, not when the process ends.
        EXPECT_TRUE(LogShows(m_server, "DISCONNECT ")) << "the connection was dropped, not released";
    }
    // The owner's handle is still the owner's, and still works.
    HINTERNET hConnect = LogOn(hOwner);
    EXPECT_NE(hConnect, nullptr);
    if (hConnect != nullptr) InternetCloseHandle(hConnect);
    EXPECT_TRUE(InternetCloseHandle(hOwner));
}

// ---------------------------------------------------------------------------
// A failure in the middle of a transfer: reported with its text when there
// is a status callback; without one, no text is asked for.

struct CFailureCase {
    const char* pszLabel;
    std::vector<std::string> faults;
    bool bStore;
    FtpSourceProc pfnSource;  // for a store
    const char* pszReported;  // how the report begins
};

void PrintTo(const CFailureCase& c, std::ostream* pOut) {
    *pOut << c.pszLabel;
}

const CFailureCase kFailureCases[] = {
    {"DataReset", {"drop-data-after=40000"}, false, nullptr, "Error reading f: "},
    {"DataClosedThen226", {"short-226-after=40000"}, false, nullptr, "Error reading f: "},
    {"RetrievalFailedInTheFinalReply", {"final-reply=451"}, false, nullptr, "Error reading f: "},
    {"SourceOverflowsTheBuffer", {}, true, Overflow, "Error writing sub/g: "},
    {"StoreFailedInTheFinalReply", {"final-reply=451"}, true, Zeros, "Error writing sub/g: "},
};

class SessionFailureText : public SessionHandles,
                           public ::testing::WithParamInterface<std::tuple<CFailureCase, bool>> {};

TEST_P(SessionFailureText, IsAskedForOnlyWhenSomeoneIsTold) {
    const CFailureCase& c = std::get<0>(GetParam());
    bool bCallback = std::get<1>(GetParam());
    StartServer(c.faults);
    CFtpSession session;
    ASSERT_NE(session.OpenInternet(nullptr, nullptr), nullptr);
    session.m_hConnect = LogOn(session.m_hInternet);
    ASSERT_NE(session.m_hConnect, nullptr);
    g_reported.clear();
    session.m_pfnStatus = bCallback ? Record : nullptr;

    // Where the ring stands: four calls go round it once.
    const char* pszSlots[4];
    for (const char*& pszSlot : pszSlots) pszSlot = CFtpSession::ErrorText();

    unsigned nLeft = 100000;
    int nResult = c.bStore ? session.PutFile("sub/g", c.pfnSource, &nLeft, nullptr, nullptr, nullptr, nullptr)
                           : session.GetFile("f", Discard, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(nResult, 0);

    if (bCallback) {
        ASSERT_FALSE(g_reported.empty());
        EXPECT_EQ(g_reported.back().compare(0, strlen(c.pszReported), c.pszReported), 0) << g_reported.back();
        EXPECT_GT(g_reported.back().size(), strlen(c.pszReported)) << "no reason given";
    } else {
        EXPECT_TRUE(g_reported.empty());
        // The next text takes the slot after the last one: nothing took one.
        EXPECT_EQ(CFtpSession::ErrorText(), pszSlots[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, SessionFailureText,
                         ::testing::Combine(::testing::ValuesIn(kFailureCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<CFailureCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).pszLabel) +
                                    (std::get<1>(info.param) ? "_Reported" : "_Silent");
                         });

}  // namespace
