#include "plugin/localizer.h"

#include "foundation/id_string.h"

#include <cstring>

namespace ironfern {
namespace localizer_detail {

u32 g_language = Localizer::DEFAULT_LANGUAGE;

u32 word(const u8 *data, u32 index)
{
    u32 value;
    std::memcpy(&value, data + 4 * u64(index), 4);
    return value;
}

// Index of id among count ascending words starting at word first, or -1.
i64 find_sorted(const u8 *data, u32 first, u32 count, u32 id)
{
    u32 low = 0, high = count;
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        const u32 value = word(data, first + middle);
        if (value == id)
            return middle;
        if (value < id)
            low = middle + 1;
        else
            high = middle;
    }
    return -1;
}

} // namespace localizer_detail

const char *Localizer::lookup(const void *data, u32 key)
{
    if (!data)
        return nullptr;
    const u8 *bytes = static_cast<const u8 *>(data);
    const u32 languages = localizer_detail::word(bytes, 1);
    const u32 keys = localizer_detail::word(bytes, 2);
    const i64 row = localizer_detail::find_sorted(bytes, 3, languages, localizer_detail::g_language);
    if (row < 0)
        return nullptr;
    const i64 column = localizer_detail::find_sorted(bytes, 3 + languages, keys, key);
    if (column < 0)
        return nullptr;
    const u64 cell = 3 + u64(languages) + keys + u64(row) * keys + u64(column);
    u32 offset;
    std::memcpy(&offset, bytes + 4 * cell, 4);
    return offset ? reinterpret_cast<const char *>(bytes + offset) : nullptr;
}

void Localizer::set_language(const char *language)
{
    localizer_detail::g_language = IdString32(language).id;
}

u32 Localizer::language()
{
    return localizer_detail::g_language;
}

} // namespace ironfern
