// A ring of bytes: one side writes, the other reads, each may be on its own
// thread, with no lock.  The driver (driver.h) stashes in one what a
// libcurl callback brings beyond the buffer of the read waiting for it, and
// the bytes of a store until libcurl sends them; the ring only says how
// much there is and how much room is left.
#ifndef PELMOR_INET_POSIX_CURL_RING_H
#define PELMOR_INET_POSIX_CURL_RING_H

#include <stddef.h>

#include <atomic>
#include <memory>

namespace pelmor_inet {

/// A single-producer, single-consumer ring of bytes.  The capacity is a
/// power of two.
class Ring {
public:
    explicit Ring(size_t nCapacity);
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    /// From either side: what the consumer may read now, and the room the
    /// producer may fill now (each only grows until that side acts).
    size_t Readable() const { return m_nTail.load() - m_nHead.load(); }
    size_t Writable() const { return m_nCapacity - Readable(); }
    size_t Capacity() const { return m_nCapacity; }

    /// Producer: copies what fits; yields the count.
    size_t Write(const char* pData, size_t nLength);

    /// Consumer: copies what is there, up to nLength; yields the count.
    size_t Read(char* pData, size_t nLength);

    /// Only while neither side runs.
    void Reset();

private:
    std::unique_ptr<char[]> m_pBytes;
    size_t m_nCapacity;
    size_t m_nMask;
    std::atomic<size_t> m_nHead{0};  // advanced by the consumer
    std::atomic<size_t> m_nTail{0};  // advanced by the producer
};

}  // namespace pelmor_inet

#endif  // PELMOR_INET_POSIX_CURL_RING_H
