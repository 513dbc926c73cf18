/*
 * Turns container bytes into a ShaderContainer and back again. Reading moves one cursor from front
 * to back, and the first step that fails sets the error text and stops. What it reads gathers in a
 * local container that reaches the caller once the last check has passed. Writing relies on
 * shader_container_size(), which checks the counts and gives the exact byte count, so the put
 * helpers advance a raw pointer with no bounds checks of their own. Reader, sizer and writer each
 * spell out the same layout, so a change to it has to be made in all three.
 */
#include "platform/vulkan/vulkan_shader_container.h"

#include "platform/d3d11/byte_cursor.h"
#include "platform/vulkan/vulkan_slot_bindings.h"

#include <cstring>

namespace ironfern {

namespace {

// The caller's array must hold SHADER_CONTAINER_MAX_SIGNATURE elements. *out_count is set once the
// whole list has passed, so a failure part way leaves it untouched.
bool read_signature(ByteCursor &c, std::uint8_t *out_count, ShaderSignatureElement *elements,
                    const char **out_error)
{
    std::uint8_t count;
    if (!c.u8(&count) || count > SHADER_CONTAINER_MAX_SIGNATURE) {
        *out_error = "signature count missing or above 32";
        return false;
    }
    for (std::uint8_t i = 0; i < count; ++i) {
        ShaderSignatureElement &e = elements[i];
        const std::uint8_t *text;
        std::uint8_t type;
        if (!c.u8(&e.semantic_length) || e.semantic_length == 0 || !c.take(e.semantic_length, &text) ||
            !c.u8(&e.semantic_index) || !c.u8(&e.location) || !c.u8(&type) || !c.u8(&e.mask)) {
            *out_error = "signature element cut short or without a semantic";
            return false;
        }
        // The type is checked while it is still a raw byte, so the cast below yields a named
        // enumerator. A mask of 0x7 (x, y, z) passes; 0 and 0x10 are refused.
        if (type >= std::uint8_t(ShaderComponentType::count) || e.mask == 0 || (e.mask & ~0xFu)) {
            *out_error = "signature element of an unknown component type or mask";
            return false;
        }
        if (e.location >= SHADER_CONTAINER_MAX_SIGNATURE) {
            *out_error = "signature location above 31";
            return false;
        }
        e.semantic = reinterpret_cast<const char *>(text);
        e.component_type = ShaderComponentType(type);
    }
    *out_count = count;
    return true;
}

bool read_resources(ByteCursor &c, ShaderContainer *out, const char **out_error)
{
    std::uint8_t count;
    if (!c.u8(&count) || count > SHADER_CONTAINER_MAX_RESOURCES) {
        *out_error = "resource count missing or above the slots a stage has";
        return false;
    }
    // One bit per slot of each class, to refuse a slot used twice.
    std::uint64_t used[int(SlotClass::count)][2] = {};
    for (std::uint8_t i = 0; i < count; ++i) {
        std::uint8_t kind, dimension;
        ShaderResourceUse &r = out->resources[i];
        if (!c.u8(&kind) || !c.u8(&dimension) || !c.u8(&r.register_index) || !c.u8(&r.space)) {
            *out_error = "resource cut short";
            return false;
        }
        // Must come before slot_class_of(), whose default case would take an unknown kind for an
        // unordered access view.
        if (kind >= std::uint8_t(ShaderResourceKind::count) ||
            dimension >= std::uint8_t(ShaderResourceDimension::count)) {
            *out_error = "resource of an unknown kind or dimension";
            return false;
        }
        r.kind = ShaderResourceKind(kind);
        r.dimension = ShaderResourceDimension(dimension);
        const bool textured = r.kind == ShaderResourceKind::texture || r.kind == ShaderResourceKind::rw_texture;
        if (textured != (r.dimension != ShaderResourceDimension::none)) {
            *out_error = "a texture without a dimension, or another resource with one";
            return false;
        }
        const SlotClass slot_class = slot_class_of(r.kind);
        // Bounds the register before it indexes the bitmap below. Constant buffers have 14 slots,
        // so b13 passes and b14 fails.
        if (r.register_index >= slot_class_count(slot_class) || r.space != 0) {
            *out_error = "resource register beyond the API's slots or outside space 0";
            return false;
        }
        // The largest class has 128 slots, hence two words per class: t70 is bit 6 of word 1.
        // Slots are shared by class, not by kind, so a texture and a structured buffer both at t3
        // collide.
        std::uint64_t &bits = used[int(slot_class)][r.register_index / 64];
        const std::uint64_t bit = std::uint64_t(1) << (r.register_index % 64);
        if (bits & bit) {
            *out_error = "resource register used twice";
            return false;
        }
        bits |= bit;
    }
    out->resource_count = count;
    return true;
}

// The leading 1 is the count byte. An element takes its length byte, the semantic and four single
// bytes: one element named POSITION makes 1 + 1 + 8 + 4 = 14.
std::size_t signature_size(const ShaderSignatureElement *elements, std::uint32_t count)
{
    std::size_t size = 1;
    for (std::uint32_t i = 0; i < count; ++i)
        size += 1 + elements[i].semantic_length + 4;
    return size;
}

// Stores the low 16 bits of the value, low byte first whatever the host's byte order, and moves
// the caller's pointer on by two.
void put_u16(std::uint8_t *&at, std::uint32_t value)
{
    *at++ = std::uint8_t(value);
    *at++ = std::uint8_t(value >> 8);
}

void put_signature(std::uint8_t *&at, const ShaderSignatureElement *elements, std::uint32_t count)
{
    *at++ = std::uint8_t(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const ShaderSignatureElement &e = elements[i];
        *at++ = e.semantic_length;
        std::memcpy(at, e.semantic, e.semantic_length);
        at += e.semantic_length;
        *at++ = e.semantic_index;
        *at++ = e.location;
        *at++ = std::uint8_t(e.component_type);
        *at++ = e.mask;
    }
}

} // namespace

bool is_shader_container(const void *bytes, std::size_t size)
{
    return bytes && size >= 4 && std::memcmp(bytes, SHADER_CONTAINER_MAGIC, 4) == 0;
}

// *out is reset first and filled last, so a failed read leaves an empty container rather than a
// half-read one. out_error may be null, and its text is left alone on success.
bool read_shader_container(const void *bytes, std::size_t size, ShaderContainer *out, const char **out_error)
{
    const char *ignored = nullptr;
    const char **error = out_error ? out_error : &ignored;
    *out = ShaderContainer{};
    if (!is_shader_container(bytes, size)) {
        *error = "not a shader container (no magic)";
        return false;
    }
    const auto *start = static_cast<const std::uint8_t *>(bytes);
    ByteCursor c{start + 4, size - 4};
    ShaderContainer parsed;
    std::uint16_t version;
    std::uint8_t stage, zero;
    const std::uint8_t *text;
    if (!c.u16(&version) || version != SHADER_CONTAINER_VERSION) {
        *error = "shader container of another version";
        return false;
    }
    if (!c.u8(&stage) || stage >= std::uint8_t(ShaderStage::count) || !c.u8(&zero) || zero != 0) {
        *error = "unknown shader stage";
        return false;
    }
    if (!c.u16(&parsed.entry_point_length) || parsed.entry_point_length == 0 ||
        !c.take(parsed.entry_point_length, &text)) {
        *error = "entry point missing or cut short";
        return false;
    }
    parsed.stage = ShaderStage(stage);
    parsed.entry_point = reinterpret_cast<const char *>(text);
    if (!read_signature(c, &parsed.input_count, parsed.inputs, error) ||
        !read_signature(c, &parsed.output_count, parsed.outputs, error) || !read_resources(c, &parsed, error))
        return false;
    // Alignment is counted from the container's first byte, not from the memory address. After 17
    // bytes, three zero bytes must follow.
    while ((c.at - start) % 4) {
        std::uint8_t pad;
        if (!c.u8(&pad) || pad != 0) {
            *error = "padding before the words missing or not zero";
            return false;
        }
    }
    std::uint32_t word_count, magic;
    // The remaining bytes must match exactly: 5 words need 20 bytes left, so both a cut container
    // and trailing data are refused.
    if (!c.u32(&word_count) || word_count == 0 || word_count > SHADER_CONTAINER_MAX_WORDS ||
        c.left != std::size_t(word_count) * 4) {
        *error = "SPIR-V word count does not match the bytes that follow";
        return false;
    }
    // Taken before the magic is read, because that read moves the cursor and the magic is itself
    // the first word.
    parsed.words = c.at;
    parsed.word_count = word_count;
    if (!c.u32(&magic) || magic != SPIRV_MAGIC) {
        *error = "the words are not SPIR-V";
        return false;
    }
    *out = parsed;
    return true;
}

std::size_t shader_container_size(const ShaderContainer &k)
{
    if (k.entry_point_length == 0 || k.input_count > SHADER_CONTAINER_MAX_SIGNATURE ||
        k.output_count > SHADER_CONTAINER_MAX_SIGNATURE || k.resource_count > SHADER_CONTAINER_MAX_RESOURCES ||
        k.word_count == 0 || k.word_count > SHADER_CONTAINER_MAX_WORDS)
        return 0;
    // An entry point "main" with empty signatures, no resources and 5 words takes 10 + 4 + 2 + 1 =
    // 17 bytes, rounded up to 20, then 4 for the word count and 20 for the words: 44.
    std::size_t size = 4 + 2 + 2 + 2 + k.entry_point_length;
    size += signature_size(k.inputs, k.input_count) + signature_size(k.outputs, k.output_count);
    size += 1 + std::size_t(k.resource_count) * 4;
    size = (size + 3) & ~std::size_t(3);
    return size + 4 + std::size_t(k.word_count) * 4;
}

bool write_shader_container(const ShaderContainer &k, std::uint8_t *out, std::size_t size)
{
    // A size of 0 is refused on its own, since shader_container_size() answers 0 for a container
    // it rejects and the comparison alone would then pass.
    if (size == 0 || shader_container_size(k) != size)
        return false;
    // The padding bytes get their zeros here: the alignment step further down skips over them, and
    // the reader refuses padding that is not zero.
    std::memset(out, 0, size);
    std::uint8_t *at = out;
    std::memcpy(at, SHADER_CONTAINER_MAGIC, 4);
    at += 4;
    put_u16(at, SHADER_CONTAINER_VERSION);
    *at++ = std::uint8_t(k.stage);
    *at++ = 0;
    put_u16(at, k.entry_point_length);
    std::memcpy(at, k.entry_point, k.entry_point_length);
    at += k.entry_point_length;
    put_signature(at, k.inputs, k.input_count);
    put_signature(at, k.outputs, k.output_count);
    *at++ = k.resource_count;
    for (std::uint32_t i = 0; i < k.resource_count; ++i) {
        const ShaderResourceUse &r = k.resources[i];
        *at++ = std::uint8_t(r.kind);
        *at++ = std::uint8_t(r.dimension);
        *at++ = r.register_index;
        *at++ = r.space;
    }
    at = out + ((at - out + 3) & ~std::ptrdiff_t(3));
    // Two halves, low one first, make the little-endian u32 the reader expects: 0x00012345 is
    // stored as 45 23 01 00.
    put_u16(at, k.word_count & 0xFFFF);
    put_u16(at, k.word_count >> 16);
    std::memcpy(at, k.words, std::size_t(k.word_count) * 4);
    return true;
}

} // namespace ironfern
