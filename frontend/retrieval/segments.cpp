#include "frontend/retrieval/segments.h"

#include <stddef.h>

int SegmentCount(long long nSize, int nConnections) {
    if (nConnections < 2 || nSize < 2 * kSegmentStart) return 1;
    long long nMost = nSize / kSegmentStart;
    return nMost < nConnections ? static_cast<int>(nMost) : nConnections;
}

long long SplitPoint(long long nAt, long long nEnd) {
    long long nRest = nEnd - nAt;
    if (nRest < 2 * kSegmentPiece) return -1;
    // On a 64 KiB boundary where that keeps both halves large enough: the
    // writes stay aligned with the file system's pages.
    long long nPoint = nAt + nRest / 2;
    long long nAligned = nPoint & ~((64LL << 10) - 1);
    if (nAligned - nAt >= kSegmentPiece) nPoint = nAligned;
    return nPoint;
}

void CSegmentPlan::Begin(long long nSize, int nCount) {
    m_nSize = nSize;
    m_segments.clear();
    if (nCount < 1) nCount = 1;
    for (int i = 0; i < nCount; ++i) {
        CSegment segment;
        segment.m_nStart = nSize / nCount * i;
        segment.m_nEnd = i + 1 == nCount ? nSize : nSize / nCount * (i + 1);
        segment.m_nAt = segment.m_nStart;
        segment.m_bBusy = 0;
        m_segments.push_back(segment);
    }
}

int CSegmentPlan::Take() {
    int nLargest = -1;
    long long nMost = 0;
    for (size_t i = 0; i < m_segments.size(); ++i) {
        CSegment& segment = m_segments[i];
        long long nRest = segment.m_nEnd - segment.m_nAt;
        if (nRest <= 0) continue;
        if (!segment.m_bBusy) {
            segment.m_bBusy = 1;
            return static_cast<int>(i);
        }
        if (nRest > nMost) {
            nMost = nRest;
            nLargest = static_cast<int>(i);
        }
    }
    if (nLargest < 0) return -1;
    CSegment& largest = m_segments[nLargest];
    long long nPoint = SplitPoint(largest.m_nAt, largest.m_nEnd);
    if (nPoint < 0) return -1;
    CSegment half;
    half.m_nStart = nPoint;
    half.m_nEnd = largest.m_nEnd;
    half.m_nAt = nPoint;
    half.m_bBusy = 1;
    largest.m_nEnd = nPoint;
    m_segments.push_back(half);
    return static_cast<int>(m_segments.size() - 1);
}

long long CSegmentPlan::Accept(int nIndex, long long nLength) const {
    const CSegment& segment = m_segments[nIndex];
    long long nRoom = segment.m_nEnd - segment.m_nAt;
    if (nRoom <= 0) return 0;
    return nLength < nRoom ? nLength : nRoom;
}

int CSegmentPlan::Whole() const {
    for (const CSegment& segment : m_segments) {
        if (segment.m_nAt < segment.m_nEnd) return 0;
    }
    return 1;
}
