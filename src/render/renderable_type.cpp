/*
 * Treats a renderable type as a table in raw bytes that is checked once and then read without
 * further tests. The load passes the bytes through check_renderable_type, and the readers, the two
 * apply functions and fill_light_description trust the offsets it accepted, so none of them may be
 * given unchecked bytes. Values travel in two steps: the apply functions write them, or their
 * defaults, into a data block the caller owns, and fill_light_description later reads that block
 * through the property table to set up a light. Both steps must use the same type, since it alone
 * says where things lie in the block.
 */
#include "render/renderable_type.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/colour_temperature.h"
#include "render/ies_resource.h"
#include "render/light.h"
#include "render/texture_atlas_registry.h"
#include "resource/checked_resource_load.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ironfern {

namespace renderable_type_detail {

constexpr const char *CATEGORY = "RenderInterface";
constexpr u32 IES_ATLAS = 0x9dc2e982u; // IdString32("ies_atlas")
constexpr f32 DEGREES_TO_RADIANS = 0.017453292f;
// Bits 10-21 count at most 4095 words: a value without words reads as that many zeros.
constexpr u32 ZERO_WORDS[4096] = {};

// Copies the bytes out because table offsets need not be multiples of four; a direct u32 read
// there would be undefined. The caller vouches for the bounds.
u32 word(const void *base, u64 offset)
{
    u32 value;
    std::memcpy(&value, static_cast<const u8 *>(base) + offset, 4);
    return value;
}

u64 dword(const void *base, u64 offset)
{
    u64 value;
    std::memcpy(&value, static_cast<const u8 *>(base) + offset, 8);
    return value;
}

f32 real(const void *base, u64 offset)
{
    f32 value;
    std::memcpy(&value, static_cast<const u8 *>(base) + offset, 4);
    return value;
}

struct Header {
    u32 names, variables, properties, property_count, data_size, defaults;
};

Header header(const void *type)
{
    return {word(type, 4), word(type, 8), word(type, 12), word(type, 16), word(type, 20), word(type, 24)};
}

// The two destination fields add up in words: 4 in bits 32-45 and 2 in bits 49-52 give word 6,
// which is byte 24 of the block.
RenderableVariable decode(u64 entry)
{
    return {u32(entry & 3), u32(entry >> 2) & 0xff, u32(entry >> 10) & 0xfff,
            (u32(entry >> 32) & 0x3fff) + (u32(entry >> 49) & 0xf)};
}

// Words a variable writes into the data block, and reads from its default.
u32 written_words(const RenderableVariable &v)
{
    return v.kind == RENDERABLE_COPY_WORDS ? v.word_count : v.kind == RENDERABLE_COLOUR_TEMPERATURE ? 3 : 0;
}
// Differs from written_words for a colour temperature, which takes one word in (the kelvin value)
// and puts three floats out. The check needs both counts, one for each side.
u32 default_words(const RenderableVariable &v)
{
    return v.kind == RENDERABLE_COPY_WORDS ? v.word_count : v.kind == RENDERABLE_COLOUR_TEMPERATURE ? 1 : 0;
}

// Bytes a known property reads from its storage; 0 for ids the light does not read.
u32 property_width(u32 id)
{
    switch (id) {
    case RENDER_DATA_LIGHT_TYPE: return 8;
    case RENDER_DATA_IES_PROFILE: return 16;
    case RENDER_DATA_FALLOFF: return 8;
    case RENDER_DATA_SPOT_ANGLES: return 8;
    case RENDER_DATA_BOX_MIN: return 12;
    case RENDER_DATA_BOX_MAX: return 12;
    case RENDER_DATA_SHADOW_DEPTH_BIAS: return 4;
    case RENDER_DATA_INTENSITY: return 4;
    case RENDER_DATA_COLOUR: return 12;
    case RENDER_DATA_CASTS_SHADOWS: return 1;
    case RENDER_DATA_ENABLED: return 1;
    case RENDER_DATA_BAKED: return 8;
    default: return 0;
    }
}

// Always returns false, so a failing check can log and return in one statement.
bool refuse(const char *name, const char *why)
{
    log_error(CATEGORY, format_message("Renderable type `%s` refused: %s", name, why));
    return false;
}

// Does no bounds test of its own: the destination was checked at load for the variable's full
// count. A shorter value writes just its own words, so one word given to a four-word variable
// leaves the other three as they were.
void write_value(const RenderableVariable &v, u8 *block, RenderableValue value)
{
    u8 *at = block + u64(v.destination) * 4;
    if (v.kind == RENDERABLE_COPY_WORDS) {
        // Null words arrive with a huge count, and this minimum brings it down to the variable's
        // own, at most 4095, which ZERO_WORDS can supply.
        const u32 n = std::min(v.word_count, value.word_count);
        // No words to copy may meet an empty data block.
        if (n)
            std::memcpy(at, value.words ? value.words : ZERO_WORDS, u64(n) * 4);
    } else if (v.kind == RENDERABLE_COLOUR_TEMPERATURE) {
        // An empty or null value is converted as 0 kelvin, so three floats are still written.
        const f32 kelvin = value.word_count && value.words ? real(value.words, 0) : 0.0f;
        const Vector3 rgb = colour_temperature_to_rgb(kelvin);
        const f32 colour[3] = {rgb.x, rgb.y, rgb.z};
        std::memcpy(at, colour, sizeof colour);
    }
}

// The index of the property id in the ascending table, or m.
u32 find_property(const void *type, const Header &h, u32 id)
{
    // Stops at the first id that is not below the one sought, which finds the right entry only
    // because the check insists on ascending ids. A missing id gives property_count, which callers
    // must test before using the index.
    u32 i = 0;
    while (i < h.property_count && word(type, h.properties + 4ull * i) < id)
        ++i;
    return i < h.property_count && word(type, h.properties + 4ull * i) == id ? i : h.property_count;
}

// The offsets follow the whole id table, so with 3 properties the offset of index 1 lies 12 + 4 =
// 16 bytes into the table.
u32 property_offset(const void *type, const Header &h, u32 index)
{
    return word(type, h.properties + 4ull * h.property_count + 4ull * index);
}

} // namespace renderable_type_detail

