// The user settings file, the one settings file a player edits by hand: the input is its text. It is loaded the
// way start-up loads it, every start-up read that takes a user setting is made over it, and a file that loaded is
// saved and loaded again, which must give the same settings. Members are compared by key: an object iterates in its
// table's slot order, which a member dropped by the save (nil, or a number with no text) can shift.
#include "applied_settings_reads.h"
#include "checked_allocator.h"
#include "foundation/array.h"
#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/config_writer.h"
#include "foundation/memory.h"
#include "fuzz_target.h"
#include "resource/user_settings.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

using ironfern::ConfigValue;

// What a save leaves out of an object and writes as null in an array.
bool user_settings_fuzz_absent(const ConfigValue &v)
{
    return v.is_nil() || (v.is_number() && !std::isfinite(v.number()));
}

bool user_settings_fuzz_same(const ConfigValue &a, const ConfigValue &b)
{
    if (user_settings_fuzz_absent(a) || user_settings_fuzz_absent(b))
        return user_settings_fuzz_absent(a) && user_settings_fuzz_absent(b);
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case ironfern::ConfigKind::Bool: return a.bool_value() == b.bool_value();
    case ironfern::ConfigKind::Number:
        return a.number() == b.number() && std::signbit(a.number()) == std::signbit(b.number());
    case ironfern::ConfigKind::String:
        return a.string_length() == b.string_length() && std::memcmp(a.c_str(), b.c_str(), a.string_length()) == 0;
    case ironfern::ConfigKind::Array:
        if (a.array_size() != b.array_size())
            return false;
        for (ironfern::u32 i = 0; i < a.array_size(); ++i)
            if (!user_settings_fuzz_same((*a.array())[i], (*b.array())[i]))
                return false;
        return true;
    case ironfern::ConfigKind::Object: {
        ironfern::u32 present_a = 0, present_b = 0;
        for (const auto &entry : *a.object()) {
            if (user_settings_fuzz_absent(entry.value))
                continue;
            ++present_a;
            const ConfigValue *other = b.find_member(entry.key.c_str());
            if (!other || !user_settings_fuzz_same(entry.value, *other))
                return false;
        }
        for (const auto &entry : *b.object())
            present_b += user_settings_fuzz_absent(entry.value) ? 0 : 1;
        return present_a == present_b;
    }
    default: return true;
    }
}

// A root object whose members a save all leaves out is written as nothing, and nothing reads back as nil.
bool user_settings_fuzz_empty(const ConfigValue &v)
{
    if (!v.is_object())
        return false;
    for (const auto &entry : *v.object())
        if (!user_settings_fuzz_absent(entry.value))
            return false;
    return true;
}

} // namespace

IRONFERN_FUZZ_TARGET(user_settings)
{
    using namespace ironfern;
    constexpr const char *NAME = "user_settings";
    const std::string path = fuzz::write_scratch_file("user_settings.ini", data, size);
    const std::string settings_text = "win32 = { user_settings = \"" + path +
                                      "\" renderer = { screen_resolution = [800 600] adapter_index = 1 } }";
    fuzz::CheckedAllocator allocator(NAME);
    {
        ConfigValue settings(allocator);
        FUZZ_CHECK(NAME, config_text_parse(settings_text.data(), u32(settings_text.size()), settings) == nullptr);
        ConfigBlob blob = config_to_blob(allocator, settings);
        FUZZ_CHECK(NAME, blob.blob != nullptr);
        ConstConfigValue root = ConstConfigValue::root(blob.blob);

        UserSettings user(allocator);
        user.load(root);
        fuzz::read_applied_settings(root, user.value());
        if (!user.load_error() && user.value().is_object()) {
            Array<char> before(allocator);
            const bool written = config_text_write(user.value(), before, true);
            if (written && user.save(root)) {
                UserSettings again(allocator);
                again.load(root);
                FUZZ_CHECK(NAME, !again.load_error());
                FUZZ_CHECK(NAME, (again.value().is_nil() && user_settings_fuzz_empty(user.value())) ||
                                     user_settings_fuzz_same(user.value(), again.value()));
            }
        }
        allocator.deallocate(blob.blob);
    }
}
