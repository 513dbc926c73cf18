// A bump arena for the CPU render device's logs and command lists: chunks taken from the device (under its lock, so
// contexts on several threads may grow their own arenas), never moved, so pointers into them stay valid until
// rewind() (which keeps the chunks for reuse), reset() or destruction (which free every chunk). Allocation answers null
// when the device's allocator is out of memory. One arena belongs to one context or command list and is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ironfern {

class CpuDevice;

class CpuArena {
public:
    explicit CpuArena(CpuDevice &device) : m_device(&device) {}
    ~CpuArena() { reset(); }
    CpuArena(const CpuArena &) = delete;
    CpuArena &operator=(const CpuArena &) = delete;
    // Takes every chunk of `other`, which is left empty.
    void take(CpuArena &other);

    void *allocate(std::size_t size, std::size_t alignment = 16)
    {
        // Inline: a recorded call takes a few blocks, nearly always from the current chunk.
        if (m_at) {
            auto *start = reinterpret_cast<std::uint8_t *>((reinterpret_cast<std::uintptr_t>(m_at) + alignment - 1) &
                                                           ~std::uintptr_t(alignment - 1));
            if (start <= m_end && std::size_t(m_end - start) >= size) {
                m_at = start + size;
                m_used += size;
                return start;
            }
        }
        return allocate_in_next_chunk(size, alignment);
    }
    template <class T> T *copy(const T *items, std::size_t count);
    // Forgets everything allocated but keeps the chunks: a log emptied and filled again touches no fresh pages.
    void rewind();
    void reset();
    // Bytes handed out since the last reset.
    std::uint64_t used() const { return m_used; }

private:
    struct Chunk {
        Chunk *next;
        std::size_t size;
    };
    bool enter(Chunk *chunk, std::size_t size, std::size_t alignment);
    void *allocate_in_next_chunk(std::size_t size, std::size_t alignment);

    CpuDevice *m_device;
    Chunk *m_chunks = nullptr;  // oldest first
    Chunk *m_current = nullptr; // the chunk being filled; the ones after it are kept for reuse
    std::uint8_t *m_at = nullptr;
    std::uint8_t *m_end = nullptr;
    std::uint64_t m_used = 0;
};

// A growing array of plain values whose storage comes from the device; doubling, so appends are amortised O(1).
template <class T> class CpuGrowArray {
public:
    explicit CpuGrowArray(CpuDevice &device) : m_device(&device) {}
    ~CpuGrowArray() { clear(); }
    CpuGrowArray(const CpuGrowArray &) = delete;
    CpuGrowArray &operator=(const CpuGrowArray &) = delete;

    // False when out of memory; the array is unchanged then.
    bool push(const T &value);
    void clear();
    // Empties the array but keeps its storage.
    void rewind() { m_size = 0; }
    std::size_t size() const { return m_size; }
    const T &operator[](std::size_t i) const { return m_items[i]; }
    T &operator[](std::size_t i) { return m_items[i]; }

private:
    CpuDevice *m_device;
    T *m_items = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

void *cpu_device_allocate_shared(CpuDevice &device, std::size_t size);
void cpu_device_deallocate_shared(CpuDevice &device, void *block);

template <class T> T *CpuArena::copy(const T *items, std::size_t count)
{
    if (count == 0)
        return nullptr;
    auto *out = static_cast<T *>(allocate(sizeof(T) * count, alignof(T) < 8 ? 8 : alignof(T)));
    if (out)
        for (std::size_t i = 0; i < count; ++i)
            out[i] = items[i];
    return out;
}

template <class T> bool CpuGrowArray<T>::push(const T &value)
{
    if (m_size == m_capacity) {
        const std::size_t capacity = m_capacity ? m_capacity * 2 : 64;
        auto *items = static_cast<T *>(cpu_device_allocate_shared(*m_device, capacity * sizeof(T)));
        if (!items)
            return false;
        for (std::size_t i = 0; i < m_size; ++i)
            items[i] = m_items[i];
        cpu_device_deallocate_shared(*m_device, m_items);
        m_items = items;
        m_capacity = capacity;
    }
    m_items[m_size++] = value;
    return true;
}

template <class T> void CpuGrowArray<T>::clear()
{
    cpu_device_deallocate_shared(*m_device, m_items);
    m_items = nullptr;
    m_size = m_capacity = 0;
}

} // namespace ironfern
