// Config text (settings.ini and its includes, user settings, the toolchain configuration): parsed, written back,
// parsed again, written again in the other array style and parsed again, which must give the same tree (what was
// written reads back); then compiled to the settings blob, whose every record and text must lie inside it. A failed
// parse must free what it built.
#include "checked_allocator.h"
#include "foundation/array.h"
#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/config_writer.h"
#include "foundation/const_config_value.h"
#include "fuzz_target.h"
#include "support/config_dump.h"

#include <cstring>

namespace config_text_fuzz {

using namespace ironfern;

constexpr const char *NAME = "config_text";

// Every value of the blob, each offset checked against its size before it is read.
void walk(const ConfigBlob &blob, ConstConfigValue value, u32 depth)
{
    const u32 size = blob.size;
    auto inside = [&](u64 offset, u64 bytes) { return offset + bytes <= size; };
    auto text_inside = [&](u32 offset) {
        FUZZ_CHECK(NAME, inside(offset, 1));
        FUZZ_CHECK(NAME, std::memchr(static_cast<const u8 *>(blob.blob) + offset, 0, size - offset) != nullptr);
    };
    FUZZ_CHECK(NAME, depth < 1000);
    switch (value.blob_type()) {
    case ConfigBlobType::String: text_inside(value.value); break;
    case ConfigBlobType::Array: {
        FUZZ_CHECK(NAME, inside(value.value, 8));
        const u32 n = value.array_size();
        FUZZ_CHECK(NAME, inside(value.value + 8, u64(n) * 4));
        for (u32 i = 0; i < n; ++i)
            walk(blob, value.element(i), depth + 1);
        break;
    }
    case ConfigBlobType::Object: {
        FUZZ_CHECK(NAME, inside(value.value, 4));
        const u32 n = value.member_count();
        FUZZ_CHECK(NAME, inside(value.value + 4, u64(n) * 12));
        for (u32 i = 0; i < n; ++i) {
            text_inside(ConstConfigValue::read_u32(value.blob, value.value + 4 + 12 * i));
            walk(blob, value.member_value(i), depth + 1);
        }
        break;
    }
    case ConfigBlobType::Nil:
    case ConfigBlobType::Bool:
    case ConfigBlobType::Integer:
    case ConfigBlobType::Float: break;
    default: FUZZ_CHECK(NAME, !"a known type");
    }
}

} // namespace config_text_fuzz

IRONFERN_FUZZ_TARGET(config_text)
{
    using namespace ironfern;
    using namespace config_text_fuzz;
    if (size > 0xffffffffu)
        return;
    fuzz::CheckedAllocator allocator(NAME);
    {
        ConfigValue first(allocator);
        if (config_text_parse(reinterpret_cast<const char *>(data), u32(size), first) != nullptr)
            return;
        // The writer leaves out nil members and orders members by their slots, so the first text read back is the
        // normal form: writing it and reading it again must give the same tree.
        Array<char> written(allocator);
        if (!config_text_write(first, written, (size & 1) != 0))
            return; // nested too deeply to be written
        ConfigValue second(allocator);
        if (const char *error = config_text_parse(written.data(), written.size(), second))
            fuzz::fuzz_fail(NAME, error);
        Array<char> again(allocator);
        FUZZ_CHECK(NAME, config_text_write(second, again, (size & 1) == 0));
        ConfigValue third(allocator);
        if (const char *error = config_text_parse(again.data(), again.size(), third))
            fuzz::fuzz_fail(NAME, error);
        FUZZ_CHECK(NAME, test::config_dump(second) == test::config_dump(third));

        ConfigBlob blob = config_to_blob(allocator, first);
        if (blob.blob) {
            FUZZ_CHECK(NAME, blob.size >= 8);
            walk(blob, ConstConfigValue::root(blob.blob), 0);
            allocator.deallocate(blob.blob);
        }
    }
}