namespace rtd = renderable_type_detail;

u32 renderable_property_width(u32 id)
{
    return rtd::property_width(id);
}

bool check_renderable_type(const void *data, u64 size, const char *name)
{
    char why[160];
    if (!data || size < RENDERABLE_TYPE_HEADER_SIZE)
        return rtd::refuse(name, "shorter than its 28-byte header");
    const rtd::Header h = rtd::header(data);
    // Each variable takes 12 bytes, 4 for its name and 8 for its entry: 3 variables at offset 28
    // need 64 bytes. The sum is made in 64 bits, as a large count would wrap in 32 and pass.
    if (u64(h.names) + 12ull * h.variables > size) {
        std::snprintf(why, sizeof why, "its %u variables at %u lie past its %llu bytes", h.variables, h.names,
                      (unsigned long long)size);
        return rtd::refuse(name, why);
    }
    if (u64(h.properties) + 8ull * h.property_count > size) {
        std::snprintf(why, sizeof why, "its %u properties at %u lie past its %llu bytes", h.property_count,
                      h.properties, (unsigned long long)size);
        return rtd::refuse(name, why);
    }
    // Has to come before the subtraction below, which would wrap if the defaults began past the
    // end. One to three bytes left over at the end count as no word.
    if (h.defaults > size)
        return rtd::refuse(name, "its default values start past its end");
    const u64 default_count = (size - h.defaults) / 4;
    for (u32 i = 0; i < h.variables; ++i) {
        const RenderableVariable v = rtd::decode(rtd::dword(data, h.names + 4ull * h.variables + 8ull * i));
        const u32 variable = rtd::word(data, h.names + 4ull * i);
        // A colour at word 5 needs words 5 to 7, so the block must have at least 32 bytes. Kinds
        // that write nothing must still have a destination within the block or at its end.
        if ((u64(v.destination) + rtd::written_words(v)) * 4 > h.data_size) {
            std::snprintf(why, sizeof why, "variable %u (#ID[%08x]) writes past its %u-byte data block", i, variable,
                          h.data_size);
            return rtd::refuse(name, why);
        }
        if (v.default_index != RENDERABLE_NO_DEFAULT && u64(v.default_index) + rtd::default_words(v) > default_count) {
            std::snprintf(why, sizeof why, "the default of variable %u (#ID[%08x]) lies past its %llu default words",
                          i, variable, (unsigned long long)default_count);
            return rtd::refuse(name, why);
        }
    }
    for (u32 j = 0; j < h.property_count; ++j) {
        const u32 id = rtd::word(data, h.properties + 4ull * j);
        // Equal ids are refused too, so each property has one offset and find_property cannot meet
        // a second.
        if (j > 0 && id <= rtd::word(data, h.properties + 4ull * (j - 1))) {
            std::snprintf(why, sizeof why, "property %u (#ID[%08x]) is not above the one before it", j, id);
            return rtd::refuse(name, why);
        }
        const u32 offset = rtd::property_offset(data, h, j);
        // An id the light does not read has width 0, so its offset may be anything up to the
        // block's size.
        if (offset != RENDERABLE_NO_STORAGE && u64(offset) + rtd::property_width(id) > h.data_size) {
            std::snprintf(why, sizeof why, "property #ID[%08x] at %u lies past its %u-byte data block", id, offset,
                          h.data_size);
            return rtd::refuse(name, why);
        }
    }
    return true;
}

