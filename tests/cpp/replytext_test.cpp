// The reply texts as the session and the POSIX layer both read them, as
// tables of cases: codes, replies of several lines, the announced size, the
// size in a reply to SIZE, and the text as it is shown.
#include "inet/replytext.h"

#include <gtest/gtest.h>

#include <string>

#include "inet/posix/ftptext.h"

namespace {

using pelmor_reply::AnnouncedSize;
using pelmor_reply::FinalReplyCode;
using pelmor_reply::ReplyCode;
using pelmor_reply::ResponseCode;
using pelmor_reply::ShowableText;
using pelmor_reply::SizeFromReply;

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.pszName;
}

std::string Shown(const std::string& raw, size_t nOut) {
    std::string out(nOut, '#');
    size_t n = ShowableText(raw.data(), raw.size(), &out[0], nOut);
    EXPECT_LT(n, nOut);
    EXPECT_EQ(out[n], '\0');
    out.resize(n);
    return out;
}

// ---------------------------------------------------------------------------
// One line: the code it carries, and whether it ends the reply.

struct CodeCase {
    const char* pszName;
    std::string line;
    int nCode;     // FinalReplyCode: the line ends a reply
    int nCarried;  // ReplyCode: the code on any line of a reply
};

void PrintTo(const CodeCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class ReplyCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ReplyCodeTest, TellsTheCodeAndTheLastLineOfAReply) {
    const CodeCase& c = GetParam();
    EXPECT_EQ(FinalReplyCode(c.line.data(), c.line.size()), c.nCode);
    EXPECT_EQ(ReplyCode(c.line.data(), c.line.size()), c.nCarried);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReplyCodeTest,
    ::testing::Values(CodeCase{"Plain", "226 Transfer complete.\r\n", 226, 226},
                      CodeCase{"WithoutLineEnd", "150 Opening", 150, 150},
                      CodeCase{"CodeAndSpaceOnly", "200 \r\n", 200, 200},
                      CodeCase{"FirstOfMultiLine", "230-Welcome\r\n", 0, 230},
                      CodeCase{"ContinuationWithoutCode", " MLST type*;size*;\r\n", 0, 0},
                      // A bare code leaves the reply open (libcurl waits on), yet says its code.
                      CodeCase{"CodeWithoutSpace", "226\r\n", 0, 226},
                      CodeCase{"TwoDigits", "22 x\r\n", 0, 0}, CodeCase{"LettersForDigits", "2x6 x\r\n", 0, 0},
                      CodeCase{"CodeRunsIntoText", "226x done\r\n", 0, 0},
                      CodeCase{"FourDigits", "2260 x\r\n", 0, 0},
                      // Codes begin with 1 to 5; a line of digits inside a reply is text.
                      CodeCase{"FirstDigitZero", "022 x\r\n", 0, 0}, CodeCase{"FirstDigitSix", "600 x\r\n", 0, 0},
                      CodeCase{"Empty", "", 0, 0}, CodeCase{"LineEndOnly", "\r\n", 0, 0}),
    CaseName<CodeCase>);

// ---------------------------------------------------------------------------
// A whole reply, one line or several: its code, and the size it names.

struct ReplyCase {
    const char* pszName;
    std::string reply;
    int nCode;              // ResponseCode
    long long nAnnounced;   // AnnouncedSize
    long long nSize;        // SizeFromReply
};

