// A time the server gives, and the calendar that turns it into seconds after
// 1970 and back: the proleptic Gregorian calendar, in UTC, written once for
// the output files and the listings of a tree.
#ifndef PELMOR_FRONTEND_REMOTETIME_H
#define PELMOR_FRONTEND_REMOTETIME_H

/// A time given by the server, in UTC, to the second.
struct CRemoteTime {
    int m_nYear;
    int m_nMonth;
    int m_nDay;
    int m_nHour;
    int m_nMinute;
    int m_nSecond;
};

/// The time as seconds after 1970 (a 60th second runs into the next minute).
long long SecondsOfRemoteTime(const CRemoteTime& time);

/// nSeconds after 1970 (0 or more) as a date and time.
CRemoteTime RemoteTimeOfSeconds(long long nSeconds);

#endif  // PELMOR_FRONTEND_REMOTETIME_H
