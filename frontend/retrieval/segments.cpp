/*
 * Cuts a file of known size into byte ranges that several connections can fetch side by side, and
 * turns the finished parts into a one-line text record and back. Begin or BeginMissing lays out
 * the ranges; Take then hands them out, Accept clips what arrives, and Advance moves m_nAt towards
 * m_nEnd, which Take may pull back. Splits append to m_segments, so an index stays valid until the
 * next Begin or BeginMissing.
 */
#include "frontend/retrieval/segments.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

int SegmentCount(long long nSize, int nConnections) {
    if (nConnections < 2 || nSize < 2 * kSegmentStart) return 1;
    // The size caps the count: 10 MiB over 4 connections holds two whole units of 4 MiB, so it
    // yields 2.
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
    // Rounding down can only shrink the first half, so only that one is checked. With nAt 1000 and
    // 1 MiB to come, the middle 525288 would round to 524288 and leave 523288 bytes, under
    // kSegmentPiece, so it stays unaligned.
    if (nAligned - nAt >= kSegmentPiece) nPoint = nAligned;
    return nPoint;
}

int FormatRangesRecord(const std::vector<CExtent>& whole, char* pszText, size_t nRoom) {
    static const char kHead[] = "ranges";
    if (nRoom < sizeof kHead + 1) return 0;
    size_t nAt = sizeof kHead - 1;
    memcpy(pszText, kHead, nAt);
    for (const CExtent& extent : whole) {
        char szOne[48];
        int nLength = snprintf(szOne, sizeof szOne, " %lld-%lld", extent.m_nFrom, extent.m_nTo);
        // The 2 holds room for the newline and the terminator. Stopping at the first extent that
        // does not fit leaves a valid record of the earlier ones.
        if (nLength < 0 || nAt + static_cast<size_t>(nLength) + 2 > nRoom) break;
        memcpy(pszText + nAt, szOne, static_cast<size_t>(nLength));
        nAt += static_cast<size_t>(nLength);
    }
    pszText[nAt++] = '\n';
    pszText[nAt] = '\0';
    return 1;
}

namespace {

/// Reads the digits at *ppsz (no sign, no space) into *pnValue.
int ReadOffset(const char** ppsz, long long* pnValue) {
    const char* psz = *ppsz;
    if (*psz < '0' || *psz > '9') return 0;
    char* pszEnd = NULL;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would
    // refuse a good number.
    errno = 0;
    long long nValue = strtoll(psz, &pszEnd, 10);
    if (errno != 0) return 0;
    *pnValue = nValue;
    *ppsz = pszEnd;
    return 1;
}

}  // namespace

int ReadRangesRecord(const char* pszText, long long nSize, std::vector<CExtent>* pWhole) {
    pWhole->clear();
    static const char kHead[] = "ranges";
    if (strncmp(pszText, kHead, sizeof kHead - 1) != 0) return 0;
    const char* psz = pszText + sizeof kHead - 1;
    long long nLast = -1;
    while (*psz == ' ') {
        ++psz;
        CExtent extent;
        // The order matters: each step moves psz for the next. nLast starts at -1 so that an
        // extent may begin at 0; after that, touching ones are refused, as in 0-100 100-200, which
        // WholeExtents would have joined.
        if (!ReadOffset(&psz, &extent.m_nFrom) || *psz++ != '-' || !ReadOffset(&psz, &extent.m_nTo) ||
            extent.m_nFrom <= nLast || extent.m_nTo <= extent.m_nFrom || extent.m_nTo > nSize) {
            pWhole->clear();
            return 0;
        }
        nLast = extent.m_nTo;
        pWhole->push_back(extent);
    }
    if (strcmp(psz, "\n") != 0) {
        pWhole->clear();
        return 0;
    }
    return 1;
}

