#include "render/shader_manager.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/shader_instance.h"

namespace ironfern {

bool ShaderManager::bind_shader(u32 shader_name_id, ShaderInstance &instance)
{
    log_warning("Shaders", format_message("Can't find shader: `%s`", format_id32(IdString32::from_id(shader_name_id))));
    instance.layers.clear();
    instance.manager = this;
    instance.state = SHADER_INSTANCE_MISSING;
    return false;
}

void ShaderManager::release(ShaderInstance &instance)
{
    instance.layers.clear();
    instance.state = SHADER_INSTANCE_UNBOUND;
}

} // namespace ironfern
