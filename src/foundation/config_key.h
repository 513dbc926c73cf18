// The key of a ConfigObject member: its text (up to the first NUL, which lookups stop at too) and a terminator.
// Keys of up to 19 characters, nearly all of them, sit in the key itself; a longer one owns a block from the
// allocator the key was built with. A key is set once, right after construction (the object's table builds it from
// the map's allocator and then assigns it); it moves by byte copy like every HashMap entry. One thread at a time.
// An allocation the allocator refuses ends the process through allocation_failed.
#pragma once

#include "foundation/allocator.h"
#include "foundation/murmur_hash.h"

#include <cstring>

namespace ironfern {

class ConfigKey {
public:
    static constexpr u32 INLINE_LENGTH = 19;

    explicit ConfigKey(Allocator &allocator)
    {
        m_length = 0;
        m_inline[0] = '\0';
        store_allocator(&allocator);
    }
    ~ConfigKey()
    {
        if (m_length > INLINE_LENGTH)
            stored_allocator()->deallocate(heap_text());
    }
    ConfigKey(const ConfigKey &) = delete;
    ConfigKey &operator=(const ConfigKey &) = delete;

    // length bytes of text; the key ends at the first NUL among them, as a lookup by text would.
    void assign(const char *text, u32 length)
    {
        if (const void *nul = length ? std::memchr(text, '\0', length) : nullptr)
            length = u32(static_cast<const char *>(nul) - text);
        assign_without_nul(text, length);
    }
    // assign for a text known to hold no NUL among its length bytes (a reader that stopped at the first one).
    void assign_without_nul(const char *text, u32 length)
    {
        if (length <= INLINE_LENGTH) {
            if (length)
                std::memcpy(m_inline, text, length);
            m_inline[length] = '\0';
            m_length = length;
            return;
        }
        Allocator *allocator = stored_allocator();
        MemoryBlock block = allocator->allocate(u64(length) + 1, 4);
        if (!block.pointer)
            allocation_failed(*allocator, u64(length) + 1, 4);
        char *copy = static_cast<char *>(block.pointer);
        std::memcpy(copy, text, length);
        copy[length] = '\0';
        std::memcpy(m_inline + 4, &copy, sizeof copy);
        m_length = length;
    }
    // assign_without_nul where at least INLINE_LENGTH + 1 bytes may be read from text: a short key is copied with
    // one copy of fixed size (a copy of the key's own length is a library call).
    void assign_without_nul_from_wider(const char *text, u32 length)
    {
        if (length > INLINE_LENGTH)
            return assign_without_nul(text, length);
        std::memcpy(m_inline, text, INLINE_LENGTH + 1);
        m_inline[length] = '\0';
        m_length = length;
    }
    void assign(const char *text) { assign(text ? text : "", text ? u32(std::strlen(text)) : 0); }
    void assign(const ConfigKey &other) { assign(other.c_str(), other.length()); }

    const char *c_str() const { return m_length > INLINE_LENGTH ? heap_text() : m_inline; }
    u32 length() const { return m_length; }
    bool operator==(const char *text) const { return std::strcmp(c_str(), text ? text : "") == 0; }

private:
    // Layout: the length, then 20 bytes that hold either the text and its NUL, or (from byte 8 of the key) the
    // block's address and the allocator. Before assign the allocator sits there too.
    char *heap_text() const
    {
        char *text;
        std::memcpy(&text, m_inline + 4, sizeof text);
        return text;
    }
    Allocator *stored_allocator() const
    {
        Allocator *allocator;
        std::memcpy(&allocator, m_inline + 12, sizeof allocator);
        return allocator;
    }
    void store_allocator(Allocator *allocator) { std::memcpy(m_inline + 12, &allocator, sizeof allocator); }

    u32 m_length;
    char m_inline[INLINE_LENGTH + 1];
};
static_assert(sizeof(ConfigKey) == 24, "a key is as large as the DynamicString it replaces");

// ConfigObject's key treatment: MurmurHash2 (seed 0) of the text without its NUL, looked up by NUL-terminated text.
struct ConfigKeyHash {
    static u32 hash(const char *text)
    {
        return text ? murmur_hash_32(text, i32(std::strlen(text)), 0) : murmur_hash_32("", 0, 0);
    }
    static u32 hash(const ConfigKey &key) { return murmur_hash_32(key.c_str(), i32(key.length()), 0); }
    static bool equal(const ConfigKey &stored, const char *text) { return stored == text; }
};

} // namespace ironfern
