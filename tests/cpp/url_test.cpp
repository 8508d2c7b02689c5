// ftp:// URLs, server names with a port, and the netrc file's entries, each
// a table of cases read by the code the command reads them with.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "frontend/options/netrc.h"
#include "frontend/options/url.h"
#include "session/ftpsession.h"

namespace {

struct CUrlCase {
    const char* pszUrl;
    // What is read, or for a refused URL the words its reason holds.
    const char* pszServer;
    const char* pszHost;
    const char* pszUserId;    // null: no id given
    const char* pszPassword;  // null: no password given
    const char* pszPath;
    const char* pszRefusal;
};

const CUrlCase kUrlCases[] = {
    {"ftp://host/file", "host", "host", NULL, NULL, "file", NULL},
    {"FTP://Host/dir/file", "Host", "Host", NULL, NULL, "dir/file", NULL},
    {"ftp://host", "host", "host", NULL, NULL, "", NULL},
    {"ftp://host/", "host", "host", NULL, NULL, "", NULL},
    {"ftp://host//abs/file", "host", "host", NULL, NULL, "/abs/file", NULL},
    {"ftp://host:2121/f", "host:2121", "host", NULL, NULL, "f", NULL},
    {"ftp://host:21/f", "host", "host", NULL, NULL, "f", NULL},
    {"ftp://host:/f", "host", "host", NULL, NULL, "f", NULL},
    {"ftp://[::1]:2121/f", "[::1]:2121", "::1", NULL, NULL, "f", NULL},
    {"ftp://[::1]/f", "[::1]", "::1", NULL, NULL, "f", NULL},
    {"ftp://joe@host/f", "host", "host", "joe", NULL, "f", NULL},
    {"ftp://joe:@host/f", "host", "host", "joe", "", "f", NULL},
    {"ftp://joe:pa%3Ass%40w@host:99/a%20b", "host:99", "host", "joe", "pa:ss@w", "a b", NULL},
    // An "@" left unescaped in the id: the host follows the last one.
    {"ftp://joe@example.org:pw@host/f", "host", "host", "joe@example.org", "pw", "f", NULL},
    {"ftp://j%6Fe:p@host/dir/", "host", "host", "joe", "p", "dir/", NULL},
    {"ftp://host/100%25", "host", "host", NULL, NULL, "100%", NULL},
    {"ftp://host/a%2Fb", NULL, NULL, NULL, NULL, NULL, "%2F"},
    {"ftp://host/a%2fb", NULL, NULL, NULL, NULL, NULL, "%2F"},
    {"ftp://host/a%00b", NULL, NULL, NULL, NULL, NULL, "%00"},
    {"ftp://joe:a%00@host/f", NULL, NULL, NULL, NULL, NULL, "password holds %00"},
    {"ftp://host/a%zz", NULL, NULL, NULL, NULL, NULL, "two hexadecimal digits"},
    {"ftp://host/a%2", NULL, NULL, NULL, NULL, NULL, "two hexadecimal digits"},
    {"ftp://host/a%", NULL, NULL, NULL, NULL, NULL, "two hexadecimal digits"},
    {"ftp://joe:p%g1@host/f", NULL, NULL, NULL, NULL, NULL, "password holds a \"%\""},
    {"ftp:///f", NULL, NULL, NULL, NULL, NULL, "names no server"},
    {"ftp://joe:pw@/f", NULL, NULL, NULL, NULL, NULL, "names no server"},
    {"ftp://host:0/f", NULL, NULL, NULL, NULL, NULL, "port from 1 to 65535"},
    {"ftp://host:65536/f", NULL, NULL, NULL, NULL, NULL, "port from 1 to 65535"},
    {"ftp://host:21x/f", NULL, NULL, NULL, NULL, NULL, "port from 1 to 65535"},
    {"ftp://::1/f", NULL, NULL, NULL, NULL, NULL, "[IPv6 address]"},
    {"ftp://[::1/f", NULL, NULL, NULL, NULL, NULL, "[IPv6 address]"},
    {"ftp://h%41st/f", NULL, NULL, NULL, NULL, NULL, "server is not"},
};

class UrlCases : public ::testing::TestWithParam<CUrlCase> {};

TEST_P(UrlCases, ReadOrRefused) {
    const CUrlCase& c = GetParam();
    CFtpUrl url;
    char szError[512] = "";
    int bRead = ParseFtpUrl(c.pszUrl, &url, szError, sizeof szError);
    if (c.pszRefusal != NULL) {
        ASSERT_EQ(bRead, 0) << c.pszUrl;
        EXPECT_NE(strstr(szError, c.pszRefusal), nullptr) << szError;
        EXPECT_EQ(strchr(szError, '\n'), nullptr);
        return;
    }
    ASSERT_EQ(bRead, 1) << c.pszUrl << ": " << szError;
    EXPECT_STREQ(url.m_szServer, c.pszServer);
    EXPECT_STREQ(url.m_szHost, c.pszHost);
    EXPECT_EQ(url.m_bUserId, c.pszUserId != NULL ? 1 : 0);
    if (c.pszUserId != NULL) {
        EXPECT_STREQ(url.m_szUserId, c.pszUserId);
    }
    EXPECT_EQ(url.m_bPassword, c.pszPassword != NULL ? 1 : 0);
    if (c.pszPassword != NULL) {
        EXPECT_STREQ(url.m_szPassword, c.pszPassword);
    }
    EXPECT_STREQ(url.m_szPath, c.pszPath);
}

INSTANTIATE_TEST_SUITE_P(Urls, UrlCases, ::testing::ValuesIn(kUrlCases));

TEST(UrlPassword, ItsPlaceInTheTextIsWhatTheCommandLineWipes) {
    const char szUrl[] = "ftp://joe:pa%3Ass@host:2121/f";
    CFtpUrl url;
    char szError[256];
    ASSERT_EQ(ParseFtpUrl(szUrl, &url, szError, sizeof szError), 1);
    EXPECT_EQ(std::string(szUrl + url.m_nPasswordAt, url.m_nPasswordLength), "pa%3Ass");
}

TEST(UrlPassword, NoRefusalRepeatsIt) {
    CFtpUrl url;
    char szError[512];
    ASSERT_EQ(ParseFtpUrl("ftp://joe:Secret%zz@host/f", &url, szError, sizeof szError), 0);
    EXPECT_EQ(strstr(szError, "Secret"), nullptr) << szError;
    EXPECT_EQ(url.m_szPassword[0], '\0');
}

struct CServerCase {
    const char* pszText;
    const char* pszServer;  // as the session is given it; null: refused
    const char* pszHost;    // what the session connects to
    unsigned nPort;         // 0: the default
};

const CServerCase kServerCases[] = {
    {"host", "host", "host", 0},
    {"host:2121", "host:2121", "host", 2121},
    {"host:21", "host", "host", 21},
    {"host:0021", "host", "host", 21},
    {"127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1", 65535},
    {"::1", "::1", "::1", 0},
    {"fe80::1:2", "fe80::1:2", "fe80::1:2", 0},
    {"[::1]", "[::1]", "::1", 0},
    {"[::1]:2121", "[::1]:2121", "::1", 2121},
    {"[::1]:21", "[::1]", "::1", 21},
    {"", "", "", 0},
    {"host:", NULL, NULL, 0},
    {"host:0", NULL, NULL, 0},
    {"host:65536", NULL, NULL, 0},
    {"host:99999999999", NULL, NULL, 0},
    {"host:-1", NULL, NULL, 0},
    {"host:ftp", NULL, NULL, 0},
    {"[::1", NULL, NULL, 0},
    {"[::1]x", NULL, NULL, 0},
    {"[::1]:", NULL, NULL, 0},
};

class ServerCases : public ::testing::TestWithParam<CServerCase> {};

TEST_P(ServerCases, HostAndPort) {
    const CServerCase& c = GetParam();
    char szServer[kArgBuffer];
    char szError[512];
    int bRead = ReadServerName("server name", c.pszText, szServer, sizeof szServer, szError, sizeof szError);
    char szHost[kArgBuffer];
    INTERNET_PORT nPort = 1;
    int bSplit = FtpSplitHost(c.pszText, szHost, sizeof szHost, &nPort);
    if (c.pszServer == NULL) {
        EXPECT_EQ(bRead, 0) << c.pszText;
        EXPECT_EQ(bSplit, 0) << c.pszText;
        EXPECT_NE(strstr(szError, c.pszText), nullptr) << szError;
        return;
    }
    ASSERT_EQ(bRead, 1) << c.pszText << ": " << szError;
    EXPECT_STREQ(szServer, c.pszServer);
    ASSERT_EQ(bSplit, 1);
    EXPECT_STREQ(szHost, c.pszHost);
    EXPECT_EQ(nPort, c.nPort);
    // What the session is given parts the same way.
    ASSERT_EQ(FtpSplitHost(szServer, szHost, sizeof szHost, &nPort), 1);
    EXPECT_STREQ(szHost, c.pszHost);
    EXPECT_EQ(nPort == 0 ? 21u : nPort, c.nPort == 0 ? 21u : c.nPort);
}

INSTANTIATE_TEST_SUITE_P(ServerNames, ServerCases, ::testing::ValuesIn(kServerCases));

const char kNetrc[] =
    "# not a token the file knows\n"
    "machine alpha login ann password a1\n"
    "machine BETA\n"
    "    login bob\n"
    "    account acct\n"
    "    password b1\n"
    "machine beta login carol password c1\n"
    "macdef init\n"
    "machine gamma login mallory password m1\n"
    "\n"
    "machine gamma login gil password \"g 1 \\\"q\\\"\"\n"
    "machine delta login dan\n"
    "machine ::1 login six password p6\n"
    "default login anonymous password guest@\n";

struct CNetrcCase {
    const char* pszHost;
    const char* pszLogin;     // the URL's id, or null
    int bFound;
    const char* pszEntryLogin;
    const char* pszPassword;  // null: the entry has none
};

const CNetrcCase kNetrcCases[] = {
    {"alpha", NULL, 1, "ann", "a1"},
    {"ALPHA", NULL, 1, "ann", "a1"},
    {"beta", NULL, 1, "bob", "b1"},
    {"beta", "carol", 1, "carol", "c1"},
    {"beta", "bob", 1, "bob", "b1"},
    // A macro's lines, up to the empty line, are no entries.
    {"gamma", NULL, 1, "gil", "g 1 \"q\""},
    {"gamma", "mallory", 0, NULL, NULL},
    {"delta", NULL, 1, "dan", NULL},
    {"::1", NULL, 1, "six", "p6"},
    {"elsewhere", NULL, 1, "anonymous", "guest@"},
    {"alpha", "nobody", 0, NULL, NULL},
    {"elsewhere", "anonymous", 1, "anonymous", "guest@"},
};

class NetrcCases : public ::testing::TestWithParam<CNetrcCase> {};

TEST_P(NetrcCases, EntryForHostAndLogin) {
    const CNetrcCase& c = GetParam();
    CNetrcEntry entry;
    int bFound = FindNetrcEntry(kNetrc, strlen(kNetrc), c.pszHost, c.pszLogin, &entry);
    ASSERT_EQ(bFound, c.bFound) << c.pszHost;
    if (!bFound) return;
    EXPECT_EQ(entry.m_bLogin, 1);
    EXPECT_STREQ(entry.m_szLogin, c.pszEntryLogin);
    EXPECT_EQ(entry.m_bPassword, c.pszPassword != NULL ? 1 : 0);
    if (c.pszPassword != NULL) {
        EXPECT_STREQ(entry.m_szPassword, c.pszPassword);
    }
    EXPECT_EQ(entry.m_bTooLong, 0);
}

INSTANTIATE_TEST_SUITE_P(Netrc, NetrcCases, ::testing::ValuesIn(kNetrcCases));

TEST(Netrc, NoDefaultNoEntry) {
    const char szText[] = "machine a login x password y";
    CNetrcEntry entry;
    EXPECT_EQ(FindNetrcEntry(szText, strlen(szText), "b", NULL, &entry), 0);
    EXPECT_EQ(FindNetrcEntry(szText, 0, "a", NULL, &entry), 0);
}

TEST(Netrc, ALoginTooLongIsToldNotCut) {
    std::string text = "machine a login " + std::string(kArgBuffer + 10, 'x') + " password y";
    CNetrcEntry entry;
    ASSERT_EQ(FindNetrcEntry(text.data(), text.size(), "a", NULL, &entry), 1);
    EXPECT_EQ(entry.m_bTooLong, 1);
}

struct CPasswordCase {
    const char* pszText;
    int bHasPassword;
};

const CPasswordCase kPasswordCases[] = {
    {"machine a login x password y\n", 1},
    {"default password y", 1},
    {"machine a login x\n", 0},
    {"machine a login passwords\n", 0},
    // Within a macro the word is the macro's.
    {"macdef m\necho password\n\nmachine a login x\n", 0},
    {"", 0},
};

class NetrcPasswordCases : public ::testing::TestWithParam<CPasswordCase> {};

TEST_P(NetrcPasswordCases, PasswordFound) {
    const CPasswordCase& c = GetParam();
    EXPECT_EQ(NetrcHasPassword(c.pszText, strlen(c.pszText)), c.bHasPassword) << c.pszText;
}

INSTANTIATE_TEST_SUITE_P(Netrc, NetrcPasswordCases, ::testing::ValuesIn(kPasswordCases));

}  // namespace
