// CFtpSession against a real FTP server through the real layer.
#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session/ftpsession.h"
#include "test_support.h"

namespace {

// One list serves the whole process, so a test that counts messages has to start from an empty
// one: the fixture empties it in SetUp, the plain tests by hand.
std::vector<std::string>& g_messages = StatusMessages();
const FtpStatusProc Collect = CollectStatus;

// What one retrieval delivered; each GetFile gets a fresh one, so data and the call count belong
// to that transfer alone.
struct Sink {
    std::string data;
    int nCalls = 0;
    // Compared with the count before the call, so 0 refuses the first block; nCalls starts at 0
    // and only grows, so -1 never matches.
    int nRefuseAt = -1;  // the call that yields 0, or -1
};

// A refused block is counted but not stored: with nRefuseAt 0 the first call leaves nCalls at 1
// and data empty.
int ToSink(const void* pBlock, int nLength, void* pContext) {
    Sink* pSink = static_cast<Sink*>(pContext);
    if (pSink->nCalls++ == pSink->nRefuseAt) return 0;
    pSink->data.append(static_cast<const char*>(pBlock), static_cast<size_t>(nLength));
    return 1;
}

// Looks up the effective user, not the login name in the environment. Without a password entry it
// yields "", and the password expected below is then "@" alone.
std::string LocalUser() {
    struct passwd* pEntry = getpwuid(geteuid());
    return pEntry != nullptr ? pEntry->pw_name : "";
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { g_messages.clear(); }
    // Options of the test come after the alice account, which ConnectAlice needs.
    void StartServer(const std::vector<std::string>& args = {}) {
        std::vector<std::string> all = {"--user", "alice:secret"};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_TRUE(m_server.Start(m_root.Path(), all)) << m_server.Failure();
    }
    /// A server on port 1555 of an address of its own, where the session's
    /// proxy mode dials.
    void StartProxy(CTestServer* pServer, const std::vector<std::string>& args) {
        CServerOptions options;
        options.root = m_root.Path();
        options.nPort = 1555;
        options.args = args;
        ASSERT_TRUE(pServer->Start(options)) << pServer->Failure();
    }
    /// Logs on at the server's port: the session itself always uses the
    /// default port, so the layer's handle is made here and adopted.
    bool ConnectAlice() {
        m_session.m_pfnStatus = Collect;
        HINTERNET hInternet = m_session.OpenInternet(nullptr, nullptr);
        if (hInternet == nullptr) return false;
        // Stored straight into the session's field, which is where its transfers look for a
        // connection. On failure the Internet handle stays with the session.
        m_session.m_hConnect = InternetConnectA(hInternet, "127.0.0.1", static_cast<INTERNET_PORT>(m_server.Port()),
                                                "alice", "secret", INTERNET_SERVICE_FTP, 0, 0);
        return m_session.m_hConnect != nullptr;
    }

    // The order of these three matters, as members are destroyed from the last to the first: the
    // session goes while its server still runs, and the server ends before the directory it serves
    // is removed.
    CScratchDir m_root;
    CTestServer m_server;
    CFtpSession m_session;
};

TEST(SessionSettings, SettersCopyClearAndSurviveSelfAssignment) {
    CFtpSession session;
    EXPECT_EQ(session.SetServer("ftp.example"), 1);
    ASSERT_NE(session.m_pszServer, nullptr);
    EXPECT_STREQ(session.m_pszServer, "ftp.example");
    // The argument is the session's own string: a setter that freed the old value before copying
    // the new one would read freed memory here.
    EXPECT_EQ(session.SetServer(session.m_pszServer), 1);
    EXPECT_STREQ(session.m_pszServer, "ftp.example");
    // Empty and null must stay apart: an empty proxy name still selects proxy mode, and only null
    // clears the setting.
    EXPECT_EQ(session.SetProxy(""), 1);
    EXPECT_STREQ(session.m_pszProxy, "");
    EXPECT_EQ(session.SetProxy(nullptr), 1);
    EXPECT_EQ(session.m_pszProxy, nullptr);
}

TEST(SessionSettings, ErrorTextRingHasFourSlots) {
    SetLastError(ERROR_INTERNET_TIMEOUT);
    const char* pszFirst = CFtpSession::ErrorText();
    // Compared at once, while the slot still holds this text; the ring reuses it on the fifth
    // call.
    EXPECT_STREQ(pszFirst, "The operation timed out.");
    std::vector<const char*> slots = {pszFirst};
    for (int i = 0; i < 3; ++i) slots.push_back(CFtpSession::ErrorText());
    // Checks all six pairs of the four slots, so up to four texts can be held at the same time
    // without one overwriting another.
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) EXPECT_NE(slots[i], slots[j]);
    EXPECT_EQ(CFtpSession::ErrorText(), pszFirst);
    // A code without a text still reads as something.
    SetLastError(424242);
    EXPECT_STREQ(CFtpSession::ErrorText(), "Unidentified error");
}

