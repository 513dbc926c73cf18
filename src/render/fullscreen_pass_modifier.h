// "fullscreen_pass" (type 1): a quad over the destination (or a rectangle of it) drawn with a material or a shader,
// reading named inputs and writing named outputs and unordered-access resources. Made and parsed once per parse of
// the render configuration; it owns its three name lists, its pass state and its shader instance (released by
// release_modifier before it is destroyed). Parsing reports nothing itself (the shader manager reports a missing
// shader): members of another kind take their defaults. One thread at a time.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "render/fullscreen_pass_state.h"
#include "render/modifier.h"
#include "render/shader_instance.h"

namespace ironfern {

class RenderContext;
struct ModifierParseArgs;
struct ResourceGeneratorContext;

class FullscreenPassModifier : public Modifier {
public:
    explicit FullscreenPassModifier(Allocator &allocator);
    ~FullscreenPassModifier() override;

    void parse(ConstConfigValue entry, ModifierParseArgs &args);
    // Draws the pass at key and output mip level: a named material is taken from the context's material lookup,
    // else from its named values (a pass whose material is in neither is skipped and reported once); without a
    // material, the pass's own shader. The instance count is "instances", or the named value of that number when
    // there is one; 0 draws one instance.
    void run(RenderContext &render_context, u64 key, ResourceGeneratorContext &context, u32 output_mip_level);

    Allocator *allocator;
    FullscreenPassState pass_state;
    FullscreenPassDescription description;
    Array<u32> input;
    Array<u32> uav;
    Array<u32> output;
    u32 material = 0;
    ShaderInstance shader;
    // A count, or (given as a string) the name id of a value the run looks up.
    u32 instances = 0;
    // Whether "dest_rect" gave the quad's rectangle (pass_state.rect).
    bool has_dest_rect = false;
};

} // namespace ironfern
