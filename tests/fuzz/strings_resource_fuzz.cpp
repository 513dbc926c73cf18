// The "strings" resource the localizer reads (translated texts, from game data and mods). The input is the
// resource's bytes. Until the type has a loader of its own that checks a resource when it is loaded, this target
// makes that check itself, from the layout the localizer documents (counts that fit, offsets inside, texts
// terminated inside), and then looks up every key in "en" and "fr" and keys that are absent: every text found
// lies inside the resource, and the address sanitizer sees any read past it.
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "plugin/localizer.h"

#include <cstring>
#include <vector>

namespace strings_resource_fuzz {

using namespace ironfern;

u32 word(const std::vector<u8> &bytes, u64 index)
{
    u32 value;
    std::memcpy(&value, bytes.data() + 4 * index, 4);
    return value;
}

// What a loader must establish before the localizer may read the resource.
bool holds_together(const std::vector<u8> &bytes)
{
    if (bytes.size() < 12 || bytes.size() % 4 != 0)
        return false;
    const u64 languages = word(bytes, 1), keys = word(bytes, 2);
    const u64 words = 3 + languages + keys + languages * keys;
    if (languages > bytes.size() || keys > bytes.size() || words * 4 > bytes.size())
        return false;
    for (u64 cell = 3 + languages + keys; cell < words; ++cell) {
        const u32 offset = word(bytes, cell);
        if (offset != 0 && (offset >= bytes.size() || !std::memchr(bytes.data() + offset, 0, bytes.size() - offset)))
            return false;
    }
    return true;
}

} // namespace strings_resource_fuzz

IRONFERN_FUZZ_TARGET(strings_resource)
{
    using namespace ironfern;
    using namespace strings_resource_fuzz;
    constexpr const char *NAME = "strings_resource";
    const std::vector<u8> bytes(data, data + size);
    if (!holds_together(bytes))
        return;
    const u32 keys = word(bytes, 2);
    const u32 languages = word(bytes, 1);
    for (const char *language : {"en", "fr"}) {
        Localizer::set_language(language);
        for (u32 i = 0; i < keys; ++i) {
            for (u32 key : {word(bytes, 3 + languages + i), word(bytes, 3 + languages + i) + 1}) {
                const char *text = Localizer::lookup(bytes.data(), key);
                if (!text)
                    continue;
                const u8 *at = reinterpret_cast<const u8 *>(text);
                FUZZ_CHECK(NAME, at >= bytes.data() && at < bytes.data() + bytes.size());
                FUZZ_CHECK(NAME, std::strlen(text) < bytes.size());
            }
        }
        Localizer::lookup(bytes.data(), IdString32("absent").id);
    }
    Localizer::set_language("en");
}
