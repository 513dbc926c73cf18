#include "known_resource_types.h"

#include <cstring>

namespace ironfern::data_tool {

// Kept equal to the engine's registration table by a test, so a type the engine learns is a type the tool takes.
// clang-format off
const char *const ENGINE_RESOURCE_TYPES[] = {
    "config", "render_config", "render_config_extension", "unit", "shader_library_group", "shader_library", "shader",
    "texture", "material", "animation", "animation_curves", "bones", "state_machine", "lua", "physics_properties",
    "package", "particles", "wav", "sound_environment", "font", "level", "data", "shading_environment",
    "shading_environment_mapping", "strings", "network_config", "mouse_cursor", "sonella_bank", "sonella_master",
    "flow", "baked_lighting", "ivf", "vector_field", "apb", "entity", "scene", "ies", nullptr,
};
// clang-format on

bool is_known_source_type(const std::string &type)
{
    // Renderable types are built from sources of their own extension: the engine's type has no name.
    if (type == "ini" || type == "mod" || type == "renderable_type")
        return true;
    for (const char *const *known = ENGINE_RESOURCE_TYPES; *known; ++known)
        if (type == *known)
            return true;
    return false;
}

} // namespace ironfern::data_tool
