/*
 * Finds the current project of the toolchain named by "--toolchain" and derives its source, data
 * and mapped directories. The configuration file is located, parsed into a value tree and asked
 * for the project at "ProjectIndex"; the paths are then built from that project's members. The
 * tree and the working strings die with the lookup, so what goes into the result is copied into
 * the cursor's arena. Without the argument, or when the configuration is unusable, the result
 * stays default constructed; the second case is logged.
 */
#include "application/toolchain_project.h"

#include "foundation/allocator.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "resource/disk_file_system.h"
#include "resource/path.h"
#include "resource/user_folders.h"
#include "resource/stream_reader.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace toolchain_project_detail {

const char *const CATEGORY = "ApplicationOptions";

// Prefers a "settings" directory inside the toolchain, then the user's local application data. If
// that folder is unknown it falls back to the toolchain path although the directory was not found,
// so the read that follows has a path to name in its warning.
DynamicString configuration_path(DiskFileSystem &disk, const char *toolchain, Allocator &allocator)
{
    DynamicString settings = path_join(toolchain, "settings", allocator);
    BoolOrError settings_is_directory = disk.is_directory(settings.c_str());
    // An error while asking counts as no directory.
    if (!settings_is_directory.error && settings_is_directory.value)
        return path_join(settings.c_str(), TOOLCHAIN_CONFIGURATION_NAME, allocator);
    DynamicString local(allocator);
    if (local_appdata_directory(local)) {
        DynamicString folder = path_join(local.c_str(), "Quorvale/Ironfern/Settings", allocator);
        return path_join(folder.c_str(), TOOLCHAIN_CONFIGURATION_NAME, allocator);
    }
    return path_join(settings.c_str(), TOOLCHAIN_CONFIGURATION_NAME, allocator);
}

bool read_configuration(DiskFileSystem &disk, const char *path, ConfigValue &out)
{
    Allocator &allocator = *out.allocator();
    InputStreamOrError opened = disk.open_input(path, allocator, false);
    if (opened.error) {
        log_warning(CATEGORY, format_message("Cannot read toolchain configuration `%s`: %s", path, opened.error));
        return false;
    }
    StreamReader reader(allocator, opened.stream);
    DynamicString text(allocator);
    reader.read_remaining_text(text);
    // Checked only after the read, because read_remaining_text reports nothing at the call.
    if (reader.failed()) {
        log_warning(CATEGORY, format_message("Cannot read toolchain configuration `%s`", path));
        return false;
    }
    // The parser answers null on success and otherwise the message to log.
    if (const char *error = config_text_parse(text.c_str(), text.length(), out)) {
        log_warning(CATEGORY, format_message("Toolchain configuration `%s`: %s", path, error));
        return false;
    }
    return true;
}

// The current project, or null with a logged reason. An index outside the list names no project: growing the
// list with nils would only hide a stale configuration behind empty directories.
const ConfigValue *current_project(const ConfigValue &root, const char *path)
{
    const ConfigValue *index_value = root.find_member("ProjectIndex");
    const ConfigValue *projects = root.find_member("Projects");
    // A missing index becomes -1, which the range test below refuses.
    f64 index = index_value ? index_value->number() : -1.0;
    // Written as "not at least 0" so that NaN is refused too. With 3 projects, 2.9 selects the
    // last one and 3.0 is out of range; the conversion to u32 happens only after this test.
    if (!index_value || !index_value->is_number() || !projects || !projects->is_array() || !(index >= 0.0) ||
        std::trunc(index) >= f64(projects->array_size())) {
        log_warning(CATEGORY, format_message("Toolchain configuration `%s` names no project in range", path));
        return nullptr;
    }
    const ConfigValue &project = (*projects->array())[u32(index)];
    if (!project.is_object()) {
        log_warning(CATEGORY, format_message("Toolchain configuration `%s`: the current project is not an object",
                                             path));
        return nullptr;
    }
    // Points into root, so it is valid only as long as the caller keeps root.
    return &project;
}

