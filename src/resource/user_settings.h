// The per-user settings: a ConfigValue that scripts read and change, loaded at start-up from the file named by
// "win32" -> "user_settings" in the compiled settings ("%APPDATA%" replaced by the application-data folder) and
// written back only on request. A missing file is silent; a file that does not parse is logged ("Application")
// and remembered in load_error(), the value staying nil. Saving writes a temporary file beside the target, checks
// its size and renames it over the old one, so a failed save never leaves a cut-off file. Main thread only.
//   UserSettings user(allocator);  user.load(settings_root);  user.value().member("volume").set_number(0.5);
//   user.save(settings_root);
#pragma once

#include "foundation/config_value.h"
#include "foundation/const_config_value.h"

namespace ironfern {

class UserSettings {
public:
    explicit UserSettings(Allocator &allocator) : m_value(allocator) {}

    // Replaces the value with the file's contents (nil when there is none or it does not parse).
    void load(ConstConfigValue settings_root);
    // True when the file is in place; false after a logged warning, with the old file (if any) untouched.
    bool save(ConstConfigValue settings_root) const;

    ConfigValue &value() { return m_value; }
    const ConfigValue &value() const { return m_value; }
    // The file existed at the last load but did not parse.
    bool load_error() const { return m_load_error; }

private:
    ConfigValue m_value;
    bool m_load_error = false;
};

// The file's path with "%APPDATA%" expanded; false when the settings name none or the folder is unknown.
bool user_settings_path(ConstConfigValue settings_root, DynamicString &out_path);

} // namespace ironfern
