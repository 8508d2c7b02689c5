// The plan of a file fetched in ranges over several connections at once:
// which ranges it starts with, which one a connection takes next, and the
// split of the largest range still coming when a connection is free.  Pure
// bookkeeping: the caller holds the lock and moves the bytes.
#ifndef PELMOR_FRONTEND_RETRIEVAL_SEGMENTS_H
#define PELMOR_FRONTEND_RETRIEVAL_SEGMENTS_H

#include <stddef.h>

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

/// Bytes m_nFrom up to m_nTo (not included) of a file.
struct CExtent {
    long long m_nFrom;
    long long m_nTo;
};

/// -c's record of which bytes of a partial file are whole: the line
/// "ranges" with " <from>-<to>" for each extent, in order, and a newline.
/// Writes as many of whole's extents as fit into pszText (nRoom bytes,
/// its end included): those left out are fetched again, never taken for
/// whole.  Yields 0 when not even the bare line fits.
int FormatRangesRecord(const std::vector<CExtent>& whole, char* pszText, size_t nRoom);

/// Reads such a record (all of pszText) of a file of nSize bytes into
/// *pWhole: yields 0, and leaves *pWhole empty, for anything but extents
/// in increasing order, apart, non-empty and within the file, ending in
/// the newline (a record cut short is no record).
int ReadRangesRecord(const char* pszText, long long nSize, std::vector<CExtent>* pWhole);

/// -c: the extents whole in a partial file of nKept bytes, of a file of
/// nSize, taken over with pszRecord after its facts: a record as above, or
/// none ("") for a partial file of one stream, whole from its start.
/// Yields 0, with *pWhole empty, when that cannot be so.
int KeptWholeExtents(const char* pszRecord, long long nKept, long long nSize, std::vector<CExtent>* pWhole);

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
    /// Plans what is missing of a file of nSize bytes whose extents whole
    /// (as ReadRangesRecord gives them) are in the output already: a range
    /// for each hole, split further as connections come free (Take).
    void BeginMissing(long long nSize, const std::vector<CExtent>& whole);
    /// The extents of the file in the output: those it began with and
    /// what every range brought, joined where they meet.
    void WholeExtents(std::vector<CExtent>* pWhole) const;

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
    std::vector<CExtent> m_kept;  // in the output before the run
};

#endif  // PELMOR_FRONTEND_RETRIEVAL_SEGMENTS_H
