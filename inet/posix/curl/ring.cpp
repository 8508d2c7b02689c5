/*
 * Copies bytes through a circular buffer with two counters that are not wrapped at the capacity:
 * their difference is the fill, and the mask turns each into an offset.
 */
#include "inet/posix/curl/ring.h"

#include <string.h>

#include <algorithm>

namespace pelmor_inet {

Ring::Ring(size_t nCapacity) : m_pBytes(new char[nCapacity]), m_nCapacity(nCapacity), m_nMask(nCapacity - 1) {}

size_t Ring::Write(const char* pData, size_t nLength) {
    size_t nTail = m_nTail.load(std::memory_order_relaxed);
    size_t nCount = std::min(nLength, m_nCapacity - (nTail - m_nHead.load()));
    size_t nOffset = nTail & m_nMask;
    size_t nFirst = std::min(nCount, m_nCapacity - nOffset);
    memcpy(m_pBytes.get() + nOffset, pData, nFirst);
    // With capacity 8, tail 6 and room for 5 bytes, 2 go to offset 6 and 3 to the start.
    memcpy(m_pBytes.get(), pData + nFirst, nCount - nFirst);
    // Stored after the copies, so a consumer that sees the new tail finds the bytes there.
    m_nTail.store(nTail + nCount);
    return nCount;
}

size_t Ring::Read(char* pData, size_t nLength) {
    size_t nHead = m_nHead.load(std::memory_order_relaxed);
    size_t nCount = std::min(nLength, m_nTail.load() - nHead);
    size_t nOffset = nHead & m_nMask;
    size_t nFirst = std::min(nCount, m_nCapacity - nOffset);
    memcpy(pData, m_pBytes.get() + nOffset, nFirst);
    memcpy(pData + nFirst, m_pBytes.get(), nCount - nFirst);
    // Gives the room back only after copying out; sooner, the producer could overwrite unread
    // bytes.
    m_nHead.store(nHead + nCount);
    return nCount;
}

void Ring::Reset() {
    m_nHead.store(0);
    m_nTail.store(0);
}

}  // namespace pelmor_inet
