#include "plugin/plugin_manager.h"

#include "foundation/log.h"
#include "plugin/plugins.h"

#include <cstring>

namespace ironfern {
namespace plugin_manager_detail {

const char *const CATEGORY = "Plugin";

char g_hot_reload_directories[HOT_RELOAD_DIRECTORY_SLOTS][HOT_RELOAD_DIRECTORY_LENGTH + 1];
u32 g_hot_reload_directory_count = 0;

const char *refuse_load(const char *path)
{
    log_warning(CATEGORY, format_message("Native plug-ins are not supported in this build; `%s` not loaded", path));
    return nullptr;
}

} // namespace plugin_manager_detail

const char *plugin_manager_load(const char *path)
{
    if (!path)
        return nullptr;
    return plugin_manager_detail::refuse_load(path);
}

const char *plugin_manager_load_relative(const char *file_name)
{
    if (!file_name)
        return nullptr;
    return plugin_manager_detail::refuse_load(file_name);
}

void plugin_manager_unload(const char *) {}

u32 plugin_manager_count()
{
    return loaded_plugin_count();
}

const char *plugin_manager_name(u32)
{
    return nullptr;
}

bool plugin_manager_add_hot_reload_directory(const char *directory)
{
    using namespace plugin_manager_detail;
    if (!directory)
        return false;
    const size_t length = std::strlen(directory);
    if (length > HOT_RELOAD_DIRECTORY_LENGTH) {
        log_warning(CATEGORY, format_message("Hot-reload directory of %zu bytes not watched (at most %u): `%s`", length,
                                             HOT_RELOAD_DIRECTORY_LENGTH, directory));
        return false;
    }
    if (g_hot_reload_directory_count == HOT_RELOAD_DIRECTORY_SLOTS) {
        log_warning(CATEGORY, format_message("Hot-reload directory not watched, all %u slots are taken: `%s`",
                                             HOT_RELOAD_DIRECTORY_SLOTS, directory));
        return false;
    }
    std::memcpy(g_hot_reload_directories[g_hot_reload_directory_count++], directory, length + 1);
    return true;
}

void plugin_manager_remove_hot_reload_directory(const char *directory)
{
    using namespace plugin_manager_detail;
    if (!directory)
        return;
    for (u32 i = 0; i < g_hot_reload_directory_count; ++i) {
        if (std::strcmp(g_hot_reload_directories[i], directory) != 0)
            continue;
        --g_hot_reload_directory_count;
        if (i != g_hot_reload_directory_count)
            std::memcpy(g_hot_reload_directories[i], g_hot_reload_directories[g_hot_reload_directory_count],
                        HOT_RELOAD_DIRECTORY_LENGTH + 1);
        return;
    }
}

u32 plugin_manager_hot_reload_directory_count()
{
    return plugin_manager_detail::g_hot_reload_directory_count;
}

const char *plugin_manager_hot_reload_directory(u32 index)
{
    using namespace plugin_manager_detail;
    return index < g_hot_reload_directory_count ? g_hot_reload_directories[index] : nullptr;
}

} // namespace ironfern
