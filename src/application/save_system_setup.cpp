#include "application/save_system_setup.h"

#include "application/path_placeholders.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "resource/save_system.h"

namespace ironfern {

bool setup_save_system(ThreadRegistry &registry, ConstConfigValue settings_root)
{
    ConstConfigValue win32 = settings_root.member("win32");
    ConstConfigValue save_dir = win32.is_object() ? win32.member("save_dir") : ConstConfigValue{};
    if (save_dir.blob_type() != ConfigBlobType::String) {
        log_info("Save", "Missing save_dir in settings.ini, disabling save system.");
        return false;
    }
    DynamicString directory(*default_allocator(), save_dir.string_value());
    expand_path_placeholders(directory);
    return create_save_system(registry, directory.c_str()) != nullptr;
}

} // namespace ironfern
