// The POSIX Internet layer against real FTP servers on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "inet/inet.h"
#include "test_support.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class InetTest : public CInetFixture, public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OpenInternet()); }
    /// pyftpdlib with the user alice, and faults or other arguments.
    void StartServer(const std::vector<std::string>& args = {}, const std::string& host = "127.0.0.1") {
        ASSERT_TRUE(CInetFixture::StartServer(args, host)) << m_server.Failure();
    }
    /// Either server; vsftpd has anonymous logon only, on port 21.
    void StartServer(EServer eKind) {
        if (eKind == EServer::kPyftpdlib) return StartServer();
        CServerOptions options;
        options.eKind = eKind;
        options.root = m_root.Path();
        ASSERT_TRUE(m_server.Start(options)) << m_server.Failure();
        m_bAnonymous = true;
    }
    HINTERNET Connect(const char* pszUser = "alice", const char* pszPassword = "secret") {
        if (m_bAnonymous) pszUser = "anonymous", pszPassword = "";
        return m_hConnect = ConnectTo(m_server, pszUser, pszPassword);
    }
    void SetTimeout(DWORD dwOption, DWORD dwMs) {
        ASSERT_TRUE(InternetSetOptionA(m_hInternet, dwOption, &dwMs, sizeof dwMs));
    }
    /// The command the client sent right before the n-th RETR of name.
    std::string CommandBeforeRetr(const std::string& name, int nRetr = 1) {
        std::vector<std::string> commands = m_server.Commands();
        int nSeen = 0;
        for (size_t i = 1; i < commands.size(); ++i)
            if (commands[i] == "RETR " + name && ++nSeen == nRetr) return commands[i - 1];
        return "";
    }

    bool m_bAnonymous = false;
};

TEST_F(InetTest, LogonOnceThenEveryTransferReusesTheControlConnection) {
    m_root.Write("a.bin", Payload(100000));
    m_root.Write("b.bin", Payload(5));
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    for (int i = 0; i < 3; ++i) {
        std::string a, b;
        EXPECT_TRUE(Retrieve("a.bin", &a));
        EXPECT_TRUE(Retrieve("b.bin", &b));
        EXPECT_EQ(a, Payload(100000));
        EXPECT_EQ(b, Payload(5));
    }
    EXPECT_EQ(m_server.Connects(), 1u);
    EXPECT_EQ(m_server.Logons(), 1u);
}

TEST_F(InetTest, ReadsFillTheWholeRequestUntilTheEnd) {
    m_root.Write("f.bin", Payload(3 * 16384 + 100));
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    HINTERNET hFile = FtpOpenFileA(m_hConnect, "f.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(hFile, nullptr);
    std::vector<DWORD> counts;
    char buffer[16384];
    DWORD nRead = 1;
    while (nRead != 0) {
        ASSERT_TRUE(InternetReadFile(hFile, buffer, sizeof buffer, &nRead));
        counts.push_back(nRead);
    }
    EXPECT_EQ(counts, (std::vector<DWORD>{16384, 16384, 16384, 100, 0}));
    // The end stays the end.
    EXPECT_TRUE(InternetReadFile(hFile, buffer, sizeof buffer, &nRead));
    EXPECT_EQ(nRead, 0u);
    EXPECT_TRUE(InternetCloseHandle(hFile));
}

TEST_F(InetTest, RefusedLogonGivesTheServersReply) {
    StartServer();
    EXPECT_EQ(Connect("alice", "wrong"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_EXTENDED_ERROR));
    EXPECT_EQ(LastResponse().substr(0, 4), "530 ");
}

TEST_F(InetTest, RefusedFileGivesTheServersReplyAndKeepsTheConnection) {
    m_root.Write("here.txt", "x");
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    DWORD dwError = 0;
    std::string data;
    EXPECT_FALSE(Retrieve("missing.txt", &data, &dwError));
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_INTERNET_EXTENDED_ERROR));
    EXPECT_EQ(LastResponse().substr(0, 4), "550 ");
    EXPECT_TRUE(Retrieve("here.txt", &data));
    EXPECT_EQ(data, "x");
    EXPECT_EQ(m_server.Logons(), 1u);
}

TEST_F(InetTest, EmptyFileOpensAndEndsAtOnce) {
    m_root.Write("empty", "");
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    std::string data = "unchanged";
    data.clear();
    EXPECT_TRUE(Retrieve("empty", &data));
    EXPECT_EQ(data, "");
}

TEST_F(InetTest, FailuresBeforeAnyReplyHaveTheirOwnCodesAndTexts) {
    HINTERNET hConnect = InternetConnectA(m_hInternet, "127.0.0.1", static_cast<INTERNET_PORT>(ClosedPort()),
                                          "a", "b", INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    EXPECT_EQ(hConnect, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
    EXPECT_EQ(MessageFor(ERROR_INTERNET_CANNOT_CONNECT), "The attempt to connect to the server failed.");

    hConnect = InternetConnectA(m_hInternet, "", 21, "a", "b", INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    EXPECT_EQ(hConnect, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_NAME_NOT_RESOLVED));

    for (DWORD dwCode : {ERROR_INTERNET_TIMEOUT, ERROR_INTERNET_NAME_NOT_RESOLVED, ERROR_INTERNET_CONNECTION_ABORTED,
                         ERROR_INTERNET_CONNECTION_RESET, ERROR_INVALID_NAME, ERROR_INVALID_HANDLE,
                         ERROR_INTERNET_OPERATION_CANCELLED, ERROR_NOT_ENOUGH_MEMORY})
        EXPECT_FALSE(MessageFor(dwCode).empty()) << dwCode;
    // A code the layer has no text for leaves the caller's buffer alone.
    char szText[64] = "Unidentified error";
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE, nullptr, 99999, 0, szText,
                             sizeof szText - 1, nullptr),
              0u);
    EXPECT_STREQ(szText, "Unidentified error");
}

