// The byte code the Vulkan render device runs: a container of ours around SPIR-V words, with what the device must
// know without parsing SPIR-V — the stage, the entry point, the input and output signatures (how vertex elements
// find their locations) and the resources the shader uses (how its descriptor set layout is made). The CPU device
// takes the same bytes as opaque bytecode, so compiled data runs on both devices.
// The reader takes game data: it never reads past `size` and never allocates; names and words point into the
// caller's bytes, which must outlive the result. The writer fills a buffer the caller sized with
// shader_container_size(). Pure; any thread.
#pragma once

#include "platform/d3d11/shader_bytecode.h"

namespace ironfern {

// Layout, little-endian: "IFSV", u16 version (1), u8 stage, u8 0, u16 entry point length, the entry point; u8 input
// count, the inputs; u8 output count, the outputs; each signature element u8 semantic length, the semantic, u8
// semantic index, u8 location, u8 component type, u8 mask (bits 0-3 for x, y, z, w, at least one); u8 resource count,
// then per resource u8 kind, u8 dimension, u8 register, u8 space; zero bytes up to a multiple of 4 from the start;
// u32 word count, then the SPIR-V words (the first is SPIR-V's magic). Nothing may follow.
constexpr std::uint8_t SHADER_CONTAINER_MAGIC[4] = {'I', 'F', 'S', 'V'};
constexpr std::uint16_t SHADER_CONTAINER_VERSION = 1;
constexpr std::uint32_t SPIRV_MAGIC = 0x07230203u;
constexpr std::uint32_t SHADER_CONTAINER_MAX_SIGNATURE = 32;
// A stage's slots: constant buffers, shader resources, samplers and unordered access views.
constexpr std::uint32_t SHADER_CONTAINER_MAX_RESOURCES = 14 + 128 + 16 + 8;
// The largest container the reader takes; compiled shaders are far smaller.
constexpr std::uint32_t SHADER_CONTAINER_MAX_WORDS = 1u << 24;

enum class ShaderComponentType : std::uint8_t { float32, sint32, uint32, count };

enum class ShaderResourceKind : std::uint8_t {
    constant_buffer,      // b registers
    texture,              // t registers: a sampled image
    typed_buffer,         // t registers: Buffer<T>
    structured_buffer,    // t registers: StructuredBuffer and ByteAddressBuffer
    sampler,              // s registers
    rw_texture,           // u registers: RWTexture*
    rw_typed_buffer,      // u registers: RWBuffer<T>
    rw_structured_buffer, // u registers: RWStructuredBuffer and RWByteAddressBuffer
    count
};

// What a texture resource is read as; `none` for every other kind.
enum class ShaderResourceDimension : std::uint8_t {
    none,
    texture1d,
    texture1d_array,
    texture2d,
    texture2d_array,
    texture2d_ms,
    texture2d_ms_array,
    texture3d,
    texture_cube,
    texture_cube_array,
    count
};

struct ShaderSignatureElement {
    const char *semantic; // not terminated
    std::uint8_t semantic_length;
    std::uint8_t semantic_index;
    std::uint8_t location;
    ShaderComponentType component_type;
    std::uint8_t mask;
};

struct ShaderResourceUse {
    ShaderResourceKind kind;
    ShaderResourceDimension dimension;
    std::uint8_t register_index;
    std::uint8_t space;
};

struct ShaderContainer {
    ShaderStage stage = ShaderStage::count;
    const char *entry_point = nullptr; // not terminated
    std::uint16_t entry_point_length = 0;
    std::uint8_t input_count = 0;
    std::uint8_t output_count = 0;
    std::uint8_t resource_count = 0;
    ShaderSignatureElement inputs[SHADER_CONTAINER_MAX_SIGNATURE] = {};
    ShaderSignatureElement outputs[SHADER_CONTAINER_MAX_SIGNATURE] = {};
    ShaderResourceUse resources[SHADER_CONTAINER_MAX_RESOURCES] = {};
    const std::uint8_t *words = nullptr; // little-endian u32s; not necessarily aligned
    std::uint32_t word_count = 0;
};

// True when the bytes open with the container's magic (whether or not the rest is well formed).
bool is_shader_container(const void *bytes, std::size_t size);

// Reads a container; false with *out_error (a static text) when the bytes break the layout, a count or register is
// beyond the slots the API has, a resource register appears twice for one kind of slot, or the words do not start
// with SPIR-V's magic.
bool read_shader_container(const void *bytes, std::size_t size, ShaderContainer *out, const char **out_error);

// Bytes write_shader_container() takes for `container` (0 when a count or length cannot be written).
std::size_t shader_container_size(const ShaderContainer &container);
// Writes `container` into `out` (exactly shader_container_size() bytes); false when it cannot be written.
bool write_shader_container(const ShaderContainer &container, std::uint8_t *out, std::size_t size);

} // namespace ironfern