void *renderable_type_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    return load_checked_in_place(rtd::CATEGORY, "Renderable type", name, reader, allocator, check_renderable_type);
}

u32 renderable_data_size(const void *type)
{
    return rtd::word(type, 20);
}

u32 renderable_variable_count(const void *type)
{
    return rtd::word(type, 8);
}

u32 renderable_variable_name(const void *type, u32 index)
{
    return rtd::word(type, rtd::word(type, 4) + 4ull * index);
}

RenderableVariable renderable_variable(const void *type, u32 index)
{
    const rtd::Header h = rtd::header(type);
    return rtd::decode(rtd::dword(type, h.names + 4ull * h.variables + 8ull * index));
}

const u8 *renderable_default(const void *type, u32 default_index)
{
    if (default_index == RENDERABLE_NO_DEFAULT)
        return nullptr;
    return static_cast<const u8 *>(type) + rtd::word(type, 24) + 4ull * default_index;
}

void apply_renderable_variable(const void *type, u8 *block, u32 name, RenderableValue value)
{
    const u32 n = renderable_variable_count(type);
    // Does not stop at the first match: one name may feed several entries, for instance a plain
    // copy and a colour.
    for (u32 i = 0; i < n; ++i)
        if (renderable_variable_name(type, i) == name)
            rtd::write_value(renderable_variable(type, i), block, value);
}

