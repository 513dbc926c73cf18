// Shader bytecode as the CPU render device keeps it: opaque bytes named by their 64-bit hash. Bytes that open with
// the magic "SBC1" are the test bytecode the device understands: a stage, a name, an optional fail marker and an
// optional list of declared vertex inputs. The reader takes any bytes from game data, never reads past `size` and
// never allocates: names point into the caller's bytes, which must outlive the result. Pure; any thread.
#pragma once

#include "platform/d3d11/d3d11_types.h"

namespace ironfern {

enum class ShaderStage : std::uint8_t { vertex, hull, domain, geometry, pixel, compute, count };

const char *shader_stage_name(ShaderStage stage);

// Layout, little-endian: "SBC1", u8 stage, u8 flags (bit 0 = fail marker), u16 name length, the name, u8 input
// count, then per input u8 semantic length, the semantic, u8 semantic index. Nothing may follow.
constexpr std::uint8_t SBC1_FLAG_FAIL = 0x1;
constexpr std::uint32_t SBC1_MAX_INPUTS = D3D11_IA_VERTEX_INPUT_STRUCTURE_ELEMENT_COUNT;

struct ShaderInputDeclaration {
    const char *semantic; // not terminated
    std::uint8_t semantic_length;
    std::uint8_t semantic_index;
};

enum class BytecodeKind : std::uint8_t {
    opaque,    // any other non-empty bytes: kept, nothing known about them
    sbc1,      // well-formed test bytecode
    malformed, // opens with "SBC1" but breaks its layout
};

struct ShaderBytecodeInfo {
    BytecodeKind kind = BytecodeKind::opaque;
    std::uint64_t id = 0; // hash of all the bytes
    ShaderStage stage = ShaderStage::count;
    bool fail_marker = false;
    const char *name = nullptr; // not terminated
    std::uint16_t name_length = 0;
    std::uint8_t input_count = 0;
    ShaderInputDeclaration inputs[SBC1_MAX_INPUTS] = {};
};

std::uint64_t shader_bytecode_id(const void *bytes, std::size_t size);

// Reads `size` bytes (null with size 0 allowed). Answers false for empty bytecode, which no shader may have.
bool read_shader_bytecode(const void *bytes, std::size_t size, ShaderBytecodeInfo *out);

} // namespace ironfern
