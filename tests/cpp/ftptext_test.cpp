// The texts of the FTP dialogue the layer reads beside the reply texts
// (replytext_test.cpp), as tables of cases.
#include "inet/posix/ftptext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pelmor_inet::LastReplyText;
using pelmor_inet::NameFromPwdReply;
using pelmor_inet::OffersFeature;
using pelmor_inet::RestartOffset;

// Turns a case's pszName into the test's suffix. Any case type with that member fits. GoogleTest
// takes only letters, digits and underscores here, and the names must be unique within a suite.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.pszName;
}

// ---------------------------------------------------------------------------

TEST(OffersFeature, FindsTheFeatureByNameOnFeatureLinesOnly) {
    // Feature lines are the ones indented by a space. The lower-case "mlst" must still match
    // "MLST", and the facts after the name must not hinder the match.
    const std::vector<std::string> feat = {"211-Features supported:", " EPRT", " mlst type*;size*;modify*;",
                                           " MDTM", "211 End."};
    EXPECT_TRUE(OffersFeature(feat, "MLST"));
    EXPECT_TRUE(OffersFeature(feat, "MDTM"));
    // "MLS" is only the start of "mlst", so the whole word has to match.
    EXPECT_FALSE(OffersFeature(feat, "MLS"));
    // "size*" stands in this reply, but as a fact of the mlst line, not as a feature of its own.
    EXPECT_FALSE(OffersFeature(feat, "SIZE"));
    // The reply's own lines are no features, whatever they say.
    EXPECT_FALSE(OffersFeature({"211-MLST", "211 End."}, "MLST"));
    EXPECT_FALSE(OffersFeature({"500 FEAT not understood."}, "MLST"));
    // The reverse of the MLS case: the name asked for is only the start of the word offered.
    EXPECT_FALSE(OffersFeature({" MLSTX"}, "MLST"));
}

TEST(LastReplyText, GivesEveryLineOfTheLastReplyOnly) {
    // The logon's and TYPE's replies came before FEAT's in one request.
    const std::vector<std::string> lines = {"230 Logged on.", "200 Type set to I.", "211-Features:", " HASH SHA-256*;MD5",
                                            " XCRC", "211 End."};
    // The 211 of the last line leads back to "211-Features:", which leaves out the 230 and 200
    // replies. Lines are joined with CRLF, with none after the last.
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

struct PwdCase {
    const char* pszName;
    std::string reply;
    bool bNamed;
    // Compared only when bNamed is true.
    std::string name;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in PwdCase's namespace.
// Failures then show the case's name.
void PrintTo(const PwdCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class PwdReplyTest : public ::testing::TestWithParam<PwdCase> {};

TEST_P(PwdReplyTest, GivesTheNameBetweenTheQuotes) {
    const PwdCase& c = GetParam();
    // A marker value: a reply without a usable name must return false and leave the caller's
    // string as it was.
    std::string name = "untouched";
    EXPECT_EQ(NameFromPwdReply(c.reply, &name), c.bNamed);
    EXPECT_EQ(name, c.bNamed ? c.name : "untouched");
}

// In DoubledQuote the reply holds "/say ""hi""" and each doubled quote stands for one, so of the
// last three the first two give a quote and the third closes the name. An empty name counts as
// none, and well-formed quotes count only after code 257.
INSTANTIATE_TEST_SUITE_P(
    Replies, PwdReplyTest,
    ::testing::Values(PwdCase{"Root", "257 \"/\" is the current directory", true, "/"},
                      PwdCase{"Spaces", "257 \"/a b/c\" is current.", true, "/a b/c"},
                      PwdCase{"DoubledQuote", "257 \"/say \"\"hi\"\"\" ok", true, "/say \"hi\""},
                      PwdCase{"NothingAfter", "257 \"/x\"", true, "/x"},
                      PwdCase{"Unclosed", "257 \"/x is current", false, ""},
                      PwdCase{"NoQuotes", "257 /x is current", false, ""},
                      PwdCase{"Empty", "257 \"\" is current", false, ""},
                      PwdCase{"Refused", "550 \"/\" no", false, ""},
                      PwdCase{"OtherCode", "250 \"/x\"", false, ""}),
    CaseName<PwdCase>);

// ---------------------------------------------------------------------------

struct RestCase {
    const char* pszName;
    const char* pszCommand;
    // -1 means the command sets no offset. It is kept apart from 0, which "REST 0" validly gives.
    long long nOffset;
};

void PrintTo(const RestCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class RestartOffsetTest : public ::testing::TestWithParam<RestCase> {};

TEST_P(RestartOffsetTest, OnlyARestWithAPlainNumberCounts) {
    EXPECT_EQ(RestartOffset(GetParam().pszCommand), GetParam().nOffset);
}

// Large is 5 * 2^30, which a 32-bit offset could not hold. Several spaces may precede the number,
// but nothing may follow it, not even one space. Overflow exceeds the long long maximum of about
// 9.2e18 and must give -1, not a clamped value.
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
