// The record of a shader handle (type 10): one pass per program of the template's description, and the key mode
// that says where a render job's sort key keeps its pass number (1: bits 52 to 54, otherwise bits 0 to 2; the pass
// used is that number − 1). Allocated from the resource manager, built when the handle's creation packet runs and
// destroyed with its release, on the renderer thread; render jobs on any worker read it meanwhile.
#pragma once

#include "foundation/array.h"

namespace ironfern {

class D3DRenderDevice;
class D3DResourceManager;
struct D3DShaderPass;
struct ShaderTemplateDesc;

struct D3DShader {
    explicit D3DShader(D3DResourceManager &manager);

    // Links each program to its pass's instance-merge description and builds one pass per program.
    void build(D3DRenderDevice &device, ShaderTemplateDesc &template_description);
    // Destroys and frees every pass.
    void destroy();
    // The pass a sort key names, or null when its pass number is 0 or past the passes.
    D3DShaderPass *pass_for_key(u64 sort_key) const;

    D3DResourceManager *manager;
    Array<D3DShaderPass *> passes;
    u32 key_mode = 0;
};

} // namespace ironfern