void apply_renderable_property_set(const void *type, u8 *block, const u8 *set, u32 set_size)
{
    // Also keeps set_size - 16 below from wrapping.
    if (!set || set_size < 16)
        return;
    // The set is the game side's own copy; its count is still held to the bytes it came with.
    u32 count = rtd::word(set, 4);
    // Each item takes 12 bytes, a 4-byte name and an 8-byte record. A 40-byte set has room for (40
    // - 16) / 12 = 2, whatever larger count it states; the records then start at 24. The count
    // must be cut before that start is worked out from it.
    if (u64(count) * 12 > set_size - 16)
        count = (set_size - 16) / 12;
    const u64 values = 16 + 4ull * count;
    const u32 n = renderable_variable_count(type);
    for (u32 i = 0; i < n; ++i) {
        const RenderableVariable v = renderable_variable(type, i);
        const u32 name = renderable_variable_name(type, i);
        // If the set holds a name twice, the first one counts.
        u32 k = 0;
        while (k < count && rtd::word(set, 16 + 4ull * k) != name)
            ++k;
        if (k == count) {
            if (const u8 *fallback = renderable_default(type, v.default_index))
                rtd::write_value(v, block, {fallback, rtd::default_words(v)});
            continue;
        }
        const u32 kind = rtd::word(set, values + 8ull * k);
        const u32 data = rtd::word(set, values + 8ull * k + 4);
        // scalar and hash are declared out here because value may point at them, and they must
        // live until write_value has copied the words.
        u32 scalar = data;
        u64 hash = 0;
        // Stays in place for a record kind not handled below: a copy variable is then filled with
        // zeros and a colour is made from 0 kelvin.
        RenderableValue value{nullptr, 0xffffffffu};
        if (kind == 1) {
            // Looks at the low byte alone, so 0x100 reads as false, and true is stored as exactly
            // 1.
            scalar = (data & 0xff) ? 1u : 0u;
            value = {&scalar, 1};
        } else if (kind == 2) {
            value = {&scalar, 1};
        } else if (kind == 3) {
            // The text is not stored; its 64-bit hash is, as two words. An offset past the set is
            // pulled back to its end, and the length is limited to the bytes left, so text without
            // a terminator stops there.
            const u32 at = data & 0xffff;
            const char *text = reinterpret_cast<const char *>(set) + std::min(at, set_size);
            const u64 length = strnlen(text, set_size - std::min(at, set_size));
            hash = IdString64::from_data(u32(length), text).id;
            value = {&hash, 2};
        } else if (kind == 4) {
            // Low half is the offset, high half the size in bytes: 0x000c0020 means 12 bytes at
            // 32, or three words. The offset is clamped first so that the bytes left cannot go
            // negative, and a size that is no multiple of 4 loses its tail.
            const u32 at = std::min(data & 0xffff, set_size);
            const u32 bytes = std::min(data >> 16, set_size - at);
            value = {set + at, bytes / 4};
        }
        rtd::write_value(v, block, value);
    }
}

