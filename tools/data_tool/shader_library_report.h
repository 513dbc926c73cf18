// The data tool's look into built "shader_library" and "shader_library_group" resources: reads the bytes the way
// the engine's loader does and prints, under the resource's line, a library's templates (data size, bindings, and
// per pass its layer, merge, flag and stages) and its shaders (per layer the candidate templates, with or without a
// condition), or a group's libraries; or why the engine would refuse it. Plain functions, one thread; the bytes are
// the caller's, names come back through the given look-ups.
#pragma once

#include "foundation/types.h"

#include <functional>
#include <string>
#include <vector>

namespace ironfern {

using NameOf32 = std::function<std::string(u32)>;
using NameOf64 = std::function<std::string(u64)>;

// True when the engine would take the resource.
bool inspect_shader_library(const std::vector<u8> &bytes, const NameOf32 &name_of);
bool inspect_shader_library_group(const std::vector<u8> &bytes, const NameOf64 &name_of);

} // namespace ironfern
