/*
 * Identifies shader bytes by hash and parses those that open with the test magic. Parsing goes
 * through a bounded cursor into a separate record, which replaces the result only if the whole
 * layout holds. Bytes without the magic are a success of the opaque kind, and malformed ones are
 * reported through the kind, not the return value.
 */
#include "platform/d3d11/shader_bytecode.h"

#include "platform/d3d11/byte_cursor.h"

#include <cstring>

namespace ironfern {

const char *shader_stage_name(ShaderStage stage)
{
    switch (stage) {
    case ShaderStage::vertex: return "vertex";
    case ShaderStage::hull: return "hull";
    case ShaderStage::domain: return "domain";
    case ShaderStage::geometry: return "geometry";
    case ShaderStage::pixel: return "pixel";
    case ShaderStage::compute: return "compute";
    case ShaderStage::count: break;
    }
    return "unknown";
}

std::uint64_t shader_bytecode_id(const void *bytes, std::size_t size)
{
    // FNV-1a: stable across runs, so ids in logs can be compared between them.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

namespace {

// Reads the fields in layout order from just after the magic. The input count must be present even
// when it is 0, so the shortest valid bytecode is 9 bytes with the magic.
bool read_sbc1(ByteCursor c, ShaderBytecodeInfo *out)
{
    std::uint8_t stage, flags, count;
    const std::uint8_t *text;
    // The stage is range-checked before it is cast, and unknown flag bits are refused.
    if (!c.u8(&stage) || stage >= std::uint8_t(ShaderStage::count) || !c.u8(&flags) || (flags & ~SBC1_FLAG_FAIL))
        return false;
    if (!c.u16(&out->name_length) || !c.take(out->name_length, &text))
        return false;
    out->stage = ShaderStage(stage);
    out->fail_marker = (flags & SBC1_FLAG_FAIL) != 0;
    // Taken now because `text` is reused for each semantic below.
    out->name = reinterpret_cast<const char *>(text);
    if (!c.u8(&count) || count > SBC1_MAX_INPUTS)
        return false;
    for (std::uint8_t i = 0; i < count; ++i) {
        ShaderInputDeclaration &input = out->inputs[i];
        if (!c.u8(&input.semantic_length) || input.semantic_length == 0 || !c.take(input.semantic_length, &text) ||
            !c.u8(&input.semantic_index))
            return false;
        input.semantic = reinterpret_cast<const char *>(text);
    }
    out->input_count = count;
    // Trailing bytes make the bytecode malformed.
    return c.left == 0;
}

} // namespace

bool read_shader_bytecode(const void *bytes, std::size_t size, ShaderBytecodeInfo *out)
{
    *out = ShaderBytecodeInfo{};
    if (!bytes || size == 0)
        return false;
    out->id = shader_bytecode_id(bytes, size);
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    // Fewer than 4 bytes cannot hold the magic and count as opaque.
    if (size < 4 || std::memcmp(p, "SBC1", 4) != 0)
        return true;
    ShaderBytecodeInfo parsed{};
    parsed.id = out->id;
    if (read_sbc1(ByteCursor{p + 4, size - 4}, &parsed)) {
        parsed.kind = BytecodeKind::sbc1;
        *out = parsed;
    } else {
        // Only the id and kind are set, so fields read before the error do not reach the caller.
        out->kind = BytecodeKind::malformed;
    }
    return true;
}

} // namespace ironfern
