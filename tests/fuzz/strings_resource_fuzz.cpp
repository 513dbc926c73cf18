// The "strings" resource the localizer reads (translated texts, from game data and mods). The input is the
// resource's bytes, loaded through the type's load callback exactly as the loader thread does; what it accepts is
// looked up for every key it lists (and a key next to each) in "en" and "fr": every text found lies inside the
// block, and the address sanitizer sees any read past it, since the block is exactly the resource's size.
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "plugin/localizer.h"
#include "plugin/strings_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstring>

IRONFERN_FUZZ_TARGET(strings_resource)
{
    using namespace ironfern;
    constexpr const char *NAME = "strings_resource";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = load_strings_resource(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    FUZZ_CHECK(NAME, (loaded != nullptr) == (check_strings_resource(data, size) == nullptr));
    if (!loaded)
        return;
    const u8 *bytes = static_cast<const u8 *>(loaded);
    auto word = [&](u64 index) {
        u32 value;
        std::memcpy(&value, bytes + 4 * index, 4);
        return value;
    };
    const u32 languages = word(1), keys = word(2);
    for (const char *language : {"en", "fr"}) {
        Localizer::set_language(language);
        for (u32 i = 0; i < keys; ++i) {
            const u32 key = word(3 + u64(languages) + i);
            for (u32 asked : {key, key + 1}) {
                const char *text = Localizer::lookup(loaded, asked);
                if (!text)
                    continue;
                const u8 *at = reinterpret_cast<const u8 *>(text);
                FUZZ_CHECK(NAME, at >= bytes && at < bytes + size);
                FUZZ_CHECK(NAME, std::strlen(text) < size);
            }
        }
        Localizer::lookup(loaded, IdString32("absent").id);
    }
    Localizer::set_language("en");
    allocator.deallocate(loaded);
}
