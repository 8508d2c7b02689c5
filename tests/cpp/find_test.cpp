// CFtpDirEntry, and CFtpSession::FindFiles through the real layer against
// pyftpdlib (which lists with MLSD, exact times) and vsftpd (LIST only, its
// times to the minute or the day) serving the same tree.  The session always dials port 21, so
// every server has a loopback address of its own.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "session/ftpsession.h"
#include "test_support.h"

namespace {

/// Seconds since 1970 of a UTC calendar time.
time_t Utc(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond) {
    struct tm parts = {};
    parts.tm_year = nYear - 1900;
    parts.tm_mon = nMonth - 1;
    parts.tm_mday = nDay;
    parts.tm_hour = nHour;
    parts.tm_min = nMinute;
    parts.tm_sec = nSecond;
    return timegm(&parts);
}

/// 100 ns units since 1601-01-01 UTC.
unsigned long long FileTimeValue(time_t nUnix) {
    return (static_cast<unsigned long long>(nUnix) + 11644473600ull) * 10000000ull;
}

unsigned long long Value(const FILETIME& time) {
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

/// The time a LIST line gives (vsftpd's rule, which is ls's): to the minute
/// for a time within the six months before now, else to the day.
time_t ListedTime(time_t nUnix) {
    const time_t nNow = time(nullptr);
    const bool bRecent = nUnix <= nNow && nNow - nUnix <= 182 * 86400;
    return bRecent ? nUnix / 60 * 60 : nUnix / 86400 * 86400;
}

/// The FILETIME value of a time, as the server's listing gives it.
unsigned long long ListedValue(EServer server, time_t nUnix) {
    return FileTimeValue(server == EServer::kVsftpd ? ListedTime(nUnix) : nUnix);
}

// ---------------------------------------------------------------------------
// CFtpDirEntry on its own

WIN32_FIND_DATA SampleData(const char* pszName) {
    WIN32_FIND_DATA data;
    memset(&data, 0xA5, sizeof data);  // fields the record must not look at
    data.dwFileAttributes = 0x80000021u;
    data.ftCreationTime = {0x11111111u, 0x81111111u};
    data.ftLastAccessTime = {0x22222222u, 0x82222222u};
    data.ftLastWriteTime = {0x33333333u, 0x83333333u};
    data.nFileSizeHigh = 0x80000004u;
    data.nFileSizeLow = 0xFFFFFFF5u;
    snprintf(data.cFileName, sizeof data.cFileName, "%s", pszName);
    return data;
}

void ExpectEmpty(const CFtpDirEntry& entry) {
    EXPECT_EQ(entry.dwFileAttributes, 0xFFFFFFFFu);
    EXPECT_EQ(Value(entry.ftCreationTime), 0u);
    EXPECT_EQ(Value(entry.ftLastAccessTime), 0u);
    EXPECT_EQ(Value(entry.ftLastWriteTime), 0u);
    EXPECT_EQ(entry.nFileSizeHigh, 0u);
    EXPECT_EQ(entry.nFileSizeLow, 0u);
    EXPECT_EQ(entry.pszFileName, nullptr);
}

TEST(DirEntry, LeadingFieldsLieAsInWin32FindData) {
    EXPECT_EQ(offsetof(CFtpDirEntry, dwFileAttributes), offsetof(WIN32_FIND_DATA, dwFileAttributes));
    EXPECT_EQ(offsetof(CFtpDirEntry, ftCreationTime), offsetof(WIN32_FIND_DATA, ftCreationTime));
    EXPECT_EQ(offsetof(CFtpDirEntry, ftLastAccessTime), offsetof(WIN32_FIND_DATA, ftLastAccessTime));
    EXPECT_EQ(offsetof(CFtpDirEntry, ftLastWriteTime), offsetof(WIN32_FIND_DATA, ftLastWriteTime));
    EXPECT_EQ(offsetof(CFtpDirEntry, nFileSizeHigh), offsetof(WIN32_FIND_DATA, nFileSizeHigh));
    EXPECT_EQ(offsetof(CFtpDirEntry, nFileSizeLow), offsetof(WIN32_FIND_DATA, nFileSizeLow));
}

TEST(DirEntry, ConstructedRecordHoldsNoEntry) {
    CFtpDirEntry entry;
    ExpectEmpty(entry);
}

TEST(DirEntry, AssignCopiesTheLeadingFieldsUnchangedAndTakesItsOwnName) {
    WIN32_FIND_DATA data = SampleData("some name.txt");
    CFtpDirEntry entry;
    EXPECT_EQ(entry.Assign(&data), 1);
    EXPECT_EQ(memcmp(&entry, &data, offsetof(WIN32_FIND_DATA, dwReserved0)), 0)
        << "the six leading fields differ";
    ASSERT_NE(entry.pszFileName, nullptr);
    EXPECT_STREQ(entry.pszFileName, "some name.txt");
    EXPECT_NE(entry.pszFileName, data.cFileName);
    // The record's name is a copy: the service's buffer is reused for the next entry.
    snprintf(data.cFileName, sizeof data.cFileName, "%s", "next");
    EXPECT_STREQ(entry.pszFileName, "some name.txt");
}

TEST(DirEntry, AssignNullResetsToTheConstructedState) {
    WIN32_FIND_DATA data = SampleData("x");
    CFtpDirEntry entry;
    ASSERT_EQ(entry.Assign(&data), 1);
    EXPECT_EQ(entry.Assign(nullptr), 1);
    ExpectEmpty(entry);
    EXPECT_EQ(entry.Assign(nullptr), 1);
    ExpectEmpty(entry);
}

// Run in the ASan build as well: its leak check proves that every old name
// is freed.  Here the heap in use must not grow with the reassignments.
TEST(DirEntry, AssigningAgainFreesThePreviousName) {
    std::string longName(200, 'n');
    WIN32_FIND_DATA first = SampleData(longName.c_str());
    WIN32_FIND_DATA second = SampleData("second");
    second.nFileSizeLow = 42;
    CFtpDirEntry entry;
    ASSERT_EQ(entry.Assign(&first), 1);
    const size_t nHeapBefore = mallinfo2().uordblks;
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(entry.Assign(i % 2 == 0 ? &second : &first), 1);
    EXPECT_LT(mallinfo2().uordblks, nHeapBefore + 64 * 1024) << "names of earlier assignments were kept";
    ASSERT_EQ(entry.Assign(&second), 1);
    EXPECT_STREQ(entry.pszFileName, "second");
    EXPECT_EQ(entry.nFileSizeLow, 42u);
}

// ---------------------------------------------------------------------------
// The tree both servers serve

struct CNode {
    std::string path;  // below the root
    bool bDirectory;
    long long nSize;
    time_t nModified;
};

/// Directories are midnights, far enough back that LIST shows the year.
/// Files carry seconds, one of them within the last six months (LIST then
/// shows the time of day and no year).  That time is taken once: the tree
/// is made and later compared, and a minute may turn between the two.
std::vector<CNode> Tree() {
    static const time_t nRecent = (time(nullptr) - 10 * 86400) / 60 * 60 + 17;
    return {
        {"pub/a.txt", false, 5, Utc(2025, 3, 4, 5, 6, 7)},
        {"pub/b.txt", false, 3, Utc(2024, 11, 30, 23, 59, 59)},
        {"pub/notes.md", false, 10, nRecent},
        {"pub/with space.txt", false, 7, Utc(2023, 7, 8, 9, 10, 11)},
        {"pub/big", false, 5ll << 30, Utc(2022, 2, 3, 4, 5, 6)},
        {"pub/sub/inner.txt", false, 2, Utc(2021, 6, 7, 8, 9, 10)},
        // Deepest directories last: writing into a directory moves its time.
        {"pub/sub", true, 0, Utc(2025, 1, 2, 0, 0, 0)},
        {"pub", true, 0, Utc(2024, 6, 1, 0, 0, 0)},
        {"incoming", true, 0, Utc(2024, 5, 1, 0, 0, 0)},
    };
}

/// The record a node should give: name, attributes, size, time to the second.
struct CExpected {
    DWORD dwAttributes;
    DWORD nSizeHigh, nSizeLow;
    unsigned long long nWriteTime;
};

std::map<std::string, CExpected> ExpectedRecords(EServer server) {
    std::map<std::string, CExpected> records;
    for (const CNode& node : Tree()) {
        std::string name = node.path.substr(node.path.rfind('/') + 1);
        unsigned long long nSize = node.bDirectory ? 0 : static_cast<unsigned long long>(node.nSize);
        records[node.path] = {node.bDirectory ? 0x10u : 0x80u, static_cast<DWORD>(nSize >> 32),
                              static_cast<DWORD>(nSize & 0xFFFFFFFFu), ListedValue(server, node.nModified)};
    }
    return records;
}

/// A record that FindFiles must leave alone.
void MakeSentinel(CFtpDirEntry* pEntry) {
    WIN32_FIND_DATA data = SampleData("sentinel");
    pEntry->Assign(&data);
}

bool IsUntouchedSentinel(const CFtpDirEntry& entry) {
    WIN32_FIND_DATA data = SampleData("sentinel");
    return entry.pszFileName != nullptr && strcmp(entry.pszFileName, "sentinel") == 0 &&
           memcmp(&entry, &data, offsetof(WIN32_FIND_DATA, dwReserved0)) == 0;
}

class CFindFixture {
protected:
    void MakeTree() {
        // A directory without files of its own.
        ASSERT_EQ(mkdir((m_root.Path() + "/incoming").c_str(), 0755), 0);
        for (const CNode& node : Tree()) {
            if (node.bDirectory) continue;
            if (node.nSize > (1 << 20)) {
                m_root.Write(node.path, "");
                m_root.Sparse(node.path, node.nSize);
            } else {
                m_root.Write(node.path, std::string(static_cast<size_t>(node.nSize), 'd'));
            }
        }
        for (const CNode& node : Tree()) {
            struct utimbuf times = {node.nModified, node.nModified};
            ASSERT_EQ(utime((m_root.Path() + "/" + node.path).c_str(), &times), 0) << node.path;
        }
    }

    void StartServer(EServer server) {
        m_eServer = server;
        CServerOptions options;
        options.eKind = server;
        options.root = m_root.Path();
        options.nPort = 21;
        ASSERT_TRUE(m_server.Start(options)) << m_server.Failure();
        m_address = m_server.Host();
    }

    void StopServer() { m_server.Stop(); }

    /// The command lines the server has received so far.
    std::vector<std::string> Commands() const { return m_server.Commands(); }

    /// Anonymous logon through the session's own Connect, on port 21.
    static bool Connect(CFtpSession* pSession, const std::string& address) {
        return pSession->Connect(address.c_str(), nullptr, nullptr, nullptr) != nullptr;
    }

    /// Checks that every filled record is the one its name says, its time
    /// as the server's listing gives it, and that the names are expected (in
    /// any order: the server's).
    void ExpectRecords(const CFtpDirEntry* pEntries, int nCount, const std::string& directory,
                       std::vector<std::string> expectedNames) const {
        const std::map<std::string, CExpected> model = ExpectedRecords(m_eServer);
        std::vector<std::string> names;
        for (int i = 0; i < nCount; ++i) {
            const CFtpDirEntry& entry = pEntries[i];
            ASSERT_NE(entry.pszFileName, nullptr) << "record " << i;
            std::string name = entry.pszFileName;
            names.push_back(name);
            EXPECT_NE(name, ".");
            EXPECT_NE(name, "..");
            auto it = model.find(directory.empty() ? name : directory + "/" + name);
            if (it == model.end()) {
                ADD_FAILURE() << "unexpected entry " << name;
                continue;
            }
            SCOPED_TRACE(name);
            EXPECT_EQ(entry.dwFileAttributes, it->second.dwAttributes);
            EXPECT_EQ(entry.nFileSizeHigh, it->second.nSizeHigh);
            EXPECT_EQ(entry.nFileSizeLow, it->second.nSizeLow);
            EXPECT_EQ(Value(entry.ftLastWriteTime), it->second.nWriteTime)
                << "off by " << (static_cast<long long>(Value(entry.ftLastWriteTime)) -
                                 static_cast<long long>(it->second.nWriteTime)) / 10000000
                << " s";
        }
        std::sort(names.begin(), names.end());
        std::sort(expectedNames.begin(), expectedNames.end());
        EXPECT_EQ(names, expectedNames);
    }

    CScratchDir m_root;
    EServer m_eServer = EServer::kPyftpdlib;
    std::string m_address;
    CTestServer m_server;
    CFtpSession m_session;  // last: logs off before the server stops
};

// ---------------------------------------------------------------------------
// Patterns

struct CPatternCase {
    const char* pszLabel;
    const char* pszPattern;
    const char* pszDirectory;  // where the entries live, below the root
    std::vector<std::string> names;
};

const std::vector<std::string> kPubNames = {"a.txt", "b.txt", "notes.md", "with space.txt", "big", "sub"};

const CPatternCase kPatternCases[] = {
    {"Directory", "pub", "pub", kPubNames},
    {"DirectoryWithSlash", "pub/", "pub", kPubNames},
    {"AllInDirectory", "pub/*", "pub", kPubNames},
    {"RootStar", "*", "", {"pub", "incoming"}},
    {"Subdirectory", "pub/sub", "pub/sub", {"inner.txt"}},
    {"FileName", "pub/a.txt", "pub", {"a.txt"}},
    {"NameWithSpaces", "pub/with space.txt", "pub", {"with space.txt"}},
    {"LargeFile", "pub/big", "pub", {"big"}},
    {"StarDotTxt", "pub/*.txt", "pub", {"a.txt", "b.txt", "with space.txt"}},
    {"QuestionMark", "pub/?.txt", "pub", {"a.txt", "b.txt"}},
    // "a.txt" has its only t after the dot.
    {"StarInTheMiddle", "pub/*t*.*", "pub", {"notes.md", "with space.txt"}},
    {"NoMatch", "pub/*.zip", "pub", {}},
    {"MissingFile", "pub/missing.txt", "pub", {}},
    {"MissingDirectory", "nowhere/*", "", {}},
};

void PrintTo(const CPatternCase& c, std::ostream* pOut) {
    *pOut << '"' << c.pszPattern << '"';
}

class FindPatternTest : public CFindFixture,
                        public ::testing::TestWithParam<std::tuple<EServer, CPatternCase>> {
protected:
    void SetUp() override {
        MakeTree();
        StartServer(std::get<0>(GetParam()));
    }
};

TEST_P(FindPatternTest, FillsOneRecordPerMatchingEntryAndLeavesTheRestAlone) {
    const CPatternCase& c = std::get<1>(GetParam());
    ASSERT_TRUE(Connect(&m_session, m_address));
    CFtpDirEntry entries[16];
    for (CFtpDirEntry& entry : entries) MakeSentinel(&entry);

    int nCount = m_session.FindFiles(c.pszPattern, entries, 16, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(nCount, static_cast<int>(c.names.size()));
    ExpectRecords(entries, nCount, c.pszDirectory, c.names);
    for (int i = nCount; i < 16; ++i) EXPECT_TRUE(IsUntouchedSentinel(entries[i])) << "record " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, FindPatternTest,
    ::testing::Combine(::testing::Values(EServer::kPyftpdlib, EServer::kVsftpd),
                       ::testing::ValuesIn(kPatternCases)),
    [](const ::testing::TestParamInfo<std::tuple<EServer, CPatternCase>>& info) {
        return ServerName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).pszLabel;
    });

// ---------------------------------------------------------------------------
// The array's limit, and the rest of FindFiles on both servers

class FindTest : public CFindFixture, public ::testing::TestWithParam<EServer> {
protected:
    void SetUp() override {
        MakeTree();
        StartServer(GetParam());
    }
};

// The big file's size needs both halves; its time comes to the second from
// MLSD, to the day from an old file's LIST line.
TEST_P(FindTest, LargeFileHasItsSixtyFourBitSizeAndKnownTime) {
    ASSERT_TRUE(Connect(&m_session, m_address));
    CFtpDirEntry entry;
    ASSERT_EQ(m_session.FindFiles("pub/big", &entry, 1, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(entry.nFileSizeHigh, 1u);
    EXPECT_EQ(entry.nFileSizeLow, 0x40000000u);
    EXPECT_EQ(Value(entry.ftLastWriteTime), ListedValue(GetParam(), Utc(2022, 2, 3, 4, 5, 6)));
    EXPECT_EQ(entry.dwFileAttributes, 0x80u);

    CFtpDirEntry known;
    ASSERT_EQ(m_session.FindFiles("pub/a.txt", &known, 1, nullptr, nullptr, nullptr, nullptr), 1);
    // 2025-03-04 05:06:07 UTC (or its midnight) in 100 ns units since 1601.
    EXPECT_EQ(Value(known.ftLastWriteTime),
              GetParam() == EServer::kVsftpd ? 133855200000000000ull : 133855383670000000ull);
}

// A listing is one command however many entries it has: no time is asked
// for entry by entry.
TEST_P(FindTest, AListingSendsNoCommandPerEntry) {
    ASSERT_TRUE(Connect(&m_session, m_address));
    const size_t nSentBefore = Commands().size();
    CFtpDirEntry entries[16];
    ASSERT_EQ(m_session.FindFiles("pub/*", entries, 16, nullptr, nullptr, nullptr, nullptr), 6);
    std::vector<std::string> sent = Commands();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(nSentBefore));
    for (const std::string& command : sent) EXPECT_NE(command.compare(0, 4, "MDTM"), 0) << command;
    EXPECT_LE(sent.size(), 5u) << testing::PrintToString(sent);
}

TEST_P(FindTest, NoRoomMeansNoRecordAndTheSearchIsReleased) {
    ASSERT_TRUE(Connect(&m_session, m_address));
    CFtpDirEntry entries[2];
    for (CFtpDirEntry& entry : entries) MakeSentinel(&entry);
    for (int nMax : {0, -1}) {
        EXPECT_EQ(m_session.FindFiles("pub", entries, nMax, nullptr, nullptr, nullptr, nullptr), 0) << nMax;
        EXPECT_TRUE(IsUntouchedSentinel(entries[0]));
        EXPECT_TRUE(IsUntouchedSentinel(entries[1]));
    }
    // A search left open would keep the connection busy.
    ASSERT_EQ(m_session.FindFiles("pub/a.txt", entries, 1, nullptr, nullptr, nullptr, nullptr), 1);
    ExpectRecords(entries, 1, "pub", {"a.txt"});
}

TEST_P(FindTest, MoreEntriesThanRoomFillExactlyTheRoom) {
    ASSERT_TRUE(Connect(&m_session, m_address));
    CFtpDirEntry entries[5];
    for (CFtpDirEntry& entry : entries) MakeSentinel(&entry);
    ASSERT_EQ(m_session.FindFiles("pub", entries, 3, nullptr, nullptr, nullptr, nullptr), 3);
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i)
        if (entries[i].pszFileName != nullptr) names.push_back(entries[i].pszFileName);
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& name : names)
        EXPECT_NE(std::find(kPubNames.begin(), kPubNames.end(), name), kPubNames.end()) << name;
    ExpectRecords(entries, 3, "pub", names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "an entry was given twice";
    EXPECT_TRUE(IsUntouchedSentinel(entries[3]));
    EXPECT_TRUE(IsUntouchedSentinel(entries[4]));

    // Exactly as many as there are, then the connection goes on.
    CFtpDirEntry all[6];
    ASSERT_EQ(m_session.FindFiles("pub", all, 6, nullptr, nullptr, nullptr, nullptr), 6);
    ExpectRecords(all, 6, "pub", kPubNames);
}

// A line break would end the listing command early and send the rest as a
// command of its own: the pattern is refused before anything is sent.
TEST_P(FindTest, LineBreakInThePatternIsRefusedBeforeAnythingIsSent) {
    ASSERT_TRUE(Connect(&m_session, m_address));
    const std::vector<std::string> sentBefore = Commands();
    ASSERT_FALSE(sentBefore.empty()) << "the server log shows no logon";
    CFtpDirEntry entries[4];
    for (CFtpDirEntry& entry : entries) MakeSentinel(&entry);
    for (const char* pszPattern : {"pub\r\nDELE pub/a.txt", "pub\nDELE pub/a.txt", "pub\rDELE pub/a.txt",
                                   "pub/*\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(pszPattern)));
        EXPECT_EQ(m_session.FindFiles(pszPattern, entries, 4, nullptr, nullptr, nullptr, nullptr), 0);
        for (const CFtpDirEntry& entry : entries) EXPECT_TRUE(IsUntouchedSentinel(entry));
    }
    EXPECT_EQ(Commands(), sentBefore);
    // And the connection is as good as before.
    EXPECT_EQ(m_session.FindFiles("pub/a.txt", entries, 4, nullptr, nullptr, nullptr, nullptr), 1);
}

// FindFiles logs on by itself when the session holds no connection, and the
// connection stays for what follows.
TEST_P(FindTest, LogsOnByItselfAndKeepsTheConnection) {
    CFtpDirEntry entries[8];
    ASSERT_EQ(m_session.FindFiles("pub/*.txt", entries, 8, m_address.c_str(), nullptr, nullptr, nullptr), 3);
    ExpectRecords(entries, 3, "pub", {"a.txt", "b.txt", "with space.txt"});
    HINTERNET hConnect = m_session.m_hConnect;
    EXPECT_NE(hConnect, nullptr);
    EXPECT_EQ(m_session.FindFiles("pub/sub", entries, 8, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(m_session.m_hConnect, hConnect);
    int nLogons = 0;
    for (const std::string& command : Commands()) nLogons += command.compare(0, 5, "USER ") == 0;
    EXPECT_EQ(nLogons, 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, FindTest, ::testing::Values(EServer::kPyftpdlib, EServer::kVsftpd),
                         [](const ::testing::TestParamInfo<EServer>& info) { return ServerName(info.param); });

// ---------------------------------------------------------------------------
// ListDirectory: a listing counts only where the server showed it is that
// directory's.  pyftpdlib lists with MLSD, which it refuses for a file or a
// missing name; vsftpd lists with LIST, which answers a file with its line
// and a missing name with nothing, and a short answer is checked by CWD.

struct CListCase {
    const char* pszLabel;
    const char* pszDirectory;
    bool bListed;
    std::vector<std::string> names;
    bool bEntered;  // LIST's answer may be no listing: CWD checks it
};

// A file's LIST answer is its own line, named as the name listed; one entry
// of another name is a directory's.
const CListCase kListCases[] = {
    {"Directory", "pub", true, kPubNames, false},
    {"OneEntry", "pub/sub", true, {"inner.txt"}, false},
    {"OneEntryWithSlash", "pub/sub/", true, {"inner.txt"}, false},
    {"Empty", "incoming", true, {}, true},
    {"File", "pub/a.txt", false, {}, true},
    {"Missing", "nowhere", false, {}, true},
};

void PrintTo(const CListCase& c, std::ostream* pOut) {
    *pOut << '"' << c.pszDirectory << '"';
}

class ListDirectoryTest : public CFindFixture,
                          public ::testing::TestWithParam<std::tuple<EServer, CListCase>> {
protected:
    void SetUp() override {
        MakeTree();
        StartServer(std::get<0>(GetParam()));
    }

    std::vector<std::string> SentSince(size_t nBefore, const char* pszVerb) const {
        std::vector<std::string> sent;
        std::vector<std::string> all = Commands();
        for (size_t i = nBefore; i < all.size(); ++i)
            if (all[i].compare(0, strlen(pszVerb), pszVerb) == 0) sent.push_back(all[i]);
        return sent;
    }
};

TEST_P(ListDirectoryTest, ListsOnlyWhatTheServerShowsIsTheDirectory) {
    const CListCase& c = std::get<1>(GetParam());
    const bool bByList = std::get<0>(GetParam()) == EServer::kVsftpd;
    ASSERT_TRUE(Connect(&m_session, m_address));
    for (int nTime = 1; nTime <= 2; ++nTime) {
        SCOPED_TRACE(nTime);
        const size_t nBefore = Commands().size();
        CFtpDirEntry entries[16];
        for (CFtpDirEntry& entry : entries) MakeSentinel(&entry);
        int nFound = -1;
        int bListed = m_session.ListDirectory(c.pszDirectory, entries, 16, &nFound);
        std::string reason = bListed ? "" : CFtpSession::ErrorText();
        ASSERT_EQ(bListed, c.bListed ? 1 : 0) << reason;
        if (c.bListed) {
            ASSERT_EQ(nFound, static_cast<int>(c.names.size()));
            std::string directory = c.pszDirectory;
            if (directory.back() == '/') directory.pop_back();
            ExpectRecords(entries, nFound, directory, c.names);
        } else {
            EXPECT_EQ(nFound, 0);
            // The server's refusal, of the listing or of the CWD.
            EXPECT_TRUE(!reason.empty() && reason[0] == '5') << reason;
        }
        for (int i = std::max(1, nFound); i < 16; ++i) EXPECT_TRUE(IsUntouchedSentinel(entries[i])) << "record " << i;
        // MLSD is believed; a LIST answer of no or one entry is checked by
        // entering the directory, and the logon directory is entered again
        // (PWD asked for it once, on the connection's first check).
        std::vector<std::string> expected;
        if (bByList && c.bEntered) {
            expected.push_back(std::string("CWD ") + c.pszDirectory);
            if (c.bListed) expected.push_back("CWD /");
        }
        EXPECT_EQ(SentSince(nBefore, "CWD "), expected);
        EXPECT_EQ(SentSince(nBefore, "PWD").size(), nTime == 1 && !expected.empty() ? 1u : 0u);
        // Later names are still the logon directory's.
        CFtpDirEntry file;
        EXPECT_EQ(m_session.FindFiles("pub/a.txt", &file, 1, nullptr, nullptr, nullptr, nullptr), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Directories, ListDirectoryTest,
    ::testing::Combine(::testing::Values(EServer::kPyftpdlib, EServer::kVsftpd), ::testing::ValuesIn(kListCases)),
    [](const ::testing::TestParamInfo<std::tuple<EServer, CListCase>>& info) {
        return ServerName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).pszLabel;
    });

/// Starts a pyftpdlib server on root with args and logs session on to it,
/// with its status messages collected (and none of the logon's kept).
bool StartAndLogOn(CTestServer* pServer, const CScratchDir& root, const std::vector<std::string>& args,
                   CFtpSession* pSession) {
    CServerOptions options;
    options.root = root.Path();
    options.nPort = 21;
    options.args = args;
    if (!pServer->Start(options)) {
        ADD_FAILURE() << pServer->Failure();
        return false;
    }
    pSession->m_pfnStatus = CollectStatus;
    if (pSession->Connect(pServer->Host().c_str(), nullptr, nullptr, nullptr) == nullptr) {
        ADD_FAILURE() << "no logon";
        return false;
    }
    StatusMessages().clear();
    return true;
}

// A listing past the layer's 64 MiB is refused with a code and a status
// message that say so, and the connection serves the next search.
TEST(FindLimit, ListingPastTheCapIsReportedAsSuch) {
    CScratchDir root;
    root.Write("huge/.keep", "");
    root.Write("pub/a.txt", "x");
    CTestServer server;
    CFtpSession session;
    ASSERT_TRUE(StartAndLogOn(&server, root, {"--fault", "huge-listing=" + std::to_string(72 << 20) + "@huge"},
                              &session));

    CFtpDirEntry entries[4];
    EXPECT_EQ(session.FindFiles("huge/*", entries, 4, nullptr, nullptr, nullptr, nullptr), 0);
    const std::string reason = MessageFor(PELMOR_ERROR_FTP_LISTING_TOO_LARGE);
    EXPECT_NE(reason.find("64 MiB"), std::string::npos) << reason;
    EXPECT_EQ(StatusMessages(), std::vector<std::string>{"Error listing huge/*: " + reason});

    WIN32_FIND_DATA data;
    HINTERNET hFind = FtpFindFirstFileA(session.m_hConnect, "huge/*", &data, 0, 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(PELMOR_ERROR_FTP_LISTING_TOO_LARGE));
    EXPECT_EQ(hFind, nullptr);
    if (hFind != nullptr) InternetCloseHandle(hFind);

    StatusMessages().clear();
    ASSERT_EQ(session.FindFiles("pub/*", entries, 4, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_STREQ(entries[0].pszFileName, "a.txt");
    EXPECT_TRUE(StatusMessages().empty());
}

// Listing lines that cannot be read as entries give none; the search counts
// them, the session tells them once, and a search that found nothing else
// still has them.
TEST(FindUnread, LinesThatCannotBeReadAreCountedAndTold) {
    CScratchDir root;
    root.Write("pub/a.txt", "x");
    ASSERT_EQ(mkdir((root.Path() + "/none").c_str(), 0755), 0);
    for (const char* pszFault : {"raw-listing", "raw-list"}) {
        SCOPED_TRACE(pszFault);
        CTestServer server;
        CFtpSession session;
        ASSERT_TRUE(StartAndLogOn(
            &server, root, {"--fault", std::string(pszFault) + "=type=file;size=5;modify=20261301000000; bad.txt"},
            &session));

        CFtpDirEntry entries[4];
        ASSERT_EQ(session.FindFiles("pub/*", entries, 4, nullptr, nullptr, nullptr, nullptr), 1);
        EXPECT_STREQ(entries[0].pszFileName, "a.txt");
        EXPECT_EQ(session.UnreadListingLines(), 1);
        EXPECT_EQ(StatusMessages(), std::vector<std::string>{"Listing pub/*: 1 of its lines could not be read"});

        // The layer's own answer, on the search handle and on the connection.
        WIN32_FIND_DATA data;
        HINTERNET hFind = FtpFindFirstFileA(session.m_hConnect, "pub/*", &data, 0, 0);
        ASSERT_NE(hFind, nullptr);
        DWORD dwUnread = 0, dwLength = sizeof dwUnread;
        EXPECT_TRUE(InternetQueryOptionA(hFind, PELMOR_OPTION_UNREAD_LISTING_LINES, &dwUnread, &dwLength));
        EXPECT_EQ(dwUnread, 1u);
        EXPECT_EQ(dwLength, sizeof(DWORD));
        DWORD dwSet = 0;
        EXPECT_FALSE(InternetSetOptionA(hFind, PELMOR_OPTION_UNREAD_LISTING_LINES, &dwSet, sizeof dwSet));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_OPTION));
        InternetCloseHandle(hFind);

        // Only the unreadable line: no entry and no search handle, but the count.
        StatusMessages().clear();
        EXPECT_EQ(session.FindFiles("none/*", entries, 4, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(session.FoundNone(), 1);
        EXPECT_EQ(session.UnreadListingLines(), 1);
        EXPECT_EQ(StatusMessages(),
                  std::vector<std::string>{"Listing none/*: 1 of its lines could not be read"});
        session.Close();
    }

    // A listing every line of which is read tells nothing.
    CTestServer server;
    CFtpSession session;
    ASSERT_TRUE(StartAndLogOn(&server, root, {}, &session));
    CFtpDirEntry entries[4];
    ASSERT_EQ(session.FindFiles("pub/*", entries, 4, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(session.UnreadListingLines(), 0);
    EXPECT_TRUE(StatusMessages().empty());
}

// ---------------------------------------------------------------------------
// One tree, two servers, two listing commands: the same records.

/// All of a record, to compare listings from two servers.
struct CRecord {
    std::string name;
    DWORD dwAttributes;
    unsigned long long nCreation, nAccess, nWrite;
    DWORD nSizeHigh, nSizeLow;
    bool operator<(const CRecord& other) const { return name < other.name; }
    bool operator==(const CRecord& other) const {
        return name == other.name && dwAttributes == other.dwAttributes && nCreation == other.nCreation &&
               nAccess == other.nAccess && nWrite == other.nWrite && nSizeHigh == other.nSizeHigh &&
               nSizeLow == other.nSizeLow;
    }
};

// GoogleTest prints a record by its fields when two listings differ.
void PrintTo(const CRecord& record, std::ostream* pOut) {
    *pOut << "{" << record.name << " attributes 0x" << std::hex << record.dwAttributes << std::dec << " times "
          << record.nCreation << "/" << record.nAccess << "/" << record.nWrite << " size "
          << ((static_cast<unsigned long long>(record.nSizeHigh) << 32) | record.nSizeLow) << "}";
}

class FindBothServersTest : public CFindFixture, public ::testing::Test {
protected:
    void SetUp() override { MakeTree(); }

    /// Every pattern's records from one server, sorted by name.
    std::vector<std::vector<CRecord>> ListWith(EServer server, const std::vector<const char*>& patterns) {
        std::vector<std::vector<CRecord>> listings;
        StartServer(server);
        CFtpSession session;
        if (!Connect(&session, m_address)) {
            ADD_FAILURE() << "no logon to " << ServerName(server);
            StopServer();
            return listings;
        }
        for (const char* pszPattern : patterns) {
            CFtpDirEntry entries[16];
            int nCount = session.FindFiles(pszPattern, entries, 16, nullptr, nullptr, nullptr, nullptr);
            std::vector<CRecord> records;
            for (int i = 0; i < nCount; ++i) {
                const CFtpDirEntry& e = entries[i];
                records.push_back({e.pszFileName != nullptr ? e.pszFileName : "(null)", e.dwFileAttributes,
                                   Value(e.ftCreationTime), Value(e.ftLastAccessTime), Value(e.ftLastWriteTime),
                                   e.nFileSizeHigh, e.nFileSizeLow});
            }
            std::sort(records.begin(), records.end());
            listings.push_back(records);
        }
        session.Close();
        m_listingCommand = "";
        for (const std::string& command : Commands())
            if (command == "MLSD" || command.compare(0, 5, "MLSD ") == 0 || command == "LIST" ||
                command.compare(0, 5, "LIST ") == 0)
                m_listingCommand = command.substr(0, 4);
        StopServer();
        return listings;
    }

    std::string m_listingCommand;
};

// The same records but for the times, which LIST gives to the minute or the
// day only.
TEST_F(FindBothServersTest, SameTreeGivesIdenticalRecords) {
    const std::vector<const char*> patterns = {"pub", "*", "pub/sub", "pub/*.txt", "pub/big"};
    std::vector<std::vector<CRecord>> fromPyftpdlib = ListWith(EServer::kPyftpdlib, patterns);
    EXPECT_EQ(m_listingCommand, "MLSD");
    std::vector<std::vector<CRecord>> fromVsftpd = ListWith(EServer::kVsftpd, patterns);
    EXPECT_EQ(m_listingCommand, "LIST");
    ASSERT_EQ(fromPyftpdlib.size(), patterns.size());
    ASSERT_EQ(fromVsftpd.size(), patterns.size());
    const long long kUnixToFileTime = 11644473600LL;
    auto listed = [&](unsigned long long nValue) {
        time_t nUnix = static_cast<time_t>(static_cast<long long>(nValue / 10000000ull) - kUnixToFileTime);
        return ListedValue(EServer::kVsftpd, nUnix);
    };
    for (std::vector<CRecord>& records : fromPyftpdlib) {
        for (CRecord& record : records) {
            record.nCreation = listed(record.nCreation);
            record.nAccess = listed(record.nAccess);
            record.nWrite = listed(record.nWrite);
        }
    }
    for (size_t i = 0; i < patterns.size(); ++i) {
        SCOPED_TRACE(patterns[i]);
        EXPECT_FALSE(fromPyftpdlib[i].empty());
        EXPECT_EQ(fromPyftpdlib[i], fromVsftpd[i]);
    }
}

}  // namespace
