// Builds the save system from the settings at start-up: the directory is "win32" -> "save_dir" of the compiled
// settings, its path placeholders expanded. Without that string the save system stays off (logged under "Save")
// and the front ends see none. Main thread, once, after networking and before the unit manager.
//   setup_save_system(registry, settings_blob);  ...  destroy_save_system();
#pragma once

#include "foundation/const_config_value.h"

namespace ironfern {

class ThreadRegistry;

// True when a save system was created.
bool setup_save_system(ThreadRegistry &registry, ConstConfigValue settings_root);

} // namespace ironfern