// Names reach the server in one RETR exactly as given, whatever they hold.
class InetNameTest : public InetTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(InetNameTest, NameIsSentVerbatim) {
    std::string name = GetParam();
    std::string onDisk = name[0] == '/' ? name.substr(1) : name;
    m_root.Write(onDisk, "content of " + name);
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    std::string data;
    EXPECT_TRUE(Retrieve(name.c_str(), &data));
    EXPECT_EQ(data, "content of " + name);
    EXPECT_EQ(m_server.Arguments("RETR"), std::vector<std::string>{name});
    EXPECT_TRUE(m_server.Arguments("CWD").empty());
}

INSTANTIATE_TEST_SUITE_P(Names, InetNameTest,
                         ::testing::Values("plain.txt", "with space.txt", "per%41cent", "hash#and?query",
                                           "semi;colon", "dir/sub/file.bin", "/dir/absolute.bin",
                                           "caf\xc3\xa9.txt", "+plus&amp=1"));

// libcurl lists a URL whose path ends in "/": such a name is sent as the
// RETR it is, and the server answers for it.  pyftpdlib drops the "/" of a
// file's name and opens the file, which libcurl would read as a listing: it
// is refused, and the connection goes on.
TEST_F(InetTest, ANameEndingInASlashIsRetrievedAsGivenNeverListed) {
    const std::string bytes = Payload(70000);
    m_root.Write("sub/f.bin", bytes);
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    DWORD dwError = 0;
    std::string data;
    EXPECT_FALSE(Retrieve("sub/", &data, &dwError));
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_INTERNET_EXTENDED_ERROR));
    EXPECT_EQ(LastResponse().substr(0, 4), "550 ");
    EXPECT_FALSE(Retrieve("sub/f.bin/", &data, &dwError));
    EXPECT_EQ(dwError, static_cast<DWORD>(PELMOR_ERROR_FTP_NAMED_AS_DIRECTORY));
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(Retrieve("sub/f.bin", &data));
    EXPECT_TRUE(data == bytes) << data.size() << " bytes, not the file's";
    EXPECT_EQ(m_server.Arguments("RETR"), (std::vector<std::string>{"sub/", "sub/f.bin/", "sub/f.bin"}));
    EXPECT_TRUE(m_server.Arguments("LIST").empty());
    EXPECT_TRUE(m_server.Arguments("MLSD").empty());
    EXPECT_TRUE(m_server.Arguments("NLST").empty());
}

// libcurl takes a 450 to what it sent in a listing's place for "nothing to
// list": for a RETR it is a refusal like any other.
TEST_F(InetTest, A450ToANameEndingInASlashIsARefusal) {
    m_root.Write("sub/f.bin", "x");
    StartServer({"--fault", "refuse=RETR:450"});
    ASSERT_NE(Connect(), nullptr);
    DWORD dwError = 0;
    std::string data;
    EXPECT_FALSE(Retrieve("sub/", &data, &dwError));
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_INTERNET_EXTENDED_ERROR));
    EXPECT_EQ(LastResponse().substr(0, 4), "450 ");
    EXPECT_EQ(m_server.Arguments("RETR"), std::vector<std::string>{"sub/"});
}

