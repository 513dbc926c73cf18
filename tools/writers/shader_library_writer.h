// Writes the compiled shader formats from plain descriptions, straight from their layouts: "shader_library" and
// "shader_library_group" resources, single-shader blobs (the "shader" resource and the blob inside a material) and
// "material" resources. Every list is written as given, so a hostile fixture is a description that breaks a rule
// (program lists that do not match the templates, an eighth pass, a slot past the data size). Conditions are the
// engine's expression programs, compiled from text with compile_shader_condition. Byte code is carried as given
// (sbc1_writer.h makes the test byte code the CPU device understands). Plain functions and values, any thread.
//   ShaderLibraryDesc library;  library.templates.push_back(...);  library.program_lists.push_back({...});
//   std::vector<u8> bytes = write_shader_library(library);
#pragma once

#include "foundation/types.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace ironfern::test {

struct LibraryStateSetting {
    u32 key = 0;
    u8 flag = 0;
    u32 value = 0;
    u32 extra = 0;
};

struct LibrarySamplerDesc {
    u32 name = 0;
    std::vector<LibraryStateSetting> settings;
};

struct LibraryStageDesc {
    std::vector<u8> bytecode;                             // empty: the stage is absent
    std::vector<std::array<u32, 4>> constant_buffers;     // binding, size, register, reserved
    std::vector<std::array<u32, 4>> resources;            // sampler name, binding, register, reserved
    std::vector<std::array<u32, 4>> unordered_access;     // reserved, binding, register, reserved
    std::vector<std::array<u32, 3>> samplers;             // sampler name, register, reserved
};

enum LibraryStage : u32 { STAGE_VERTEX, STAGE_DOMAIN, STAGE_HULL, STAGE_GEOMETRY, STAGE_PIXEL, STAGE_COMPUTE };

struct LibraryProgramDesc {
    std::vector<LibraryStateSetting> render_states;
    std::vector<LibrarySamplerDesc> samplers;
    LibraryStageDesc stages[6]; // vertex, domain, hull, geometry, pixel, compute
    std::vector<std::array<u32, 5>> stream_output; // semantic, index, start component, component count, slot
    u32 instance_multiplier = 1;
};

struct LibraryLayoutDesc {
    std::vector<std::array<u32, 5>> variables; // type, element count, name, offset, stride
    u32 size = 0;
    u32 base_offset = 0;
};

struct LibraryPassDesc {
    u32 layer_name = 0;
    u8 merge = 0;
    u32 pass_flag_name = 0;
    u32 pass_word = 0;
    std::vector<std::array<u32, 3>> instance_variables; // source offset, destination offset, size
    u32 instance_stride = 0;
    u32 buffer_handle_offset = 0;
    std::array<u32, 8> first_element_offsets = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
};

struct LibraryTemplateDesc {
    u32 name = 0;
    u32 data_size = 0;
    std::vector<std::array<u32, 3>> bindings; // name, kind, slot offset
    std::vector<LibraryLayoutDesc> layouts;
    std::vector<LibraryPassDesc> passes;
    u32 pass_key_mode = 0;
};

struct LibraryCandidateDesc {
    u32 template_name = 0;
    std::vector<u8> condition; // empty: always
};

struct LibraryLayerDesc {
    u32 layer_name = 0;
    std::vector<LibraryCandidateDesc> candidates;
};

struct LibrarySelectorDesc {
    u32 name = 0;
    std::vector<LibraryLayerDesc> layers;
};

struct ShaderLibraryDesc {
    u32 library_word = 0;
    u32 version = 72;
    std::vector<LibraryTemplateDesc> templates;
    std::vector<LibrarySelectorDesc> selectors;
    std::vector<std::vector<LibraryProgramDesc>> program_lists; // one per template, one program per pass
};

std::vector<u8> write_shader_library(const ShaderLibraryDesc &library);
// The group: the version, then the libraries' IdString64 names in load order.
std::vector<u8> write_shader_library_group(const std::vector<u64> &libraries, u32 version = 72);

// The encodings the library shares with the blobs: a list of templates, a list of program lists.
void append_shader_templates(std::vector<u8> &out, const std::vector<LibraryTemplateDesc> &templates);
void append_shader_program_lists(std::vector<u8> &out, const std::vector<std::vector<LibraryProgramDesc>> &lists);

// Condition text (`render_setting(ssao) && !render_cap(low_end)`) compiled by the engine's expression compiler; empty
// text is an empty condition (always). False with the compiler's message otherwise.
bool compile_shader_condition(const std::string &text, std::vector<u8> &out, std::string &out_error);

// A single-shader blob: 13 header words, the layer table, the condition programs, the defaults block, the
// render-configuration list and the two regions.
struct BlobCandidateDesc {
    u32 template_name = 0;
    std::vector<u8> condition; // empty: offset -1
};
struct BlobLayerDesc {
    u32 layer_name = 0;
    std::vector<BlobCandidateDesc> candidates;
};
struct ShaderBlobDesc {
    u32 words[2] = {0, 0}; // header words 0 and 1, not interpreted
    u32 shader_name = 0;
    std::vector<BlobLayerDesc> layers;
    std::vector<u8> defaults; // the defaults block handed to the shader manager
    std::vector<u64> render_configs;
    std::vector<LibraryTemplateDesc> templates;
    std::vector<std::vector<LibraryProgramDesc>> program_lists;
};
std::vector<u8> write_shader_blob(const ShaderBlobDesc &blob);

// A single material's data: shader name, 64-bit shader name, textures {variable, texture name}, pairs, variable
// descriptors (5 words each) and the value bytes.
struct SingleMaterialDesc {
    u32 shader_name = 0;
    u64 shader_name64 = 0;
    std::vector<std::pair<u32, u64>> textures;
    std::vector<std::pair<u32, u32>> pairs;
    std::vector<std::array<u32, 5>> variables;
    std::vector<u8> values;
};
std::vector<u8> write_single_material_data(const SingleMaterialDesc &material);
// A list of materials' data: the count, then per material its u32 name and its single-material data (the engine
// needs the names in ascending order; they are written as given).
std::vector<u8> write_material_list_data(const std::vector<std::pair<u32, SingleMaterialDesc>> &materials);

// A "material" resource: six header words, the material data, then the shader blob when there is one (it must come
// last: the engine keeps nothing behind the last region).
struct MaterialResourceDesc {
    u32 word0 = 0;
    bool single = true;          // header word 1: 0 for a list of materials
    std::vector<u8> material_data;
    bool has_shader_blob = false;
    std::vector<u8> shader_blob;
};
std::vector<u8> write_material_resource(const MaterialResourceDesc &material);

} // namespace ironfern::test
