// The engine's growable container: a counted block of elements that names the allocator it grows from.
// Layout {size, capacity, data, allocator}; data is null exactly when capacity is 0. Elements move between blocks
// by a plain byte copy, so every element type must be bitwise relocatable.
//
// Element types that own memory (DynamicString, ConfigValue, arrays of arrays) are recognised by having a
// destructor; they must be constructible from the Allocator& they allocate from (new elements are built empty on
// the outer array's allocator) and offer assign(const T&) for copies. Elements without a destructor are left
// uninitialised by resize.
//
// Growth: a full array grows to 2 x capacity + 10 (saturating at 0xffffffff), or to the asked count when that is
// larger. Callers rely on this rule. An allocation the allocator refuses ends the process with a message naming the
// allocator; no write through null ever happens.
//
// Array<char> doubles as a text buffer: the append_* operations add formatted pieces without a terminator.
#pragma once

#include "foundation/allocator.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <type_traits>

namespace ironfern {

template <class T> class Array {
public:
    static constexpr bool OWNS_ELEMENTS = !std::is_trivially_destructible_v<T>;
    static constexpr u32 ALIGNMENT = alignof(T) < 4 ? 4 : alignof(T);

    explicit Array(Allocator &allocator) : m_allocator(&allocator) {}
    ~Array() { set_capacity(0); }
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    Array(Array &&other) noexcept
        : m_size(other.m_size), m_capacity(other.m_capacity), m_data(other.m_data), m_allocator(other.m_allocator)
    {
        other.m_size = other.m_capacity = 0;
        other.m_data = nullptr;
    }

    u32 size() const { return m_size; }
    u32 capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    T *data() { return m_data; }
    const T *data() const { return m_data; }
    Allocator &allocator() const { return *m_allocator; }

    T &operator[](u32 i) { return m_data[i]; }
    const T &operator[](u32 i) const { return m_data[i]; }
    T &back() { return m_data[m_size - 1]; }
    const T &back() const { return m_data[m_size - 1]; }
    T *begin() { return m_data; }
    T *end() { return m_data + m_size; }
    const T *begin() const { return m_data; }
    const T *end() const { return m_data + m_size; }

    // The capacity the grow rule gives for a request of n elements (n > capacity).
    static u32 grown_capacity(u32 capacity, u32 n)
    {
        u64 g = 2ull * capacity + 10;
        if (g < n)
            return n;
        return g > 0xffffffffull ? 0xffffffffu : u32(g);
    }

    // Ensures room for n elements by the grow rule; size is unchanged.
    void grow(u32 n)
    {
        if (n > m_capacity)
            set_capacity(grown_capacity(m_capacity, n));
    }

    // Reallocates to exactly n elements; elements past n are destroyed first.
    void set_capacity(u32 n)
    {
        if (n == m_capacity)
            return;
        if (n < m_size)
            resize(n);
        T *fresh = allocate_block(n);
        // fresh is null only for n == 0, and then size is 0 too; the test tells the compiler so.
        if (m_size && fresh)
            std::memcpy(static_cast<void *>(fresh), m_data, u64(m_size) * sizeof(T));
        // Every allocator ignores null; a first block (the common case) saves the call.
        if (m_data)
            m_allocator->deallocate(m_data);
        m_data = fresh;
        m_capacity = n;
    }

    void resize(u32 n)
    {
        if (n > m_capacity)
            set_capacity(grown_capacity(m_capacity, n));
        if constexpr (OWNS_ELEMENTS) {
            for (u32 i = m_size; i < n; ++i)
                new (m_data + i) T(*m_allocator);
            // Last first, as owners expect when elements refer to earlier ones.
            for (u32 i = m_size; i > n; --i)
                m_data[i - 1].~T();
        }
        m_size = n;
    }

    void clear() { resize(0); }

    void push_back(const T &value)
    {
        if (m_size + 1 > m_capacity) {
            if (m_size == 0xffffffffu)
                allocation_failed(*m_allocator, 0xffffffffull * sizeof(T) + sizeof(T), ALIGNMENT);
            // value may live in the old block: build the new element before that block is returned.
            u32 n = grown_capacity(m_capacity, m_size + 1);
            T *fresh = allocate_block(n);
            if (m_size)
                std::memcpy(static_cast<void *>(fresh), m_data, u64(m_size) * sizeof(T));
            construct_copy(fresh + m_size, value);
            m_allocator->deallocate(m_data);
            m_data = fresh;
            m_capacity = n;
        } else {
            construct_copy(m_data + m_size, value);
        }
        ++m_size;
    }

    void pop_back()
    {
        if constexpr (OWNS_ELEMENTS)
            m_data[m_size - 1].~T();
        --m_size;
    }

    // Copy of another array: room for its size by the grow rule, then its elements.
    void assign(const Array &other)
    {
        if (&other == this)
            return;
        if constexpr (OWNS_ELEMENTS) {
            resize(0);
            grow(other.m_size);
            for (u32 i = 0; i < other.m_size; ++i)
                construct_copy(m_data + i, other.m_data[i]);
        } else {
            grow(other.m_size);
            if (other.m_size)
                std::memcpy(static_cast<void *>(m_data), other.m_data, u64(other.m_size) * sizeof(T));
        }
        m_size = other.m_size;
    }

    void swap(Array &other)
    {
        Array tmp(static_cast<Array &&>(other));
        other.steal(*this);
        steal(tmp);
    }

    // Text-buffer operations, defined for Array<char> only (array_text.cpp). No terminator is written.
    Array &append(const void *bytes, u32 n);
    Array &append_cstring(const char *text);
    Array &append_u32(u32 value);
    Array &append_int(i32 value);
    Array &append_float(f32 value);
    Array &append_double(f64 value);
    Array &append_format(const char *format, ...) __attribute__((format(printf, 2, 3)));
    Array &append_format_v(const char *format, va_list args);
    Array &append_spaces(u32 n);
    Array &pad_to_column(u32 column);
    Array &pad_to_multiple(u32 n);
    char *extend(u32 n);

protected:
    u32 m_size = 0;
    u32 m_capacity = 0;
    T *m_data = nullptr;
    Allocator *m_allocator;

private:
    T *allocate_block(u32 n)
    {
        if (n == 0)
            return nullptr;
        u64 bytes = u64(n) * sizeof(T);
        MemoryBlock block = m_allocator->allocate(bytes, ALIGNMENT);
        if (!block.pointer)
            allocation_failed(*m_allocator, bytes, ALIGNMENT);
        return static_cast<T *>(block.pointer);
    }

    void construct_copy(T *slot, const T &value)
    {
        if constexpr (OWNS_ELEMENTS) {
            new (slot) T(*m_allocator);
            slot->assign(value);
        } else {
            new (slot) T(value);
        }
    }

    // Takes other's block; other must be empty-handed afterwards. Allocators stay with their arrays' blocks.
    void steal(Array &other)
    {
        m_size = other.m_size;
        m_capacity = other.m_capacity;
        m_data = other.m_data;
        m_allocator = other.m_allocator;
        other.m_size = other.m_capacity = 0;
        other.m_data = nullptr;
    }
};

template <> Array<char> &Array<char>::append(const void *bytes, u32 n);
template <> Array<char> &Array<char>::append_cstring(const char *text);
template <> Array<char> &Array<char>::append_u32(u32 value);
template <> Array<char> &Array<char>::append_int(i32 value);
template <> Array<char> &Array<char>::append_float(f32 value);
template <> Array<char> &Array<char>::append_double(f64 value);
template <> Array<char> &Array<char>::append_format(const char *format, ...) __attribute__((format(printf, 2, 3)));
template <> Array<char> &Array<char>::append_format_v(const char *format, va_list args);
template <> Array<char> &Array<char>::append_spaces(u32 n);
template <> Array<char> &Array<char>::pad_to_column(u32 column);
template <> Array<char> &Array<char>::pad_to_multiple(u32 n);
template <> char *Array<char>::extend(u32 n);

} // namespace ironfern
