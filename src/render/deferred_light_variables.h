// The per-light shader variables of deferred lighting: eleven fixed names ("light_position", "light_color" ...)
// whose places a shader pass's constant data is searched for once (bind_light_variables), and a provider per name
// that writes one light's value there, into the light's recorded job. A provider writes no more elements than
// the variable declares and nothing past the data image; a pass that declares none of the names gets no binding
// and still draws. Renderer thread only.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "render/light.h"

namespace ironfern {

struct ClusterAtlas;
struct ShaderDataBlock;
struct ShaderInstanceLayer;
struct ShaderTemplate;

inline constexpr u32 LIGHT_VARIABLE_COUNT = 11;

// What a provider reads about the light being drawn.
struct LightShadingInput {
    Matrix4x4 pose;          // the light's pose, axes normalised
    Matrix4x4 shadow_matrix; // world-to-atlas of its first shadow view; identity without an atlas
    LightDescription light;
    u32 entry_word = 0;
    const ClusterAtlas *atlas = nullptr; // null: no atlas
    u32 index = 0;                       // in the render world's visible lights
    f32 depth_bias = 0;                  // of the first shadow view; 0 without an atlas
};

struct LightVariableBinding;
using LightVariableProvider = void (*)(u8 *data, u32 data_size, const LightVariableBinding &binding,
                                       const LightShadingInput &input);

struct LightVariableBinding {
    static constexpr u32 NONE = 0xffffffffu;

    u32 places[8]; // byte offsets in the pass's data image; the list ends at the first NONE
    u16 type;
    u16 element_count;
    u16 element_stride;
    LightVariableProvider provider;
};

// Fills out (room for LIGHT_VARIABLE_COUNT) with a binding per name the block declares, in the fixed order;
// returns how many.
u32 bind_light_variables(LightVariableBinding *out, const ShaderDataBlock &block);
// Runs the providers in list order on the block's data image: a later one wins where places overlap.
void apply_light_variables(const LightVariableBinding *bindings, u32 count, ShaderDataBlock &block,
                           const LightShadingInput &input);

// The bindings of the light materials' passes met in one run, keyed by the pass's template.
class LightVariableCache {
public:
    struct Entry {
        const ShaderTemplate *key;
        u32 count;
        LightVariableBinding bindings[LIGHT_VARIABLE_COUNT];
    };

    LightVariableCache(Allocator &allocator, u32 capacity) : m_entries(allocator) { m_entries.set_capacity(capacity); }

    // The entry of the pass's template, made from the pass's block when it is new.
    const Entry &find_or_add(const ShaderInstanceLayer &pass);
    u32 size() const { return m_entries.size(); }

private:
    Array<Entry> m_entries;
};

} // namespace ironfern
