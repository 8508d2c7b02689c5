// The directory listing parser, line by line and as whole listings.
//
// Expected times are written out as FILETIME tick counts worked out apart from
// the parser (UTC, 100 ns since 1601), so a wrong epoch, a wrong month table or
// a wrong year guess shows up as a different number.
#include "inet/posix/listparse.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

using pelmor_inet::FileTimeFromUnix;
using pelmor_inet::ParseListing;
using pelmor_inet::ParseListLine;
using pelmor_inet::ParseMlsdLine;

namespace {

// Chooses the parser for a table line. kList lines go to ParseListLine, which has to recognise
// both the Unix and the DOS layouts by itself, and kMlsd lines go to ParseMlsdLine. The bounds
// test also turns the kind into the bMlsd flag of ParseListing.
enum EKind { kList, kMlsd };

// The tests compare the whole attribute word for equality, so an entry must carry exactly one of
// these three values and no extra bits.
constexpr DWORD kDir = FILE_ATTRIBUTE_DIRECTORY;
// Also the expected value for whatever is neither a directory nor a link: devices such as
// "crw-r--r--", MLSD types of an operating system other than links, and facts that give no type.
constexpr DWORD kFile = FILE_ATTRIBUTE_NORMAL;
// A link is told apart, so a caller that walks a tree can leave it alone.
constexpr DWORD kLink = FILE_ATTRIBUTE_REPARSE_POINT;

// "Now" for most cases: 2026-12-22 01:40:00 UTC.
constexpr long long kNow = 1797903600;
// 2027-01-02 12:00:00 UTC, just after New Year.
constexpr long long kNewYear = 1798891200;
// 2026-12-31 23:00:00 UTC, just before New Year.
constexpr long long kEve = 1798758000;
// 2027-03-10 00:00:00 UTC, a year without Feb 29.
constexpr long long kMarch2027 = 1804636800;

// 5368709120 does not fit in 32 bits: it splits into a high word of 1 and a low word of
// 0x40000000, so a parser that dropped or swapped a half would be caught. The ULL suffix matters,
// because 5 << 30 overflows an int.
constexpr unsigned long long k5GiB = 5ULL << 30;

// One listing line with the record it must give. Where nResult is 0 the line is to be skipped, and
// FillsEveryField then checks for a zeroed record without looking at the four expectations that
// follow.
struct CLineCase {
    std::string strLabel;
    EKind eKind;
    std::string strLine;
    // Unix seconds handed to ParseListLine, which needs them for lines that show a time of day but
    // no year. ParseMlsdLine takes no such argument, so the value has no effect on kMlsd lines.
    long long nNow;
    int nResult;
    DWORD dwAttributes;
    // The size as one number; the test splits it into nFileSizeHigh and nFileSizeLow. Directories
    // expect 0 even when the line shows 4096, while a link keeps the size printed for it.
    unsigned long long nSize;
    // Zero when the line carries no time, as with MLSD facts that lack "modify".
    unsigned long long nTicks;
    // The name as the caller should see it: without the line end, and for a link without the " ->
    // target" part. Spaces that belong to the name stay.
    std::string strName;
};

// Builds a case for a line that must be refused, with nResult 0 and kNow as the current time. The
// zeros and the empty name after it only fill the structure.
CLineCase Skip(const std::string& strLabel, EKind eKind, const std::string& strLine) {
    return {strLabel, eKind, strLine, kNow, 0, 0, 0, 0, ""};
}

// Joins the two halves of a FILETIME into one number that can be compared with the table. The cast
// has to come before the shift, since shifting a 32-bit DWORD by 32 is undefined. For 1970-01-01
// the halves 0x019DB1DE and 0xD53E8000 give 0x019DB1DED53E8000.
unsigned long long Ticks(const FILETIME& ft) {
    return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Builds the table afresh on each call, once for the Lines suite and once for the bounds test, so
// a new row is covered by both. The label becomes part of a GoogleTest name: it must be unique and
// hold only letters, digits and underscores.
std::vector<CLineCase> LineCases() {
    const std::string strVs = "-rw-r--r--    1 0        0       ";  // vsftpd's columns up to the size
    // The longest name that fits: cFileName has room for 260 characters, and one of them is the
    // closing NUL.
    const std::string str259(259, 'n');
    // One character too many. Such a line is skipped as a whole, because a shortened name would
    // point at a different file or at none.
    const std::string str260(260, 'n');
    // Some rules are visible only by comparing rows. With now at 2027-01-02 12:00, "Jan 02 20:00"
    // is 8 hours ahead and stays in 2027, but "Jan 03 13:00" is 25 hours ahead and falls back to
    // 2026. "Feb 29" seen in March 2027 goes back to 2024, the last year that had the day.
    // Two-digit DOS years run from 70 as 1970 to 69 as 2069. An MLSD fraction is cut to whole
    // ticks, so .123456789 adds 1234567, and second 60 rolls over into the next minute.
    return {
        // Unix, as vsftpd prints it (numeric owner and group, zero-padded day).
        {"vsftpd_time", kList, strVs + "        6 Dec 22 01:34 plain.txt", kNow, 1, kFile, 6,
         134423768400000000ULL /* 2026-12-22 01:34 */, "plain.txt"},
        {"vsftpd_year", kList, strVs + "        0 Mar 04  2019 old.txt", kNow, 1, kFile, 0,
         131961312000000000ULL /* 2019-03-04 00:00 */, "old.txt"},
        {"vsftpd_5GiB", kList, strVs + " 5368709120 Dec 22 01:34 big.bin", kNow, 1, kFile, k5GiB,
         134423768400000000ULL, "big.bin"},
        {"vsftpd_dir", kList, "drwxr-xr-x    2 0        0            4096 Dec 22 01:34 sub", kNow, 1, kDir, 0,
         134423768400000000ULL, "sub"},
        {"vsftpd_symlink", kList, "lrwxrwxrwx    1 0        0               9 Dec 22 01:34 link -> plain.txt", kNow,
         1, kLink, 9, 134423768400000000ULL, "link"},
        {"vsftpd_spaces", kList, strVs + "        2 Dec 22 01:34 with space.txt", kNow, 1, kFile, 2,
         134423768400000000ULL, "with space.txt"},
        {"vsftpd_leading_spaces", kList, strVs + "        2 Dec 22 01:34    leading", kNow, 1, kFile, 2,
         134423768400000000ULL, "   leading"},
        {"trailing_spaces", kList, strVs + "        2 Dec 22 01:34 trail  ", kNow, 1, kFile, 2,
         134423768400000000ULL, "trail  "},
        {"arrow_in_plain_file_name", kList, strVs + "        2 Dec 22 01:34 arrow -> x", kNow, 1, kFile, 2,
         134423768400000000ULL, "arrow -> x"},
        {"symlink_names_with_spaces", kList, "lrwxrwxrwx 1 user group 12 Jan  5  2025 my link -> some target", kNow,
         1, kLink, 12, 133805088000000000ULL /* 2025-01-05 */, "my link"},
        {"symlink_without_name", kList, "lrwxrwxrwx 1 user group 12 Jan  5  2025  -> target", kNow, 0, 0, 0, 0,
         ""},
        // Unix, other servers.
        {"pyftpdlib_named_owner", kList, "-rw-r--r--   1 root     root            6 Dec 22 01:34 plain.txt", kNow, 1,
         kFile, 6, 134423768400000000ULL, "plain.txt"},
        {"gnu_ls_space_padded_day", kList, "-rw-r--r-- 1 root root 2 Jan  5  2025 f", kNow, 1, kFile, 2,
         133805088000000000ULL, "f"},
        {"missing_group", kList, "-rw-r--r--   1 owner      1234 Dec 21 10:15 nogroup.txt", kNow, 1, kFile, 1234,
         134423217000000000ULL /* 2026-12-21 10:15 */, "nogroup.txt"},
        {"links_and_group_missing", kList, "-rw-r--r-- owner 1234 Dec 21 10:15 f", kNow, 1, kFile, 1234,
         134423217000000000ULL, "f"},
        {"acl_mark", kList, "-rw-r--r--+ 1 u g 10 Dec 21 10:15 acl", kNow, 1, kFile, 10, 134423217000000000ULL,
         "acl"},
        {"owner_and_group_named_like_months", kList, "-rw-r--r-- 1 dec jan 77 Dec 21 10:15 m", kNow, 1, kFile, 77,
         134423217000000000ULL, "m"},
        {"uppercase_month", kList, "-rw-r--r-- 1 u g 77 DEC 21 10:15 m", kNow, 1, kFile, 77,
         134423217000000000ULL, "m"},
        {"device_with_comma_space", kList, "crw-r--r-- 1 root root 1, 3 Dec 21 10:15 null", kNow, 1, kFile, 0,
         134423217000000000ULL, "null"},
        {"device_padded", kList, "crw-rw-rw-    1 0        0          1,   5 Dec 21 10:15 zero", kNow, 1, kFile, 0,
         134423217000000000ULL, "zero"},
        {"device_one_piece", kList, "brw-rw---- 1 root disk 8,0 Dec 21 10:15 sda", kNow, 1, kFile, 0,
         134423217000000000ULL, "sda"},
        {"device_as_vsftpd_shows_it", kList, "crw-r--r--    1 0        0               0 Dec 22 01:34 null", kNow, 1,
         kFile, 0, 134423768400000000ULL, "null"},
        {"size_2p63_minus_1", kList, "-rw-r--r-- 1 u g 9223372036854775807 Dec 21 10:15 max", kNow, 1, kFile,
         0x7FFFFFFFFFFFFFFFULL, 134423217000000000ULL, "max"},
        {"name_259_chars", kList, "-rw-r--r-- 1 u g 1 Dec 21 10:15 " + str259, kNow, 1, kFile, 1,
         134423217000000000ULL, str259},
        {"crlf_not_in_name", kList, "-rw-r--r-- 1 u g 1 Dec 21 10:15 f.txt\r\n", kNow, 1, kFile, 1,
         134423217000000000ULL, "f.txt"},
        // Owners and groups of many words (Windows servers' domain groups).
        {"group_of_thirteen_words", kList,
         "-rw-r--r-- 1 owner one two three four five six seven eight nine ten eleven twelve thirteen 346 Dec 21 "
         "10:15 f",
         kNow, 1, kFile, 346, 134423217000000000ULL, "f"},
        {"owner_and_group_of_many_words", kList,
         "-rw-r--r-- 1 Local Service Account of This Machine Domain Users of the Company Main Office 5 Dec 21 "
         "10:15 two words",
         kNow, 1, kFile, 5, 134423217000000000ULL, "two words"},
        // An ACL mark and a link count that fills its column, with no space between.
        {"acl_mark_joined_to_the_link_count", kList, "drwxr-x---+1464 chrism chrism 41472 Feb 25 13:17 20090225",
         kNow, 1, kDir, 0, 134164990200000000ULL /* 2026-02-25 13:17 */, "20090225"},
        {"acl_mark_joined_to_the_link_count_file", kList, "-rw-r--r--@12 u g 10 Dec 21 10:15 f", kNow, 1, kFile, 10,
         134423217000000000ULL, "f"},
        // ls --time-style=long-iso: the year is given.
        {"long_iso", kList, "-rw-r----- 1 neeme neeme 346 2005-04-08 11:22 services.vsp", kNow, 1, kFile, 346,
         127574329200000000ULL /* 2005-04-08 11:22 */, "services.vsp"},
        {"long_iso_dir_name_with_spaces", kList, "drwxr-xr-x 2 u g 4096 2024-02-29 23:05 a b  c", kNow, 1, kDir, 0,
         133537215000000000ULL /* 2024-02-29 23:05 */, "a b  c"},
        {"long_iso_missing_group", kList, "-rw-r--r-- 1 owner 346 2005-04-08 11:22 f", kNow, 1, kFile, 346,
         127574329200000000ULL, "f"},
        {"long_iso_device", kList, "crw-r--r-- 1 root root 1, 3 2005-04-08 11:22 null", kNow, 1, kFile, 0,
         127574329200000000ULL, "null"},
        Skip("long_iso_feb_30", kList, "-rw-r--r-- 1 u g 1 2005-02-30 11:22 f"),
        Skip("long_iso_without_time", kList, "-rw-r--r-- 1 u g 1 2005-04-08 f"),
        Skip("long_iso_hour_24", kList, "-rw-r--r-- 1 u g 1 2005-04-08 24:00 f"),
        Skip("acl_mark_joined_to_letters", kList, "-rw-r--r--+x 1 u g 10 Dec 21 10:15 f"),
        Skip("link_count_joined_without_a_mark", kList, "-rw-r--r--1 u g 10 Dec 21 10:15 f"),
        // Time of day: the year is guessed from now.
        {"year_guess_last_december", kList, "-rw-r--r-- 1 u g 1 Dec 31 23:59 f", kNewYear, 1, kFile, 1,
         134432351400000000ULL /* 2026-12-31 23:59 */, "f"},
        {"year_guess_today_later", kList, "-rw-r--r-- 1 u g 1 Jan 02 20:00 f", kNewYear, 1, kFile, 1,
         134433936000000000ULL /* 2027-01-02 20:00 */, "f"},
        {"year_guess_more_than_a_day_ahead", kList, "-rw-r--r-- 1 u g 1 Jan 03 13:00 f", kNewYear, 1, kFile, 1,
         134119188000000000ULL /* 2026-01-03 13:00 */, "f"},
        {"year_guess_across_new_year_ahead", kList, "-rw-r--r-- 1 u g 1 Jan 01 05:00 f", kEve, 1, kFile, 1,
         134432532000000000ULL /* 2027-01-01 05:00 */, "f"},
        {"year_guess_leap_day", kList, "-rw-r--r-- 1 u g 1 Feb 29 10:00 f", kMarch2027, 1, kFile, 1,
         133536744000000000ULL /* 2024-02-29 10:00 */, "f"},
        // Unix lines that are not entries.
        Skip("total_line", kList, "total 24"),
        Skip("empty", kList, ""),
        Skip("lone_dash", kList, "-"),
        Skip("mode_only", kList, "drwxr-xr-x"),
        Skip("garbage", kList, "hello world this is not a listing at all"),
        Skip("truncated_in_time", kList, strVs + "        6 Dec 22 01:3"),
        Skip("truncated_before_name", kList, strVs + "        6 Dec 22 01:34"),
        Skip("separator_without_name", kList, strVs + "        6 Dec 22 01:34 "),
        Skip("size_2p63", kList, "-rw-r--r-- 1 u g 9223372036854775808 Dec 21 10:15 f"),
        Skip("size_huge", kList, "-rw-r--r-- 1 u g 99999999999999999999999999 Dec 21 10:15 f"),
        Skip("size_huge_with_a_date_in_the_name",
             kList, "-rw-r--r-- 1 u g 99999999999999999999 Dec 21 10:15 a 5 Dec 21 10:15 b"),
        Skip("size_only_before_date", kList, "-rw-r--r-- 1234 Dec 21 10:15 f"),
        Skip("day_32", kList, "-rw-r--r-- 1 u g 1 Dec 32 10:15 f"),
        Skip("feb_30", kList, "-rw-r--r-- 1 u g 1 Feb 30  2025 f"),
        Skip("hour_24", kList, "-rw-r--r-- 1 u g 1 Dec 21 24:00 f"),
        Skip("minute_60", kList, "-rw-r--r-- 1 u g 1 Dec 21 10:60 f"),
        Skip("unknown_month", kList, "-rw-r--r-- 1 u g 1 Foo 21 10:15 f"),
        Skip("bad_mode_letters", kList, "-rw-r--r-Q 1 u g 1 Dec 21 10:15 f"),
        Skip("name_260_chars", kList, "-rw-r--r-- 1 u g 1 Dec 21 10:15 " + str260),
        Skip("name_with_nul", kList, std::string("-rw-r--r-- 1 u g 1 Dec 21 10:15 a") + '\0' + "b"),

        // DOS / Windows.
        {"dos_dir", kList, "12-21-26  10:15PM       <DIR>          dir name", kNow, 1, kDir, 0,
         134423649000000000ULL /* 2026-12-21 22:15 */, "dir name"},
        {"dos_dir_short_padding", kList, "12-21-26  10:15PM  <DIR>  name", kNow, 1, kDir, 0, 134423649000000000ULL,
         "name"},
        {"dos_file_four_digit_year", kList, "12-21-2026  10:15AM  1234 name", kNow, 1, kFile, 1234,
         134423217000000000ULL /* 2026-12-21 10:15 */, "name"},
        {"dos_file_iis_columns", kList, "12-21-26  10:15AM                 1234 two words.txt", kNow, 1, kFile, 1234,
         134423217000000000ULL, "two words.txt"},
        {"dos_5GiB", kList, "12-21-26  10:15PM           5368709120 big.iso", kNow, 1, kFile, k5GiB,
         134423649000000000ULL, "big.iso"},
        {"dos_12am_is_midnight", kList, "12-21-26  12:05AM  1 f", kNow, 1, kFile, 1,
         134422851000000000ULL /* 2026-12-21 00:05 */, "f"},
        {"dos_12pm_is_noon", kList, "12-21-26  12:05PM  1 f", kNow, 1, kFile, 1,
         134423283000000000ULL /* 2026-12-21 12:05 */, "f"},
        {"dos_1pm", kList, "12-21-26  01:00PM  1 f", kNow, 1, kFile, 1, 134423316000000000ULL /* 13:00 */, "f"},
        {"dos_1159pm", kList, "12-21-26  11:59pm  1 f", kNow, 1, kFile, 1, 134423711400000000ULL /* 23:59 */,
         "f"},
        {"dos_24_hour", kList, "12-21-26  22:15  1 f", kNow, 1, kFile, 1, 134423649000000000ULL, "f"},
        {"dos_year_69_is_2069", kList, "01-02-69  12:00AM  1 f", kNow, 1, kFile, 1,
         147687840000000000ULL /* 2069-01-02 */, "f"},
        {"dos_year_70_is_1970", kList, "01-02-70  12:00AM  1 f", kNow, 1, kFile, 1,
         116445600000000000ULL /* 1970-01-02 */, "f"},
        {"dos_year_99_is_1999", kList, "01-02-99  12:00AM  1 f", kNow, 1, kFile, 1,
         125597088000000000ULL /* 1999-01-02 */, "f"},
        {"dos_name_259_chars", kList, "12-21-26  10:15AM  1 " + str259, kNow, 1, kFile, 1, 134423217000000000ULL,
         str259},
        Skip("dos_00am", kList, "12-21-26  00:15AM  1 f"),
        Skip("dos_13pm", kList, "12-21-26  13:00PM  1 f"),
        Skip("dos_month_13", kList, "13-21-26  10:15AM  1 f"),
        Skip("dos_feb_30", kList, "02-30-26  10:15AM  1 f"),
        Skip("dos_no_size", kList, "12-21-26  10:15PM"),
        Skip("dos_dir_without_name", kList, "12-21-26  10:15PM       <DIR>          "),
        Skip("dos_size_2p63", kList, "12-21-26  10:15PM  9223372036854775808 f"),
        Skip("dos_size_not_number", kList, "12-21-26  10:15PM  12a4 f"),
        Skip("dos_name_260_chars", kList, "12-21-26  10:15AM  1 " + str260),

        // MLSD.
        {"mlsd_file", kMlsd, "type=file;size=12;modify=20261221101500; name", kNow, 1, kFile, 12,
         134423217000000000ULL, "name"},
        {"mlsd_pyftpdlib_5GiB", kMlsd,
         "modify=20261222013432;perm=r;size=5368709120;type=file;unique=fe00ga72200; big.bin", kNow, 1, kFile,
         k5GiB, 134423768720000000ULL /* 2026-12-22 01:34:32 */, "big.bin"},
        {"mlsd_dir_size_dropped", kMlsd, "modify=20261222013432;perm=el;size=4096;type=dir;unique=fe00ga721fa; sub",
         kNow, 1, kDir, 0, 134423768720000000ULL, "sub"},
        {"mlsd_leading_spaces", kMlsd, "modify=20261222013432;perm=r;size=2;type=file;unique=x;    leading", kNow,
         1, kFile, 2, 134423768720000000ULL, "   leading"},
        {"mlsd_name_with_spaces_and_semicolons", kMlsd, "type=file;size=1; a b; c=d", kNow, 1, kFile, 1, 0,
         "a b; c=d"},
        {"mlsd_symlink_slink", kMlsd, "type=OS.unix=slink:/etc/passwd;size=11; pw", kNow, 1, kLink, 11, 0, "pw"},
        {"mlsd_symlink", kMlsd, "type=OS.unix=symlink;size=11; pw", kNow, 1, kLink, 11, 0, "pw"},
        {"mlsd_other_os_type_is_a_file", kMlsd, "type=OS.unix=chr-1/3;size=0; null", kNow, 1, kFile, 0, 0, "null"},
        {"mlsd_fact_names_any_case", kMlsd, "Type=DIR;Modify=20261221101500; Up", kNow, 1, kDir, 0,
         134423217000000000ULL, "Up"},
        {"mlsd_milliseconds", kMlsd, "modify=20261221101500.123;type=file;size=1; f", kNow, 1, kFile, 1,
         134423217000000000ULL + 1230000, "f"},
        {"mlsd_finer_than_100ns", kMlsd, "modify=20261221101500.123456789;type=file;size=1; f", kNow, 1, kFile, 1,
         134423217000000000ULL + 1234567, "f"},
        {"mlsd_leap_second", kMlsd, "modify=20161231235960;type=file;size=1; f", kNow, 1, kFile, 1,
         131277024000000000ULL /* 2017-01-01 00:00 */, "f"},
        {"mlsd_no_type", kMlsd, "size=5;modify=20261221101500; f", kNow, 1, kFile, 5, 134423217000000000ULL, "f"},
        {"mlst_leading_space", kMlsd, " type=file;size=3;modify=20261221101500; /pub/x", kNow, 1, kFile, 3,
         134423217000000000ULL, "/pub/x"},
        {"mlsd_without_facts", kMlsd, " just name", kNow, 1, kFile, 0, 0, "just name"},
        {"mlsd_name_259_chars", kMlsd, "type=file;size=1; " + str259, kNow, 1, kFile, 1, 0, str259},
        {"mlsd_crlf_not_in_name", kMlsd, "type=file;size=1; f\r\n", kNow, 1, kFile, 1, 0, "f"},
        Skip("mlsd_cdir", kMlsd, "type=cdir;modify=20261221101500; /tmp"),
        Skip("mlsd_pdir", kMlsd, "type=pdir;modify=20261221101500; .."),
        Skip("mlsd_cdir_upper", kMlsd, "TYPE=CDir; ."),
        Skip("mlsd_size_not_number", kMlsd, "type=file;size=abc; f"),
        Skip("mlsd_size_2p63", kMlsd, "type=file;size=9223372036854775808; f"),
        Skip("mlsd_size_huge", kMlsd, "type=file;size=123456789012345678901234567890; f"),
        Skip("mlsd_modify_month_13", kMlsd, "type=file;modify=20261321101500; f"),
        Skip("mlsd_modify_short", kMlsd, "type=file;modify=2026122110150; f"),
        Skip("mlsd_modify_bare_dot", kMlsd, "type=file;modify=20261221101500.; f"),
        Skip("mlsd_facts_not_ended", kMlsd, "type=file;size=1 f"),
        Skip("mlsd_no_name", kMlsd, "type=file;size=1;"),
        Skip("mlsd_empty_name", kMlsd, "type=file;size=1; "),
        Skip("mlsd_garbage", kMlsd, "garbage line"),
        Skip("mlsd_fact_without_name", kMlsd, "=x; f"),
        Skip("mlsd_empty_type", kMlsd, "type=;size=1; f"),
        Skip("mlsd_name_260_chars", kMlsd, "type=file;size=1; " + str260),
    };
}

// Test names carry the label; the line itself is what a failure should show.
// Control bytes are escaped: test discovery reads this text line by line.
void PrintTo(const CLineCase& c, std::ostream* pOut) {
    // Indexed by half a byte at a time, so a carriage return (0x0D) is printed as \x0d and the NUL
    // in name_with_nul as \x00.
    static const char kHex[] = "0123456789abcdef";
    *pOut << '"';
    // The loop variable is unsigned because plain char may be signed: a byte of 0x80 or above
    // would then be negative, and ch >> 4 would index before the start of kHex.
    for (unsigned char ch : c.strLine) {
        // Printable ASCII runs from the space, 0x20, to the tilde, 0x7E. 0x7F is DEL, a control
        // character, and is escaped along with the bytes above it.
        if (ch >= 0x20 && ch < 0x7F)
            *pOut << static_cast<char>(ch);
        else
            *pOut << "\\x" << kHex[ch >> 4] << kHex[ch & 15];
    }
    *pOut << '"';
}

// Adds nothing to the GoogleTest base; it exists to give the suite its name and its parameter
// type.
class ListLineTest : public ::testing::TestWithParam<CLineCase> {};

// Parses one table line into a record filled with junk, then compares every field. The junk is
// what makes the checks for zero meaningful: a field the parser forgot would still hold 0xAB
// bytes.
TEST_P(ListLineTest, FillsEveryField) {
    const CLineCase& c = GetParam();
    WIN32_FIND_DATAA data;
    memset(&data, 0xAB, sizeof data);  // the parser must clear what it does not set
    // The line is passed as a pointer and a length, not as a C string, so the case with a NUL
    // inside reaches the parser whole.
    const int nResult = c.eKind == kMlsd ? ParseMlsdLine(c.strLine.data(), c.strLine.size(), &data)
                                         : ParseListLine(c.strLine.data(), c.strLine.size(), c.nNow, &data);
    // An ASSERT, because the field checks below mean nothing once the parser and the table
    // disagree on whether the line is an entry.
    ASSERT_EQ(nResult, c.nResult);
    // A refused line may have been half parsed before the fault in it was found, for example a
    // good mode and size followed by "Dec 32". Nothing of that may remain in the record, so all
    // its bytes are compared with zero.
    if (nResult == 0) {
        WIN32_FIND_DATAA zero;
        memset(&zero, 0, sizeof zero);
        EXPECT_EQ(memcmp(&data, &zero, sizeof data), 0) << "a skipped line leaves the record zeroed";
        return;
    }
    EXPECT_EQ(data.dwFileAttributes, c.dwAttributes);
    // For 5368709120 the shift leaves 1 here, and the mask on the next line leaves 0x40000000.
    EXPECT_EQ(data.nFileSizeHigh, static_cast<DWORD>(c.nSize >> 32));
    EXPECT_EQ(data.nFileSizeLow, static_cast<DWORD>(c.nSize & 0xFFFFFFFFu));
    // A listing shows a single time, and the parser copies it into all three time fields, so the
    // same tick count is expected three times.
    EXPECT_EQ(Ticks(data.ftLastWriteTime), c.nTicks);
    EXPECT_EQ(Ticks(data.ftCreationTime), c.nTicks);
    EXPECT_EQ(Ticks(data.ftLastAccessTime), c.nTicks);
    // Reads up to the first NUL only; the loop further down covers what lies behind it.
    EXPECT_EQ(std::string(data.cFileName), c.strName);
    // The rest of the record is zero, not left over.
    EXPECT_EQ(data.dwReserved0, 0u);
    EXPECT_EQ(data.dwReserved1, 0u);
    // Starts at the terminator and goes on to the end of the array. A 259-character name leaves
    // just index 259 to check, while "f" leaves 259 places. The ASSERT stops at the first bad byte
    // rather than reporting hundreds.
    for (size_t i = c.strName.size(); i < sizeof data.cFileName; ++i) {
        ASSERT_EQ(data.cFileName[i], 0) << i;
    }
    // FTP listings have no short 8.3 name, so this field has to stay empty throughout.
    for (char ch : data.cAlternateFileName) {
        ASSERT_EQ(ch, 0);
    }
}

// Makes a separate test of each row, named by its label, so that a single line can be picked with
// a filter and a failure names the row.
INSTANTIATE_TEST_SUITE_P(Lines, ListLineTest, ::testing::ValuesIn(LineCases()),
                         [](const ::testing::TestParamInfo<CLineCase>& info) { return info.param.strLabel; });

// Every prefix of every table line, laid against a page the process may not
// read: a scan past nLength faults at once instead of reading a neighbour.
TEST(ListLineBounds, NoReadPastLength) {
    // Asked of the system because page sizes differ between machines, and mprotect works only on
    // whole pages.
    const long nPage = sysconf(_SC_PAGESIZE);
    ASSERT_GT(nPage, 0);
    const size_t nPageSize = static_cast<size_t>(nPage);
    // Two adjacent pages: the first holds the text, and the second becomes the barrier behind it.
    void* pMap = mmap(nullptr, 2 * nPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pMap, MAP_FAILED);
    char* pBase = static_cast<char*>(pMap);
    // Takes away all access to the second page. From here on, touching the byte at pGuard ends the
    // process with a fault, which is how an overrun shows itself.
    ASSERT_EQ(mprotect(pBase + nPageSize, nPageSize, PROT_NONE), 0);
    char* pGuard = pBase + nPageSize;

    for (const CLineCase& c : LineCases()) {
        // The text is placed backwards from pGuard, so a line longer than a page would begin
        // before the mapping.
        ASSERT_LE(c.strLine.size(), nPageSize);
        // Both ends count. With n at 0 the parser gets a pointer to the forbidden page itself and
        // may not read even one byte; with n at the full size it sees the whole line.
        for (size_t n = 0; n <= c.strLine.size(); ++n) {
            // Puts the last byte of the prefix directly against the barrier. For n = 5 the text
            // occupies pGuard - 5 to pGuard - 1, and reading a sixth byte faults.
            char* pLine = pGuard - n;
            memcpy(pLine, c.strLine.data(), n);
            WIN32_FIND_DATAA data;
            const int nResult = c.eKind == kMlsd ? ParseMlsdLine(pLine, n, &data)
                                                 : ParseListLine(pLine, n, c.nNow, &data);
            // Where the line is cut decides whether it still parses, so the result itself is not
            // checked. If a name comes back, it must be shorter than the prefix: even the barest
            // entry, " just name", has a space in front of its name.
            if (nResult) {
                ASSERT_LT(strlen(data.cFileName), n) << c.strLabel << " prefix " << n;
            }
            // The same bytes go through the splitter, whose search for a line end must also stop
            // at n. A prefix holds a single line, so it gives one entry at most, and none when it
            // is refused.
            const std::vector<WIN32_FIND_DATAA> list = ParseListing(pLine, n, c.eKind == kMlsd, c.nNow);
            ASSERT_LE(list.size(), 1u) << c.strLabel << " prefix " << n;
        }
    }
    munmap(pMap, 2 * nPageSize);
}

// A prefix stops where nLength says, not at a NUL further on.
TEST(ListLineBounds, LengthCutsTheName) {
    // The array goes on with ".txt" after the length that is passed, so a parser that looked for
    // the NUL would return "plain.txt".
    const char szLine[] = "-rw-r--r-- 1 u g 6 Dec 21 10:15 plain.txt";
    WIN32_FIND_DATAA data;
    // sizeof counts the closing NUL, so 1 comes off for that and 4 more for ".txt", which leaves
    // the line ending in "plain".
    ASSERT_EQ(ParseListLine(szLine, sizeof szLine - 1 - 4, kNow, &data), 1);
    EXPECT_STREQ(data.cFileName, "plain");
    const char szFacts[] = "type=file;size=1; plain.txt";
    // The MLSD parser has its own way of finding the name, behind the facts and one space, so the
    // cut is tried on it separately.
    ASSERT_EQ(ParseMlsdLine(szFacts, sizeof szFacts - 1 - 4, &data), 1);
    EXPECT_STREQ(data.cFileName, "plain");
}

// A Unix time in seconds, which may be negative, and the FILETIME value it must become.
struct CTimeCase {
    long long nUnix;
    unsigned long long nTicks;
};

class FileTimeTest : public ::testing::TestWithParam<CTimeCase> {};

// Compares the halves one by one, so a failure shows which of the two words is wrong.
TEST_P(FileTimeTest, Converts) {
    const FILETIME ft = FileTimeFromUnix(GetParam().nUnix);
    EXPECT_EQ(ft.dwHighDateTime, static_cast<DWORD>(GetParam().nTicks >> 32));
    EXPECT_EQ(ft.dwLowDateTime, static_cast<DWORD>(GetParam().nTicks & 0xFFFFFFFFu));
}

// The ordinary rows follow (seconds + 11644473600) * 10000000: 1797848100 becomes 13442321700
// seconds since 1601, or 134423217000000000 ticks. The last two rows fix the limits. A time before
// 1601 gives 0 instead of wrapping round to a huge value, and one too large for the multiplication
// gives 0x7FFFFFFFFFFFFFFF instead of overflowing.
INSTANTIATE_TEST_SUITE_P(Times, FileTimeTest,
                         ::testing::Values(CTimeCase{0, 0x019DB1DED53E8000ULL},             // 1970-01-01
                                           CTimeCase{1797848100, 134423217000000000ULL},   // 2026-12-21 10:15
                                           CTimeCase{-11644473600LL, 0},                   // 1601-01-01
                                           CTimeCase{-11644473599LL, 10000000},            // one second on
                                           CTimeCase{-20000000000LL, 0},                   // before 1601
                                           CTimeCase{0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFULL}));

// Reduces the records to their names in the order they came, so that a failed comparison prints
// readable text instead of raw structures.
std::vector<std::string> Names(const std::vector<WIN32_FIND_DATAA>& list) {
    std::vector<std::string> names;
    for (const WIN32_FIND_DATAA& d : list) names.push_back(d.cFileName);
    return names;
}

// vsftpd's listing of a sample directory, with "total", "." and ".." as ls adds them.
const char kUnixListing[] =
    "total 28\r\n"
    "drwxr-xr-x    3 0        0            4096 Dec 22 01:34 .\r\n"
    "drwxr-xr-x    3 0        0            4096 Dec 22 01:34 ..\r\n"
    "-rw-r--r--    1 0        0               2 Dec 22 01:34    leading\r\n"
    "-rw-r--r--    1 0        0        5368709120 Dec 22 01:34 big.bin\r\n"
    "this line is noise\r\n"
    "\r\n"
    "lrwxrwxrwx    1 0        0               9 Dec 22 01:34 link -> plain.txt\r\n"
    "crw-r--r--    1 0        0            1,   3 Dec 22 01:34 null\r\n"
    "-rw-r--r--    1 0        0               0 Mar 04  2019 old.txt\r\n"
    "drwxr-xr-x    2 0        0            4096 Dec 22 01:34 sub\r\n"
    "-rw-r--r--    1 0        0               2 Dec 22 01:34 with space.txt";  // no line end

// What remains of kUnixListing, in the order of the text and not sorted. The "total" line, the two
// dot entries, the noise and the blank line are gone. MatchLineParser uses these positions as
// indices (1 for big.bin, 4 for old.txt, 5 for sub), so adding or moving an entry means changing
// them there too.
const std::vector<std::string> kUnixNames = {"   leading", "big.bin", "link", "null", "old.txt", "sub",
                                             "with space.txt"};

// A whole listing with the names it must yield and the number of lines that could not be read.
struct CListingCase {
    const char* pszLabel;
    std::string strText;
    bool bMlsd;
    // Only the entries a caller should get; "." and ".." are left out in either format, as are the
    // cdir and pdir lines of MLSD.
    std::vector<std::string> vNames;
    size_t nUnread;  // lines that are not entries and not known to carry none
};

// Turns CRLF line ends into bare LF by dropping every carriage return, so one sample text serves
// for both kinds of server.
std::string WithLf(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

// The last number separates lines that are expected to hold no entry from lines that may have
// hidden one. "total", blank lines, dot entries, cdir and pdir count nothing; noise, bad facts and
// names that are too long count one each. In mlsd_bad_facts_and_long_name that makes 5: month13,
// feb30, short, zone and the 300-character name. So an empty directory gives no names and 0, while
// a listing read in the wrong mode gives no names and 1.
std::vector<CListingCase> ListingCases() {
    return {
        {"unix_crlf", kUnixListing, false, kUnixNames, 1},
        {"unix_lf", WithLf(kUnixListing), false, kUnixNames, 1},
        {"unix_trailing_crlf", std::string(kUnixListing) + "\r\n", false, kUnixNames, 1},
        {"dos",
         "12-21-26  10:15PM       <DIR>          .\r\n"
         "12-21-26  10:15PM       <DIR>          ..\r\n"
         "12-21-26  10:15PM       <DIR>          Program Files\r\n"
         "12-21-26  10:15AM                 1234 readme.txt\r\n"
         "12-21-26  10:15XM                 1234 broken\r\n",
         false,
         {"Program Files", "readme.txt"},
         1},
        {"mlsd",
         "type=cdir;modify=20261221101500; /pub\r\n"
         "type=pdir;modify=20261221101500; /\r\n"
         "type=dir;modify=20261221101500; .\r\n"
         "type=file;size=1;modify=20261221101500; a\r\n"
         "type=file;size=x; broken\r\n"
         "type=dir;modify=20261221101500; b c\n"
         "type=file;size=2; d",
         true,
         {"a", "b c", "d"},
         1},
        {"mlsd_bad_facts_and_long_name",
         "type=cdir;modify=20261221101500; /pub\r\n"
         "type=file;size=5;modify=20261301000000; month13\r\n"
         "type=file;size=5;modify=20260230250000; feb30\r\n"
         "type=file;size=5;modify=2026122110150; short\r\n"
         "type=file;size=5;modify=20261221101500Z; zone\r\n"
         "type=file;size=5;modify=20261221101500; " + std::string(300, 'n') + "\r\n"
         "type=file;size=5;modify=20261221101500; good\r\n"
         " \r\n",
         true,
         {"good"},
         5},
        {"list_long_name",
         "total 8\r\n"
         "-rw-r--r--    1 0        0               5 Dec 22 01:34 " + std::string(300, 'n') + "\r\n"
         "-rw-r--r--    1 0        0               5 Dec 22 01:34 good\r\n",
         false,
         {"good"},
         1},
        {"empty", "", false, {}, 0},
        {"only_line_ends", "\r\n\n\r\n", false, {}, 0},
        {"mlsd_in_list_mode", "type=file;size=1; a\r\n", false, {}, 1},
        {"list_in_mlsd_mode", "-rw-r--r-- 1 u g 1 Dec 21 10:15 f\r\n", true, {}, 1},
    };
}

// Prints the label alone, as the text of a case runs over many lines and test discovery reads its
// output line by line.
void PrintTo(const CListingCase& c, std::ostream* pOut) { *pOut << c.pszLabel; }

class ListingTest : public ::testing::TestWithParam<CListingCase> {};

// Runs a complete text through ParseListing and checks the names and the count of unread lines
// together. A bad line in the middle must not end the parse or disturb the entries after it.
TEST_P(ListingTest, KeepsEntriesInOrder) {
    const CListingCase& c = GetParam();
    // A value that no case expects, so the check fails if ParseListing leaves the count unset,
    // also for an empty text where 0 is the answer.
    size_t nUnread = 99;
    const std::vector<WIN32_FIND_DATAA> list =
        ParseListing(c.strText.data(), c.strText.size(), c.bMlsd, kNow, &nUnread);
    // Comparing the vectors covers number and order as well as spelling, so a lost, doubled or
    // moved entry fails here.
    EXPECT_EQ(Names(list), c.vNames);
    EXPECT_EQ(nUnread, c.nUnread);
}

INSTANTIATE_TEST_SUITE_P(Listings, ListingTest, ::testing::ValuesIn(ListingCases()),
                         [](const ::testing::TestParamInfo<CListingCase>& info) { return info.param.pszLabel; });

// The records of a whole listing are the ones the line parser gives.
TEST(ListingRecords, MatchLineParser) {
    // Leaves out the closing NUL of the array, which would otherwise become part of the last name,
    // since that line has no line end.
    const std::vector<WIN32_FIND_DATAA> list = ParseListing(kUnixListing, sizeof kUnixListing - 1, false, kNow);
    // Must stop the test on a mismatch, because the lines below index into the list as far as 5.
    ASSERT_EQ(list.size(), kUnixNames.size());
    EXPECT_EQ(list[1].nFileSizeHigh, 1u);  // big.bin, 5 GiB
    // The 1 GiB that is left of 5 GiB once the high word has taken 4 GiB.
    EXPECT_EQ(list[1].nFileSizeLow, 0x40000000u);
    EXPECT_EQ(list[5].dwFileAttributes, kDir);  // sub
    EXPECT_EQ(Ticks(list[4].ftLastWriteTime), 131961312000000000ULL);  // old.txt, 2019-03-04
    const char szLine[] = "-rw-r--r--    1 0        0               0 Mar 04  2019 old.txt";
    WIN32_FIND_DATAA data;
    // The same line as in kUnixListing, parsed alone with the same kNow, so any difference would
    // come from the way ParseListing splits or stores the records.
    ASSERT_EQ(ParseListLine(szLine, sizeof szLine - 1, kNow, &data), 1);
    // Compares every byte, unused fields included. This works only because the parser clears the
    // record first; data itself starts uninitialised here.
    EXPECT_EQ(memcmp(&data, &list[4], sizeof data), 0);
}

}  // namespace
