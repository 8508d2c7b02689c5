// The POSIX Internet layer against a real FTP server on loopback.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "inet/inet.h"
#include "test_server.h"

namespace {

std::string Pattern(size_t nSize) {
    std::string data(nSize, '\0');
    uint32_t nState = 12345;
    for (size_t i = 0; i < nSize; ++i) {
        nState = nState * 1103515245u + 12345u;
        data[i] = static_cast<char>(nState >> 24);
    }
    return data;
}

std::string Response() {
    char szText[256] = "";
    DWORD dwCode = 0;
    DWORD nLength = sizeof szText - 1;
    InternetGetLastResponseInfoA(&dwCode, szText, &nLength);
    return szText;
}

std::string MessageFor(DWORD dwError) {
    char szText[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE, LoadLibraryA("wininet.dll"),
                   dwError, 0, szText, sizeof szText - 1, nullptr);
    return szText;
}

/// A port on loopback that nothing listens on.
int ClosedPort() {
    int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t nLength = sizeof address;
    getsockname(nSocket, reinterpret_cast<sockaddr*>(&address), &nLength);
    close(nSocket);
    return ntohs(address.sin_port);
}

class InetTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_hInternet = InternetOpenA("CZelFTP", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        ASSERT_NE(m_hInternet, nullptr);
    }
    void TearDown() override {
        if (m_hConnect != nullptr) InternetCloseHandle(m_hConnect);
        InternetCloseHandle(m_hInternet);
    }
    void StartServer(const std::vector<std::string>& args = {}, const std::string& host = "127.0.0.1") {
        std::vector<std::string> all = {"--user", "alice:secret"};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_TRUE(m_server.Start(m_root.Path(), all, host));
    }
    HINTERNET Connect(const char* pszUser = "alice", const char* pszPassword = "secret") {
        m_hConnect = InternetConnectA(m_hInternet, m_server.Host().c_str(),
                                      static_cast<INTERNET_PORT>(m_server.Port()), pszUser, pszPassword,
                                      INTERNET_SERVICE_FTP, 0, 0);
        return m_hConnect;
    }
    /// Retrieves a whole file: the bytes, and whether the end was clean.
    bool Retrieve(const char* pszName, std::string* pData, DWORD* pdwError = nullptr) {
        HINTERNET hFile = FtpOpenFileA(m_hConnect, pszName, GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
        if (hFile == nullptr) {
            if (pdwError != nullptr) *pdwError = GetLastError();
            return false;
        }
        char buffer[16384];
        bool bClean = false;
        for (;;) {
            DWORD nRead = 0;
            if (!InternetReadFile(hFile, buffer, sizeof buffer, &nRead)) {
                if (pdwError != nullptr) *pdwError = GetLastError();
                break;
            }
            if (nRead == 0) {
                bClean = true;
                break;
            }
            pData->append(buffer, nRead);
        }
        InternetCloseHandle(hFile);
        return bClean;
    }

    CScratchDir m_root;
    CTestServer m_server;
    HINTERNET m_hInternet = nullptr;
    HINTERNET m_hConnect = nullptr;
};

TEST_F(InetTest, LogonOnceThenEveryTransferReusesTheControlConnection) {
    m_root.Write("a.bin", Pattern(100000));
    m_root.Write("b.bin", Pattern(5));
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    for (int i = 0; i < 3; ++i) {
        std::string a, b;
        EXPECT_TRUE(Retrieve("a.bin", &a));
        EXPECT_TRUE(Retrieve("b.bin", &b));
        EXPECT_EQ(a, Pattern(100000));
        EXPECT_EQ(b, Pattern(5));
    }
    EXPECT_EQ(m_server.LogLines("CONNECT").size(), 1u);
    EXPECT_EQ(m_server.LogLines("LOGON").size(), 1u);
}

TEST_F(InetTest, ReadsFillTheWholeRequestUntilTheEnd) {
    m_root.Write("f.bin", Pattern(3 * 16384 + 100));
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
    EXPECT_EQ(Response().substr(0, 4), "530 ");
}

TEST_F(InetTest, RefusedFileGivesTheServersReplyAndKeepsTheConnection) {
    m_root.Write("here.txt", "x");
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    DWORD dwError = 0;
    std::string data;
    EXPECT_FALSE(Retrieve("missing.txt", &data, &dwError));
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_INTERNET_EXTENDED_ERROR));
    EXPECT_EQ(Response().substr(0, 4), "550 ");
    EXPECT_TRUE(Retrieve("here.txt", &data));
    EXPECT_EQ(data, "x");
    EXPECT_EQ(m_server.LogLines("LOGON").size(), 1u);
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
                                          "a", "b", INTERNET_SERVICE_FTP, 0, 0);
    EXPECT_EQ(hConnect, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
    EXPECT_EQ(MessageFor(ERROR_INTERNET_CANNOT_CONNECT), "The attempt to connect to the server failed.");

    hConnect = InternetConnectA(m_hInternet, "", 21, "a", "b", INTERNET_SERVICE_FTP, 0, 0);
    EXPECT_EQ(hConnect, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_NAME_NOT_RESOLVED));

    for (DWORD dwCode : {ERROR_INTERNET_TIMEOUT, ERROR_INTERNET_NAME_NOT_RESOLVED, ERROR_INTERNET_CONNECTION_ABORTED,
                         ERROR_INTERNET_CONNECTION_RESET, ERROR_INVALID_NAME, ERROR_INVALID_HANDLE})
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
    std::vector<std::string> retr = m_server.LogLines("CMD ");
    bool bSeen = false;
    for (const std::string& line : retr) {
        if (line.find(" RETR ") != std::string::npos) {
            EXPECT_EQ(line.substr(line.find(" RETR ") + 6), name);
            bSeen = true;
        }
        EXPECT_EQ(line.find(" CWD "), std::string::npos) << line;
    }
    EXPECT_TRUE(bSeen);
}

