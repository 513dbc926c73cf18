// Where the engine keeps per-user files: the application-data folder (user settings, the "%APPDATA%" path
// placeholder) and the local application-data folder (the tool-chain configuration). On Linux these are the
// freedesktop data and config homes (see os/user_folders.h). Paths use '/' and carry no trailing
// separator; nothing is created. Any thread may call these. When no folder can be found the answer is false and
// out is left as it was.
#pragma once

#include "foundation/dynamic_string.h"
#include "os/user_folders.h"

namespace ironfern {

bool special_folder_path(DynamicString &out, SpecialFolder folder);
bool appdata_directory(DynamicString &out);
bool local_appdata_directory(DynamicString &out);

} // namespace ironfern
