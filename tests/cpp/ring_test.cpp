// The ring of bytes the driver stashes in, on its own: what it holds at its
// edges, and two threads that move a pattern through it (run under the tsan
// preset, this is its race check).
#include "inet/posix/curl/ring.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using pelmor_inet::Ring;

TEST(Ring, HoldsWhatFitsAndWrapsAround) {
    Ring ring(8);
    EXPECT_EQ(ring.Readable(), 0u);
    EXPECT_EQ(ring.Writable(), 8u);
    EXPECT_EQ(ring.Write("abcdefghij", 10), 8u);  // what fits
    EXPECT_EQ(ring.Writable(), 0u);
    EXPECT_EQ(ring.Write("x", 1), 0u);
    char buffer[16] = {};
    EXPECT_EQ(ring.Read(buffer, 5), 5u);
    EXPECT_EQ(std::string(buffer, 5), "abcde");
    // The next write runs over the end of the bytes and on at their start.
    EXPECT_EQ(ring.Write("KLMNO", 5), 5u);
    EXPECT_EQ(ring.Readable(), 8u);
    EXPECT_EQ(ring.Read(buffer, sizeof buffer), 8u);
    EXPECT_EQ(std::string(buffer, 8), "fghKLMNO");
    EXPECT_EQ(ring.Read(buffer, sizeof buffer), 0u);
    ring.Reset();
    EXPECT_EQ(ring.Writable(), 8u);
}

// A producer and a consumer on two threads, in pieces of sizes that do not
// divide the capacity, so every boundary is crossed in every way; every
// byte arrives once and in order.
TEST(Ring, TwoThreadsMoveEveryByteInOrder) {
    const size_t kTotal = 4u << 20;
    Ring ring(1u << 12);
    auto byteAt = [](size_t i) { return static_cast<char>((i * 131u + (i >> 9)) & 0xff); };
    std::thread producer([&] {
        std::vector<char> piece(1531);
        size_t nSent = 0;
        size_t nSize = 1;
        while (nSent < kTotal) {
            size_t nLength = std::min({nSize, piece.size(), kTotal - nSent});
            for (size_t i = 0; i < nLength; ++i) piece[i] = byteAt(nSent + i);
            size_t nDone = 0;
            while (nDone < nLength) {
                size_t nCount = ring.Write(piece.data() + nDone, nLength - nDone);
                if (nCount == 0) std::this_thread::yield();
                nDone += nCount;
            }
            nSent += nLength;
            nSize = nSize % piece.size() + 97;
        }
    });
    std::vector<char> piece(2039);
    size_t nGot = 0;
    size_t nWrong = 0;
    size_t nSize = 3;
    while (nGot < kTotal) {
        size_t nCount = ring.Read(piece.data(), std::min(nSize, piece.size()));
        if (nCount == 0) std::this_thread::yield();
        for (size_t i = 0; i < nCount; ++i) nWrong += piece[i] != byteAt(nGot + i);
        nGot += nCount;
        nSize = nSize % piece.size() + 211;
    }
    producer.join();
    EXPECT_EQ(nGot, kTotal);
    EXPECT_EQ(nWrong, 0u);
    EXPECT_EQ(ring.Readable(), 0u);
}

}  // namespace
