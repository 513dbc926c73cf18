/*
 * Looks up the save directory in the compiled settings, then passes an expanded copy of it to
 * create_save_system. A key of the wrong type is logged as an error and an absent one as
 * information; both return false before anything is created.
 */
#include "application/save_system_setup.h"

#include "application/path_placeholders.h"
#include "application/settings_value_kind.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "resource/save_system.h"

namespace ironfern {

bool setup_save_system(ThreadRegistry &registry, ConstConfigValue settings_root)
{
    ConstConfigValue win32 = settings_root.member("win32");
    // Without a "win32" object the value stays empty, so it ends in the missing-key branch below.
    ConstConfigValue save_dir = win32.is_object() ? win32.member("save_dir") : ConstConfigValue{};
    char wrong_type[160];
    if (settings_wrong_type_message(save_dir, ConfigBlobType::String, "save_dir in settings.ini", wrong_type,
                                    sizeof wrong_type)) {
        // A key that is there but unusable is a mistake to fix, not a choice to run without saves.
        log_error("Save", format_message("%s Disabling save system.", wrong_type));
        return false;
    }
    if (save_dir.blob_type() != ConfigBlobType::String) {
        log_info("Save", "Missing save_dir in settings.ini, disabling save system.");
        return false;
    }
    // A copy, since the expansion edits the string in place.
    DynamicString directory(*default_allocator(), save_dir.string_value());
    expand_path_placeholders(directory);
    return create_save_system(registry, directory.c_str()) != nullptr;
}

} // namespace ironfern