// Copies the pointers alone; the strings they point to are in the arena already. An empty list
// gives null.
char **copy_pointer_array(const ArgumentCursor &cursor, const Array<char *> &values)
{
    if (values.empty())
        return nullptr;
    auto **copy = static_cast<char **>(cursor.arena->allocate(u64(values.size()) * sizeof(char *), alignof(char *)).pointer);
    if (copy)
        std::memcpy(copy, values.data(), values.size() * sizeof(char *));
    return copy;
}

} // namespace toolchain_project_detail

ToolchainProject toolchain_project_lookup(const ArgumentCursor &cursor)
{
    using namespace toolchain_project_detail;
    ToolchainProject result;
    const char *toolchain_argument = argument_after(cursor, "--toolchain");
    if (!toolchain_argument)
        return result;
    Allocator &allocator = *default_allocator();
    char *toolchain = copy_to_arena(cursor, toolchain_argument);
    DiskFileSystem disk("");
    DynamicString path = configuration_path(disk, toolchain, allocator);
    ConfigValue root(allocator);
    if (!read_configuration(disk, path.c_str(), root))
        return result;
    const ConfigValue *project = current_project(root, path.c_str());
    if (!project)
        return result;

    // Names the last folder of the data path; without the argument it is "win32".
    const char *platform = argument_after(cursor, "--compile-for");
    if (!platform)
        platform = "win32";
    const ConfigValue *source_value = project->find_member("SourceDirectory");
    const ConfigValue *base_value = project->find_member("DataDirectoryBase");
    const char *source = source_value ? source_value->c_str() : "";
    const char *base = base_value ? base_value->c_str() : "";

    DynamicString data_base(allocator, base);
    // When both settings name the same directory, compiled data would land among the sources. A
    // base of "game" then becomes "game_data", with the platform folder below it.
    if (std::strcmp(base, source) == 0)
        data_base.replace_range(data_base.length(), 0, "_data");
    DynamicString data = path_join(data_base.c_str(), platform, allocator);
    result.data_dir = copy_to_arena(cursor, data.c_str());
    result.source_dir = copy_to_arena(cursor, source);
    if (has_argument(cursor, "--bundle"))
        result.bundle_dir = argument_value_with_extension(cursor, data.c_str(), "_bundled");

    // The two lists run in parallel: names[i] is the name under which paths[i] is mapped, so they
    // must grow together.
    Array<char *> names(allocator);
    Array<char *> paths(allocator);
    const ConfigValue *repository = root.find_member("SourceRepositoryPath");
    // Without a repository path, "core" is looked for in the toolchain and mapped only if it
    // exists. A configured repository is mapped without that check.
    if (!repository || !repository->is_string()) {
        DynamicString core = path_join(toolchain, "core", allocator);
        if (disk.exists(core.c_str())) {
            names.push_back(copy_to_arena(cursor, "core"));
            paths.push_back(copy_to_arena(cursor, core.c_str()));
        }
    } else {
        DynamicString core = path_join(repository->c_str(), "core", allocator);
        names.push_back(copy_to_arena(cursor, "core"));
        paths.push_back(copy_to_arena(cursor, core.c_str()));
    }
    const ConfigValue *mapped = project->find_member("MappedFolders");
    // These follow "core" in the result, in the order of the configuration.
    for (u32 i = 0, n = mapped ? mapped->array_size() : 0; i < n; ++i) {
        const ConfigValue &folder = (*mapped->array())[i];
        if (!folder.is_string())
            continue;
        // The last part of the folder's path is the name it is mapped under.
        const char *name = path_file_name_start(folder.c_str());
        DynamicString inside_source = path_join(source, name, allocator);
        // A folder or file of that name in the source directory takes precedence, and the mapped
        // one is left out.
        if (disk.exists(inside_source.c_str()))
            continue;
        names.push_back(copy_to_arena(cursor, name));
        paths.push_back(copy_to_arena(cursor, folder.c_str()));
    }
    // Both arrays end with this function, so their pointers are copied into the arena before it
    // returns.
    result.mapped_count = names.size();
    result.mapped_names = copy_pointer_array(cursor, names);
    result.mapped_paths = copy_pointer_array(cursor, paths);
    return result;
}

} // namespace ironfern
