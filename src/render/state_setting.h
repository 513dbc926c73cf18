// Render-state settings as a shader library's programs store them: a pass's list of settings that the device's
// render-state blocks turn into Direct3D state descriptions, and one sampler's named list. The state-id tables
// belong to the device (render/d3d11/render_state_blocks.h). Plain data: lists live in the loaded library and are
// read in place by any recording thread once loaded; the values are game data and may say anything.
#pragma once

#include "foundation/array.h"

namespace ironfern {

enum StateSettingKind : u8 {
    STATE_CONSTANT = 0,
    // The value comes from the shader variable whose name id is in `extra`; the device re-applies it per draw.
    STATE_VARIABLE_BOUND = 1,
    STATE_NOT_SET = 2,
};

struct StateSetting {
    u32 id;    // which field the setting writes
    u8 kind;   // StateSettingKind
    u32 value; // an integer, a boolean (non-zero) or the bits of a float, as the id says
    u32 extra; // kind 1: the shader variable's name id; otherwise 0
};

struct SamplerDesc {
    explicit SamplerDesc(Allocator &allocator) : settings(allocator) {}
    void assign(const SamplerDesc &other)
    {
        name = other.name;
        settings.assign(other.settings);
    }

    u32 name = 0;
    Array<StateSetting> settings;
};

} // namespace ironfern
