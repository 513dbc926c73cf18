#include "render/shader_template.h"

namespace ironfern {

// The variable layouts of templates come with the shader system; until then no variable is found, so settings bound
// to variables keep the values they were built with.
VariableLocations find_variable_locations(const ShaderDataBlock &, u32)
{
    VariableLocations none;
    for (u32 &position : none.positions)
        position = VariableLocations::NONE;
    none.type = VariableLocations::NO_TYPE;
    none.count = 1;
    none.extra = 0;
    return none;
}

} // namespace ironfern