void fill_light_description(const void *type, const u8 *block, LightDescription &d)
{
    const rtd::Header h = rtd::header(type);
    const u32 type_index = rtd::find_property(type, h, RENDER_DATA_LIGHT_TYPE);
    if (type_index == h.property_count || rtd::property_offset(type, h, type_index) == RENDERABLE_NO_STORAGE)
        return;
    // The position in this array becomes the light type, so its order must match the values of the
    // LIGHT_TYPE constants.
    static const u64 NAMES[4] = {IdString64("omni").id, IdString64("spot").id, IdString64("box").id,
                                 IdString64("directional").id};
    const u64 type_name = rtd::dword(block, rtd::property_offset(type, h, type_index));
    // A name that matches none of the four leaves the light an omni.
    u32 light_type = LIGHT_TYPE_OMNI;
    for (u32 t = 0; t < 4; ++t)
        if (type_name == NAMES[t])
            light_type = t;
    u16 slot = LIGHT_NO_SLOT;
    const u32 ies_index = rtd::find_property(type, h, RENDER_DATA_IES_PROFILE);
    // A profile is looked at only when the type name is zero; a light with a named type ignores it
    // and gets no slot.
    if (type_name == 0 && ies_index != h.property_count &&
        rtd::property_offset(type, h, ies_index) != RENDERABLE_NO_STORAGE) {
        const u64 profile = rtd::dword(block, u64(rtd::property_offset(type, h, ies_index)) + 8);
        const TextureAtlasSlot found = TextureAtlasSlot::find(rtd::IES_ATLAS, profile);
        const IesCone cone = ies_profile_cone(found.user_data ? reinterpret_cast<const IesProfileRef *>(found.user_data)
                                                              : nullptr);
        light_type = cone.narrow ? LIGHT_TYPE_SPOT : LIGHT_TYPE_OMNI;
        // The cone's angle goes in unconverted, unlike the block's spot angles, which are in
        // degrees.
        d.spot_angle_start = cone.angle;
        d.spot_angle_end = cone.angle;
        // A profile the atlas does not hold has no slot: slot 0 would be another profile's.
        if (found.handle != TextureDescription::NO_HANDLE && found.user_data)
            slot = u16(found.slot);
    }
    d.type = light_type;
    d.slot = slot;
    // Type and slot must be settled before this loop, because properties come in id order and
    // falloff (0x63e2d915) precedes the light type (0xb194c39a).
    for (u32 j = 0; j < h.property_count; ++j) {
        const u32 id = rtd::word(type, h.properties + 4ull * j);
        const u32 offset = rtd::property_offset(type, h, j);
        if (offset == RENDERABLE_NO_STORAGE || id == RENDER_DATA_LIGHT_TYPE || id == RENDER_DATA_IES_PROFILE)
            continue;
        // Keeps the block's angles from overwriting those of the profile's cone. A spot without a
        // slot does take the block's angles.
        if (id == RENDER_DATA_SPOT_ANGLES && slot != LIGHT_NO_SLOT && light_type == LIGHT_TYPE_SPOT)
            continue;
        const u8 *at = block + offset;
        const bool omni_or_spot = light_type == LIGHT_TYPE_OMNI || light_type == LIGHT_TYPE_SPOT;
        switch (id) {
        case RENDER_DATA_FALLOFF:
            if (omni_or_spot) {
                d.falloff_start = rtd::real(at, 0);
                d.falloff_end = rtd::real(at, 4);
            }
            break;
        case RENDER_DATA_SPOT_ANGLES:
            if (light_type == LIGHT_TYPE_SPOT) {
                d.spot_angle_start = rtd::real(at, 0) * rtd::DEGREES_TO_RADIANS;
                d.spot_angle_end = rtd::real(at, 4) * rtd::DEGREES_TO_RADIANS;
            }
            break;
        // A box shares fields with the other lights: its minimum x and z go into falloff_start and
        // spot_angle_start, its maximum x and y into falloff_end and spot_angle_end. The type
        // tests in these cases stop one shape's numbers from landing in another's.
        case RENDER_DATA_BOX_MIN:
            if (light_type == LIGHT_TYPE_BOX) {
                d.falloff_start = rtd::real(at, 0);
                d.box_min_y = rtd::real(at, 4);
                d.spot_angle_start = rtd::real(at, 8);
            }
            break;
        case RENDER_DATA_BOX_MAX:
            if (light_type == LIGHT_TYPE_BOX) {
                d.falloff_end = rtd::real(at, 0);
                d.spot_angle_end = rtd::real(at, 4);
                d.box_max_z = rtd::real(at, 8);
            }
            break;
        case RENDER_DATA_SHADOW_DEPTH_BIAS: d.shadow_depth_bias = rtd::real(at, 0); break;
        case RENDER_DATA_INTENSITY: d.intensity = rtd::real(at, 0); break;
        case RENDER_DATA_COLOUR:
            d.color[0] = rtd::real(at, 0);
            d.color[1] = rtd::real(at, 4);
            d.color[2] = rtd::real(at, 8);
            break;
        case RENDER_DATA_CASTS_SHADOWS:
            d.flags = at[0] ? d.flags | LIGHT_CASTS_SHADOWS : d.flags & ~LIGHT_CASTS_SHADOWS;
            break;
        // The flag has the opposite sense to the property, so a non-zero byte clears it.
        case RENDER_DATA_ENABLED: d.flags = at[0] ? d.flags & ~LIGHT_DISABLED : d.flags | LIGHT_DISABLED; break;
        case RENDER_DATA_BAKED:
            // Any name other than "full" clears the flag, even if the description came in with it
            // set.
            d.flags = rtd::dword(at, 0) == IdString64("full").id ? d.flags | LIGHT_BAKED : d.flags & ~LIGHT_BAKED;
            break;
        default: break;
        }
    }
}

} // namespace ironfern
