// The resource types a source file may have: every type the engine registers at start-up, plus the tool's own
// "package" listings, "ini" settings and "mod" descriptions. A file of any other type is not data the engine can
// load: the build skips it with a warning naming the file. Plain data, any thread.
#pragma once

#include <string>

namespace ironfern::data_tool {

// The engine's registered type names, in its registration order, ended by nullptr.
extern const char *const ENGINE_RESOURCE_TYPES[];

bool is_known_source_type(const std::string &type);

} // namespace ironfern::data_tool
