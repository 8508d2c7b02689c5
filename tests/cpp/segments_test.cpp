// The range plan of a file fetched over several connections: how many
// ranges it starts with, where a range is split, and that whatever order
// the connections finish in, the ranges cover the file once, with no piece
// below the least.
#include "frontend/retrieval/segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

const long long kMiB = 1LL << 20;

struct CCountCase {
    long long m_nSize;
    int m_nConnections;
    int m_nCount;
};

class SegmentCountTest : public ::testing::TestWithParam<CCountCase> {};

TEST_P(SegmentCountTest, StartsWithOneRangePerConnectionOfAtLeastFourMiB) {
    const CCountCase& c = GetParam();
    EXPECT_EQ(SegmentCount(c.m_nSize, c.m_nConnections), c.m_nCount);
}

INSTANTIATE_TEST_SUITE_P(Table, SegmentCountTest,
                         ::testing::Values(CCountCase{48 * kMiB, 8, 8}, CCountCase{48 * kMiB, 1, 1},
                                           CCountCase{8 * kMiB - 1, 8, 1}, CCountCase{8 * kMiB, 8, 2},
                                           CCountCase{24 * kMiB, 8, 6}, CCountCase{24 * kMiB + 1, 16, 6},
                                           CCountCase{1LL << 40, 16, 16}, CCountCase{-1, 8, 1},
                                           CCountCase{0, 8, 1}));

struct CSplitCase {
    long long m_nAt;
    long long m_nEnd;
    long long m_nPoint;
};

class SplitPointTest : public ::testing::TestWithParam<CSplitCase> {};

TEST_P(SplitPointTest, SplitsTheRestInHalvesNoneBelowTheLeast) {
    const CSplitCase& c = GetParam();
    EXPECT_EQ(SplitPoint(c.m_nAt, c.m_nEnd), c.m_nPoint);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitPointTest,
    ::testing::Values(CSplitCase{0, 8 * kMiB, 4 * kMiB}, CSplitCase{0, 2 * kSegmentPiece - 1, -1},
                      CSplitCase{0, 2 * kSegmentPiece, kSegmentPiece},
                      CSplitCase{10, 10 + 2 * kSegmentPiece, 10 + kSegmentPiece},
                      // Aligned down to 64 KiB where both halves stay large enough.
                      CSplitCase{100, 100 + 6 * kMiB, 3 * kMiB}, CSplitCase{5 * kMiB, 5 * kMiB, -1},
                      CSplitCase{5 * kMiB, 4 * kMiB, -1}));

TEST(SegmentPlan, AFreeConnectionTakesHalfOfTheLargestRangeStillComing) {
    CSegmentPlan plan;
    plan.Begin(16 * kMiB, 2);
    int nFirst = plan.Take();
    int nSecond = plan.Take();
    ASSERT_EQ(nFirst, 0);
    ASSERT_EQ(nSecond, 1);
    // The first is nearly done, the second has its 8 MiB to come.
    plan.Advance(nFirst, 8 * kMiB);
    plan.Release(nFirst);
    plan.Advance(nSecond, 2 * kMiB);
    int nHalf = plan.Take();
    ASSERT_EQ(nHalf, 2);
    EXPECT_EQ(plan.Segment(nHalf).m_nStart, 13 * kMiB);
    EXPECT_EQ(plan.Segment(nHalf).m_nEnd, 16 * kMiB);
    EXPECT_EQ(plan.Segment(nSecond).m_nEnd, 13 * kMiB);
    // Bytes that arrive for the shortened range past its new end are not its own.
    plan.Advance(nSecond, 10 * kMiB);
    EXPECT_EQ(plan.Accept(nSecond, 64 * 1024), 0);
}

TEST(SegmentPlan, ARangeLeftByAFaultIsTakenAgainFromWhereItStopped) {
    CSegmentPlan plan;
    plan.Begin(8 * kMiB, 2);
    int nFirst = plan.Take();
    plan.Take();
    plan.Advance(nFirst, 1000);
    plan.Release(nFirst);
    EXPECT_EQ(plan.Take(), nFirst);
    EXPECT_EQ(plan.Segment(nFirst).m_nAt, 1000);
}

// Connections of different speeds run until nothing is left: every byte of
// the file is fetched once, by exactly one range, and no split range is
// smaller than the least piece.
class SegmentRunTest : public ::testing::TestWithParam<std::vector<long long>> {};

