// A named shader as a shader library describes it: per render layer, the templates that can draw it in order of
// preference, each with an optional compiled condition (an expression-machine blob over the render settings and
// caps; empty means always). The records stay in the loaded library; the shader manager copies what it keeps.
// Plain data, filled on the main thread while the renderer is idle, then read by any thread.
#pragma once

#include "foundation/array.h"

namespace ironfern {

struct ShaderCandidateDesc {
    explicit ShaderCandidateDesc(Allocator &allocator) : condition(allocator) {}
    void assign(const ShaderCandidateDesc &other)
    {
        template_name = other.template_name;
        condition.assign(other.condition);
    }

    u32 template_name = 0;
    Array<u8> condition; // empty: always
};

struct ShaderLayerDesc {
    explicit ShaderLayerDesc(Allocator &allocator) : candidates(allocator) {}
    void assign(const ShaderLayerDesc &other)
    {
        layer_name = other.layer_name;
        candidates.assign(other.candidates);
    }

    u32 layer_name = 0;
    Array<ShaderCandidateDesc> candidates;
};

struct ShaderSelector {
    explicit ShaderSelector(Allocator &allocator) : layers(allocator) {}
    void assign(const ShaderSelector &other)
    {
        name = other.name;
        layers.assign(other.layers);
    }

    u32 name = 0; // the name users bind
    Array<ShaderLayerDesc> layers;
};

} // namespace ironfern
