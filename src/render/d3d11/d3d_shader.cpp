/*
 * Builds one pass per program of a template, picks the pass a sort key names and tears the passes
 * down through the same allocator.
 */
#include "render/d3d11/d3d_shader.h"

#include "render/d3d11/d3d_resource_manager.h"
#include "render/d3d11/d3d_shader_pass.h"
#include "render/shader_program_desc.h"

namespace ironfern {

D3DShader::D3DShader(D3DResourceManager &manager_) : manager(&manager_), passes(manager_.allocator()) {}

void D3DShader::build(D3DRenderDevice &device, ShaderTemplateDesc &template_description)
{
    key_mode = template_description.pass_key_mode;
    if (!template_description.programs)
        return;
    Array<ShaderProgramDesc> &programs = *template_description.programs;
    for (u32 i = 0; i < programs.size(); ++i) {
        // A program with no matching pass gets null. The pointer leads into the template
        // description, which must stay alive while it is used.
        programs[i].instance_pass =
            i < template_description.passes.size() ? &template_description.passes[i] : nullptr;
        auto *pass = manager->allocator().make_new<D3DShaderPass>(*manager, device);
        pass->build(programs[i], template_description);
        passes.push_back(pass);
    }
}

void D3DShader::destroy()
{
    // destroy() gives back what the pass holds, so it must run before the pass's own memory goes.
    for (D3DShaderPass *pass : passes) {
        pass->destroy();
        manager->allocator().make_delete(pass);
    }
    passes.set_capacity(0);
}

D3DShaderPass *D3DShader::pass_for_key(u64 sort_key) const
{
    // In mode 1 a key of 0x0020000000000000 shifts down to 2 and picks passes[1].
    const u32 number = u32((key_mode == 1 ? sort_key >> 52 : sort_key) & 7);
    return number >= 1 && number <= passes.size() ? passes[number - 1] : nullptr;
}

} // namespace ironfern
