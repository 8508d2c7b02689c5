// The texts of the FTP dialogue the layer reads, as tables of cases.
#include "inet/posix/ftptext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pelmor_inet::AnnouncedSize;
using pelmor_inet::CleanReplyText;
using pelmor_inet::FinalReplyCode;
using pelmor_inet::kMaxReplyLine;
using pelmor_inet::LastReplyText;
using pelmor_inet::OffersFeature;
using pelmor_inet::RestartOffset;
using pelmor_inet::SizeFromReply;
using pelmor_inet::TimeFromMdtmReply;

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.pszName;
}

// ---------------------------------------------------------------------------

struct CodeCase {
    const char* pszName;
    std::string line;
    long nCode;
};

void PrintTo(const CodeCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class FinalReplyCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(FinalReplyCodeTest, TellsTheLastLineOfAReply) {
    const CodeCase& c = GetParam();
    EXPECT_EQ(FinalReplyCode(c.line.data(), c.line.size()), c.nCode);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FinalReplyCodeTest,
    ::testing::Values(CodeCase{"Plain", "226 Transfer complete.\r\n", 226},
                      CodeCase{"WithoutLineEnd", "150 Opening", 150},
                      CodeCase{"CodeAndSpaceOnly", "200 \r\n", 200},
                      CodeCase{"FirstOfMultiLine", "230-Welcome\r\n", 0},
                      CodeCase{"ContinuationWithoutCode", " MLST type*;size*;\r\n", 0},
                      CodeCase{"CodeWithoutSpace", "226\r\n", 0}, CodeCase{"TwoDigits", "22 x\r\n", 0},
                      CodeCase{"LettersForDigits", "2x6 x\r\n", 0}, CodeCase{"Empty", "", 0},
                      CodeCase{"LineEndOnly", "\r\n", 0}),
    CaseName<CodeCase>);

// ---------------------------------------------------------------------------

struct CleanCase {
    const char* pszName;
    std::string raw;
    std::string shown;
};

void PrintTo(const CleanCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class CleanReplyTextTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanReplyTextTest, NoReplyCanDriveTheTerminal) {
    const CleanCase& c = GetParam();
    EXPECT_EQ(CleanReplyText(c.raw.data(), c.raw.size()), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CleanReplyTextTest,
    ::testing::Values(
        CleanCase{"LineEndDropped", "550 Nope.\r\n", "550 Nope."},
        CleanCase{"EscapeAndBell", "550 \x1b[2J\x07gone", "550 ?[2J?gone"},
        CleanCase{"DeleteCharacter", "550 a\x7f", "550 a?"},
        CleanCase{"CarriageReturnInside", "550 a\rb\n", "550 a?b"},
        // C1 controls in their UTF-8 form: CSI (U+009B), NEL (U+0085), the
        // first and the last of them; one "?" for each character.
        CleanCase{"Csi", "550 \xc2\x9b" "2J", "550 ?2J"},
        CleanCase{"FirstAndLastC1", "550 \xc2\x80|\xc2\x9f|\xc2\x85", "550 ?|?|?"},
        // Other UTF-8 text is left whole: U+00A0 (C2 A0) and U+00E9 (C3 A9)
        // share the lead byte or the range of the second byte with C1.
        CleanCase{"Utf8KeptWhole", "550 caf\xc3\xa9 \xc2\xa0\xc2\xbf \xe2\x82\xac", "550 caf\xc3\xa9 \xc2\xa0\xc2\xbf \xe2\x82\xac"},
        CleanCase{"Latin1BytesKept", "550 caf\xe9 \x9b", "550 caf\xe9 \x9b"},
        CleanCase{"LeadByteAtTheEnd", "550 \xc2", "550 \xc2"},
        CleanCase{"Empty", "", ""}),
    CaseName<CleanCase>);

TEST(CleanReplyText, LongReplyIsCutToItsBound) {
    std::string raw = "550 " + std::string(100000, 'x') + "\r\n";
    std::string shown = CleanReplyText(raw.data(), raw.size());
    EXPECT_EQ(shown.size(), kMaxReplyLine);
    EXPECT_EQ(shown.compare(0, 4, "550 "), 0);
}

// ---------------------------------------------------------------------------

struct SizeCase {
    const char* pszName;
    std::string reply;
    long long nAnnounced;  // AnnouncedSize
    long long nSize;       // SizeFromReply
};

void PrintTo(const SizeCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class SizeTextTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeTextTest, ReadsOnlyWellFormedCounts) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(AnnouncedSize(c.reply), c.nAnnounced);
    EXPECT_EQ(SizeFromReply(c.reply), c.nSize);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SizeTextTest,
    ::testing::Values(
        SizeCase{"Vsftpd150", "150 Opening BINARY mode data connection for f (1234 bytes).", 1234, -1},
        SizeCase{"Pyftpdlib125", "125 Data connection already open. Transfer starting (0 bytes).", 0, -1},
        SizeCase{"NameWithParentheses", "150 Opening f (x) (77 bytes).", 77, -1},
        SizeCase{"NoCount", "150 File status okay. About to open data connection.", -1, -1},
        SizeCase{"NotBytes", "150 Opening f (1234 blocks).", -1, -1},
        SizeCase{"NegativeCount", "150 Opening f (-5 bytes).", -1, -1},
        SizeCase{"Overflow", "150 Opening f (99999999999999999999999 bytes).", -1, -1},
        SizeCase{"SizeReply", "213 5368709120", -1, 5368709120LL},
        SizeCase{"SizeReplyWithText", "213 42 bytes", -1, 42},
        SizeCase{"SizeRefused", "550 Could not get file size.", -1, -1},
        SizeCase{"SizeNotANumber", "213 big", -1, -1},
        SizeCase{"SizeWithJunk", "213 12x", -1, -1},
        SizeCase{"SizeOverflow", "213 99999999999999999999999", -1, -1}),
    CaseName<SizeCase>);

// ---------------------------------------------------------------------------

struct MdtmCase {
    const char* pszName;
    std::string reply;
    bool bParsed;
    unsigned long long nTicks;  // 100 ns since 1601-01-01 UTC
};

void PrintTo(const MdtmCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class MdtmReplyTest : public ::testing::TestWithParam<MdtmCase> {};

TEST_P(MdtmReplyTest, GivesTheTimeToTheSecondInUtc) {
    const MdtmCase& c = GetParam();
    FILETIME time = {0x12345678u, 0x9abcdef0u};
    EXPECT_EQ(TimeFromMdtmReply(c.reply, &time), c.bParsed);
    unsigned long long nTicks = (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    EXPECT_EQ(nTicks, c.bParsed ? c.nTicks : 0x9abcdef012345678ull);
}

// 2025-03-04 05:06:07 UTC is 133855383670000000 in FILETIME ticks.
INSTANTIATE_TEST_SUITE_P(
    Replies, MdtmReplyTest,
    ::testing::Values(MdtmCase{"Seconds", "213 20250304050607", true, 133855383670000000ull},
                      MdtmCase{"Fraction", "213 20250304050607.5", true, 133855383675000000ull},
                      MdtmCase{"TrailingText", "213 20250304050607 UTC", true, 133855383670000000ull},
                      MdtmCase{"Refused", "550 No such file.", false, 0},
                      MdtmCase{"TooShort", "213 2025030405", false, 0},
                      MdtmCase{"NoSuchMonth", "213 20251304050607", false, 0},
                      MdtmCase{"NoSuchDay", "213 20250230050607", false, 0},
                      MdtmCase{"Letters", "213 2025O304050607", false, 0}),
    CaseName<MdtmCase>);

// ---------------------------------------------------------------------------

TEST(OffersFeature, FindsTheFeatureByNameOnFeatureLinesOnly) {
    const std::vector<std::string> feat = {"211-Features supported:", " EPRT", " mlst type*;size*;modify*;",
                                           " MDTM", "211 End."};
    EXPECT_TRUE(OffersFeature(feat, "MLST"));
    EXPECT_TRUE(OffersFeature(feat, "MDTM"));
    EXPECT_FALSE(OffersFeature(feat, "MLS"));
    EXPECT_FALSE(OffersFeature(feat, "SIZE"));
    // The reply's own lines are no features, whatever they say.
    EXPECT_FALSE(OffersFeature({"211-MLST", "211 End."}, "MLST"));
    EXPECT_FALSE(OffersFeature({"500 FEAT not understood."}, "MLST"));
    EXPECT_FALSE(OffersFeature({" MLSTX"}, "MLST"));
}

TEST(LastReplyText, GivesEveryLineOfTheLastReplyOnly) {
    // The logon's and TYPE's replies came before FEAT's in one request.
    const std::vector<std::string> lines = {"230 Logged on.", "200 Type set to I.", "211-Features:", " HASH SHA-256*;MD5",
                                            " XCRC", "211 End."};
    EXPECT_EQ("211-Features:\r\n HASH SHA-256*;MD5\r\n XCRC\r\n211 End.", LastReplyText(lines, "211 End."));
    EXPECT_EQ("213 12", LastReplyText({"200 Type set to I.", "213 12"}, "213 12"));
    // Inner lines that carry the code with a hyphen belong to the reply.
    EXPECT_EQ("250-Computing\r\n250-Computing\r\n250 ABCD",
              LastReplyText({"200 OK", "250-Computing", "250-Computing", "250 ABCD"}, "250 ABCD"));
    // Lines past the bound were not kept: the last line alone.
    EXPECT_EQ("211 End.", LastReplyText({"211-Features:", " MDTM"}, "211 End."));
    EXPECT_EQ("211 End.", LastReplyText({}, "211 End."));
}

// ---------------------------------------------------------------------------

struct RestCase {
    const char* pszName;
    const char* pszCommand;
    long long nOffset;
};

void PrintTo(const RestCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class RestartOffsetTest : public ::testing::TestWithParam<RestCase> {};

TEST_P(RestartOffsetTest, OnlyARestWithAPlainNumberCounts) {
    EXPECT_EQ(RestartOffset(GetParam().pszCommand), GetParam().nOffset);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RestartOffsetTest,
    ::testing::Values(RestCase{"Plain", "REST 1000", 1000}, RestCase{"Lower", "rest 5", 5},
                      RestCase{"SpacesBetween", "REST   7", 7}, RestCase{"Zero", "REST 0", 0},
                      RestCase{"Large", "REST 5368709120", 5368709120LL},
                      RestCase{"NoNumber", "REST", -1}, RestCase{"NoNumberAfterSpace", "REST ", -1},
                      RestCase{"Negative", "REST -1", -1}, RestCase{"TrailingText", "REST 10 x", -1},
                      RestCase{"TrailingSpace", "REST 10 ", -1}, RestCase{"Letters", "REST 1a", -1},
                      RestCase{"OtherVerb", "RESTART 10", -1}, RestCase{"Size", "SIZE 10", -1},
                      RestCase{"Overflow", "REST 99999999999999999999999", -1}),
    CaseName<RestCase>);

}  // namespace
