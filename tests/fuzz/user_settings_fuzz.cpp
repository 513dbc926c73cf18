// The user settings file, the one settings file a player edits by hand: the input is its text. It is loaded the
// way start-up loads it, every start-up read that takes a user setting is made over it, and a file that loaded is
// saved and loaded again, which must give the same settings (compared as written text).
#include "application/user_settings.h"
#include "applied_settings_reads.h"
#include "checked_allocator.h"
#include "foundation/array.h"
#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/config_writer.h"
#include "foundation/memory.h"
#include "fuzz_target.h"

#include <cstring>
#include <string>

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
                Array<char> after(allocator);
                FUZZ_CHECK(NAME, config_text_write(again.value(), after, true));
                FUZZ_CHECK(NAME, after.size() == before.size() &&
                                     std::memcmp(after.data(), before.data(), before.size()) == 0);
            }
        }
        allocator.deallocate(blob.blob);
    }
}