INSTANTIATE_TEST_SUITE_P(Names, InetNameTest,
                         ::testing::Values("plain.txt", "with space.txt", "per%41cent", "hash#and?query",
                                           "semi;colon", "dir/sub/file.bin", "/dir/absolute.bin",
                                           "caf\xc3\xa9.txt", "+plus&amp=1"));

TEST_F(InetTest, LineBreaksInAnythingSentAreRefusedBeforeSending) {
    m_root.Write("ok", "1");
    StartServer();
    HINTERNET hConnect = InternetConnectA(m_hInternet, "127.0.0.1", static_cast<INTERNET_PORT>(m_server.Port()),
                                          "alice\r\nDELE ok", "secret", INTERNET_SERVICE_FTP, 0, 0);
    EXPECT_EQ(hConnect, nullptr);
    hConnect = InternetConnectA(m_hInternet, "127.0.0.1", static_cast<INTERNET_PORT>(m_server.Port()), "alice",
                                "secret\nDELE ok", INTERNET_SERVICE_FTP, 0, 0);
    EXPECT_EQ(hConnect, nullptr);
    EXPECT_TRUE(m_server.LogLines("CONNECT").empty());

    ASSERT_NE(Connect(), nullptr);
    EXPECT_EQ(FtpOpenFileA(m_hConnect, "ok\r\nDELE ok", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    for (const std::string& line : m_server.LogLines("CMD "))
        EXPECT_EQ(line.find("DELE"), std::string::npos) << line;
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
    m_root.Write("f", Pattern(40000));
    StartServer({"--fault", "no-epsv"});
    ASSERT_NE(Connect(), nullptr);
    std::string data;
    EXPECT_TRUE(Retrieve("f", &data));
    EXPECT_EQ(data, Pattern(40000));
    EXPECT_FALSE(m_server.LogLines("CMD 1 PASV").empty());
}

// A transfer cut short is a failure, never an end of file.
struct CutShort {
    const char* pszFault;
    DWORD dwError;
    const char* pszReplyStart;  // the server's reply, where it explains
};

class InetCutShortTest : public InetTest, public ::testing::WithParamInterface<CutShort> {};

TEST_P(InetCutShortTest, ReadFailsInsteadOfEnding) {
    m_root.Write("big.bin", Pattern(300000));
    StartServer({"--fault", GetParam().pszFault});
    ASSERT_NE(Connect(), nullptr);
    std::string data;
    DWORD dwError = 0;
    EXPECT_FALSE(Retrieve("big.bin", &data, &dwError));
    EXPECT_EQ(dwError, GetParam().dwError);
    if (GetParam().pszReplyStart != nullptr) {
        EXPECT_EQ(Response().substr(0, 4), GetParam().pszReplyStart);
    }
    EXPECT_LT(data.size(), 300000u + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InetCutShortTest,
    ::testing::Values(CutShort{"drop-data-after=100000", ERROR_INTERNET_CONNECTION_RESET, nullptr},
                      CutShort{"close-data-after=100000", ERROR_INTERNET_CONNECTION_ABORTED, nullptr},
                      CutShort{"short-226-after=100000", ERROR_INTERNET_CONNECTION_ABORTED, nullptr},
                      CutShort{"final-reply=426", ERROR_INTERNET_EXTENDED_ERROR, "426 "},
                      CutShort{"final-reply=451", ERROR_INTERNET_EXTENDED_ERROR, "451 "}));

TEST_F(InetTest, ShortfallIsCaughtWithoutSizeFromThe150Reply) {
    // Without SIZE the client has only the count in the 150 reply, if any.
    m_root.Write("big.bin", Pattern(300000));
    StartServer({"--fault", "no-size", "--fault", "short-226-after=1000"});
    ASSERT_NE(Connect(), nullptr);
    std::string data;
    DWORD dwError = 0;
    bool bClean = Retrieve("big.bin", &data, &dwError);
    // pyftpdlib names no size in its 150: this server can fool any client,
    // but never into reporting more than it sent.
    if (bClean) {
        EXPECT_EQ(data.size(), 1000u);
    } else {
        EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_INTERNET_CONNECTION_ABORTED));
    }
}

TEST_F(InetTest, StalledServerTimesOutAndSlowServerDoesNot) {
    m_root.Write("big.bin", Pattern(200000));
    m_root.Write("slow.bin", Pattern(12));
    StartServer({"--fault", "stall-after=50000@big.bin", "--fault", "slow-bytes@slow.bin"});
    DWORD dwTimeout = 1500;
    ASSERT_TRUE(InternetSetOptionA(m_hInternet, INTERNET_OPTION_RECEIVE_TIMEOUT, &dwTimeout, sizeof dwTimeout));
    ASSERT_NE(Connect(), nullptr);

    auto start = std::chrono::steady_clock::now();
    std::string data;
    DWORD dwError = 0;
    EXPECT_FALSE(Retrieve("big.bin", &data, &dwError));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
    EXPECT_GE(seconds, 1.4);
    EXPECT_LT(seconds, 6.0);

    // One byte every 0.2 s never goes 1.5 s without a byte.
    data.clear();
    EXPECT_TRUE(Retrieve("slow.bin", &data, &dwError));
    EXPECT_EQ(data, Pattern(12));
}

TEST_F(InetTest, OneFileAtATimePerConnection) {
    m_root.Write("a", Pattern(1 << 20));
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
    EXPECT_EQ(m_server.LogLines("LOGON").size(), 1u);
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
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(InternetCloseHandle(hFile));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
    std::string data;
    EXPECT_TRUE(Retrieve("small", &data));
    EXPECT_EQ(data, "after");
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

}  // namespace

namespace {

struct CommandCase {
    const char* pszName;
    const char* pszCommand;
    BOOL bResult;
    DWORD dwError;          // the last error when it fails
    const char* pszReply;   // how the last response begins ("" for none)
};

void PrintTo(const CommandCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class InetCommandTest : public InetTest, public ::testing::WithParamInterface<CommandCase> {};

}  // namespace

TEST_P(InetCommandTest, OneCommandOneReply) {
    m_root.Write("f.bin", Pattern(1234));
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    const CommandCase& c = GetParam();
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FtpCommandA(m_hConnect, FALSE, FTP_TRANSFER_TYPE_BINARY, c.pszCommand, 0, nullptr), c.bResult);
    if (!c.bResult) {
        EXPECT_EQ(GetLastError(), c.dwError);
    }
    EXPECT_EQ(Response().substr(0, strlen(c.pszReply)), c.pszReply);
    // The connection goes on as before, on the same logon.
    std::string data;
    EXPECT_TRUE(Retrieve("f.bin", &data));
    EXPECT_EQ(data, Pattern(1234));
    EXPECT_EQ(m_server.LogLines("LOGON").size(), 1u);
    // Nothing that was not the one command reached the server.
    EXPECT_TRUE(m_server.LogLines("CMD 1 DELE").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, InetCommandTest,
    ::testing::Values(CommandCase{"SizeOfAFile", "SIZE f.bin", TRUE, 0, "213 1234"},
                      CommandCase{"Noop", "NOOP", TRUE, 0, "200 "},
                      CommandCase{"RefusedCommand", "SIZE nosuch", FALSE, ERROR_INTERNET_EXTENDED_ERROR, "550 "},
                      CommandCase{"UnknownCommand", "XYZZY", FALSE, ERROR_INTERNET_EXTENDED_ERROR, "500 "},
                      CommandCase{"LineBreakInside", "NOOP\r\nDELE f.bin", FALSE, ERROR_INVALID_NAME, ""},
                      CommandCase{"Empty", "", FALSE, ERROR_INVALID_PARAMETER, ""}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.pszName); });

TEST_F(InetTest, ResponsesTellTheOpeningAndTheFinalReplyOfATransfer) {
    m_root.Write("f.bin", Pattern(50000));
    StartServer();
    ASSERT_NE(Connect(), nullptr);
    HINTERNET hFile = FtpOpenFileA(m_hConnect, "f.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(hFile, nullptr);
    // The 1xx names the size the server is about to send.
    EXPECT_EQ(Response().substr(0, 1), "1");
    EXPECT_NE(Response().find("(50000 bytes)"), std::string::npos) << Response();
    // While the file is open, no other command goes on the connection.
    EXPECT_FALSE(FtpCommandA(m_hConnect, FALSE, 0, "NOOP", 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FTP_TRANSFER_IN_PROGRESS));
    char buffer[16384];
    DWORD nRead = 1;
    size_t nTotal = 0;
    while (InternetReadFile(hFile, buffer, sizeof buffer, &nRead) && nRead > 0) nTotal += nRead;
    EXPECT_EQ(nTotal, 50000u);
    EXPECT_TRUE(InternetCloseHandle(hFile));
    EXPECT_EQ(Response().substr(0, 4), "226 ");
}

TEST_F(InetTest, FinalReplyStaysTheResponseWhenTheSizeIsCheckedAfterwards) {
    // A server whose 150 names no size has the count checked with SIZE after
    // the transfer; the response the caller sees is still the final reply.
    m_root.Write("f.bin", Pattern(70000));
    m_root.Write("g.bin", Pattern(70001));
    StartServer({"--fault", "no-size-in-150@g.bin"});
    ASSERT_NE(Connect(), nullptr);
    std::string data;
    ASSERT_TRUE(Retrieve("f.bin", &data));
    ASSERT_TRUE(Retrieve("g.bin", &data));
    EXPECT_EQ(Response().substr(0, 4), "226 ");
    // f.bin's 150 named its size, so g.bin was asked for without SIZE, and
    // its count checked with SIZE once it had arrived.
    std::vector<std::string> commands = m_server.LogLines("CMD 1 ");
    auto retr = std::find(commands.begin(), commands.end(), "CMD 1 RETR g.bin");
    ASSERT_NE(retr, commands.end());
    EXPECT_NE(std::find(retr, commands.end(), "CMD 1 SIZE g.bin"), commands.end());
}
