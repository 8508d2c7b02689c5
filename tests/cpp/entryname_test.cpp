// The check of a server's names before they become local ones, under the
// rules of each platform.
#include "frontend/local/entryname.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// The second value is the longest name in bytes: 255 n's pass under these rules and 256 are
// refused. The third is the path limit, where 0 means no limit.
const CNameRules kPosix = {0, 255, 0, NULL};
// The leading 1 turns on the refusals only Windows needs: device names, backslash, colon,
// wildcard, and a dot or space at the end. Here 260 also bounds the whole path, so a name within
// 255 can still be refused.
const CNameRules kWindows = {1, 255, 260, NULL};

// The table below fills the fields by position, so their order here must match every row.
struct CNameCase {
    const char* pszLabel;
    // Owned as a std::string because two rows build their names by repeating a character. The
    // tests pass it on through c_str(), so a NUL inside a name would cut it short.
    std::string strName;
    bool bPosixSafe;
    bool bWindowsSafe;
};

// GoogleTest finds this overload by the argument's type and prints the label as the parameter; the
// instantiation gives no name generator, so the test names themselves carry only an index.
void PrintTo(const CNameCase& c, std::ostream* pOut) {
    *pOut << c.pszLabel;
}

class EntryNameTest : public testing::TestWithParam<CNameCase> {};

TEST_P(EntryNameTest, RefusedWhereThePlatformWouldMisreadIt) {
    const CNameCase& c = GetParam();
    // UnsafeEntryName gives NULL for a name that may be used and a non-null pointer for one that
    // is refused. The 10 is the length of the parent's path, short enough that only the 255-byte
    // name reaches the Windows path limit: 10 + 255 is already over 260.
    EXPECT_EQ(c.bPosixSafe, UnsafeEntryName(c.strName.c_str(), 10, kPosix) == NULL);
    EXPECT_EQ(c.bWindowsSafe, UnsafeEntryName(c.strName.c_str(), 10, kWindows) == NULL);
}

// Some literals are split, as in "\x9f" "e.txt", because a hex escape takes in every hex digit
// that follows it. Rows come in near pairs that fix a rule's edge: C2 9B is a control but C2 A9 a
// letter, COM9 is a device but COM0 and COM10 are not, and ".pelmor-" inside a name is refused
// everywhere while "pelmor-" without the dot passes.
INSTANTIATE_TEST_SUITE_P(
    Names, EntryNameTest,
    testing::Values(CNameCase{"plain", "file.txt", true, true},
                    CNameCase{"space_inside", "a name.txt", true, true},
                    CNameCase{"utf8", "gr\xc3\xbc\xc3\x9f" "e.txt", true, true},
                    CNameCase{"dot_leading", ".profile", true, true},
                    CNameCase{"three_dots", "...", true, false},
                    CNameCase{"empty", "", false, false},
                    CNameCase{"dot", ".", false, false},
                    CNameCase{"dot_dot", "..", false, false},
                    CNameCase{"parent_then_name", "../x", false, false},
                    CNameCase{"slash_inside", "a/b", false, false},
                    CNameCase{"absolute", "/etc/x", false, false},
                    CNameCase{"backslash", "x\\y", true, false},
                    CNameCase{"backslash_parent", "..\\x", true, false},
                    CNameCase{"drive_colon", "c:x", true, false},
                    CNameCase{"carriage_return", "x\ry", false, false},
                    CNameCase{"line_feed", "x\ny", false, false},
                    CNameCase{"tab", "x\ty", false, false},
                    CNameCase{"escape", "x\x1b[2Jy", false, false},
                    CNameCase{"delete", "x\x7fy", false, false},
                    CNameCase{"c1_csi_in_utf8", "x\xc2\x9b" "2Jy", false, false},
                    CNameCase{"latin_letter_in_utf8", "x\xc2\xa9y", true, true},
                    CNameCase{"device_con", "CON", true, false},
                    CNameCase{"device_lower_extension", "nul.txt", true, false},
                    CNameCase{"device_space_before_dot", "aux .c", true, false},
                    CNameCase{"device_com9", "COM9.log", true, false},
                    CNameCase{"device_lpt1", "lpt1", true, false},
                    CNameCase{"device_console_input", "CONIN$", true, false},
                    CNameCase{"device_console_output_lower_extension", "conout$.txt", true, false},
                    CNameCase{"device_console_input_space_before_dot", "Conin$ .log", true, false},
                    CNameCase{"not_device_console_input_without_dollar", "CONIN", true, true},
                    CNameCase{"not_device_console_output_longer", "CONOUT$$", true, true},
                    CNameCase{"device_com_superscript_one", "COM\xb9", true, false},
                    CNameCase{"device_lpt_superscript_two_extension", "lpt\xb2.txt", true, false},
                    CNameCase{"device_com_superscript_three_utf8", "COM\xc2\xb3.log", true, false},
                    CNameCase{"not_device_com_superscript_four_utf8", "COM\xe2\x81\xb4", true, true},
                    CNameCase{"not_device_two_digits_utf8_lead", "COM1\xb9", true, true},
                    CNameCase{"not_device_com0", "COM0", true, true},
                    CNameCase{"not_device_console", "CONSOLE", true, true},
                    CNameCase{"not_device_comma", "COM10", true, true},
                    CNameCase{"trailing_dot", "name.", true, false},
                    CNameCase{"trailing_space", "name ", true, false},
                    CNameCase{"wildcard", "a*b", true, false},
                    CNameCase{"longest_posix_name", std::string(255, 'n'), true, false},
                    CNameCase{"too_long", std::string(256, 'n'), false, false},
                    CNameCase{"partial_file_of_another", ".a.txt.pelmor-part", false, false},
                    CNameCase{"facts_file_of_another", ".a.txt.pelmor-facts", false, false},
                    CNameCase{"temporary_file", ".a.txt.pelmor-Ab12Cd", false, false},
                    CNameCase{"windows_temporary_file", "a.txt.pelmor-1f4-2.tmp", false, false},
                    CNameCase{"pelmor_without_the_mark", "pelmor-1.0.tar.gz", true, true}));

