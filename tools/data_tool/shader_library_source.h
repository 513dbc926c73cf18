// The source forms of "shader_library" and "shader_library_group" resources: config text compiled through the
// writers' library. A library names its templates and its shaders:
//   library_word = 0                                   (optional, carried)
//   templates = {
//       lit = {
//           data_size = 160
//           bindings = [{name = "material" kind = 0 slot = 0} {name = "diffuse" kind = 3 slot = 48}]
//           constant_buffers = [{size = 80 base = 64
//                                variables = [{name = "tint" type = "vector4" offset = 0}]}]   (one per kind 0-2)
//           pass_key_mode = 0
//           passes = [{                                (at most 7)
//               layer = "opaque"  merge = true  flag = "outline"  word = 0
//               instance_variables = [{source = 0 destination = 0 size = 64}]  instance_stride = 64
//               buffer_handle_offset = 0  first_element_offsets = [4]
//               render_states = [{key = 25 value = 5} {key = 26 variable = "alpha"} {key = 27 float = 0.5}]
//               samplers = [{name = "s_diffuse" settings = [{key = 3 value = 1}]}]
//               stages = {
//                   vertex = {byte_code = "lit_vs.bin"                  (a file beside the source), or
//                             test_byte_code = "lit_vs"                 (the CPU device's test byte code), or
//                             hlsl = "lit.hlsl" entry_point = "vs_main" profile = "vs_5_0"  (a file beside the
//                             defines = ["LIGHTS=2" "SHADOWS"]          source, compiled for the Vulkan device)
//                             constant_buffers = [{binding = "material" size = 80 slot = 0}]
//                             resources = [{binding = "diffuse" slot = 0 sampler = "s_diffuse"}]
//                             unordered_access = [{binding = "output" slot = 0}]
//                             samplers = [{sampler = "s_diffuse" slot = 0}]}
//                   pixel = {...}                               (also domain, hull, geometry, compute)
//               }
//               stream_output = [{semantic = "POSITION" index = 0 start = 0 count = 4 slot = 0}]
//               instance_multiplier = 1
//           }]
//       }
//   }
//   shaders = { lit = { opaque = [{template = "lit" condition = "render_setting(ssao)"} {template = "unlit"}] } }
// Templates, shaders and a shader's layers are written in name order. Names become IdString32 ids; variable types
// are the shader variable type names ("scalar" .. "boolean", each with an "_array" form) or their codes; bindings are
// named or counted from 0; a "reserved" word of any slot may be given.
// Conditions compile with the engine's expression compiler. The compiled library is read back through the engine's
// own reader and checks, so what the engine would refuse fails the build.
// A group lists libraries by resource name:  libraries = ["shaders/basic"]  (each must be in the source tree).
// A refused source names the file, the line and the key on stderr and answers false. Plain functions, one thread.
#pragma once

#include "foundation/types.h"
#include "hlsl_stage.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ironfern::data_tool {

// The text of a ".shader_library" source at root/relative -> the resource's bytes, in place. out_names (when given)
// gets every name the library hashes, for inspection.
// Stages in HLSL compile through hlsl (none: a compiler without a cache).
bool compile_shader_library_source(const std::string &relative, const std::filesystem::path &root,
                                   std::vector<u8> &in_out_bytes, std::vector<std::string> *out_names = nullptr,
                                   HlslCompiler *hlsl = nullptr);

// The text of a ".shader" source -> a single-shader blob, in place. The library's syntax with exactly one entry in
// "shaders" (the blob's shader, named by its key) and the render configurations it is for:
//   compatible_with = ["forward"]
// The blob is read back through the engine's own blob reader and checks.
bool compile_shader_source(const std::string &relative, const std::filesystem::path &root,
                           std::vector<u8> &in_out_bytes, std::vector<std::string> *out_names = nullptr,
                           HlslCompiler *hlsl = nullptr);

// Whether the source tree holds a shader_library resource of that name.
using HasLibrary = std::function<bool(const std::string &name)>;
// The text of a ".shader_library_group" source -> the resource's bytes, in place.
bool compile_shader_library_group_source(const std::string &relative, const HasLibrary &has_library,
                                         std::vector<u8> &in_out_bytes);

} // namespace ironfern::data_tool