TEST_F(InetTest, TheCurrentDirectoryIsChangedAndToldAsTheServerHasIt) {
    m_root.Write("sub dir/a \"q\"/f.txt", "in the quoted one");
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    char szName[64];
    DWORD nLength = sizeof szName;
    ASSERT_TRUE(FtpGetCurrentDirectoryA(m_hConnect, szName, &nLength));
    EXPECT_STREQ(szName, "/");
    EXPECT_EQ(nLength, 1u);

    ASSERT_TRUE(FtpSetCurrentDirectoryA(m_hConnect, "sub dir/a \"q\""));
    nLength = sizeof szName;
    ASSERT_TRUE(FtpGetCurrentDirectoryA(m_hConnect, szName, &nLength));
    EXPECT_STREQ(szName, "/sub dir/a \"q\"");
    // Relative names are the server's to resolve from there.
    std::string data;
    EXPECT_TRUE(Retrieve("f.txt", &data));
    EXPECT_EQ(data, "in the quoted one");

    // Too small a buffer tells the room needed, the zero included.
    char szShort[4];
    nLength = sizeof szShort;
    EXPECT_FALSE(FtpGetCurrentDirectoryA(m_hConnect, szShort, &nLength));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(nLength, strlen("/sub dir/a \"q\"") + 1);

    EXPECT_FALSE(FtpSetCurrentDirectoryA(m_hConnect, "/missing"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_EXTENDED_ERROR));
    EXPECT_EQ(LastResponse().substr(0, 4), "550 ");
    EXPECT_FALSE(FtpSetCurrentDirectoryA(m_hConnect, "/\r\nDELE x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    ASSERT_TRUE(FtpSetCurrentDirectoryA(m_hConnect, "/"));
    nLength = sizeof szName;
    ASSERT_TRUE(FtpGetCurrentDirectoryA(m_hConnect, szName, &nLength));
    EXPECT_STREQ(szName, "/");
    EXPECT_EQ(m_server.Arguments("CWD"), (std::vector<std::string>{"sub dir/a \"q\"", "/missing", "/"}));
}

TEST_F(InetTest, LineBreaksInAnythingSentAreRefusedBeforeSending) {
    m_root.Write("ok", "1");
    StartServer();
    HINTERNET hConnect = InternetConnectA(m_hInternet, "127.0.0.1", static_cast<INTERNET_PORT>(m_server.Port()),
                                          "alice\r\nDELE ok", "secret", INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    EXPECT_EQ(hConnect, nullptr);
    hConnect = InternetConnectA(m_hInternet, "127.0.0.1", static_cast<INTERNET_PORT>(m_server.Port()), "alice",
                                "secret\nDELE ok", INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    EXPECT_EQ(hConnect, nullptr);
    EXPECT_EQ(m_server.Connects(), 0u);

    ASSERT_NE(Connect(), nullptr);
    EXPECT_EQ(FtpOpenFileA(m_hConnect, "ok\r\nDELE ok", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    for (const std::string& command : m_server.Commands()) EXPECT_EQ(command.find("DELE"), std::string::npos) << command;
}

TEST_F(InetTest, Ipv6LiteralServer) {
    m_root.Write("six", "over IPv6");
    StartServer({}, "::1");
    ASSERT_NE(Connect(), nullptr);
    std::string data;
    EXPECT_TRUE(Retrieve("six", &data));
    EXPECT_EQ(data, "over IPv6");
}

TEST_F(InetTest, FallsBackToPasvWhenEpsvIsRefused) {
    m_root.Write("f", Payload(40000));
    StartServer({"--fault", "no-epsv"});
    ASSERT_NE(Connect(), nullptr);
    std::string data;
    EXPECT_TRUE(Retrieve("f", &data));
    EXPECT_EQ(data, Payload(40000));
    std::vector<std::string> commands = m_server.Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "PASV"), commands.end());
}

// ---------------------------------------------------------------------------
// A transfer cut short is a failure, never an end of file.

struct CutShort {
    const char* pszName;
    const char* pszFault;
    DWORD dwError;
    const char* pszReplyStart;  // the server's reply, where it explains
    size_t nAtMost;             // the bytes that may have arrived
    size_t nAtLeast;            // ... and those that must have
};

void PrintTo(const CutShort& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class InetCutShortTest : public InetTest, public ::testing::WithParamInterface<CutShort> {};

TEST_P(InetCutShortTest, ReadFailsInsteadOfEnding) {
    const CutShort& c = GetParam();
    m_root.Write("big.bin", Payload(300000));
    StartServer({"--fault", c.pszFault});
    ASSERT_NE(Connect(), nullptr);
    std::string data;
    DWORD dwError = 0;
    EXPECT_FALSE(Retrieve("big.bin", &data, &dwError));
    EXPECT_EQ(dwError, c.dwError);
    if (c.pszReplyStart != nullptr) {
        EXPECT_EQ(LastResponse().substr(0, 4), c.pszReplyStart);
    }
    // What did arrive is the start of the file, byte for byte.
    EXPECT_LE(data.size(), c.nAtMost);
    EXPECT_GE(data.size(), c.nAtLeast);
    EXPECT_TRUE(data == Payload(300000).substr(0, data.size())) << "the bytes that came differ";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InetCutShortTest,
    ::testing::Values(
        // A reset may lose what was still in flight.
        CutShort{"DataReset", "drop-data-after=100000", ERROR_INTERNET_CONNECTION_RESET, nullptr, 100000, 0},
        CutShort{"DataClosedThen426", "close-data-after=100000", ERROR_INTERNET_CONNECTION_ABORTED, nullptr,
                 100000, 100000},
        CutShort{"DataClosedThen226", "short-226-after=100000", ERROR_INTERNET_CONNECTION_ABORTED, nullptr,
                 100000, 100000},
        CutShort{"AllDataThen426", "final-reply=426", ERROR_INTERNET_EXTENDED_ERROR, "426 ", 300000, 300000},
        CutShort{"AllDataThen451", "final-reply=451", ERROR_INTERNET_EXTENDED_ERROR, "451 ", 300000, 300000}),
    [](const ::testing::TestParamInfo<CutShort>& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// One rule for the size, first file or later: fewer bytes than announced is
// a transfer cut short; more is a file that grew, and every byte the server
// sends before its final reply is the file.  SIZE is asked only of a file
// whose 150 names no size: after the transfer for the first file, before it
// for a later one once an earlier 150 named none.

struct SizeRuleCase {
    const char* pszName;
    std::vector<std::string> faults;  // on g.bin only, unless they say otherwise
    bool bAfterAnother;               // f.bin is retrieved first
    bool bClean;
    DWORD dwError;
    size_t nBytes;  // of g.bin's 100000, as they arrive
};

void PrintTo(const SizeRuleCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class InetSizeRuleTest : public InetTest, public ::testing::WithParamInterface<SizeRuleCase> {};

TEST_P(InetSizeRuleTest, FewerIsCutShortAndMoreIsTheFile) {
    const SizeRuleCase& c = GetParam();
    m_root.Write("f.bin", Payload(20000, 1));
    m_root.Write("g.bin", Payload(100000, 2));
    std::vector<std::string> args;
    for (const std::string& fault : c.faults) args.insert(args.end(), {"--fault", fault});
    StartServer(args);
    ASSERT_NE(Connect(), nullptr);
    std::string data;
    if (c.bAfterAnother) {
        ASSERT_TRUE(Retrieve("f.bin", &data));
        data.clear();
    }
    DWORD dwError = 0;
    EXPECT_EQ(Retrieve("g.bin", &data, &dwError), c.bClean);
    if (!c.bClean) {
        EXPECT_EQ(dwError, c.dwError);
    }
    ASSERT_EQ(data.size(), c.nBytes);
    EXPECT_TRUE(data.compare(0, std::min<size_t>(data.size(), 100000), Payload(100000, 2), 0,
                             std::min<size_t>(data.size(), 100000)) == 0)
        << "the file's own bytes differ";
    // What the server was asked: SIZE only where the 150 told no size.
    bool bToldIn150 = std::none_of(c.faults.begin(), c.faults.end(),
                                   [](const std::string& fault) { return fault.rfind("no-size-in-150", 0) == 0; });
    std::vector<std::string> sizes = m_server.Arguments("SIZE");
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), "g.bin"), bToldIn150 ? 0 : 1);
    if (c.bAfterAnother) {
        bool bFirstTold = std::find(c.faults.begin(), c.faults.end(), "no-size-in-150") == c.faults.end();
        EXPECT_EQ(std::count(sizes.begin(), sizes.end(), "f.bin"), bFirstTold ? 0 : 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InetSizeRuleTest,
    ::testing::Values(
        SizeRuleCase{"GrownFirstFile", {"grow-by=5000@g.bin"}, false, true, 0, 105000},
        SizeRuleCase{"GrownFileInAList", {"grow-by=5000@g.bin"}, true, true, 0, 105000},
        SizeRuleCase{"ShortFirstFile", {"short-226-after=1000@g.bin"}, false, false,
                     ERROR_INTERNET_CONNECTION_ABORTED, 1000},
        SizeRuleCase{"ShortFileInAList", {"short-226-after=1000@g.bin"}, true, false,
                     ERROR_INTERNET_CONNECTION_ABORTED, 1000},
        // Either source of the size alone catches the shortfall.
        SizeRuleCase{"ShortToldBySizeAlone", {"short-226-after=1000@g.bin", "no-size-in-150"}, false, false,
                     ERROR_INTERNET_CONNECTION_ABORTED, 1000},
        // Every 150 without the size: the first file is checked with SIZE
        // after its transfer, the next asked with SIZE before.
        SizeRuleCase{"ShortFileInAListToldBySizeFirst", {"short-226-after=1000@g.bin", "no-size-in-150"}, true,
                     false, ERROR_INTERNET_CONNECTION_ABORTED, 1000},
        SizeRuleCase{"ShortToldBy150Alone", {"short-226-after=1000@g.bin", "no-size"}, false, false,
                     ERROR_INTERNET_CONNECTION_ABORTED, 1000},
        // Nothing tells the size: the client cannot know the file was
        // longer, and never reports more than came.
        SizeRuleCase{"ShortToldByNothing", {"short-226-after=1000@g.bin", "no-size", "no-size-in-150"}, false,
                     true, 0, 1000}),
    [](const ::testing::TestParamInfo<SizeRuleCase>& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// Time-outs: the receive time-out for every reply, the connect time-out for
// dialling (counted from the dial, not from the request).

TEST_F(InetTest, StalledServerTimesOutAndSlowServerDoesNot) {
    m_root.Write("big.bin", Payload(200000));
    m_root.Write("slow.bin", Payload(12));
    StartServer({"--fault", "stall-after=50000@big.bin", "--fault", "slow-bytes@slow.bin"});
    SetTimeout(INTERNET_OPTION_RECEIVE_TIMEOUT, 1500);
    ASSERT_NE(Connect(), nullptr);

    auto start = std::chrono::steady_clock::now();
    std::string data;
    DWORD dwError = 0;
    EXPECT_FALSE(Retrieve("big.bin", &data, &dwError));
    double seconds = SecondsSince(start);
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
    // Well short of any other time-out, with room for a loaded machine.
    EXPECT_GE(seconds, 1.4);
    EXPECT_LT(seconds, 30.0);

    // One byte every 0.2 s never goes 1.5 s without a byte.
    data.clear();
    EXPECT_TRUE(Retrieve("slow.bin", &data, &dwError));
    EXPECT_EQ(data, Payload(12));
}

struct DialCase {
    const char* pszName;
    const char* pszFault;
    bool bArrives;
    double dMinSeconds, dMaxSeconds;
    /// The server's 150 names no size, and a file was retrieved before:
    /// the timed retrieval asks SIZE before its RETR, during the dial.
    bool bSizeFirst = false;
};

void PrintTo(const DialCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class InetDialTest : public InetTest, public ::testing::WithParamInterface<DialCase> {};

// With the connect time-out at 1 s and the receive time-out at 40 s: a
// case that ends well before 40 s did not wait for the receive time-out.
TEST_P(InetDialTest, TheDataConnectionHasTheConnectTimeOutFromItsDial) {
    const DialCase& c = GetParam();
    m_root.Write("f.bin", Payload(30000));
    std::vector<std::string> args = {"--fault", c.pszFault};
    if (c.bSizeFirst) args.insert(args.end(), {"--fault", "no-size-in-150"});
    StartServer(args);
    SetTimeout(INTERNET_OPTION_CONNECT_TIMEOUT, 1000);
    SetTimeout(INTERNET_OPTION_RECEIVE_TIMEOUT, 40000);
    ASSERT_NE(Connect(), nullptr);
    std::string data;
    DWORD dwError = 0;
    if (c.bSizeFirst) {
        ASSERT_TRUE(Retrieve("f.bin", &data, &dwError));
        data.clear();
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Retrieve("f.bin", &data, &dwError), c.bArrives);
    double seconds = SecondsSince(start);
    if (c.bArrives) {
        EXPECT_EQ(data, Payload(30000));
    } else {
        EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
    }
    EXPECT_GE(seconds, c.dMinSeconds);
    EXPECT_LT(seconds, c.dMaxSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InetDialTest,
    ::testing::Values(
        // The passive-mode reply comes later than the connect time-out after
        // the request began: it is a reply, and has the receive time-out.
        DialCase{"SlowPassiveReply", "delay=EPSV:1.6", true, 1.5, 30.0},
        DialCase{"SlowSizeReply", "delay=SIZE:1.6", true, 1.5, 30.0, true},
        // A data connection nobody answers fails at the connect time-out.
        DialCase{"UnansweredDial", "passive-to-unanswered-port", false, 0.9, 30.0}),
    [](const ::testing::TestParamInfo<DialCase>& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------

TEST_F(InetTest, OneFileAtATimePerConnection) {
    m_root.Write("a", Payload(1 << 20));
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    HINTERNET hFirst = FtpOpenFileA(m_hConnect, "a", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(hFirst, nullptr);
    EXPECT_EQ(FtpOpenFileA(m_hConnect, "a", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FTP_TRANSFER_IN_PROGRESS));
    // Closed early: the transfer is dropped and the connection still works.
    char buffer[100];
    DWORD nRead = 0;
    EXPECT_TRUE(InternetReadFile(hFirst, buffer, sizeof buffer, &nRead));
    EXPECT_TRUE(InternetCloseHandle(hFirst));
    std::string data;
    EXPECT_TRUE(Retrieve("a", &data));
    EXPECT_EQ(data.size(), 1u << 20);
    // The short rest was read and dropped: still the one logon.
    EXPECT_EQ(m_server.Logons(), 1u);
}

// A read may ask for more than the layer ever stashes (1 MiB): it gets
// what there is, as WinINet's does, rather than waiting for all of it.
TEST_F(InetTest, AReadLargerThanTheStagingRingGetsTheWholeFile) {
    const std::string payload = Payload(3 << 20, 4);
    m_root.Write("big", payload);
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    HINTERNET hFile = FtpOpenFileA(m_hConnect, "big", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(hFile, nullptr);
    std::vector<char> buffer(4 << 20);
    std::string data;
    for (;;) {
        DWORD nRead = 0;
        ASSERT_TRUE(InternetReadFile(hFile, buffer.data(), static_cast<DWORD>(buffer.size()), &nRead));
        if (nRead == 0) break;
        data.append(buffer.data(), nRead);
    }
    EXPECT_TRUE(InternetCloseHandle(hFile));
    EXPECT_TRUE(data == payload) << data.size() << " bytes";
}

// The control connection, which lives from the logon to QUIT, is kept
// alive; a data connection, which lives for one transfer, is not (the
// options cost system calls for every file of a long list).  Looked at in
// the open descriptors while a transfer is open: each TCP connection to the
// server, and whether SO_KEEPALIVE is on.
TEST_F(InetTest, TheControlConnectionIsKeptAliveAndADataConnectionIsNot) {
    // Larger than the sockets and the layer hold: the transfer stays open.
    m_root.Sparse("f.bin", 64ll << 20);
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    HINTERNET hFile = FtpOpenFileA(m_hConnect, "f.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(hFile, nullptr);
    int nControl = 0;
    int nData = 0;
    DIR* pFds = opendir("/proc/self/fd");
    ASSERT_NE(pFds, nullptr);
    while (struct dirent* pEntry = readdir(pFds)) {
        const int nFd = atoi(pEntry->d_name);
        struct sockaddr_in peer;
        socklen_t nPeer = sizeof peer;
        if (pEntry->d_name[0] == '.' || getpeername(nFd, reinterpret_cast<sockaddr*>(&peer), &nPeer) != 0 ||
            peer.sin_family != AF_INET)
            continue;
        char szHost[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, szHost, sizeof szHost);
        if (m_server.Host() != szHost) continue;
        int nKeepAlive = -1;
        socklen_t nSize = sizeof nKeepAlive;
        ASSERT_EQ(getsockopt(nFd, SOL_SOCKET, SO_KEEPALIVE, &nKeepAlive, &nSize), 0);
        if (ntohs(peer.sin_port) == m_server.Port()) {
            ++nControl;
            EXPECT_NE(nKeepAlive, 0) << "the control connection";
        } else {
            ++nData;
            EXPECT_EQ(nKeepAlive, 0) << "the data connection";
        }
    }
    closedir(pFds);
    EXPECT_EQ(nControl, 1);
    EXPECT_EQ(nData, 1);
    EXPECT_TRUE(InternetCloseHandle(hFile));
}

TEST_F(InetTest, ClosingEarlyWithMuchLeftAbortsAndTheNextFileStillArrives) {
    m_root.Sparse("big", 64ll << 20);
    m_root.Write("small", "after");
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    HINTERNET hFile = FtpOpenFileA(m_hConnect, "big", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(hFile, nullptr);
    char buffer[100];
    DWORD nRead = 0;
    EXPECT_TRUE(InternetReadFile(hFile, buffer, sizeof buffer, &nRead));
    EXPECT_TRUE(InternetCloseHandle(hFile));
    std::string data;
    EXPECT_TRUE(Retrieve("small", &data));
    EXPECT_EQ(data, "after");
    // The 64 MiB were not read to their end: the one complete transfer the
    // server saw is the small file's (it logs a reply before sending it).
    std::vector<std::string> replies = m_server.Replies();
    EXPECT_EQ(std::count(replies.begin(), replies.end(), std::string("226 Transfer complete.")), 1)
        << testing::PrintToString(replies);
}

TEST_F(InetTest, HandlesAreChecked) {
    char buffer[16];
    DWORD nRead = 0;
    int nNotAHandle = 0;
    EXPECT_FALSE(InternetReadFile(&nNotAHandle, buffer, sizeof buffer, &nRead));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(InternetCloseHandle(nullptr));
    EXPECT_EQ(FtpOpenFileA(m_hInternet, "x", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
    // A closed handle stays closed: its number is never given out again.
    HINTERNET hOther = InternetOpenA("CZelFTP", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(hOther, nullptr);
    EXPECT_TRUE(InternetCloseHandle(hOther));
    EXPECT_FALSE(InternetCloseHandle(hOther));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HINTERNET hNext = InternetOpenA("CZelFTP", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    EXPECT_NE(hNext, hOther);
    InternetCloseHandle(hNext);
}

TEST_F(InetTest, TlsOptionsAreTakenOnTheInternetHandleOnly) {
    // FTP over TLS is settled by the logon: it is asked for on the Internet
    // handle and read back there; a connection made already refuses it.
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    DWORD dwOn = 1;
    EXPECT_TRUE(InternetSetOptionA(m_hInternet, PELMOR_INTERNET_OPTION_FTP_TLS, &dwOn, sizeof dwOn));
    DWORD dwRead = 0;
    DWORD nLength = sizeof dwRead;
    EXPECT_TRUE(InternetQueryOptionA(m_hInternet, PELMOR_INTERNET_OPTION_FTP_TLS, &dwRead, &nLength));
    EXPECT_EQ(dwRead, 1u);
    DWORD dwTwo = 2;
    EXPECT_FALSE(InternetSetOptionA(m_hInternet, PELMOR_INTERNET_OPTION_FTP_TLS, &dwTwo, sizeof dwTwo));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(InternetSetOptionA(m_hConnect, PELMOR_INTERNET_OPTION_FTP_TLS, &dwOn, sizeof dwOn));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
    // The connection made before keeps plain FTP.
    nLength = sizeof dwRead;
    EXPECT_TRUE(InternetQueryOptionA(m_hConnect, PELMOR_INTERNET_OPTION_FTP_TLS, &dwRead, &nLength));
    EXPECT_EQ(dwRead, 0u);

    // The CA file is a text, with or without its zero counted.
    char szFile[] = "/etc/ssl/certs/ca-certificates.crt";
    EXPECT_TRUE(InternetSetOptionA(m_hInternet, PELMOR_INTERNET_OPTION_FTP_CA_FILE, szFile, sizeof szFile - 1));
    EXPECT_TRUE(InternetSetOptionA(m_hInternet, PELMOR_INTERNET_OPTION_FTP_CA_FILE, szFile, sizeof szFile));
    char szRead[64];
    nLength = 4;
    EXPECT_FALSE(InternetQueryOptionA(m_hInternet, PELMOR_INTERNET_OPTION_FTP_CA_FILE, szRead, &nLength));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(nLength, static_cast<DWORD>(sizeof szFile));
    nLength = sizeof szRead;
    EXPECT_TRUE(InternetQueryOptionA(m_hInternet, PELMOR_INTERNET_OPTION_FTP_CA_FILE, szRead, &nLength));
    EXPECT_STREQ(szRead, szFile);
    EXPECT_EQ(nLength, static_cast<DWORD>(sizeof szFile - 1));
    // A zero inside the text, or a line break, is refused.
    char szCut[] = "/tmp/a\0b";
    EXPECT_FALSE(InternetSetOptionA(m_hInternet, PELMOR_INTERNET_OPTION_FTP_CA_FILE, szCut, sizeof szCut));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_BAD_OPTION_LENGTH));
    char szBroken[] = "/tmp/a\nb";
    EXPECT_FALSE(InternetSetOptionA(m_hInternet, PELMOR_INTERNET_OPTION_FTP_CA_FILE, szBroken, sizeof szBroken));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(InternetSetOptionA(m_hConnect, PELMOR_INTERNET_OPTION_FTP_CA_FILE, szFile, sizeof szFile));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
}

TEST_F(InetTest, TimeoutsAreSetOnEitherHandle) {
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    // The time-outs are set on either handle and read back.
    DWORD dwMs = 12345;
    EXPECT_TRUE(InternetSetOptionA(m_hConnect, INTERNET_OPTION_RECEIVE_TIMEOUT, &dwMs, sizeof dwMs));
    DWORD dwRead = 0;
    DWORD nLength = sizeof dwRead;
    EXPECT_TRUE(InternetQueryOptionA(m_hConnect, INTERNET_OPTION_RECEIVE_TIMEOUT, &dwRead, &nLength));
    EXPECT_EQ(dwRead, 12345u);
    EXPECT_TRUE(InternetQueryOptionA(m_hInternet, INTERNET_OPTION_RECEIVE_TIMEOUT, &dwRead, &nLength));
    EXPECT_EQ(dwRead, 60000u);
}

TEST_F(InetTest, LargeRetrievalKeepsMemoryFlat) {
    m_root.Sparse("large.bin", 512ll << 20);
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    long nBefore = PeakRssKiB();
    HINTERNET hFile = FtpOpenFileA(m_hConnect, "large.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(hFile, nullptr);
    static char buffer[16384];
    long long nTotal = 0;
    bool bZeros = true;
    for (DWORD nRead = 1; nRead != 0;) {
        ASSERT_TRUE(InternetReadFile(hFile, buffer, sizeof buffer, &nRead));
        nTotal += nRead;
        if (bZeros && nRead > 0) bZeros = buffer[0] == 0 && memcmp(buffer, buffer + 1, nRead - 1) == 0;
    }
    InternetCloseHandle(hFile);
    EXPECT_EQ(nTotal, 512ll << 20);
    EXPECT_TRUE(bZeros);
    EXPECT_LT(PeakRssKiB() - nBefore, 8 * 1024);
}

// A long list of files on one connection costs the same for every file: the
// memory in use after a thousand more retrievals is what it was (libcurl
// once kept a name-cache entry for every data connection's port, so memory
// and the time of each look-up grew with the list).
TEST_F(InetTest, RetrievalsOnOneConnectionLeaveNothingBehind) {
    m_root.Write("f1", "x");
    StartServer(EServer::kVsftpd);
    ASSERT_NE(Connect(), nullptr);
    auto retrieve = [&](int nCount) {
        for (int i = 0; i < nCount; ++i) {
            std::string data;
            ASSERT_TRUE(Retrieve("f1", &data));
            ASSERT_EQ(data, "x");
        }
    };
    retrieve(200);
    const size_t nBefore = mallinfo2().uordblks;
    const int kMore = 1500;
    retrieve(kMore);
    const size_t nAfter = mallinfo2().uordblks;
    const long long nGrowth = static_cast<long long>(nAfter) - static_cast<long long>(nBefore);
    EXPECT_LT(nGrowth, 20LL * kMore) << nGrowth << " bytes more after " << kMore << " retrievals";
    EXPECT_EQ(m_server.Logons(), 1u);
}

// ---------------------------------------------------------------------------
// Single commands

struct CommandCase {
    const char* pszName;
    const char* pszCommand;
    BOOL bResult;
    DWORD dwError;         // the last error when it fails
    const char* pszReply;  // how the last response begins ("" for none)
};

void PrintTo(const CommandCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class InetCommandTest : public InetTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(InetCommandTest, OneCommandOneReply) {
    m_root.Write("f.bin", Payload(1234));
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    const CommandCase& c = GetParam();
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FtpCommandA(m_hConnect, FALSE, FTP_TRANSFER_TYPE_BINARY, c.pszCommand, 0, nullptr), c.bResult);
    if (!c.bResult) {
        EXPECT_EQ(GetLastError(), c.dwError);
    }
    EXPECT_EQ(LastResponse().substr(0, strlen(c.pszReply)), c.pszReply);
    // The connection goes on as before, on the same logon.
    std::string data;
    EXPECT_TRUE(Retrieve("f.bin", &data));
    EXPECT_EQ(data, Payload(1234));
    EXPECT_EQ(m_server.Logons(), 1u);
    // Nothing that was not the one command reached the server.
    EXPECT_TRUE(m_server.Arguments("DELE").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, InetCommandTest,
    ::testing::Values(CommandCase{"SizeOfAFile", "SIZE f.bin", TRUE, 0, "213 1234"},
                      CommandCase{"Noop", "NOOP", TRUE, 0, "200 "},
                      CommandCase{"RefusedCommand", "SIZE nosuch", FALSE, ERROR_INTERNET_EXTENDED_ERROR, "550 "},
                      CommandCase{"UnknownCommand", "XYZZY", FALSE, ERROR_INTERNET_EXTENDED_ERROR, "500 "},
                      CommandCase{"RefusedRest", "REST x", FALSE, ERROR_INTERNET_EXTENDED_ERROR, "501 "},
                      CommandCase{"LineBreakInside", "NOOP\r\nDELE f.bin", FALSE, ERROR_INVALID_NAME, ""},
                      CommandCase{"Empty", "", FALSE, ERROR_INVALID_PARAMETER, ""}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.pszName); });

TEST_F(InetTest, ResponsesTellTheOpeningAndTheFinalReplyOfATransfer) {
    m_root.Write("f.bin", Payload(50000));
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    HINTERNET hFile = FtpOpenFileA(m_hConnect, "f.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(hFile, nullptr);
    // The 1xx names the size the server is about to send.
    EXPECT_EQ(LastResponse().substr(0, 1), "1");
    EXPECT_NE(LastResponse().find("(50000 bytes)"), std::string::npos) << LastResponse();
    // While the file is open, no other command goes on the connection.
    EXPECT_FALSE(FtpCommandA(m_hConnect, FALSE, 0, "NOOP", 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FTP_TRANSFER_IN_PROGRESS));
    char buffer[16384];
    DWORD nRead = 1;
    size_t nTotal = 0;
    while (InternetReadFile(hFile, buffer, sizeof buffer, &nRead) && nRead > 0) nTotal += nRead;
    EXPECT_EQ(nTotal, 50000u);
    EXPECT_TRUE(InternetCloseHandle(hFile));
    EXPECT_EQ(LastResponse().substr(0, 4), "226 ");
}

TEST_F(InetTest, FinalReplyStaysTheResponseWhenTheSizeIsCheckedAfterwards) {
    // A server whose 150 names no size has the count checked with SIZE after
    // the transfer; the response the caller sees is still the final reply.
    m_root.Write("f.bin", Payload(70000));
    m_root.Write("g.bin", Payload(70001));
    StartServer({"--fault", "no-size-in-150@g.bin"});
    ASSERT_NE(Connect(), nullptr);
    std::string data;
    ASSERT_TRUE(Retrieve("f.bin", &data));
    ASSERT_TRUE(Retrieve("g.bin", &data));
    EXPECT_EQ(LastResponse().substr(0, 4), "226 ");
    // f.bin's 150 named its size, so g.bin was asked for without SIZE, and
    // its count checked with SIZE once it had arrived.
    std::vector<std::string> commands = m_server.Commands();
    auto retr = std::find(commands.begin(), commands.end(), "RETR g.bin");
    ASSERT_NE(retr, commands.end());
    EXPECT_EQ(std::find(commands.begin(), retr, "SIZE g.bin"), retr);
    EXPECT_NE(std::find(retr, commands.end(), "SIZE g.bin"), commands.end());
}

// ---------------------------------------------------------------------------
// Resuming: the caller sends REST through FtpCommandA, as on WinINet, and
// the retrieval that follows starts there.  libcurl sends commands of its
// own before the RETR, so the layer sends the REST again right before it.

class InetResumeTest : public InetTest, public ::testing::WithParamInterface<EServer> {};

TEST_P(InetResumeTest, RetrievalAfterRestStartsAtTheOffset) {
    const std::string whole = Payload(100000, 3);
    m_root.Write("f.bin", whole);
    StartServer(GetParam());
    ASSERT_NE(Connect(), nullptr);

    ASSERT_TRUE(FtpCommandA(m_hConnect, FALSE, FTP_TRANSFER_TYPE_BINARY, "REST 30000", 0, nullptr));
    // The caller sees the server's answer to its REST.
    EXPECT_EQ(LastResponse().substr(0, 4), "350 ");
    std::string data;
    DWORD dwError = 0;
    EXPECT_TRUE(Retrieve("f.bin", &data, &dwError)) << dwError;
    EXPECT_TRUE(data == whole.substr(30000)) << data.size() << " bytes";
    EXPECT_EQ(CommandBeforeRetr("f.bin", 1), "REST 30000");

    // The REST counted for that one retrieval: the next starts at 0.
    data.clear();
    EXPECT_TRUE(Retrieve("f.bin", &data));
    EXPECT_TRUE(data == whole) << data.size() << " bytes";
    EXPECT_NE(CommandBeforeRetr("f.bin", 2).compare(0, 5, "REST "), 0);

    // A REST without an offset sets none, whatever the server makes of it
    // (pyftpdlib refuses it, vsftpd takes it for 0).
    FtpCommandA(m_hConnect, FALSE, FTP_TRANSFER_TYPE_BINARY, "REST x", 0, nullptr);
    data.clear();
    EXPECT_TRUE(Retrieve("f.bin", &data));
    EXPECT_TRUE(data == whole) << data.size() << " bytes";
    EXPECT_NE(CommandBeforeRetr("f.bin", 3).compare(0, 5, "REST "), 0);
    EXPECT_EQ(m_server.Logons(), 1u);
}

TEST_P(InetResumeTest, ResumedRetrievalCutShortIsStillCaught) {
    // The server's 150 counts the whole file (vsftpd) or the rest
    // (pyftpdlib): either way SIZE says what the rest must be.
    const std::string whole = Payload(300000, 4);
    m_root.Write("f.bin", whole);
    StartServer(GetParam());
    ASSERT_NE(Connect(), nullptr);
    // Asked from the file's end, the rest is nothing.
    ASSERT_TRUE(FtpCommandA(m_hConnect, FALSE, FTP_TRANSFER_TYPE_BINARY, "REST 300000", 0, nullptr));
    std::string data;
    EXPECT_TRUE(Retrieve("f.bin", &data));
    EXPECT_EQ(data.size(), 0u);
    // Closing early leaves the connection for the resume that follows.
    ASSERT_TRUE(FtpCommandA(m_hConnect, FALSE, FTP_TRANSFER_TYPE_BINARY, "REST 100000", 0, nullptr));
    HINTERNET hFile = FtpOpenFileA(m_hConnect, "f.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(hFile, nullptr);
    char buffer[1000];
    DWORD nRead = 0;
    ASSERT_TRUE(InternetReadFile(hFile, buffer, sizeof buffer, &nRead));
    EXPECT_TRUE(std::string(buffer, nRead) == whole.substr(100000, nRead));
    EXPECT_TRUE(InternetCloseHandle(hFile));
    ASSERT_TRUE(FtpCommandA(m_hConnect, FALSE, FTP_TRANSFER_TYPE_BINARY, "REST 250000", 0, nullptr));
    data.clear();
    EXPECT_TRUE(Retrieve("f.bin", &data));
    EXPECT_TRUE(data == whole.substr(250000)) << data.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Servers, InetResumeTest, ::testing::Values(EServer::kPyftpdlib, EServer::kVsftpd),
                         [](const ::testing::TestParamInfo<EServer>& info) { return ServerName(info.param); });

TEST_F(InetTest, ResumedRetrievalThatComesShortFails) {
    m_root.Write("f.bin", Payload(300000, 5));
    StartServer({"--fault", "short-226-after=1000"});
    ASSERT_NE(Connect(), nullptr);
    ASSERT_TRUE(FtpCommandA(m_hConnect, FALSE, FTP_TRANSFER_TYPE_BINARY, "REST 100000", 0, nullptr));
    std::string data;
    DWORD dwError = 0;
    EXPECT_FALSE(Retrieve("f.bin", &data, &dwError));
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_INTERNET_CONNECTION_ABORTED));
    EXPECT_TRUE(data == Payload(300000, 5).substr(100000, 1000)) << data.size() << " bytes";
}

// ---------------------------------------------------------------------------
// The bytes of a retrieval reach the caller's reads in order, whatever the
// reads' sizes: a read is filled straight from libcurl's deliveries while it
// waits, and what a delivery brings beyond it is held back for the reads
// after it.  The sizes cut deliveries at odd places, take less than one,
// and more than one, and more than is ever held back.

struct ReadSizeCase {
    const char* pszName;
    std::vector<DWORD> sizes;  // the reads' sizes, in turn, round and round
};

void PrintTo(const ReadSizeCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class InetReadSizeTest : public InetTest,
                         public ::testing::WithParamInterface<std::tuple<EServer, ReadSizeCase>> {};

TEST_P(InetReadSizeTest, EveryByteArrivesInOrder) {
    const EServer eServer = std::get<0>(GetParam());
    const ReadSizeCase& c = std::get<1>(GetParam());
    const std::string payload = Payload((2 << 20) + 12345, 7);
    m_root.Write("f.bin", payload);
    StartServer(eServer);
    ASSERT_NE(Connect(), nullptr);
    // Twice over one connection: nothing of the first is left for the second.
    for (int nRound = 0; nRound < 2; ++nRound) {
        HINTERNET hFile = FtpOpenFileA(m_hConnect, "f.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
        ASSERT_NE(hFile, nullptr);
        std::vector<char> buffer(*std::max_element(c.sizes.begin(), c.sizes.end()));
        std::string data;
        for (size_t i = 0;; ++i) {
            DWORD nRead = 0;
            ASSERT_TRUE(InternetReadFile(hFile, buffer.data(), c.sizes[i % c.sizes.size()], &nRead))
                << GetLastError() << " after " << data.size() << " bytes";
            if (nRead == 0) break;
            data.append(buffer.data(), nRead);
        }
        EXPECT_TRUE(InternetCloseHandle(hFile));
        ASSERT_EQ(data.size(), payload.size());
        EXPECT_TRUE(data == payload) << "first difference at byte "
                                     << std::mismatch(data.begin(), data.end(), payload.begin()).first - data.begin();
    }
    EXPECT_EQ(m_server.Logons(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, InetReadSizeTest,
    ::testing::Combine(::testing::Values(EServer::kPyftpdlib, EServer::kVsftpd),
                       ::testing::Values(ReadSizeCase{"SevenBytes", {7}},
                                         ReadSizeCase{"SessionBlocks", {16384}},
                                         ReadSizeCase{"OddSizesInTurn", {1, 524289, 100, (1u << 20) + 3, 65535}},
                                         ReadSizeCase{"LargerThanEverHeldBack", {3u << 20}})),
    [](const ::testing::TestParamInfo<std::tuple<EServer, ReadSizeCase>>& info) {
        return ServerName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).pszName;
    });

// The receive time-out bounds each wait for the server, not the time the
// caller spends between its reads.  The server falls silent (2.7 s) right
// after the bytes of the first read; the reader stays away for 2.5 s of it,
// longer than the time-out (1 s), and then waits only for the rest.
TEST_F(InetTest, TheTimeAReaderSpendsAwayIsNotTheServersSilence) {
    const std::string payload = Payload(65536, 3);
    m_root.Write("f.bin", payload);
    StartServer({"--fault", "pause-after=16384:2.7"});
    SetTimeout(INTERNET_OPTION_RECEIVE_TIMEOUT, 1000);
    ASSERT_NE(Connect(), nullptr);
    HINTERNET hFile = FtpOpenFileA(m_hConnect, "f.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(hFile, nullptr);
    std::string data(16384, '\0');
    DWORD nRead = 0;
    ASSERT_TRUE(InternetReadFile(hFile, &data[0], 16384, &nRead));
    ASSERT_EQ(nRead, 16384u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    DWORD dwError = 0;
    EXPECT_TRUE(ReadToTheEnd(hFile, &data, &dwError)) << dwError << " after " << data.size() << " bytes";
    EXPECT_TRUE(InternetCloseHandle(hFile));
    EXPECT_TRUE(data == payload) << data.size() << " bytes";
}

}  // namespace