// With no server given now or kept from before, Connect gives up before it opens an Internet
// handle. GetFile without a connection fails as quietly, without even its "Opening" message.
TEST(SessionSettings, ConnectWithoutServerFailsSilently) {
    g_messages.clear();
    CFtpSession session;
    session.m_pfnStatus = Collect;
    EXPECT_EQ(session.Connect(nullptr, "u", "p", nullptr), nullptr);
    Sink sink;
    EXPECT_EQ(session.GetFile("f", ToSink, &sink, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(session.m_hInternet, nullptr);
}

// Values that do not fit the 256-character logon buffers are refused
// before anything is sent.
struct OverlongCase {
    const char* pszName;
    std::string server, user, password, proxy;  // "-" for none
};

void PrintTo(const OverlongCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class SessionOverlongTest : public ::testing::TestWithParam<OverlongCase> {};

// The pointer leads into the string passed in, so that string has to outlive the call; here it is
// the test's parameter. Only "-" becomes null, since "" would be a real, empty value.
const char* OrNull(const std::string& text) {
    return text == "-" ? nullptr : text.c_str();
}

TEST_P(SessionOverlongTest, IsRefusedWithOneMessageThatFitsItsBuffer) {
    const OverlongCase& c = GetParam();
    g_messages.clear();
    CFtpSession session;
    session.m_pfnStatus = Collect;
    EXPECT_EQ(session.Connect(OrNull(c.server), OrNull(c.user), OrNull(c.password), OrNull(c.proxy)), nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].rfind("Error opening connection to ", 0), 0u) << g_messages[0];
    // At most 255 characters, which with the closing zero fill 256 bytes. This has to hold even
    // where the server name alone has 256 characters, so the message must be cut.
    EXPECT_LT(g_messages[0].size(), 256u);
}

// 256 characters need 257 bytes with the closing zero, one more than a logon buffer has: the
// shortest value that must be refused.
const std::string kLong(256, 'x');
// Fits by itself as user or server; only the joined form, 200 + 1 + 200 = 401 characters, is too
// long.
const std::string kFits(200, 'y');

INSTANTIATE_TEST_SUITE_P(
    Values, SessionOverlongTest,
    ::testing::Values(OverlongCase{"Server", kLong, "u", "p", "-"}, OverlongCase{"UserId", "127.0.0.1", kLong, "p", "-"},
                      OverlongCase{"Password", "127.0.0.1", "u", kLong, "-"},
                      OverlongCase{"Proxy", "127.0.0.1", "u", "p", kLong},
                      // "id@server" of 401 characters does not fit either.
                      OverlongCase{"ProxyUser", kFits, kFits, "p", "127.0.0.1"}),
    [](const ::testing::TestParamInfo<OverlongCase>& info) { return std::string(info.param.pszName); });

TEST_F(SessionTest, AnonymousLogonSendsTheLocalUserAsPassword) {
    // The session dials the default port, or 1555 in proxy mode: the proxy
    // form reaches a server of this test's own on an address of its own.
    CTestServer proxy;
    StartProxy(&proxy, {"--proxy-user", "anonymous@origin.example"});
    m_session.m_pfnStatus = Collect;
    // A null user asks for the anonymous logon, and the password given with it must not be sent.
    EXPECT_NE(m_session.Connect("origin.example", nullptr, "ignored", proxy.Host().c_str()), nullptr);
    EXPECT_EQ(proxy.Arguments("PASS"), std::vector<std::string>{LocalUser() + "@"});
}

TEST_F(SessionTest, ProxyModeRewritesUserHostAndPort) {
    CTestServer proxy;
    StartProxy(&proxy, {"--proxy-user", "bob@origin.example", "--user", "bob@origin.example:pw"});
    m_session.m_pfnStatus = Collect;
    EXPECT_NE(m_session.Connect("origin.example", "bob", "pw", proxy.Host().c_str()), nullptr);
    // The logon arrived at the proxy's address and port, although Connect was given origin.example
    // as its server.
    EXPECT_EQ(proxy.Logons(), 1u);
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(SessionTest, EmptyProxyNameStillMeansProxyMode) {
    m_session.m_pfnStatus = Collect;
    EXPECT_EQ(m_session.Connect("origin.example", "bob", "pw", ""), nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    // The message names the host that was dialled, here the empty proxy name, which is why nothing
    // stands between "to " and the colon.
    EXPECT_EQ(g_messages[0].rfind("Error opening connection to : ", 0), 0u) << g_messages[0];
}

TEST_F(SessionTest, FailedLogonKeepsTheInternetHandleForTheNextTry) {
    CTestServer server;
    StartProxy(&server, {"--user", "bob@origin.example:pw"});
    m_session.m_pfnStatus = Collect;
    EXPECT_EQ(m_session.Connect("origin.example", "bob", "wrong", server.Host().c_str()), nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].rfind("Error opening connection to " + server.Host() + ": 530 ", 0), 0u)
        << g_messages[0];
    EXPECT_EQ(m_session.FailureLine(), g_messages[0]);
    HINTERNET hFirst = m_session.m_hInternet;
    ASSERT_NE(hFirst, nullptr);
    EXPECT_NE(m_session.Connect(nullptr, nullptr, "pw", nullptr), nullptr);
    EXPECT_EQ(m_session.m_hInternet, hFirst);
}

TEST(SessionSettings, SetTlsKeepsTheCaFileOnlyWithTls) {
    CFtpSession session;
    EXPECT_EQ(session.m_bTls, 0);
    EXPECT_EQ(session.SetTls(1, "/etc/ssl/private-ca.pem"), 1);
    EXPECT_EQ(session.m_bTls, 1);
    ASSERT_NE(session.m_pszCaFile, nullptr);
    EXPECT_STREQ(session.m_pszCaFile, "/etc/ssl/private-ca.pem");
    // Passes the session its own string again, as with SetServer: the path must be copied before
    // the old one is released.
    EXPECT_EQ(session.SetTls(1, session.m_pszCaFile), 1);
    EXPECT_STREQ(session.m_pszCaFile, "/etc/ssl/private-ca.pem");
    // A path given along with TLS off is not stored, and the one held from before is dropped.
    EXPECT_EQ(session.SetTls(0, "/etc/ssl/private-ca.pem"), 1);
    EXPECT_EQ(session.m_bTls, 0);
    EXPECT_EQ(session.m_pszCaFile, nullptr);
}

// Asked for TLS, a session never logs on in plain text: a server without
// TLS fails the logon before the user name is sent, whether the setting
// reached an Internet handle held already or the one Connect opens.
class SessionTlsTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionTlsTest, ServerWithoutTlsFailsTheLogonBeforeTheUserIsSent) {
    CTestServer proxy;
    StartProxy(&proxy, {"--user", "bob@origin.example:pw"});
    m_session.m_pfnStatus = Collect;
    if (GetParam()) {
        ASSERT_NE(m_session.OpenInternet(nullptr, nullptr), nullptr);
        // The handle is open already, so SetTls itself has to pass the setting on to it; the query
        // below reads it back from the layer, not from the session.
        EXPECT_EQ(m_session.SetTls(1, nullptr), 1);
        DWORD dwTls = 0;
        DWORD nLength = sizeof dwTls;
        EXPECT_TRUE(InternetQueryOptionA(m_session.m_hInternet, PELMOR_INTERNET_OPTION_FTP_TLS, &dwTls, &nLength));
        EXPECT_EQ(dwTls, 1u);
    } else {
        // No handle exists yet and SetTls opens none, so the setting has to wait in the session
        // until Connect opens one.
        EXPECT_EQ(m_session.SetTls(1, nullptr), 1);
        EXPECT_EQ(m_session.m_hInternet, nullptr);
    }
    const std::string refusal = "Error opening connection to " + proxy.Host() +
                                ": The server did not agree to FTP over TLS, or no secure channel could be set "
                                "up with it.";
    EXPECT_EQ(m_session.Connect("origin.example", "bob", "pw", proxy.Host().c_str()), nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], refusal);
    // Logging on again from what it kept, as a reconnection does, on the
    // Internet handle it holds or on a new one, the session asks for TLS
    // all the same.
    for (bool bNewHandle : {false, true}) {
        // Close gives up the Internet handle but not the settings: the server, user, proxy and TLS
        // choice must still be there for the Connect with nothing but nulls.
        if (bNewHandle) m_session.Close();
        g_messages.clear();
        EXPECT_EQ(m_session.Connect(nullptr, nullptr, nullptr, nullptr), nullptr) << bNewHandle;
        ASSERT_EQ(g_messages.size(), 1u) << bNewHandle;
        EXPECT_EQ(g_messages[0], refusal) << bNewHandle;
    }
    // AUTH TLS once per logon, and no AUTH SSL after its refusal.  Nothing
    // goes out in plain text.
    std::vector<std::string> auths = proxy.Arguments("AUTH");
    ASSERT_FALSE(auths.empty());
    EXPECT_EQ(auths[0], "TLS");
    // One connection from the first Connect and two from the loop.
    EXPECT_EQ(proxy.Connects(), 3u);
    // Exactly three entries, all "TLS": a fallback to AUTH SSL would add more.
    EXPECT_EQ(auths, std::vector<std::string>(3, "TLS"));
    EXPECT_TRUE(proxy.Arguments("USER").empty());
    EXPECT_TRUE(proxy.Arguments("PASS").empty());
    EXPECT_EQ(proxy.Logons(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tls, SessionTlsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "SetAfterOpenInternet" : "SetBeforeConnect";
                         });

// 40000 bytes come as blocks of 16384, 16384 and 7232, and each message gives the running total,
// not the size of its block.
TEST_F(SessionTest, GetFileReportsOpeningAndOneProgressMessagePerBlock) {
    m_root.Write("f.bin", std::string(40000, 'z'));
    StartServer();
    ASSERT_TRUE(ConnectAlice());
    Sink sink;
    EXPECT_EQ(m_session.GetFile("f.bin", ToSink, &sink, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(sink.data, std::string(40000, 'z'));
    EXPECT_EQ(g_messages, (std::vector<std::string>{"Opening f.bin", "16384 bytes transferred",
                                                    "32768 bytes transferred", "40000 bytes transferred"}));
    // The file handle must be gone after a transfer, as one still held would make the next GetFile
    // look like a second retrieval.
    EXPECT_EQ(m_session.m_hGetFile, nullptr);
}

TEST_F(SessionTest, GetFileEdgeCases) {
    m_root.Write("empty", "");
    m_root.Write("f.bin", std::string(40000, 'z'));
    StartServer();
    ASSERT_TRUE(ConnectAlice());

    Sink empty;
    // An empty file is a success without a block: the sink is not called and no progress is
    // reported.
    EXPECT_EQ(m_session.GetFile("empty", ToSink, &empty, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(empty.nCalls, 0);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"Opening empty"}));

    // A sink that refuses the first block: the file did not arrive.
    g_messages.clear();
    Sink refusing;
    refusing.nRefuseAt = 0;
    // The sink's 0 ends the transfer at once: no second call, no progress message for the refused
    // block, and no error text either, since the caller itself stopped it.
    EXPECT_EQ(m_session.GetFile("f.bin", ToSink, &refusing, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(refusing.nCalls, 1);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"Opening f.bin"}));
    EXPECT_EQ(m_session.m_hGetFile, nullptr);

    g_messages.clear();
    Sink missing;
    EXPECT_EQ(m_session.GetFile("missing", ToSink, &missing, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(g_messages.size(), 2u);
    // Message 0 is "Opening missing"; the failure follows it and carries the server's 550 reply.
    EXPECT_EQ(g_messages[1].rfind("Error opening missing: 550 ", 0), 0u) << g_messages[1];

    // No status callback: the same results, nothing reported.
    m_session.m_pfnStatus = nullptr;
    Sink quiet;
    EXPECT_EQ(m_session.GetFile("f.bin", ToSink, &quiet, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(quiet.data.size(), 40000u);
}

TEST_F(SessionTest, ReadFailureMidFileIsReportedAndNotComplete) {
    m_root.Write("f.bin", std::string(300000, 'q'));
    // The data connection breaks after 100000 of 300000 bytes, so progress messages come first and
    // the error has to be the last one.
    StartServer({"--fault", "drop-data-after=100000"});
    ASSERT_TRUE(ConnectAlice());
    Sink sink;
    EXPECT_EQ(m_session.GetFile("f.bin", ToSink, &sink, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_FALSE(g_messages.empty());
    EXPECT_EQ(g_messages.back().rfind("Error reading f.bin: ", 0), 0u) << g_messages.back();
}

TEST_F(SessionTest, FailureLineIsTheLastFailureToldNotTheLastMessage) {
    m_root.Write("small.bin", std::string(1000, 's'));
    m_root.Write("f.bin", std::string(300000, 'q'));
    StartServer({"--fault", "drop-data-after=100000"});
    ASSERT_TRUE(ConnectAlice());
    EXPECT_STREQ(m_session.FailureLine(), "");
    Sink missing;
    EXPECT_EQ(m_session.GetFile("missing", ToSink, &missing, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[1].rfind("Error opening missing: 550 ", 0), 0u) << g_messages[1];
    const std::string refused = g_messages[1];
    EXPECT_EQ(m_session.FailureLine(), refused);
    // The "Opening" line and the progress of a transfer that worked are no
    // failure: the line stays until the next failure replaces it.
    g_messages.clear();
    Sink small;
    EXPECT_EQ(m_session.GetFile("small.bin", ToSink, &small, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"Opening small.bin", "1000 bytes transferred"}));
    EXPECT_EQ(m_session.FailureLine(), refused);
    g_messages.clear();
    Sink sink;
    EXPECT_EQ(m_session.GetFile("f.bin", ToSink, &sink, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_GE(g_messages.size(), 3u);
    EXPECT_EQ(g_messages.front(), "Opening f.bin");
    EXPECT_EQ(g_messages.back().rfind("Error reading f.bin: ", 0), 0u) << g_messages.back();
    EXPECT_EQ(m_session.FailureLine(), g_messages.back());
}

// The nested sink reaches the session through this pointer, because its context already carries
// the result of the inner call.
CFtpSession* g_pNested = nullptr;

// Runs inside the outer GetFile and starts another on the same session. It returns 1 whatever the
// inner call yields, so the outer transfer can finish.
int NestedSink(const void*, int, void* pContext) {
    Sink inner;
    *static_cast<int*>(pContext) = g_pNested->GetFile("f.bin", ToSink, &inner, nullptr, nullptr, nullptr, nullptr);
    return 1;
}

TEST_F(SessionTest, SecondRetrievalWhileOneRunsIsRefused) {
    m_root.Write("f.bin", "abc");
    StartServer();
    ASSERT_TRUE(ConnectAlice());
    g_pNested = &m_session;
    // Neither result GetFile gives, so a sink that was never called cannot pass for a refused
    // retrieval.
    int nInner = -1;
    EXPECT_EQ(m_session.GetFile("f.bin", NestedSink, &nInner, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(nInner, 0);
    EXPECT_NE(std::find(g_messages.begin(), g_messages.end(), "An FTP file retrieval is already in progress."),
              g_messages.end());
}

TEST_F(SessionTest, LineBreakInRemoteNameIsRefusedBeforeSending) {
    StartServer();
    ASSERT_TRUE(ConnectAlice());
    Sink sink;
    // Sent as it stands, the name would end its command at the line break and make "DELE b" a
    // command of its own.
    EXPECT_EQ(m_session.GetFile("a\r\nDELE b", ToSink, &sink, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[1].rfind("Error opening a\r\nDELE b: ", 0), 0u);
    // The session's error is not proof enough; the server's own record shows that no part of the
    // name went out.
    for (const std::string& command : m_server.Commands()) EXPECT_EQ(command.find("DELE"), std::string::npos);
}

TEST_F(SessionTest, RunningTotalPassesTwoGiB) {
    // 5 * 2^29 + 7 = 2684354567, beyond the 2147483647 a signed 32-bit total can hold. The file is
    // sparse, so it takes next to no disk space.
    m_root.Sparse("big", (5ll << 29) + 7);  // 2.5 GiB and a few bytes
    StartServer();
    ASSERT_TRUE(ConnectAlice());
    Sink sink;
    sink.nRefuseAt = -1;
    struct Counter {
        // Adds up lengths instead of storing the data, which would take 2.5 GiB of memory.
        static int Count(const void*, int nLength, void* pContext) {
            *static_cast<long long*>(pContext) += nLength;
            return 1;
        }
    };
    long long nTotal = 0;
    EXPECT_EQ(m_session.GetFile("big", Counter::Count, &nTotal, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(nTotal, (5ll << 29) + 7);
    EXPECT_EQ(g_messages.back(), std::to_string((5ll << 29) + 7) + " bytes transferred");
}

// SIZE's answer is held to the count of the 150 of the next transfer of
// that file on the connection, and to that one only.
TEST_F(SessionTest, SizeAnswerIsHeldToTheNextTransferOfThatFile) {
    m_root.Write("a.bin", std::string(30000, 'a'));
    m_root.Write("b.bin", std::string(20000, 'b'));
    StartServer({"--fault", "size-reply=50000@a.bin"});
    ASSERT_TRUE(ConnectAlice());
    long long nSize = -2;
    char szModified[15];
    ASSERT_EQ(m_session.GetFileFacts("a.bin", &nSize, szModified), 1);
    EXPECT_EQ(nSize, 50000);
    g_messages.clear();
    Sink twoSizes;
    EXPECT_EQ(m_session.GetFile("a.bin", ToSink, &twoSizes, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(m_session.Fault(), FTP_FAULT_SIZES);
    EXPECT_EQ(g_messages.back(), "Error reading a.bin: the server gave two sizes for it, 50000 bytes in answer to "
                                 "SIZE and 30000 bytes as it opened the transfer");
    // Held for that transfer only.
    Sink again;
    EXPECT_EQ(m_session.GetFile("a.bin", ToSink, &again, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(again.data, std::string(30000, 'a'));
    // And for that file only.
    ASSERT_EQ(m_session.GetFileFacts("a.bin", &nSize, szModified), 1);
    Sink other;
    EXPECT_EQ(m_session.GetFile("b.bin", ToSink, &other, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(other.data, std::string(20000, 'b'));
    Sink last;
    EXPECT_EQ(m_session.GetFile("a.bin", ToSink, &last, nullptr, nullptr, nullptr, nullptr), 1);
}

// At most one SIZE per file: where the 150 names the size no SIZE follows
// it, and where it does not the session asks the layer, which already
// asked the server, and sends no SIZE of its own.  The first file of a
// connection is asked for without SIZE; the layer asks after the transfer
// only where its 150 named no size.
struct SizeCountCase {
    const char* pszName;
    std::vector<std::string> faults;
    // In the order a.bin, b.bin, c.bin, matching the names in the test.
    std::vector<long> sizesAsked;  // SIZE commands, per file
    bool bLastClean;               // c.bin arrived whole
};

void PrintTo(const SizeCountCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class SessionSizeCountTest : public SessionTest, public ::testing::WithParamInterface<SizeCountCase> {};

TEST_P(SessionSizeCountTest, OneSizeAtMostAndTheCountStillChecked) {
    const SizeCountCase& c = GetParam();
    const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
    // The sizes differ by one byte, 30000, 30001 and 30002, and so do the letters: a size or block
    // left over from the file before would show.
    for (size_t i = 0; i < names.size(); ++i) m_root.Write(names[i], std::string(30000 + i, 'a' + i));
    std::vector<std::string> args;
    for (const std::string& fault : c.faults) args.insert(args.end(), {"--fault", fault});
    StartServer(args);
    ASSERT_TRUE(ConnectAlice());
    for (size_t i = 0; i < names.size(); ++i) {
        Sink sink;
        // A value that is neither a size nor the usual -1, so the check below shows that the call
        // filled it in.
        long long nSize = -2;
        int bOk = m_session.GetFileFrom(names[i].c_str(), 0, ToSink, &sink, &nSize);
        // Only the last file may fail; the two before it must arrive whole in every case.
        if (i + 1 < names.size() || c.bLastClean) {
            EXPECT_EQ(bOk, 1) << names[i];
            EXPECT_EQ(sink.data, std::string(30000 + i, 'a' + i)) << names[i];
            EXPECT_EQ(nSize, static_cast<long long>(30000 + i)) << names[i];
        } else {
            // Cut short, with nothing but the size to tell.
            EXPECT_EQ(bOk, 0) << names[i];
            // A short file counts as a fault of the connection, though the server closed the
            // transfer with a good reply.
            EXPECT_EQ(m_session.m_nFault, FTP_FAULT_CONNECTION);
        }
    }
    // Read after all three transfers, so a SIZE sent late, once the data had arrived, is counted
    // too.
    std::vector<std::string> sizes = m_server.Arguments("SIZE");
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(std::count(sizes.begin(), sizes.end(), names[i]), c.sizesAsked[i]) << names[i];
}

// In the last case the fault is tied to c.bin: 1000 of its 30002 bytes arrive, followed by a 226
// reply. With no size in the 150, only the answer to SIZE can reveal the loss.
INSTANTIATE_TEST_SUITE_P(
    Servers, SessionSizeCountTest,
    ::testing::Values(SizeCountCase{"SizeInThe150", {}, {0, 0, 0}, true},
                      SizeCountCase{"NoSizeInThe150", {"no-size-in-150"}, {1, 1, 1}, true},
                      SizeCountCase{"NoSizeAndCutShort", {"no-size-in-150", "short-226-after=1000@c.bin"}, {1, 1, 1},
                                    false}),
    [](const ::testing::TestParamInfo<SizeCountCase>& info) { return std::string(info.param.pszName); });

}  // namespace
