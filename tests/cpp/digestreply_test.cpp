// The reading of the digest replies (session/digestreply.cpp), as tables of
// replies in the forms servers give them and in forms that must not pass.
#include "session/digestreply.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using pelmor_session::HashReplyAlgorithm;
using pelmor_session::ReadDigestFeatures;
using pelmor_session::ReadHashReply;
using pelmor_session::ReadXReply;

// Builds the last part of a parameterized test's name for the four suites below. GoogleTest
// demands that such names be non-empty, unique within a suite and made of letters, digits and
// underscores, so a pszName with a space or a hyphen stops the test program. The same name may
// appear in two suites, as Refused does.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.pszName;
}

// Masks carry the algorithm's constant as a bit position, so the order in which a server names its
// algorithms does not show in them.
int Bit(int nAlgorithm) {
    return 1 << nAlgorithm;
}

const int kAllDigests = (1 << FTP_DIGEST_CRC32) | (1 << FTP_DIGEST_MD5) | (1 << FTP_DIGEST_SHA1) |
                        (1 << FTP_DIGEST_SHA256) | (1 << FTP_DIGEST_SHA512);

// The file asked for: its name, which holds a space, is the rest of the line.
const char kRemote[] = "dir/a b.bin";
// The leading space parts the name from the value before it, so a reply is composed as value +
// kName.
const std::string kName = std::string(" ") + kRemote;

// Values of the right lengths, and one in capitals as some servers write it.
const std::string kCrc32 = "1a2b3c4d";
// A hex value has two digits for a byte: 32 here for the 16 bytes of MD5, 40 for SHA-1, 64 for
// SHA-256 and 8 for CRC32.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";
const std::string kSha1 = "0123456789abcdef0123456789abcdef01234567";
const std::string kSha256 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Must stay the same value as kSha256 apart from letter case: the cases that send this one expect
// kSha256 back.
const std::string kSha256Upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// ---------------------------------------------------------------------------