TEST_P(SegmentRunTest, EveryByteOnceWhateverTheSpeeds) {
    const std::vector<long long>& speeds = GetParam();
    const long long nSize = 48 * kMiB + 12345;
    CSegmentPlan plan;
    plan.Begin(nSize, SegmentCount(nSize, static_cast<int>(speeds.size())));
    std::vector<int> held(speeds.size(), -1);
    std::vector<long long> fetched(speeds.size(), 0);
    for (int nStep = 0; nStep < 1000000; ++nStep) {
        int bAny = 0;
        for (size_t i = 0; i < speeds.size(); ++i) {
            if (held[i] < 0) held[i] = plan.Take();
            if (held[i] < 0) continue;
            bAny = 1;
            long long nTaken = plan.Accept(held[i], speeds[i]);
            plan.Advance(held[i], nTaken);
            fetched[i] += nTaken;
            if (plan.Done(held[i])) {
                plan.Release(held[i]);
                held[i] = -1;
            }
        }
        if (!bAny) break;
    }
    ASSERT_TRUE(plan.Whole());
    long long nTotal = 0;
    for (long long n : fetched) nTotal += n;
    EXPECT_EQ(nTotal, nSize);
    std::vector<std::pair<long long, long long>> ranges;
    for (int i = 0; i < plan.Ranges(); ++i) {
        ranges.push_back({plan.Segment(i).m_nStart, plan.Segment(i).m_nEnd});
        EXPECT_GE(plan.Segment(i).m_nEnd - plan.Segment(i).m_nStart, kSegmentPiece);
    }
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges.front().first, 0);
    EXPECT_EQ(ranges.back().second, nSize);
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].first, ranges[i - 1].second);
    // A fast connection does not wait for the slow ones: it fetched more
    // than an equal share.
    if (speeds.front() > speeds.back()) {
        EXPECT_GT(fetched.front(), nSize / static_cast<long long>(speeds.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, SegmentRunTest,
                         ::testing::Values(std::vector<long long>(8, 65536),
                                           std::vector<long long>{262144, 65536, 65536, 65536, 65536, 65536,
                                                                  65536, 65536},
                                           std::vector<long long>{1 << 20, 16384, 16384},
                                           std::vector<long long>{65536, 65536}));

struct CRecordCase {
    const char* m_pszText;
    long long m_nSize;
    int m_bRead;
    std::vector<CExtent> m_whole;
};

class RangesRecordTest : public ::testing::TestWithParam<CRecordCase> {};

TEST_P(RangesRecordTest, ReadsOnlyWellFormedExtentsWithinTheFile) {
    const CRecordCase& c = GetParam();
    std::vector<CExtent> whole{{1, 2}};
    ASSERT_EQ(ReadRangesRecord(c.m_pszText, c.m_nSize, &whole), c.m_bRead);
    ASSERT_EQ(whole.size(), c.m_whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(whole[i].m_nFrom, c.m_whole[i].m_nFrom);
        EXPECT_EQ(whole[i].m_nTo, c.m_whole[i].m_nTo);
    }
    if (c.m_bRead) {
        // What is read is written back the same.
        char szText[256];
        ASSERT_TRUE(FormatRangesRecord(whole, szText, sizeof szText));
        EXPECT_STREQ(szText, c.m_pszText);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RangesRecordTest,
    ::testing::Values(CRecordCase{"ranges\n", 100, 1, {}}, CRecordCase{"ranges 0-100\n", 100, 1, {{0, 100}}},
                      CRecordCase{"ranges 0-10 20-30 99-100\n", 100, 1, {{0, 10}, {20, 30}, {99, 100}}},
                      // cut short, past the end, overlapping, touching,
                      // empty, out of order, signed, stray text
                      CRecordCase{"ranges 0-10", 100, 0, {}}, CRecordCase{"ranges 0-1", 100, 0, {}},
                      CRecordCase{"ranges 0-101\n", 100, 0, {}}, CRecordCase{"ranges 0-10 5-20\n", 100, 0, {}},
                      CRecordCase{"ranges 0-10 10-20\n", 100, 0, {}}, CRecordCase{"ranges 5-5\n", 100, 0, {}},
                      CRecordCase{"ranges 20-30 0-10\n", 100, 0, {}}, CRecordCase{"ranges -1-10\n", 100, 0, {}},
                      CRecordCase{"ranges 0-+10\n", 100, 0, {}}, CRecordCase{"ranges 0-10\nx", 100, 0, {}},
                      CRecordCase{"ranges  0-10\n", 100, 0, {}}, CRecordCase{"", 100, 0, {}},
                      CRecordCase{"range 0-10\n", 100, 0, {}},
                      CRecordCase{"ranges 0-99999999999999999999\n", 100, 0, {}}));

TEST(RangesRecord, ExtentsThatDoNotFitAreLeftOutNeverCut) {
    std::vector<CExtent> whole{{0, 1000}, {2000, 3000}, {4000, 5000}};
    char szText[26];
    ASSERT_TRUE(FormatRangesRecord(whole, szText, sizeof szText));
    EXPECT_STREQ(szText, "ranges 0-1000 2000-3000\n");
    std::vector<CExtent> read;
    EXPECT_TRUE(ReadRangesRecord(szText, 5000, &read));
    EXPECT_EQ(read.size(), 2u);
    EXPECT_TRUE(FormatRangesRecord(whole, szText, 8));
    EXPECT_STREQ(szText, "ranges\n");
    EXPECT_FALSE(FormatRangesRecord(whole, szText, 7));
}

struct CMissingCase {
    long long m_nSize;
    std::vector<CExtent> m_whole;
    std::vector<CExtent> m_holes;
};

class MissingTest : public ::testing::TestWithParam<CMissingCase> {};

TEST_P(MissingTest, PlansExactlyTheHolesAndJoinsThemWhenFetched) {
    const CMissingCase& c = GetParam();
    CSegmentPlan plan;
    plan.BeginMissing(c.m_nSize, c.m_whole);
    ASSERT_EQ(plan.Ranges(), static_cast<int>(c.m_holes.size()));
    for (int i = 0; i < plan.Ranges(); ++i) {
        EXPECT_EQ(plan.Segment(i).m_nStart, c.m_holes[i].m_nFrom);
        EXPECT_EQ(plan.Segment(i).m_nEnd, c.m_holes[i].m_nTo);
    }
    EXPECT_EQ(plan.Whole(), c.m_holes.empty() ? 1 : 0);
    // Half of each hole fetched: the record names what was kept and those
    // halves, no more.
    std::vector<CExtent> expected(c.m_whole);
    for (int i = 0; i < plan.Ranges(); ++i) {
        long long nHalf = (plan.Segment(i).m_nEnd - plan.Segment(i).m_nStart) / 2;
        plan.Advance(i, nHalf);
        if (nHalf > 0) expected.push_back(CExtent{plan.Segment(i).m_nStart, plan.Segment(i).m_nAt});
    }
    std::vector<CExtent> whole;
    plan.WholeExtents(&whole);
    long long nNamed = 0;
    for (const CExtent& extent : whole) nNamed += extent.m_nTo - extent.m_nFrom;
    long long nExpected = 0;
    for (const CExtent& extent : expected) nExpected += extent.m_nTo - extent.m_nFrom;
    EXPECT_EQ(nNamed, nExpected);
    for (size_t i = 1; i < whole.size(); ++i) EXPECT_GT(whole[i].m_nFrom, whole[i - 1].m_nTo);
    // Every hole fetched: one extent, the whole file.
    for (int i = 0; i < plan.Ranges(); ++i) plan.Advance(i, plan.Segment(i).m_nEnd - plan.Segment(i).m_nAt);
    EXPECT_TRUE(plan.Whole());
    plan.WholeExtents(&whole);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].m_nFrom, 0);
    EXPECT_EQ(whole[0].m_nTo, c.m_nSize);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MissingTest,
    ::testing::Values(CMissingCase{100, {}, {{0, 100}}}, CMissingCase{100, {{0, 100}}, {}},
                      CMissingCase{100, {{0, 40}}, {{40, 100}}}, CMissingCase{100, {{60, 100}}, {{0, 60}}},
                      CMissingCase{100, {{10, 20}, {50, 60}}, {{0, 10}, {20, 50}, {60, 100}}},
                      CMissingCase{100, {{0, 10}, {90, 100}}, {{10, 90}}}));

struct CKeptCase {
    const char* m_pszRecord;
    long long m_nKept;
    int m_bKept;
    std::vector<CExtent> m_whole;
};

class KeptExtentsTest : public ::testing::TestWithParam<CKeptCase> {};

TEST_P(KeptExtentsTest, NamesOnlyWhatThePartialFileHolds) {
    const CKeptCase& c = GetParam();
    std::vector<CExtent> whole{{1, 2}};
    ASSERT_EQ(KeptWholeExtents(c.m_pszRecord, c.m_nKept, 100, &whole), c.m_bKept);
    ASSERT_EQ(whole.size(), c.m_whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(whole[i].m_nFrom, c.m_whole[i].m_nFrom);
        EXPECT_EQ(whole[i].m_nTo, c.m_whole[i].m_nTo);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptExtentsTest,
    ::testing::Values(
        // one stream's partial file: whole from its start
        CKeptCase{"", 0, 1, {}}, CKeptCase{"", 40, 1, {{0, 40}}}, CKeptCase{"", 100, 1, {{0, 100}}},
        CKeptCase{"", 101, 0, {}},
        // a record: within what the file holds, and well formed
        CKeptCase{"ranges 0-10 50-60\n", 60, 1, {{0, 10}, {50, 60}}},
        CKeptCase{"ranges 0-10 50-60\n", 100, 1, {{0, 10}, {50, 60}}},
        CKeptCase{"ranges 0-10 50-60\n", 59, 0, {}}, CKeptCase{"ranges\n", 30, 1, {}},
        CKeptCase{"ranges 0-10 50-60", 60, 0, {}}, CKeptCase{"size 5\n", 60, 0, {}}));

}  // namespace
