// The "shader_library" resource: compiled shader templates, the selectors that name shaders per render layer, and one
// program list per template (one program per pass). The records are read field by field into arrays of the
// allocator the load callback gets, and stay there: the shader manager, the library loader and the device use them in
// place. Bytecode is carried as bytes and never looked into.
//
// Libraries come from bundles and mods, so every byte is checked while it is read, on the loader thread: each list
// count against the bytes left before anything is sized by it, then the links between the records (program lists
// match templates and passes, at most 7 passes, a layout per constant-buffer binding, slots and layouts inside the
// data image, variables inside their layout, stage bindings, registers, sampler names, instance maps, stream-output
// slots, condition sizes). A library that fails any check is logged under "ShaderLibraryLoader" with its name and the
// reason, and loads as nothing. A merged pass whose instance stride is not a multiple of 16 loads unmerged, with a
// warning. The format version is read and not compared.
//
// Threads: load on the loader thread; the loaded records are read by any thread while the resource stays loaded.
#pragma once

#include "render/shader_program_desc.h"
#include "render/shader_selector.h"
#include "render/shader_template_desc.h"

namespace ironfern {

class StreamReader;

inline constexpr u64 SHADER_LIBRARY_RESOURCE_TYPE = 0xe5ee32a477239a93ull; // IdString64 of "shader_library"
inline constexpr u32 SHADER_LIBRARY_VERSION = 72;
// The pass number sits in three bits of a sort key, 0 meaning none.
inline constexpr u32 MAX_SHADER_PASSES = 7;
// Register counts of the device's stages: constant buffers, shader resources, samplers, unordered-access views,
// stream-output buffers.
inline constexpr u32 SHADER_CONSTANT_BUFFER_REGISTERS = 14;
inline constexpr u32 SHADER_RESOURCE_REGISTERS = 128;
inline constexpr u32 SHADER_SAMPLER_REGISTERS = 16;
inline constexpr u32 SHADER_UNORDERED_ACCESS_REGISTERS = 8;
inline constexpr u32 SHADER_STREAM_OUTPUT_SLOTS = 4;

// One program list per template, in template order. Shared in shape with the single shader resources, which own
// theirs the same way.
class ShaderProgramLists {
public:
    explicit ShaderProgramLists(Allocator &allocator) : lists(allocator) {}
    virtual ~ShaderProgramLists() = default;
    ShaderProgramLists(const ShaderProgramLists &) = delete;
    ShaderProgramLists &operator=(const ShaderProgramLists &) = delete;

    Array<Array<ShaderProgramDesc>> lists;
};

struct ShaderLibrary {
    explicit ShaderLibrary(Allocator &allocator) : templates(allocator), selectors(allocator) {}

    u32 library_word = 0;
    u32 version = 0;
    Array<ShaderTemplateDesc> templates;
    Array<ShaderSelector> selectors;
    ShaderProgramLists *program_lists = nullptr; // from the same allocator; never null in a loaded library
};

// The list readers, for libraries and for shader blobs that hold the same records. Each answers false with
// out_error (a format_message text) at the first count that cannot fit or read that fails; what was read stays in
// out for the caller to free.
bool read_shader_templates(StreamReader &reader, Array<ShaderTemplateDesc> &out, const char *&out_error);
bool read_shader_selectors(StreamReader &reader, Array<ShaderSelector> &out, const char *&out_error);
bool read_shader_program_lists(StreamReader &reader, Array<Array<ShaderProgramDesc>> &out, const char *&out_error);

// The links between the records: null when they hold, else why not. Templates' merged passes whose stride is not a
// multiple of 16 lose their merge flag here, each with a warning naming resource_name.
const char *check_shader_records(Array<ShaderTemplateDesc> &templates, const Array<ShaderSelector> &selectors,
                                 const Array<Array<ShaderProgramDesc>> &program_lists, u64 resource_name);
// Null when a condition of that many bytes is one the expression machine can run, else why not.
const char *check_shader_condition(const Array<u8> &condition);

// The resource type's callbacks (no user data). Load answers the ShaderLibrary, or null (logged) for data that fails
// a check; unload frees everything load made, and ignores null.
void *shader_library_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                          void *render_context);
void shader_library_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);

} // namespace ironfern