struct CDeviceCase {
    const char* pszLabel;
    // The name is passed whole, with its extension or colon still on it, so the function has to
    // find where the device's part ends.
    const char* pszBase;
    bool bDevice;
};

void PrintTo(const CDeviceCase& c, std::ostream* pOut) {
    *pOut << c.pszLabel;
}

class WindowsDeviceNameTest : public testing::TestWithParam<CDeviceCase> {};

// The output names the command is given are judged by the same list: there
// a colon may follow the device's name, as Windows allows.
TEST_P(WindowsDeviceNameTest, TheOneListOfDevices) {
    // Compared with 0 first, so any nonzero answer counts as a device, not just 1.
    EXPECT_EQ(GetParam().bDevice, IsWindowsDeviceName(GetParam().pszBase) != 0);
}

// "NULL" and "COMX" show that beginning like a device is not enough, and "CONIN.txt" that the
// dollar belongs to the name.
INSTANTIATE_TEST_SUITE_P(Names, WindowsDeviceNameTest,
                         testing::Values(CDeviceCase{"con_colon", "CON:", true},
                                         CDeviceCase{"conin", "CONIN$", true},
                                         CDeviceCase{"conout_colon", "conout$:", true},
                                         CDeviceCase{"conout_extension", "CONOUT$.txt", true},
                                         CDeviceCase{"nul_space_colon", "nul :", true},
                                         CDeviceCase{"com1_colon", "COM1:", true},
                                         CDeviceCase{"lpt_superscript", "LPT\xb3", true},
                                         CDeviceCase{"com_letter", "COMX", false},
                                         CDeviceCase{"conin_no_dollar", "CONIN.txt", false},
                                         CDeviceCase{"prefix_of_device", "NULL", false},
                                         CDeviceCase{"empty", "", false}));

// A plain TEST has no parameter, so GetParam() cannot be used here. It may share the name
// EntryNameTest because the parameterized suite is registered with its prefix, as
// Names/EntryNameTest.
TEST(EntryNameTest, WindowsPathLimitCountsTheParentAndTheTemporaryName) {
    std::string strName(200, 'n');
    EXPECT_EQ(NULL, UnsafeEntryName(strName.c_str(), 30, kWindows));
    // 50 + 200 is 250, still under 260: the refusal comes from the room kept for the longer
    // temporary name. With a parent of 30 the sum is 230 and that room is still there.
    EXPECT_NE(nullptr, UnsafeEntryName(strName.c_str(), 50, kWindows));
    // POSIX opens every part relative to its parent: no path limit.
    EXPECT_EQ(NULL, UnsafeEntryName(strName.c_str(), 100000, kPosix));
}

TEST(EntryNameTest, SameEntryIgnoresCaseOnlyOnWindows) {
    EXPECT_TRUE(SameEntryName("Read.Me", "read.me", kWindows));
    EXPECT_FALSE(SameEntryName("Read.Me", "read.me", kPosix));
    EXPECT_TRUE(SameEntryName("a", "a", kPosix));
    // Guards against a comparison that stops at the end of the shorter name.
    EXPECT_FALSE(SameEntryName("a", "ab", kWindows));
}

TEST(EntryNameTest, ShownNameHasNoControlCharacters) {
    char szShown[16];
    ShowableName("a\rb\nc\x1b", szShown, sizeof szShown);
    EXPECT_STREQ("a?b?c?", szShown);
    // The size counts the closing NUL, so 5 leaves room for four characters, and a longer name is
    // cut, not refused.
    ShowableName("0123456789abcdefgh", szShown, 5);
    EXPECT_STREQ("0123", szShown);
    // A C1 control in UTF-8 (CSI here) is one "?"; other UTF-8 stays.
    ShowableName("a\xc2\x9b" "2Jb\xc3\xa9", szShown, sizeof szShown);
    // Eight bytes become seven, since the two of the control shrink to one "?". The "2J" after it
    // is ordinary text and stays.
    EXPECT_STREQ("a?2Jb\xc3\xa9", szShown);
}

}  // namespace
