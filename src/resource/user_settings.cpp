/*
 * Finds the path of the settings file, then reads that file into a ConfigValue or writes the value
 * back out. Loading empties the held value first and fills it only at the end, once the text has
 * been read through a StreamReader and parsed. Saving serializes in memory, writes a sibling file,
 * checks it and only then swaps it in. Both directions use the same lookup and placeholder
 * expansion, so the same configuration leads them to the same path.
 */
#include "resource/user_settings.h"

#include "foundation/config_reader.h"
#include "foundation/config_writer.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "resource/disk_file_system.h"
#include "resource/file_system_helpers.h"
#include "resource/user_folders.h"
#include "resource/stream_reader.h"

namespace ironfern {

namespace user_settings_detail {

const char *const CATEGORY = "Application";

// The configured path, or null when "win32" -> "user_settings" is missing or not a string.
const char *configured_path(ConstConfigValue settings_root)
{
    ConstConfigValue platform = settings_root.member("win32");
    if (!platform.is_object())
        return nullptr;
    ConstConfigValue path = platform.member("user_settings");
    if (path.blob_type() != ConfigBlobType::String)
        return nullptr;
    return path.string_value();
}

// The folder is looked up before out_path is touched, so a failure leaves out_path alone; it is
// required even when the configured text holds no placeholder. With the folder "/home/u/data",
// "%APPDATA%/game/user.cfg" becomes "/home/u/data/game/user.cfg": the folder has no trailing
// separator, so the configured text must supply one.
bool expand_appdata(const char *configured, DynamicString &out_path)
{
    DynamicString appdata(*default_allocator());
    if (!appdata_directory(appdata))
        return false;
    out_path.assign(configured);
    out_path.replace_all("%APPDATA%", appdata.c_str());
    return true;
}

} // namespace user_settings_detail

bool user_settings_path(ConstConfigValue settings_root, DynamicString &out_path)
{
    const char *configured = user_settings_detail::configured_path(settings_root);
    return configured && user_settings_detail::expand_appdata(configured, out_path);
}

void UserSettings::load(ConstConfigValue settings_root)
{
    // The old value and flag go first, so the early returns below leave nil, and a missing path or
    // file leaves load_error() false.
    m_value.release();
    m_load_error = false;
    Allocator &allocator = *default_allocator();
    DynamicString path(allocator);
    if (!user_settings_path(settings_root, path))
        return;
    DiskFileSystem disk("");
    if (!disk.exists(path.c_str()))
        return;
    InputStreamOrError opened = disk.open_input(path.c_str(), allocator, false);
    if (opened.error) {
        log_error(user_settings_detail::CATEGORY,
                  format_message("Cannot read user settings `%s`: %s", path.c_str(), opened.error));
        m_load_error = true;
        return;
    }
    StreamReader reader(allocator, opened.stream);
    DynamicString text(allocator);
    reader.read_remaining_text(text);
    ConfigValue parsed(allocator);
    // The reader is tested before parsing because a short read is filled up with zeros, and such
    // text must not be taken for the user's settings.
    const char *error = reader.failed() ? "the file could not be read to its end"
                                        : config_text_parse(text.c_str(), text.length(), parsed);
    if (error) {
        log_error(user_settings_detail::CATEGORY, format_message("User settings `%s`: %s", path.c_str(), error));
        m_load_error = true;
        return;
    }
    m_value.assign(parsed);
}

bool UserSettings::save(ConstConfigValue settings_root) const
{
    using namespace user_settings_detail;
    // Resolved in two steps, not through user_settings_path(), so that each failure gets its own
    // warning.
    const char *configured = configured_path(settings_root);
    if (!configured) {
        log_warning(CATEGORY, "Cannot save_user_settings() because no user_settings file has been specified for the "
                              "platform in settings.ini");
        return false;
    }
    Allocator &allocator = *default_allocator();
    DynamicString path(allocator);
    if (!expand_appdata(configured, path)) {
        log_warning(CATEGORY, "Cannot save_user_settings() because the %APPDATA% directory was not found.");
        return false;
    }
    Array<char> text(allocator);
    if (!config_text_write(m_value, text, true)) {
        log_warning(CATEGORY, format_message("Cannot save_user_settings(): `%s`", "the settings are nested too deeply"));
        return false;
    }
    DiskFileSystem disk("");
    create_parent_directories(disk, path.c_str());
    // The old file stays whole until a complete new one is beside it: a full disk or a crash mid-write must not
    // cost the user the settings they had.
    DynamicString temporary(allocator, path.c_str());
    temporary.replace_range(temporary.length(), 0, ".new");
    DynamicString backup(allocator, path.c_str());
    backup.replace_range(backup.length(), 0, ".old");
    OutputStreamOrError opened = disk.open_output(temporary.c_str(), allocator, false);
    if (opened.error) {
        log_warning(CATEGORY, format_message("Cannot save_user_settings(): `%s`", opened.error));
        return false;
    }
    // The write is judged afterwards: close() must succeed and the size on disk must equal the
    // bytes handed over, so 900 of 1000 bytes counts as a failure and the partial file is removed.
    opened.stream->write(text.data(), text.size());
    bool closed = opened.stream->close();
    opened.stream.reset();
    U64OrError written = disk.size(temporary.c_str());
    if (!closed || written.error || written.value != text.size()) {
        disk.remove(temporary.c_str());
        log_warning(CATEGORY, format_message("Cannot save_user_settings(): `%s`", "the new file could not be written"));
        return false;
    }
    if (const char *error = replace_file(disk, path.c_str(), temporary.c_str(), backup.c_str())) {
        log_warning(CATEGORY, format_message("Cannot save_user_settings(): `%s`", error));
        disk.remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace ironfern
