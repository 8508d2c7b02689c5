/*
 * Converts between UTC dates and seconds after 1970 by integer arithmetic alone. Both directions
 * pass through a day count from 1 March of year 0, split into 400-year eras.
 */
#include "frontend/local/remotetime.h"

namespace {

const long long kSecondsPerDay = 86400;

/// The days from 0000-03-01 to 1970-01-01: the calendar below counts its
/// years from March, so that a leap day ends one.
const long long kDaysTo1970 = 719468;

/// The days of 400 years, after which the calendar repeats.
const long long kDaysPerEra = 146097;

/// The days from 1970-01-01 to the date.
long long DaysOf(long long nYear, long long nMonth, long long nDay) {
    nYear -= nMonth <= 2;
    // Division truncates toward zero, so a negative year is first lowered by 399: year -1 gives
    // era -1 and year 399 of it.
    long long nEra = (nYear >= 0 ? nYear : nYear - 399) / 400;
    long long nYearOfEra = nYear - nEra * 400;
    // Months from March run 31, 30, 31, 30, 31 days, 153 in five: April, index 1, gives 155 / 5 =
    // 31 days before it.
    long long nDayOfYear = (153 * (nMonth + (nMonth > 2 ? -3 : 9)) + 2) / 5 + nDay - 1;
    long long nDayOfEra = nYearOfEra * 365 + nYearOfEra / 4 - nYearOfEra / 100 + nDayOfYear;
    return nEra * kDaysPerEra + nDayOfEra - kDaysTo1970;
}

}  // namespace

long long SecondsOfRemoteTime(const CRemoteTime& time) {
    return DaysOf(time.m_nYear, time.m_nMonth, time.m_nDay) * kSecondsPerDay + time.m_nHour * 3600LL +
           time.m_nMinute * 60LL + time.m_nSecond;
}

CRemoteTime RemoteTimeOfSeconds(long long nSeconds) {
    CRemoteTime time;
    long long nDays = nSeconds / kSecondsPerDay + kDaysTo1970;
    long long nRest = nSeconds % kSecondsPerDay;
    long long nEra = nDays / kDaysPerEra;
    long long nDayOfEra = nDays - nEra * kDaysPerEra;
    // Takes out the leap days before dividing by 365; the last term keeps day 146096, the era's
    // last, in year 399 instead of 400.
    long long nYearOfEra = (nDayOfEra - nDayOfEra / 1460 + nDayOfEra / 36524 - nDayOfEra / 146096) / 365;
    long long nDayOfYear = nDayOfEra - (365 * nYearOfEra + nYearOfEra / 4 - nYearOfEra / 100);
    long long nMonthIndex = (5 * nDayOfYear + 2) / 153;
    time.m_nDay = static_cast<int>(nDayOfYear - (153 * nMonthIndex + 2) / 5 + 1);
    time.m_nMonth = static_cast<int>(nMonthIndex < 10 ? nMonthIndex + 3 : nMonthIndex - 9);
    time.m_nYear = static_cast<int>(nYearOfEra + nEra * 400 + (time.m_nMonth <= 2 ? 1 : 0));
    time.m_nHour = static_cast<int>(nRest / 3600);
    time.m_nMinute = static_cast<int>(nRest / 60 % 60);
    time.m_nSecond = static_cast<int>(nRest % 60);
    return time;
}