int KeptWholeExtents(const char* pszRecord, long long nKept, long long nSize, std::vector<CExtent>* pWhole) {
    pWhole->clear();
    if (pszRecord[0] != '\0') {
        if (!ReadRangesRecord(pszRecord, nSize, pWhole)) return 0;
        // Every extent named is within what the partial file holds.
        if (!pWhole->empty() && pWhole->back().m_nTo > nKept) {
            pWhole->clear();
            return 0;
        }
        return 1;
    }
    if (nKept < 0 || nKept > nSize) return 0;
    if (nKept > 0) pWhole->push_back(CExtent{0, nKept});
    return 1;
}

void CSegmentPlan::Begin(long long nSize, int nCount) {
    m_nSize = nSize;
    m_kept.clear();
    m_segments.clear();
    if (nCount < 1) nCount = 1;
    for (int i = 0; i < nCount; ++i) {
        CSegment segment;
        segment.m_nStart = nSize / nCount * i;
        // Dividing before multiplying avoids overflow, and the last range takes the remainder: 10
        // bytes in 3 ranges give 0-3, 3-6 and 6-10.
        segment.m_nEnd = i + 1 == nCount ? nSize : nSize / nCount * (i + 1);
        segment.m_nAt = segment.m_nStart;
        segment.m_bBusy = 0;
        m_segments.push_back(segment);
    }
}

void CSegmentPlan::BeginMissing(long long nSize, const std::vector<CExtent>& whole) {
    m_nSize = nSize;
    m_kept = whole;
    m_segments.clear();
    long long nFrom = 0;
    // Runs once more than there are extents, for the hole after the last: of 100 bytes with 0-40
    // and 60-80 whole, 40-60 and 80-100 are planned.
    for (size_t i = 0; i <= whole.size(); ++i) {
        long long nTo = i < whole.size() ? whole[i].m_nFrom : nSize;
        if (nTo > nFrom) {
            CSegment segment;
            segment.m_nStart = nFrom;
            segment.m_nEnd = nTo;
            segment.m_nAt = nFrom;
            segment.m_bBusy = 0;
            m_segments.push_back(segment);
        }
        if (i < whole.size()) nFrom = whole[i].m_nTo;
    }
}

void CSegmentPlan::WholeExtents(std::vector<CExtent>* pWhole) const {
    std::vector<CExtent> all(m_kept);
    for (const CSegment& segment : m_segments) {
        if (segment.m_nAt > segment.m_nStart) all.push_back(CExtent{segment.m_nStart, segment.m_nAt});
    }
    std::sort(all.begin(), all.end(),
              [](const CExtent& one, const CExtent& other) { return one.m_nFrom < other.m_nFrom; });
    pWhole->clear();
    for (const CExtent& extent : all) {
        if (!pWhole->empty() && extent.m_nFrom <= pWhole->back().m_nTo) {
            if (extent.m_nTo > pWhole->back().m_nTo) pWhole->back().m_nTo = extent.m_nTo;
        } else {
            pWhole->push_back(extent);
        }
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
    // Must come before the push_back, which may move the vector's storage and leave largest
    // dangling.
    largest.m_nEnd = nPoint;
    m_segments.push_back(half);
    return static_cast<int>(m_segments.size() - 1);
}

// A count accepted just before Take splits the range still fits if it is at most kSegmentPiece,
// since the split falls at least that far after m_nAt.
long long CSegmentPlan::Accept(int nIndex, long long nLength) const {
    const CSegment& segment = m_segments[nIndex];
    long long nRoom = segment.m_nEnd - segment.m_nAt;
    if (nRoom <= 0) return 0;
    return nLength < nRoom ? nLength : nRoom;
}

// Looks at the ranges only: BeginMissing made one for each hole, so m_kept needs no check. With no
// ranges at all it yields 1.
int CSegmentPlan::Whole() const {
    for (const CSegment& segment : m_segments) {
        if (segment.m_nAt < segment.m_nEnd) return 0;
    }
    return 1;
}
