// CFtpSession::PutFile through the real layer, against pyftpdlib (a user with
// write permission) and vsftpd (anonymous uploads into incoming/).  The
// session always dials port 21, so every server has a loopback address of
// its own.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "session/ftpsession.h"
#include "test_support.h"

namespace {

const unsigned kBlock = 16384;

std::vector<std::string>& g_messages = StatusMessages();
const FtpStatusProc Collect = CollectStatus;

std::string Progress(long long nTotal) {
    return std::to_string(nTotal) + " bytes transferred";
}

/// 64-bit FNV-1a, to compare large files without holding them.
class CChecksum {
public:
    void Add(const void* pData, size_t nLength) {
        const unsigned char* p = static_cast<const unsigned char*>(pData);
        for (size_t i = 0; i < nLength; ++i) m_nHash = (m_nHash ^ p[i]) * 0x100000001b3ull;
    }
    uint64_t Value() const { return m_nHash; }

private:
    uint64_t m_nHash = 0xcbf29ce484222325ull;
};

/// -1 when the file is missing.
long long FileSize(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

/// A source that hands out data in turn: chunks gives the counts to yield
/// (cycled; the capacity when empty).  nCapacitySeen is the largest capacity
/// the session offered; hook runs before every call but the first.
struct CSource {
    std::string data;
    size_t nOffset = 0;
    std::vector<unsigned> chunks;
    int nCalls = 0;
    unsigned nCapacitySeen = 0;
    unsigned nCapacityLeast = ~0u;
    void (*pfnHook)(CSource*) = nullptr;
    void* pHookContext = nullptr;
};

unsigned FromSource(void* pBuffer, unsigned nCapacity, void* pContext) {
    CSource* pSource = static_cast<CSource*>(pContext);
    if (pSource->nCalls > 0 && pSource->pfnHook != nullptr) pSource->pfnHook(pSource);
    pSource->nCapacitySeen = std::max(pSource->nCapacitySeen, nCapacity);
    pSource->nCapacityLeast = std::min(pSource->nCapacityLeast, nCapacity);
    unsigned nWanted = pSource->chunks.empty()
                           ? nCapacity
                           : pSource->chunks[static_cast<size_t>(pSource->nCalls) % pSource->chunks.size()];
    ++pSource->nCalls;
    size_t nCount = std::min<size_t>({nWanted, nCapacity, pSource->data.size() - pSource->nOffset});
    memcpy(pBuffer, pSource->data.data() + pSource->nOffset, nCount);
    pSource->nOffset += nCount;
    return static_cast<unsigned>(nCount);
}

/// A server on port 21 of the test's own address, the tree it serves, and a
/// session logged on to it.  Uploads go to incoming/ on both servers.
class CStoreFixture {
protected:
    void StartServer(EServer server, const std::vector<std::string>& faults = {}) {
        m_eServer = server;
        m_root.Write("pub/keep.bin", "keep");
        m_root.Write("incoming/other.bin", "other");
        CServerOptions options;
        options.eKind = server;
        options.root = m_root.Path();
        options.nPort = 21;
        if (server == EServer::kPyftpdlib) {
            options.args = {"--user", "alice:secret", "--user", "reader:pw::elr"};
            options.args.insert(options.args.end(), faults.begin(), faults.end());
        } else {
            options.bUploads = true;
        }
        ASSERT_TRUE(m_server.Start(options)) << m_server.Failure();
        m_address = m_server.Host();
        g_messages.clear();
    }

    /// Logs on through the session's own Connect (port 21): as the user with
    /// write permission, or as one whose stores the server refuses.
    bool Connect(bool bWriter = true) {
        m_session.m_pfnStatus = Collect;
        HINTERNET hConnect;
        if (m_eServer == EServer::kVsftpd)
            hConnect = m_session.Connect(m_address.c_str(), nullptr, nullptr, nullptr);
        else if (bWriter)
            hConnect = m_session.Connect(m_address.c_str(), "alice", "secret", nullptr);
        else
            hConnect = m_session.Connect(m_address.c_str(), "reader", "pw", nullptr);
        g_messages.clear();
        return hConnect != nullptr;
    }

    int Put(const std::string& remote, CSource* pSource) {
        return m_session.PutFile(remote.c_str(), FromSource, pSource, nullptr, nullptr, nullptr, nullptr);
    }

    std::string Local(const std::string& remote) const { return m_root.Path() + "/" + remote; }

    /// The command lines the server has received so far ("STOR incoming/x").
    std::vector<std::string> Commands() const { return m_server.Commands(); }

    /// The server's replies so far ("550 Not enough privileges.").
    std::vector<std::string> Replies() const { return m_server.Replies(); }

    /// The last reply that starts with prefix.  A server may log a reply just
    /// after sending it, so this waits up to 30 s (a loaded machine) for it
    /// to show.
    std::string LastReply(const std::string& prefix) const {
        for (int i = 0; i < 600; ++i) {
            std::vector<std::string> replies = Replies();
            for (auto it = replies.rbegin(); it != replies.rend(); ++it)
                if (it->compare(0, prefix.size(), prefix) == 0) return *it;
            usleep(50000);
        }
        return "";
    }

    CScratchDir m_root;
    EServer m_eServer = EServer::kPyftpdlib;
    std::string m_address;
    CTestServer m_server;
    CFtpSession m_session;  // last: logs off before the server stops
};

class PutFileTest : public CStoreFixture, public ::testing::TestWithParam<EServer> {
protected:
    void SetUp() override { StartServer(GetParam()); }
};

std::string ServerParamName(const ::testing::TestParamInfo<EServer>& info) {
    return ServerName(info.param);
}

// ---------------------------------------------------------------------------
// Sizes around the block size: the file arrives byte for byte, and one
// progress message per block counts up to the total.

class PutFileSizeTest : public CStoreFixture, public ::testing::TestWithParam<std::tuple<EServer, size_t>> {
protected:
    void SetUp() override { StartServer(std::get<0>(GetParam())); }
};

TEST_P(PutFileSizeTest, StoredFileIsByteIdenticalAndProgressCountsUp) {
    const size_t nSize = std::get<1>(GetParam());
    ASSERT_TRUE(Connect());
    const std::string remote = "incoming/size-" + std::to_string(nSize) + ".bin";
    CSource source;
    source.data = CPattern().Take(nSize);

    EXPECT_EQ(Put(remote, &source), 1);
    EXPECT_EQ(m_session.m_hPutFile, nullptr);
    EXPECT_EQ(source.nCapacitySeen, kBlock);
    EXPECT_EQ(source.nCapacityLeast, kBlock);
    ASSERT_EQ(FileSize(Local(remote)), static_cast<long long>(nSize));
    EXPECT_TRUE(m_root.Read(remote) == source.data) << "stored bytes differ";

    // An empty source: the file is opened and closed, no progress at all.
    std::vector<std::string> expected = {"Opening " + remote};
    for (size_t nDone = kBlock; nDone < nSize + kBlock; nDone += kBlock)
        expected.push_back(Progress(static_cast<long long>(std::min(nDone, nSize))));
    EXPECT_EQ(g_messages, expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PutFileSizeTest,
                         ::testing::Combine(::testing::Values(EServer::kPyftpdlib, EServer::kVsftpd),
                                            ::testing::Values(size_t{0}, size_t{1}, size_t{16384},
                                                              size_t{16385}, size_t{(3u << 20) + 5})),
                         [](const ::testing::TestParamInfo<std::tuple<EServer, size_t>>& info) {
                             return ServerName(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------

// A source that gives fewer bytes than it may: only those are sent, and the
// running total adds exactly what each call gave.
TEST_P(PutFileTest, ShortBlocksAreSentAsGivenAndAddUp) {
    ASSERT_TRUE(Connect());
    CSource source;
    source.data = CPattern(7).Take(60000);
    source.chunks = {1, 16384, 100, 7000, 16384, 3};
    EXPECT_EQ(Put("incoming/short.bin", &source), 1);
    EXPECT_TRUE(m_root.Read("incoming/short.bin") == source.data) << "stored bytes differ";

    std::vector<std::string> expected = {"Opening incoming/short.bin"};
    long long nTotal = 0;
    for (size_t i = 0; nTotal < 60000; ++i) {
        nTotal = std::min<long long>(60000, nTotal + source.chunks[i % source.chunks.size()]);
        expected.push_back(Progress(nTotal));
    }
    EXPECT_EQ(g_messages, expected);
}

// A second store of the same name replaces the file rather than appending to
// it or leaving the first one's tail, and a retrieval on the same connection
// then reads the new content.
TEST_P(PutFileTest, StoringAgainReplacesTheFileAndRetrievalFollowsOnOneConnection) {
    ASSERT_TRUE(Connect());
    CSource first;
    first.data = CPattern(1).Take(40000);
    ASSERT_EQ(Put("incoming/again.bin", &first), 1);
    CSource second;
    second.data = CPattern(2).Take(10);
    ASSERT_EQ(Put("incoming/again.bin", &second), 1);
    EXPECT_TRUE(m_root.Read("incoming/again.bin") == second.data);

    std::string retrieved;
    struct Append {
        static int To(const void* pBlock, int nLength, void* pContext) {
            static_cast<std::string*>(pContext)->append(static_cast<const char*>(pBlock),
                                                        static_cast<size_t>(nLength));
            return 1;
        }
    };
    EXPECT_EQ(m_session.GetFile("incoming/again.bin", Append::To, &retrieved, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(retrieved == second.data);
    int nLogons = 0;
    for (const std::string& command : Commands()) nLogons += command.compare(0, 5, "USER ") == 0;
    EXPECT_EQ(nLogons, 1) << "the transfers did not share one connection";
}

// The server refuses the STOR: no data is asked of the source, and the
// message carries the server's own reply.
TEST_P(PutFileTest, RefusedStoreGivesTheServersReply) {
    ASSERT_TRUE(Connect(false));
    // pyftpdlib's reader has no write permission; vsftpd's anonymous user may
    // write only below incoming/.
    const std::string remote = m_eServer == EServer::kPyftpdlib ? "incoming/refused.bin" : "refused.bin";
    CSource source;
    source.data = "never sent";
    EXPECT_EQ(Put(remote, &source), 0);
    EXPECT_EQ(source.nCalls, 0);
    EXPECT_EQ(m_session.m_hPutFile, nullptr);
    EXPECT_EQ(FileSize(Local(remote)), -1);

    std::string reply = LastReply("55");
    ASSERT_FALSE(reply.empty()) << "the server logged no 55x reply";
    EXPECT_EQ(g_messages, (std::vector<std::string>{"Opening " + remote, "Error opening " + remote + ": " + reply}));
}

// A name with a line break would end the STOR command early and send the rest
// as a command of its own: it is refused before anything goes to the server.
TEST_P(PutFileTest, LineBreakInTheNameIsRefusedBeforeAnythingIsSent) {
    ASSERT_TRUE(Connect());
    const std::vector<std::string> sentBefore = Commands();
    ASSERT_FALSE(sentBefore.empty()) << "the server log shows no logon";
    for (const char* pszName : {"incoming/a\r\nDELE pub/keep.bin", "incoming/a\nDELE pub/keep.bin",
                                "incoming/a\rDELE pub/keep.bin"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(pszName)));
        g_messages.clear();
        CSource source;
        source.data = "never sent";
        EXPECT_EQ(Put(pszName, &source), 0);
        EXPECT_EQ(source.nCalls, 0);
        EXPECT_EQ(g_messages, (std::vector<std::string>{std::string("Opening ") + pszName,
                                                        std::string("Error opening ") + pszName + ": " +
                                                            MessageFor(ERROR_INVALID_NAME)}));
    }
    EXPECT_EQ(Commands(), sentBefore);
    EXPECT_EQ(m_root.Read("pub/keep.bin"), "keep");
}

// ---------------------------------------------------------------------------
// A store and a retrieval on one session.  The session's two guards do not
// look at each other, but the layer carries one file per connection: a
// retrieval started from inside the store's source is refused by the layer,
// and a second store by the session's own guard.  The store goes on.

CFtpSession* g_pSession = nullptr;
int g_nNestedResult = -1;

void NestedGetFile(CSource* pSource) {
    if (pSource->nCalls != 2) return;
    std::string ignored;
    g_nNestedResult = g_pSession->GetFile(
        "incoming/other.bin", [](const void*, int, void*) { return 1; }, &ignored, nullptr, nullptr, nullptr,
        nullptr);
}

void NestedPutFile(CSource* pSource) {
    if (pSource->nCalls != 2) return;
    CSource inner;
    inner.data = "inner";
    g_nNestedResult = g_pSession->PutFile("incoming/inner.bin", FromSource, &inner, nullptr, nullptr, nullptr,
                                          nullptr);
}

TEST_P(PutFileTest, RetrievalFromInsideTheSourceIsRefusedByTheLayerAndTheStoreCompletes) {
    ASSERT_TRUE(Connect());
    g_pSession = &m_session;
    g_nNestedResult = -1;
    CSource source;
    source.data = CPattern(3).Take(5 * kBlock);
    source.pfnHook = NestedGetFile;
    EXPECT_EQ(Put("incoming/outer.bin", &source), 1);
    EXPECT_EQ(g_nNestedResult, 0);
    EXPECT_EQ(m_session.m_hGetFile, nullptr);
    EXPECT_TRUE(m_root.Read("incoming/outer.bin") == source.data) << "stored bytes differ";

    // The session's retrieval guard let it through to the layer, which said no.
    EXPECT_EQ(g_messages, (std::vector<std::string>{"Opening incoming/outer.bin", Progress(kBlock),
                                                    Progress(2 * kBlock), "Opening incoming/other.bin",
                                                    "Error opening incoming/other.bin: " +
                                                        MessageFor(ERROR_FTP_TRANSFER_IN_PROGRESS),
                                                    Progress(3 * kBlock), Progress(4 * kBlock),
                                                    Progress(5 * kBlock)}));
    for (const std::string& command : Commands()) EXPECT_NE(command.compare(0, 5, "RETR "), 0) << command;
}

TEST_P(PutFileTest, SecondStoreFromInsideTheSourceIsRefusedByTheSession) {
    ASSERT_TRUE(Connect());
    g_pSession = &m_session;
    g_nNestedResult = -1;
    CSource source;
    source.data = CPattern(4).Take(3 * kBlock);
    source.pfnHook = NestedPutFile;
    EXPECT_EQ(Put("incoming/outer.bin", &source), 1);
    EXPECT_EQ(g_nNestedResult, 0);
    EXPECT_TRUE(m_root.Read("incoming/outer.bin") == source.data) << "stored bytes differ";
    EXPECT_EQ(FileSize(Local("incoming/inner.bin")), -1);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"Opening incoming/outer.bin", Progress(kBlock),
                                                    Progress(2 * kBlock),
                                                    "An FTP file retrieval is already in progress.",
                                                    Progress(3 * kBlock)}));
}

// ---------------------------------------------------------------------------
// Memory stays bounded by the layer's buffers, whatever the file's size.

struct CGenerator {
    long long nLeft;
    CPattern pattern;
    CChecksum checksum;
};

unsigned FromGenerator(void* pBuffer, unsigned nCapacity, void* pContext) {
    CGenerator* pGenerator = static_cast<CGenerator*>(pContext);
    unsigned nCount = static_cast<unsigned>(std::min<long long>(nCapacity, pGenerator->nLeft));
    unsigned char* p = static_cast<unsigned char*>(pBuffer);
    for (unsigned i = 0; i < nCount; ++i) p[i] = pGenerator->pattern.Next();
    pGenerator->checksum.Add(p, nCount);
    pGenerator->nLeft -= nCount;
    return nCount;
}

TEST_P(PutFileTest, LargeStoreKeepsPeakMemoryFlat) {
    const long long nSize = 256ll << 20;
    ASSERT_TRUE(Connect());
    m_session.m_pfnStatus = nullptr;  // a quarter of a million messages say nothing here
    // The peak starts from what is resident now, even after other tests ran
    // in this process.
    ResetPeakRss();
    const long nBefore = PeakRssKiB();
    ASSERT_GT(nBefore, 0);
    CGenerator generator = {nSize, CPattern(5), CChecksum()};
    EXPECT_EQ(m_session.PutFile("incoming/large.bin", FromGenerator, &generator, nullptr, nullptr, nullptr, nullptr),
              1);
    const long nGrowth = PeakRssKiB() - nBefore;
    RecordProperty("peak_rss_growth_kib", static_cast<int>(nGrowth));
    EXPECT_LT(nGrowth, 8 * 1024) << "peak resident memory grew by " << nGrowth << " KiB";
    EXPECT_EQ(generator.nLeft, 0);

    ASSERT_EQ(FileSize(Local("incoming/large.bin")), nSize);
    std::ifstream in(Local("incoming/large.bin"), std::ios::binary);
    std::vector<char> chunk(1 << 20);
    CChecksum stored;
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
        stored.Add(chunk.data(), static_cast<size_t>(in.gcount()));
    EXPECT_EQ(stored.Value(), generator.checksum.Value()) << "stored bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Servers, PutFileTest, ::testing::Values(EServer::kPyftpdlib, EServer::kVsftpd),
                         ServerParamName);

// ---------------------------------------------------------------------------
// The server takes every byte and then fails the file in its final reply
// (pyftpdlib with an injected fault).  The store is not complete, the message
// carries the reply, and the connection goes on to the next file.

class PutFileFinalReplyTest : public CStoreFixture, public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        StartServer(EServer::kPyftpdlib, {"--fault", "final-reply=" + std::to_string(GetParam()) + "@bad.bin"});
    }
};

TEST_P(PutFileFinalReplyTest, FailedFinalReplyFailsTheStoreAndTheNextFileGoesThrough) {
    ASSERT_TRUE(Connect());
    CSource bad;
    bad.data = CPattern(6).Take(100000);
    EXPECT_EQ(Put("incoming/bad.bin", &bad), 0);
    EXPECT_EQ(m_session.m_hPutFile, nullptr);
    EXPECT_EQ(bad.nOffset, bad.data.size());

    std::string reply = LastReply(std::to_string(GetParam()) + " ");
    ASSERT_FALSE(reply.empty()) << "the server logged no " << GetParam() << " reply";
    ASSERT_GE(g_messages.size(), 3u);
    EXPECT_EQ(g_messages.front(), "Opening incoming/bad.bin");
    EXPECT_EQ(g_messages[g_messages.size() - 2], Progress(100000));
    EXPECT_EQ(g_messages.back(), "Error writing incoming/bad.bin: " + reply);

    CSource good;
    good.data = CPattern(7).Take(20000);
    EXPECT_EQ(Put("incoming/good.bin", &good), 1);
    EXPECT_TRUE(m_root.Read("incoming/good.bin") == good.data) << "stored bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Codes, PutFileFinalReplyTest, ::testing::Values(451, 452, 552));

}  // namespace