void PrintTo(const ReplyCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, ReadsOnlyWellFormedReplies) {
    const ReplyCase& c = GetParam();
    EXPECT_EQ(ResponseCode(c.reply.data(), c.reply.size()), c.nCode);
    EXPECT_EQ(AnnouncedSize(c.reply.data(), c.reply.size()), c.nAnnounced);
    EXPECT_EQ(SizeFromReply(c.reply.data(), c.reply.size()), c.nSize);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Values(
        ReplyCase{"Vsftpd150", "150 Opening BINARY mode data connection for f (1234 bytes).", 150, 1234, -1},
        ReplyCase{"Pyftpdlib125", "125 Data connection already open. Transfer starting (0 bytes).", 125, 0, -1},
        ReplyCase{"NameWithParentheses", "150 Opening f (x) (77 bytes).", 150, 77, -1},
        // A name that looks like a count comes before the server's own.
        ReplyCase{"NameLikeACount", "150 Opening f (3 bytes) (77 bytes).", 150, 77, -1},
        ReplyCase{"TextAfterTheCount", "150 Opening f (77 bytes) (binary).", 150, 77, -1},
        ReplyCase{"NoCount", "150 File status okay. About to open data connection.", 150, -1, -1},
        ReplyCase{"NotBytes", "150 Opening f (1234 blocks).", 150, -1, -1},
        ReplyCase{"NegativeCount", "150 Opening f (-5 bytes).", 150, -1, -1},
        ReplyCase{"Overflow", "150 Opening f (99999999999999999999999 bytes).", 150, -1, -1},
        ReplyCase{"CountCutOff", "150 Opening f (77 byte", 150, -1, -1},
        // Only a reply that opens a transfer announces its size.
        ReplyCase{"CountInAFinalReply", "226 Sent f (77 bytes).", 226, -1, -1},
        ReplyCase{"OpeningOfSeveralLines", "150-Accepted data connection\r\n150 Opening f (5 bytes).\r\n", 150, 5, -1},
        ReplyCase{"CountOnTheFirstLine", "150-Opening f (5 bytes)\r\n150 Go ahead.\r\n", 150, 5, -1},
        ReplyCase{"CountOnAContinuationLine", "150-Opening f\r\n (5 bytes)\r\n150 Go ahead.\r\n", 150, -1, -1},
        ReplyCase{"SizeReply", "213 5368709120", 213, -1, 5368709120LL},
        ReplyCase{"SizeReplyWithText", "213 42 bytes", 213, -1, 42},
        ReplyCase{"SizeReplyWithLineEnd", "213 42\r\n", 213, -1, 42},
        ReplyCase{"SizeOfSeveralLines", "213-File status\r\n213 42\r\n", 213, -1, 42},
        ReplyCase{"SizeRefused", "550 Could not get file size.", 550, -1, -1},
        ReplyCase{"SizeNotANumber", "213 big", 213, -1, -1},
        ReplyCase{"SizeWithJunk", "213 12x", 213, -1, -1},
        ReplyCase{"SizeOverflow", "213 99999999999999999999999", 213, -1, -1},
        ReplyCase{"SizeWithoutSpace", "21342", 0, -1, -1},
        ReplyCase{"LoggedOn", "230-Welcome\r\n 2 lines of news\r\n230 Logged in.\r\n", 230, -1, -1},
        ReplyCase{"EmptyLinesAfter", "550 No such file.\r\n\r\n", 550, -1, -1},
        // A text cut after the first line of a reply still says its code.
        ReplyCase{"CutAfterTheFirstLine", "230-Welcome\r\n", 230, -1, -1},
        ReplyCase{"FreeTextLast", "230-Welcome\r\nthere", 0, -1, -1},
        ReplyCase{"BareCode", "226", 226, -1, -1}, ReplyCase{"Empty", "", 0, -1, -1}),
    CaseName<ReplyCase>);

// ---------------------------------------------------------------------------
// The size a reply that opens a transfer announces, read after the name of
// the file asked for where the server echoes it.

struct EchoCase {
    const char* pszName;
    std::string reply;
    const char* pszRemote;
    long long nAnnounced;
};

void PrintTo(const EchoCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class EchoTest : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoTest, ReadsTheCountAfterTheEchoedName) {
    const EchoCase& c = GetParam();
    EXPECT_EQ(AnnouncedSize(c.reply.data(), c.reply.size(), c.pszRemote), c.nAnnounced);
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, EchoTest,
    ::testing::Values(
        // vsftpd and proftpd: the name as asked for, then the size.
        EchoCase{"Vsftpd", "150 Opening BINARY mode data connection for n (9 bytes) (45 bytes).", "n (9 bytes)", 45},
        EchoCase{"Proftpd", "150 Opening BINARY mode data connection for n (9 bytes) (45 bytes)", "n (9 bytes)", 45},
        // A server that echoes the name and gives no size: the name's count
        // is not one.
        EchoCase{"NameOnly", "150 Opening BINARY mode data connection for n (9 bytes).", "n (9 bytes)", -1},
        EchoCase{"NameOnlyAtTheEnd", "150 Opening data connection for n (9 bytes)", "n (9 bytes)", -1},
        EchoCase{"LastPartEchoed", "150 Opening BINARY mode data connection for n (9 bytes).", "d/n (9 bytes)", -1},
        EchoCase{"LastPartThenSize", "150 Opening for n (9 bytes) (45 bytes).", "d/n (9 bytes)", 45},
        // A short name that the server's own words hold too.
        EchoCase{"NameInTheWords", "150 Opening BINARY mode data connection for s (45 bytes).", "s", 45},
        EchoCase{"NameInTheWordsOnly", "150 Opening data connection for s (45 bytes).", "a", 45},
        // A name that the count's own words hold ("b" in "bytes").
        EchoCase{"NameInTheCount", "125 Data connection already open. Transfer starting (6 bytes).", "b", 6},
        EchoCase{"NameIsTheCount", "150 Opening for (9 bytes) (9 bytes).", "(9 bytes)", -1},
        // Not echoed at all (pyftpdlib, pure-ftpd): the line's last count.
        EchoCase{"NotEchoed", "125 Data connection already open. Transfer starting (45 bytes).", "n (9 bytes)", 45},
        EchoCase{"NoName", "150 Opening for n (9 bytes).", nullptr, 9},
        EchoCase{"SeveralLines", "150-Opening n (9 bytes)\r\n150 n (9 bytes) (45 bytes).\r\n", "n (9 bytes)", 45}),
    CaseName<EchoCase>);

