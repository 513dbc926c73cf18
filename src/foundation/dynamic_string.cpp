#include "foundation/dynamic_string.h"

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

} // namespace ironfern
