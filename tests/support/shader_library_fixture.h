// A shader library that uses every part of the format, for round trips, loader tests and fuzz seeds: two templates
// ("lit" with two passes in pass-key mode 1, "unlit" with one merged pass), every stage kind among their programs,
// render states and samplers, stream-output elements, instance maps, and selectors whose candidates carry compiled
// conditions. Stages hold SBC1 test byte code. Header-only; any thread.
#pragma once

#include "foundation/id_string.h"
#include "platform/d3d11/shader_bytecode.h"
#include "writers/sbc1_writer.h"
#include "writers/shader_library_writer.h"

#include <string>

namespace ironfern::test {

// Names go into the library as 32-bit ids. Equal text gives an equal id, which is how a candidate
// "lit" refers to the template "lit" below.
inline u32 shader_id(const char *name)
{
    return IdString32(name).id;
}

// Returns the compiled condition bytes by value. Neither the compiler's result nor its error text
// reaches the caller, so pass only text known to compile.
inline std::vector<u8> shader_condition(const char *text)
{
    std::vector<u8> out;
    std::string error;
    compile_shader_condition(text, out, error);
    return out;
}

inline LibraryStageDesc sbc1_stage(ShaderStage stage, const char *name)
{
    LibraryStageDesc s;
    s.bytecode = sbc1_bytecode(stage, name);
    return s;
}

// Builds the description from the inside out: each local is filled completely, then copied into
// its container. A field set on a local after that copy would not reach the returned library.
inline ShaderLibraryDesc rich_shader_library()
{
    ShaderLibraryDesc library;
    library.library_word = 0xfeed;

    LibraryTemplateDesc lit;
    lit.name = shader_id("lit");
    lit.data_size = 160;
    lit.bindings = {{shader_id("material"), 0, 0},
                    {shader_id("camera"), 1, 24},
                    {shader_id("diffuse"), 3, 48},
                    {shader_id("output"), 5, 52}};
    LibraryLayoutDesc own;
    // The four weights of 16 bytes begin at 16, behind the tint, and end at 16 + 4 * 16 = 80,
    // which has to equal own.size.
    own.variables = {{3, 1, shader_id("tint"), 0, 16}, {8, 4, shader_id("weights"), 16, 16}};
    own.size = 80;
    // Base 64 plus size 80 ends at 144, inside the template's data_size of 160. The camera layout
    // runs from 0 to 64, so the two meet without overlapping.
    own.base_offset = 64;
    LibraryLayoutDesc camera;
    camera.variables = {{4, 1, shader_id("view"), 0, 64}};
    camera.size = 64;
    camera.base_offset = 0;
    lit.layouts = {own, camera};
    LibraryPassDesc opaque;
    opaque.layer_name = shader_id("opaque");
    opaque.merge = 1;
    opaque.pass_flag_name = shader_id("shadow_caster");
    opaque.pass_word = 7;
    opaque.instance_variables = {{0, 0, 64}, {64, 64, 16}};
    // The stride covers both variables exactly: 64 bytes, then 16 more from offset 64.
    opaque.instance_stride = 80;
    opaque.buffer_handle_offset = 12;
    opaque.first_element_offsets = {4, 8, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
    LibraryPassDesc transparent;
    transparent.layer_name = shader_id("transparent");
    // The second pass sets nothing but its layer name, so a round trip meets a pass full of
    // defaults beside a filled one.
    lit.passes = {opaque, transparent};
    lit.pass_key_mode = 1;

    LibraryTemplateDesc unlit;
    unlit.name = shader_id("unlit");
    unlit.data_size = 48;
    unlit.bindings = {{shader_id("global"), 1, 0}};
    LibraryLayoutDesc global;
    global.variables = {{0, 1, shader_id("time"), 0, 4}};
    global.size = 16;
    global.base_offset = 32;
    unlit.layouts = {global};
    LibraryPassDesc merged;
    merged.merge = 1;
    // Here the stride of 32 is larger than the 16 bytes its one variable takes, unlike the opaque
    // pass, where they match.
    merged.instance_stride = 32;
    merged.instance_variables = {{32, 0, 16}};
    unlit.passes = {merged};

    library.templates = {lit, unlit};

    LibraryProgramDesc surface;
    // Ids 25 and 26 are kept with the depth-stencil block and read by no device.
    surface.render_states = {{25, 0, 5, 0}, {26, 1, 0, shader_id("alpha")}};
    surface.samplers = {{shader_id("s_diffuse"), {{3, 0, 1, 0}, {4, 2, 0, 0}}}};
    surface.stages[STAGE_VERTEX] = sbc1_stage(ShaderStage::vertex, "lit_vs");
    // Must follow the assignment of the stage: sbc1_stage returns a whole new LibraryStageDesc,
    // which would wipe buffers filled in earlier. The sizes 80 and 64 are those of lit's two
    // layouts, in their order.
    surface.stages[STAGE_VERTEX].constant_buffers = {{0, 80, 0, 0}, {1, 64, 1, 0}};
    surface.stages[STAGE_DOMAIN] = sbc1_stage(ShaderStage::domain, "lit_ds");
    surface.stages[STAGE_HULL] = sbc1_stage(ShaderStage::hull, "lit_hs");
    surface.stages[STAGE_GEOMETRY] = sbc1_stage(ShaderStage::geometry, "lit_gs");
    surface.stages[STAGE_PIXEL] = sbc1_stage(ShaderStage::pixel, "lit_ps");
    surface.stages[STAGE_PIXEL].resources = {{shader_id("s_diffuse"), 2, 0, 0}};
    surface.stages[STAGE_PIXEL].samplers = {{shader_id("s_diffuse"), 0, 0}};
    surface.stages[STAGE_PIXEL].unordered_access = {{0, 3, 1, 0}};
    surface.stream_output = {{0, 0, 0, 4, 0}, {2, 1, 0, 2, 3}};
    surface.instance_multiplier = 2;
    LibraryProgramDesc compute;
    compute.stages[STAGE_COMPUTE] = sbc1_stage(ShaderStage::compute, "lit_cs");
    compute.stages[STAGE_COMPUTE].unordered_access = {{0, 3, 0, 0}};
    LibraryProgramDesc plain;
    plain.stages[STAGE_VERTEX] = sbc1_stage(ShaderStage::vertex, "unlit_vs");
    plain.stages[STAGE_PIXEL] = sbc1_stage(ShaderStage::pixel, "unlit_ps");
    plain.stages[STAGE_PIXEL].constant_buffers = {{0, 16, 2, 0}};
    // The lists stand in the order of library.templates: lit's two programs first, then unlit's
    // one.
    library.program_lists = {{surface, compute}, {plain}};

    LibrarySelectorDesc lit_shader;
    lit_shader.name = shader_id("lit");
    // A candidate with {} carries no condition bytes. The opaque layer pairs a conditional
    // candidate with an unconditional one, while the transparent layer has a conditional one
    // alone.
    lit_shader.layers = {
        {shader_id("opaque"), {{shader_id("lit"), shader_condition("render_setting(ssao)")}, {shader_id("unlit"), {}}}},
        {shader_id("transparent"), {{shader_id("lit"), shader_condition("!render_cap(low_end)")}}}};
    LibrarySelectorDesc unlit_shader;
    unlit_shader.name = shader_id("unlit");
    unlit_shader.layers = {{shader_id("opaque"), {{shader_id("unlit"), {}}}}};
    library.selectors = {lit_shader, unlit_shader};
    return library;
}

} // namespace ironfern::test
