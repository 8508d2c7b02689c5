// The plan of a file fetched in ranges over several connections at once:
// which ranges it starts with, which one a connection takes next, and the
// split of the largest range still coming when a connection is free.  Pure
// bookkeeping: the caller holds the lock and moves the bytes.
#ifndef PELMOR_FRONTEND_RETRIEVAL_SEGMENTS_H
#define PELMOR_FRONTEND_RETRIEVAL_SEGMENTS_H

#include <vector>

/// A file is fetched in ranges only when it makes at least two ranges of
/// this size: below that, more logons and transfers cost more than they
/// bring.
const long long kSegmentStart = 4LL << 20;

/// No range is split into pieces smaller than this.
const long long kSegmentPiece = 512LL << 10;

/// How many ranges a file of nSize bytes starts with over nConnections:
/// one per connection, each at least kSegmentStart; 1 means it is not
/// worth splitting (a single stream).
int SegmentCount(long long nSize, int nConnections);

/// Where the rest of a range running from nAt up to nEnd is split when a
/// free connection takes half of it: a point that leaves both halves at
/// least kSegmentPiece, or -1 when the rest is too small to split.
long long SplitPoint(long long nAt, long long nEnd);

/// One range: bytes m_nStart up to m_nEnd (not included), of which those
/// before m_nAt are in the output.
struct CSegment {
    long long m_nStart;
    long long m_nEnd;
    long long m_nAt;
    int m_bBusy;  // a connection is fetching it
};

class CSegmentPlan {
public:
    CSegmentPlan() : m_nSize(0) {}

    /// Plans a file of nSize bytes in nCount equal ranges (SegmentCount).
    void Begin(long long nSize, int nCount);

    /// A range for a free connection: one nobody fetches whose bytes are not
    /// all there, else the second half of the busy range with the most
    /// still to come (its own end moves back to the split).  Yields its
    /// index, or -1 when nothing is left to take.
    int Take();
    /// nLength bytes arrived for range nIndex at its m_nAt: yields how many
    /// of them belong to it (its end may have moved back meanwhile).  The
    /// caller writes those and calls Advance with that count.
    long long Accept(int nIndex, long long nLength) const;
    void Advance(int nIndex, long long nLength) { m_segments[nIndex].m_nAt += nLength; }
    /// The connection stops fetching range nIndex (done, or a fault).
    void Release(int nIndex) { m_segments[nIndex].m_bBusy = 0; }
    int Done(int nIndex) const { return m_segments[nIndex].m_nAt >= m_segments[nIndex].m_nEnd; }

    /// Every byte of the file is in the output.
    int Whole() const;
    /// How many ranges the file took so far.
    int Ranges() const { return static_cast<int>(m_segments.size()); }
    const CSegment& Segment(int nIndex) const { return m_segments[nIndex]; }
    long long Size() const { return m_nSize; }

private:
    long long m_nSize;
    std::vector<CSegment> m_segments;
};

#endif  // PELMOR_FRONTEND_RETRIEVAL_SEGMENTS_H