// ---------------------------------------------------------------------------
// The text as it is shown.

struct ShownCase {
    const char* pszName;
    std::string raw;
    std::string shown;
};

void PrintTo(const ShownCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class ShowableTextTest : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShowableTextTest, NoReplyCanDriveTheTerminal) {
    const ShownCase& c = GetParam();
    EXPECT_EQ(Shown(c.raw, pelmor_inet::kMaxReplyLine + 1), c.shown);
    // In place, as the session shows the text in its own buffer.
    std::string inPlace = c.raw + '\0';
    size_t n = ShowableText(inPlace.data(), c.raw.size(), &inPlace[0], inPlace.size());
    EXPECT_EQ(inPlace.substr(0, n), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ShowableTextTest,
    ::testing::Values(
        ShownCase{"LineEndDropped", "550 Nope.\r\n", "550 Nope."},
        ShownCase{"EscapeAndBell", "550 \x1b[2J\x07gone", "550 ?[2J?gone"},
        ShownCase{"DeleteCharacter", "550 a\x7f", "550 a?"},
        ShownCase{"CarriageReturnInside", "550 a\rb\n", "550 a?b"},
        ShownCase{"TabAndNul", std::string("550 a\tb\0c", 9), "550 a?b?c"},
        // C1 controls in their UTF-8 form: CSI (U+009B), NEL (U+0085), the
        // first and the last of them; one "?" for each character.
        ShownCase{"Csi", "550 \xc2\x9b" "2J", "550 ?2J"},
        ShownCase{"FirstAndLastC1", "550 \xc2\x80|\xc2\x9f|\xc2\x85", "550 ?|?|?"},
        // Other UTF-8 text is left whole: U+00A0 (C2 A0) and U+00E9 (C3 A9)
        // share the lead byte or the range of the second byte with C1.
        ShownCase{"Utf8KeptWhole", "550 caf\xc3\xa9 \xc2\xa0\xc2\xbf \xe2\x82\xac", "550 caf\xc3\xa9 \xc2\xa0\xc2\xbf \xe2\x82\xac"},
        ShownCase{"Latin1BytesKept", "550 caf\xe9 \x9b", "550 caf\xe9 \x9b"},
        ShownCase{"LeadByteAtTheEnd", "550 \xc2", "550 \xc2"},
        // The breaks between the lines of a reply stay; the one after it goes.
        ShownCase{"SeveralLines", "530-Not now.\r\n530 Try later.\r\n", "530-Not now.\r\n530 Try later."},
        ShownCase{"LineFeedBetweenLines", "530-a\n530 b\n", "530-a\n530 b"},
        ShownCase{"EscapeOnASecondLine", "530-a\r\n530 \x1b]0;x\x07", "530-a\r\n530 ?]0;x?"},
        ShownCase{"Empty", "", ""}),
    CaseName<ShownCase>);

TEST(ShowableText, LongReplyIsCutToItsBound) {
    std::string raw = "550 " + std::string(100000, 'x') + "\r\n";
    std::string shown = Shown(raw, pelmor_inet::kMaxReplyLine + 1);
    EXPECT_EQ(shown.size(), pelmor_inet::kMaxReplyLine);
    EXPECT_EQ(shown.compare(0, 4, "550 "), 0);
    // A cut between a CR and its LF leaves no line end behind; a C1
    // character is not cut in two.
    EXPECT_EQ(Shown("530-a\r\n530 b", 7), "530-a");
    EXPECT_EQ(Shown("550 \xc2\x9b" "2J", 6), "550 ?");
    EXPECT_EQ(Shown("550 x", 1), "");
}

}  // namespace