struct FeatCase {
    const char* pszName;
    std::string reply;
    // The expected return value: 1 when the reply has a feature line, even if none concerns
    // digests, and 0 for an empty reply or one made of code lines.
    int bFeatureLines;
    // Mask of the known algorithms on the HASH line.
    int nHash;
    // Mask of the algorithms that have an X command of their own; XCRC counts as the CRC32 bit.
    int nX;
    // Set by a RANG line, with or without STREAM after it.
    int bRange;
    // The algorithm that the server marks with an asterisk, as the plain constant and not as a
    // bit. It is FTP_DIGEST_NONE when nothing is marked or the marked name is unknown.
    int nCurrent;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct; without it a failure would show the parameter as raw bytes.
void PrintTo(const FeatCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class DigestFeaturesTest : public ::testing::TestWithParam<FeatCase> {};

TEST_P(DigestFeaturesTest, ReadsWhatHashAndTheXCommandsOffer) {
    const FeatCase& c = GetParam();
    // The outputs start at their "nothing offered" values, so a case that expects zeros passes
    // whether the reader clears them or leaves them alone.
    int nHash = 0;
    int nX = 0;
    int bRange = 0;
    int nCurrent = FTP_DIGEST_NONE;
    EXPECT_EQ(ReadDigestFeatures(c.reply.c_str(), &nHash, &nX, &bRange, &nCurrent), c.bFeatureLines);
    EXPECT_EQ(nHash, c.nHash);
    EXPECT_EQ(nX, c.nX);
    EXPECT_EQ(bRange, c.bRange);
    EXPECT_EQ(nCurrent, c.nCurrent);
}

// Names count only as a whole. In UnknownAlgorithmsPassedOver, SHA-512/256 must not set the
// SHA-512 bit nor SHA-2 the SHA-256 bit, which leaves one bit, and the asterisk on BLAKE3 gives no
// current algorithm.
INSTANTIATE_TEST_SUITE_P(
    Replies, DigestFeaturesTest,
    ::testing::Values(
        FeatCase{"EveryDigestWithRange",
                 "211-Features:\r\n MDTM\r\n HASH SHA-1;SHA-256*;SHA-512;MD5;CRC32\r\n RANG STREAM\r\n XCRC\r\n"
                 " XMD5\r\n XSHA1\r\n XSHA256\r\n XSHA512\r\n SIZE\r\n211 End",
                 1, kAllDigests, kAllDigests, 1, FTP_DIGEST_SHA256},
        FeatCase{"HashWithoutChoiceOrRange", "211-Features:\r\n HASH MD5;SHA-1\r\n211 End", 1,
                 Bit(FTP_DIGEST_MD5) | Bit(FTP_DIGEST_SHA1), 0, 0, FTP_DIGEST_NONE},
        FeatCase{"XCommandsOnly", "211-Extensions supported:\r\n XCRC\r\n XMD5\r\n MLST size*;modify*;\r\n211 END", 1,
                 0, Bit(FTP_DIGEST_CRC32) | Bit(FTP_DIGEST_MD5), 0, FTP_DIGEST_NONE},
        FeatCase{"LineFeedsOnly", "211-Features:\n HASH CRC32*\n RANG\n211 End\n", 1, Bit(FTP_DIGEST_CRC32), 0, 1,
                 FTP_DIGEST_CRC32},
        FeatCase{"LowerCaseNames", "211-Features:\r\n hash sha-512*;md5\r\n xsha256\r\n211 End", 1,
                 Bit(FTP_DIGEST_SHA512) | Bit(FTP_DIGEST_MD5), Bit(FTP_DIGEST_SHA256), 0, FTP_DIGEST_SHA512},
        FeatCase{"UnknownAlgorithmsPassedOver", "211-Features:\r\n HASH BLAKE3*;SHA-512/256;SHA-256;SHA-2\r\n211 End",
                 1, Bit(FTP_DIGEST_SHA256), 0, 0, FTP_DIGEST_NONE},
        FeatCase{"NamesThatOnlyBeginAsKnownOnes",
                 "211-Features:\r\n XSHA\r\n XSHA2566\r\n HASHES MD5\r\n RANGE\r\n211 End", 1, 0, 0, 0,
                 FTP_DIGEST_NONE},
        FeatCase{"FeaturesWithoutDigests", "211-Features:\r\n EPRT\r\n MDTM\r\n211 End", 1, 0, 0, 0, FTP_DIGEST_NONE},
        // The reply's own lines carry the code: no feature line among them.
        FeatCase{"CodeLinesAreNoFeatures", "211-HASH SHA-256*\r\n211 XCRC", 0, 0, 0, 0, FTP_DIGEST_NONE},
        FeatCase{"LastLineOnly", "211 End", 0, 0, 0, 0, FTP_DIGEST_NONE},
        FeatCase{"Empty", "", 0, 0, 0, 0, FTP_DIGEST_NONE}),
    CaseName<FeatCase>);

// ---------------------------------------------------------------------------

struct HashCase {
    const char* pszName;
    std::string line;
    int nAlgorithm;
    // The range asked for is half open: nStart is its first byte and nEnd the one after its last,
    // so bytes 100 to 199 are 100 and 200 here.
    long long nStart;
    long long nEnd;  // -1: the file's size is not known
    int bRead;
    std::string hex;  // the value read, when it is read
};

void PrintTo(const HashCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class HashReplyTest : public ::testing::TestWithParam<HashCase> {};

TEST_P(HashReplyTest, TakesOnlyTheValueOfTheFileAndRangeAskedFor) {
    const HashCase& c = GetParam();
    char szHex[FTP_DIGEST_HEX_BUFFER] = "";
    EXPECT_EQ(ReadHashReply(c.line.c_str(), c.nAlgorithm, kRemote, c.nStart, c.nEnd, szHex), c.bRead);
    // On a refused reply only the return value is checked; what the buffer then holds is left
    // open.
    if (c.bRead) {
        EXPECT_EQ(std::string(szHex), c.hex);
    }
}

// Servers differ on the end of a range, so for 0 to 1000 both 0-1000 and 0-999 pass, while 0-500
// and 0-1001 do not. Dropping a digit of kSha256 gives 63 and adding one gives 65, both refused;
// ValueNotHex keeps 32 characters so that only the "g" can fail it. NameCutShort sends the part of
// kRemote after its space, which a comparison of the last word alone would accept.
INSTANTIATE_TEST_SUITE_P(
    Replies, HashReplyTest,
    ::testing::Values(
        HashCase{"EndAfterTheLastByte", "213 SHA-256 0-1000 " + kSha256 + kName, FTP_DIGEST_SHA256, 0, 1000, 1,
                 kSha256},
        HashCase{"EndAtTheLastByte", "213 SHA-256 0-999 " + kSha256 + kName, FTP_DIGEST_SHA256, 0, 1000, 1, kSha256},
        HashCase{"SizeNotKnown", "213 SHA-256 0-999 " + kSha256 + kName, FTP_DIGEST_SHA256, 0, -1, 1, kSha256},
        HashCase{"EmptyFile", "213 MD5 0-0 " + kMd5 + kName, FTP_DIGEST_MD5, 0, 0, 1, kMd5},
        HashCase{"CapitalsLowered", "213 SHA-256 0-1000 " + kSha256Upper + kName, FTP_DIGEST_SHA256, 0, 1000, 1,
                 kSha256},
        HashCase{"AlgorithmInLowerCase", "213 sha-1 0-10 " + kSha1 + kName, FTP_DIGEST_SHA1, 0, 10, 1, kSha1},
        HashCase{"Range", "213 CRC32 100-199 " + kCrc32 + kName, FTP_DIGEST_CRC32, 100, 200, 1, kCrc32},
        HashCase{"RangeStartsElsewhere", "213 CRC32 0-199 " + kCrc32 + kName, FTP_DIGEST_CRC32, 100, 200, 0, ""},
        HashCase{"RangeShort", "213 SHA-256 0-500 " + kSha256 + kName, FTP_DIGEST_SHA256, 0, 1000, 0, ""},
        HashCase{"RangeLong", "213 SHA-256 0-1001 " + kSha256 + kName, FTP_DIGEST_SHA256, 0, 1000, 0, ""},
        HashCase{"NoRange", "213 SHA-256 " + kSha256 + kName, FTP_DIGEST_SHA256, 0, 1000, 0, ""},
        HashCase{"OtherAlgorithm", "213 SHA-1 0-1000 " + kSha1 + kName, FTP_DIGEST_SHA256, 0, 1000, 0, ""},
        HashCase{"ValueShort", "213 SHA-256 0-1000 " + kSha256.substr(1) + kName, FTP_DIGEST_SHA256, 0, 1000, 0, ""},
        HashCase{"ValueLong", "213 SHA-256 0-1000 " + kSha256 + "0" + kName, FTP_DIGEST_SHA256, 0, 1000, 0, ""},
        HashCase{"ValueNotHex", "213 MD5 0-10 " + kMd5.substr(1) + "g" + kName, FTP_DIGEST_MD5, 0, 10, 0, ""},
        HashCase{"OtherFile", "213 MD5 0-10 " + kMd5 + " dir/b.bin", FTP_DIGEST_MD5, 0, 10, 0, ""},
        HashCase{"NameCutShort", "213 MD5 0-10 " + kMd5 + " b.bin", FTP_DIGEST_MD5, 0, 10, 0, ""},
        HashCase{"NoName", "213 MD5 0-10 " + kMd5, FTP_DIGEST_MD5, 0, 10, 0, ""},
        HashCase{"NotFileStatus", "250 MD5 0-10 " + kMd5 + kName, FTP_DIGEST_MD5, 0, 10, 0, ""},
        HashCase{"Refused", "550 No such file or directory", FTP_DIGEST_MD5, 0, 10, 0, ""}),
    CaseName<HashCase>);

// ---------------------------------------------------------------------------

struct XCase {
    const char* pszName;
    std::string line;
    // This reply names no algorithm, so the constant passed in decides how many digits the value
    // must have.
    int nAlgorithm;
    int bRead;
    std::string hex;
};

void PrintTo(const XCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class XReplyTest : public ::testing::TestWithParam<XCase> {};

TEST_P(XReplyTest, TakesOneValueOfTheAlgorithmsLengthForTheFile) {
    const XCase& c = GetParam();
    char szHex[FTP_DIGEST_HEX_BUFFER] = "";
    EXPECT_EQ(ReadXReply(c.line.c_str(), c.nAlgorithm, kRemote, szHex), c.bRead);
    if (c.bRead) {
        EXPECT_EQ(std::string(szHex), c.hex);
    }
}

// Unlike a HASH reply, the name may be missing here, but one that is present must be the whole
// name asked for. Both 250 and 213 are accepted; a 150 is refused even with a good value.
// ValueOfAnotherLength offers 40 digits where SHA-256 needs 64, and ValueRunsOn has eight good
// digits with no break after them.
INSTANTIATE_TEST_SUITE_P(Replies, XReplyTest,
                         ::testing::Values(XCase{"ValueAlone", "250 " + kCrc32, FTP_DIGEST_CRC32, 1, kCrc32},
                                           XCase{"ValueAndName", "250 " + kMd5 + kName, FTP_DIGEST_MD5, 1, kMd5},
                                           XCase{"FileStatusCode", "213 " + kSha256, FTP_DIGEST_SHA256, 1, kSha256},
                                           XCase{"CapitalsLowered", "250 " + kSha256Upper, FTP_DIGEST_SHA256, 1,
                                                 kSha256},
                                           XCase{"OtherFile", "250 " + kMd5 + " dir/b.bin", FTP_DIGEST_MD5, 0, ""},
                      XCase{"NameCutShort", "250 " + kMd5 + " b.bin", FTP_DIGEST_MD5, 0, ""},
                                           XCase{"ValueOfAnotherLength", "250 " + kSha1, FTP_DIGEST_SHA256, 0, ""},
                                           XCase{"ValueShort", "250 " + kCrc32.substr(1), FTP_DIGEST_CRC32, 0, ""},
                                           XCase{"ValueRunsOn", "250 " + kCrc32 + "x", FTP_DIGEST_CRC32, 0, ""},
                                           XCase{"NoValue", "250 Done", FTP_DIGEST_CRC32, 0, ""},
                                           XCase{"Preliminary", "150 " + kCrc32, FTP_DIGEST_CRC32, 0, ""},
                                           XCase{"Refused", "550 No such file", FTP_DIGEST_CRC32, 0, ""}),
                         CaseName<XCase>);

// ---------------------------------------------------------------------------

struct AlgorithmCase {
    const char* pszName;
    const char* pszLine;
    // The expected result, FTP_DIGEST_NONE when the line has no algorithm name or an unknown one.
    int nAlgorithm;
};

void PrintTo(const AlgorithmCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class HashReplyAlgorithmTest : public ::testing::TestWithParam<AlgorithmCase> {};

TEST_P(HashReplyAlgorithmTest, NamesTheAlgorithmTheServerUsed) {
    EXPECT_EQ(HashReplyAlgorithm(GetParam().pszLine), GetParam().nAlgorithm);
}

// The value 0123 is too short for any of these algorithms, so the name is read without judging the
// rest of the line. SHA-2560 must not pass as SHA-256, and a line that ends after its code, or has
// nothing at all, yields FTP_DIGEST_NONE.
INSTANTIATE_TEST_SUITE_P(Replies, HashReplyAlgorithmTest,
                         ::testing::Values(AlgorithmCase{"Sha1", "213 SHA-1 0-10 0123 a.bin", FTP_DIGEST_SHA1},
                                           AlgorithmCase{"Sha512", "213 SHA-512 0-10 0123 a.bin", FTP_DIGEST_SHA512},
                                           AlgorithmCase{"LowerCase", "213 md5 0-10 0123 a.bin", FTP_DIGEST_MD5},
                                           AlgorithmCase{"Unknown", "213 BLAKE3 0-10 0123 a.bin", FTP_DIGEST_NONE},
                                           AlgorithmCase{"NameRunsOn", "213 SHA-2560 0-10 0123 a.bin", FTP_DIGEST_NONE},
                                           AlgorithmCase{"CodeOnly", "213", FTP_DIGEST_NONE},
                                           AlgorithmCase{"Empty", "", FTP_DIGEST_NONE}),
                         CaseName<AlgorithmCase>);

}  // namespace
