#include "foundation/dynamic_string.h"

#include "foundation/string_utils.h"

namespace ironfern {

const char DynamicString::EMPTY[1] = {0};

void DynamicString::init_from_c_string(const char *text)
{
    if (!text || !*text)
        return;
    u32 length = u32(std::strlen(text));
    set_capacity(length + 1 > 10 ? length + 1 : 10);
    std::memcpy(m_data, text, u64(length) + 1);
    m_size = length + 1;
}

void DynamicString::assign(const char *text)
{
    u32 length = text ? u32(std::strlen(text)) : 0;
    if (length == 0) {
        m_size = 0;
        return;
    }
    // text may point into this string's own block: memmove, and grow never frees before the copy is made.
    if (length + 1 > m_capacity) {
        DynamicString fresh(*m_allocator);
        fresh.set_capacity(grown_capacity(m_capacity, length + 1));
        std::memcpy(fresh.m_data, text, u64(length) + 1);
        fresh.m_size = length + 1;
        swap(fresh);
        return;
    }
    std::memmove(m_data, text, u64(length) + 1);
    m_size = length + 1;
}

void DynamicString::resize(u32 n)
{
    bool was_empty = m_size == 0;
    grow(n + 1);
    m_size = n + 1;
    m_data[n] = '\0';
    if (was_empty)
        m_data[0] = '\0';
}

void DynamicString::replace_range(u32 position, u32 count, const char *text)
{
    u32 length = this->length();
    if (position > length)
        position = length;
    if (count > length - position)
        count = length - position;
    u64 text_length = std::strlen(text);
    u64 fresh_length = u64(length) - count + text_length;
    if (fresh_length >= 0xffffffffull)
        allocation_failed(*m_allocator, fresh_length + 1, ALIGNMENT);
    if (fresh_length == 0 && m_capacity == 0)
        return;
    const u32 tail = length - position - count;
    // Text from this string's own block would be overwritten (or freed) while it is copied: build in a fresh block.
    bool aliased = m_data && text >= m_data && text < m_data + m_capacity;
    if (aliased || fresh_length + 1 > m_capacity) {
        DynamicString fresh(*m_allocator);
        fresh.set_capacity(fresh_length + 1 > m_capacity ? grown_capacity(m_capacity, u32(fresh_length + 1))
                                                         : m_capacity);
        if (position)
            std::memcpy(fresh.m_data, m_data, position);
        if (text_length)
            std::memcpy(fresh.m_data + position, text, text_length);
        if (tail)
            std::memcpy(fresh.m_data + position + text_length, m_data + position + count, tail);
        fresh.m_data[fresh_length] = '\0';
        fresh.m_size = u32(fresh_length) + 1;
        swap(fresh);
        return;
    }
    if (tail)
        std::memmove(m_data + position + text_length, m_data + position + count, tail);
    if (text_length)
        std::memcpy(m_data + position, text, text_length);
    m_data[fresh_length] = '\0';
    m_size = u32(fresh_length) + 1;
}

u32 DynamicString::replace_all(const char *pattern, const char *replacement)
{
    u32 pattern_length = u32(std::strlen(pattern));
    if (pattern_length == 0)
        return 0;
    u32 replacement_length = u32(std::strlen(replacement));
    // Restarting from the start would find the pattern inside its own replacement again, without end.
    bool resume_after = string_find(replacement, pattern) >= 0;
    u32 replaced = 0;
    u32 from = 0;
    for (;;) {
        i32 at = string_find_from(c_str(), pattern, from);
        if (at < 0)
            return replaced;
        replace_range(u32(at), pattern_length, replacement);
        ++replaced;
        if (resume_after)
            from = u32(at) + replacement_length;
        else // no occurrence can end before the change; searching from there equals a search from the start
            from = u32(at) + 1 > pattern_length ? u32(at) + 1 - pattern_length : 0;
    }
}

} // namespace ironfern
