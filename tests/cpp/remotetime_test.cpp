// The calendar of the server's times: a date to seconds after 1970 and back,
// across leap days, century years and the largest year a listing gives.
#include "frontend/local/remotetime.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct CTimeCase {
    // Aggregate initialisation fills this in the order year, month, day, hour, minute, second, so
    // a row's inner braces must keep that order.
    CRemoteTime time;
    // Must be wider than 32 bits: the 2038 row, 2147483648, is already one more than a signed
    // 32-bit integer holds.
    long long nSeconds;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CTimeCase; without it a failing row would be printed as raw bytes.
void PrintTo(const CTimeCase& c, std::ostream* pOut) {
    *pOut << c.time.m_nYear << "-" << c.time.m_nMonth << "-" << c.time.m_nDay << " " << c.time.m_nHour << ":"
          << c.time.m_nMinute << ":" << c.time.m_nSecond;
}

class RemoteTimeTest : public testing::TestWithParam<CTimeCase> {};

TEST_P(RemoteTimeTest, DateAndSecondsAgree) {
    const CTimeCase& c = GetParam();
    EXPECT_EQ(c.nSeconds, SecondsOfRemoteTime(c.time));
    // Starts from the row's seconds, not from the result above, so an error in one direction does
    // not hide or cause one in the other.
    CRemoteTime back = RemoteTimeOfSeconds(c.nSeconds);
    EXPECT_EQ(c.time.m_nYear, back.m_nYear);
    EXPECT_EQ(c.time.m_nMonth, back.m_nMonth);
    EXPECT_EQ(c.time.m_nDay, back.m_nDay);
    EXPECT_EQ(c.time.m_nHour, back.m_nHour);
    EXPECT_EQ(c.time.m_nMinute, back.m_nMinute);
    EXPECT_EQ(c.time.m_nSecond, back.m_nSecond);
}

// The seconds are those of Python's calendar.timegm for the same dates.
INSTANTIATE_TEST_SUITE_P(Dates, RemoteTimeTest,
                         testing::Values(CTimeCase{{1970, 1, 1, 0, 0, 0}, 0}, CTimeCase{{1970, 1, 1, 0, 0, 1}, 1},
                                         CTimeCase{{1972, 2, 29, 12, 30, 45}, 68214645},
                                         CTimeCase{{1999, 12, 31, 23, 59, 59}, 946684799},
                                         CTimeCase{{2000, 2, 29, 0, 0, 0}, 951782400},
                                         CTimeCase{{2000, 3, 1, 0, 0, 0}, 951868800},
                                         CTimeCase{{2038, 1, 19, 3, 14, 8}, 2147483648LL},
                                         CTimeCase{{2100, 3, 1, 0, 0, 0}, 4107542400LL},
                                         CTimeCase{{2400, 2, 29, 23, 59, 59}, 13574649599LL},
                                         CTimeCase{{9999, 12, 31, 23, 59, 59}, 253402300799LL}));

TEST(RemoteTimeTest, DatesBefore1970CountBackwards) {
    EXPECT_EQ(-1, SecondsOfRemoteTime(CRemoteTime{1969, 12, 31, 23, 59, 59}));
    // 1601 to 1969 is 369 years with 89 leap days (92 multiples of four less 1700, 1800 and 1900):
    // 134774 days of 86400 seconds.
    EXPECT_EQ(-11644473600LL, SecondsOfRemoteTime(CRemoteTime{1601, 1, 1, 0, 0, 0}));
}

TEST(RemoteTimeTest, ALeapSecondRunsIntoTheNextMinute) {
    // Second 60 gives the count of the following midnight, which has only one date to go back to,
    // so this time cannot be a row of the round-trip table.
    EXPECT_EQ(SecondsOfRemoteTime(CRemoteTime{2016, 12, 31, 23, 59, 59}) + 1,
              SecondsOfRemoteTime(CRemoteTime{2016, 12, 31, 23, 59, 60}));
}

}  // namespace
