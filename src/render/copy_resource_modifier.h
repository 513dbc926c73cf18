// "copy_resource" (type 14): copies a rectangle of one named render resource into another, optionally between GPUs
// of a multi-GPU device. The rectangle and position are fractions of the resources' sizes, turned into texels when
// the copy runs. Made and parsed once per parse of the render configuration; owns nothing; one thread at a time.
// An entry without a "src" or "dest" name is refused (a warning naming the generator, no modifier); other keys of
// another kind keep their defaults.
#pragma once

#include "foundation/const_config_value.h"
#include "render/modifier.h"

namespace ironfern {

class RenderContext;
struct ModifierParseArgs;
struct ResourceGeneratorContext;

class CopyResourceModifier : public Modifier {
public:
    CopyResourceModifier() : Modifier(MODIFIER_COPY_RESOURCE) {}

    // False (with the warning) when the entry names no source or destination.
    bool parse(ConstConfigValue entry, const ModifierParseArgs &args);
    // Records the copy at key, both resources resolved through the context's alias row; nothing when one is absent.
    void run(RenderContext &render_context, u64 key, ResourceGeneratorContext &context) const;

    u32 src = 0;
    u32 dest = 0;
    f32 src_rect[4] = {0, 0, 1, 1}; // x, y, width, height
    f32 dest_rect[2] = {0, 0};      // x, y
    u32 src_gpu = 0;
    u32 dest_gpu = 0;
};

} // namespace ironfern
