// "nv_set_single_pass_stereo_mode" (type 16): sets the single-pass stereo mode of the device (view count, render
// target index offset, independent viewport mask) for the draws that follow it in the frame. Made and parsed once
// per parse of the render configuration; owns nothing; nothing is reported (a key of another kind keeps its
// default).
#pragma once

#include "foundation/const_config_value.h"
#include "render/modifier.h"

namespace ironfern {

class RenderContext;

class StereoModeModifier : public Modifier {
public:
    StereoModeModifier() : Modifier(MODIFIER_NV_SET_SINGLE_PASS_STEREO_MODE) {}

    void parse(ConstConfigValue entry);
    // Records the mode as a single command at key on every GPU.
    void run(RenderContext &render_context, u64 key) const;

    u32 num_views = 1;
    u32 render_target_index_offset = 1;
    bool independent_viewport_mask = false;
};

} // namespace ironfern
