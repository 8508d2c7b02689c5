// The digests of the platform's libraries, against published vectors, and
// the feed that computes them beside a transfer: fed in blocks of any size,
// through its thread or without it, it gives the same value.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/digest/digest.h"

namespace {

struct DigestCase {
    int nAlgorithm;
    const char* pszInput;  // "" and "abc"; null for the 3 MiB pattern
    const char* pszHex;
};

/// 3 MiB and 123 bytes: more than two of the feed's 1 MiB buffers and a
/// part of one, so its thread takes several in turn.
std::vector<unsigned char> Pattern() {
    std::vector<unsigned char> bytes(3 * 1024 * 1024 + 123);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + (i >> 11));
    return bytes;
}

std::vector<unsigned char> Input(const DigestCase& c) {
    if (c.pszInput == nullptr) return Pattern();
    return std::vector<unsigned char>(c.pszInput, c.pszInput + strlen(c.pszInput));
}

class DigestVectors : public ::testing::TestWithParam<DigestCase> {};

TEST_P(DigestVectors, WholeInOneUpdate) {
    const DigestCase& c = GetParam();
    std::vector<unsigned char> input = Input(c);
    CDigest digest;
    ASSERT_TRUE(digest.Begin(c.nAlgorithm));
    ASSERT_TRUE(digest.Update(input.data(), input.size()));
    char szHex[FTP_DIGEST_HEX_BUFFER];
    ASSERT_TRUE(digest.Finish(szHex));
    EXPECT_STREQ(c.pszHex, szHex);
    EXPECT_EQ(static_cast<size_t>(FtpDigestHexLength(c.nAlgorithm)), strlen(szHex));
    // Finished means done: no value without a new Begin.
    EXPECT_FALSE(digest.Update("x", 1));
    EXPECT_FALSE(digest.Finish(szHex));
}

TEST_P(DigestVectors, FeedInOddBlocks) {
    const DigestCase& c = GetParam();
    std::vector<unsigned char> input = Input(c);
    CDigestFeed feed;
    // A feed begun and dropped half-way leaves nothing behind for the next.
    ASSERT_TRUE(feed.Begin(c.nAlgorithm));
    feed.Add("stale bytes", 11);
    feed.Cancel();
    ASSERT_TRUE(feed.Begin(c.nAlgorithm));
    size_t nAt = 0;
    for (size_t nBlock = 1; nAt < input.size(); nBlock = nBlock * 3 + 17) {
        size_t nTake = input.size() - nAt < nBlock ? input.size() - nAt : nBlock;
        ASSERT_TRUE(feed.Add(input.data() + nAt, nTake));
        nAt += nTake;
    }
    EXPECT_EQ(static_cast<long long>(input.size()), feed.Bytes());
    char szHex[FTP_DIGEST_HEX_BUFFER];
    ASSERT_TRUE(feed.Finish(szHex));
    EXPECT_STREQ(c.pszHex, szHex);
}

const DigestCase kCases[] = {
    {FTP_DIGEST_CRC32, "", "00000000"},
    {FTP_DIGEST_CRC32, "abc", "352441c2"},
    {FTP_DIGEST_CRC32, nullptr, "36a6428a"},
    {FTP_DIGEST_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {FTP_DIGEST_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {FTP_DIGEST_MD5, nullptr, "20b5898489d9ad8ff165a44051d38e3e"},
    {FTP_DIGEST_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {FTP_DIGEST_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {FTP_DIGEST_SHA1, nullptr, "8d0d5ab0a6a57dfb9c790f5c9e18ba3dcea71ca2"},
    {FTP_DIGEST_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {FTP_DIGEST_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {FTP_DIGEST_SHA256, nullptr, "2c7becad81c4c691edb5b5290b87adbf861a04581a5e2c36b09a19619ce9eee8"},
    {FTP_DIGEST_SHA512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81"
     "a538327af927da3e"},
    {FTP_DIGEST_SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f"},
    {FTP_DIGEST_SHA512, nullptr,
     "e0620645da0d7a80fc473ac4a5d7f0bab8cc588179f92328aa676da077d53214374261f25c2502409c4d51210c1971166066a25b1d853135"
     "0164c0329af89344"},
};

INSTANTIATE_TEST_SUITE_P(Algorithms, DigestVectors, ::testing::ValuesIn(kCases));

TEST(Digest, UnknownAlgorithmIsRefused) {
    CDigest digest;
    EXPECT_FALSE(digest.Begin(FTP_DIGEST_NONE));
    EXPECT_FALSE(digest.Begin(FTP_DIGEST_LAST + 1));
    CDigestFeed feed;
    EXPECT_FALSE(feed.Begin(FTP_DIGEST_NONE));
    EXPECT_FALSE(feed.Add("x", 1));
    char szHex[FTP_DIGEST_HEX_BUFFER];
    EXPECT_FALSE(feed.Finish(szHex));
}

}  // namespace
