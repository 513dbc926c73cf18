/*
 * Turns a level stored as one contiguous block of offset-linked tables into something the rest of
 * the program can read in place. Loading copies the stream into memory, runs the checker over the
 * whole block, then builds the embedded units as separate objects and records them in the header's
 * run-time words. The accessors afterwards turn offsets into pointers with few checks of their
 * own, so they depend on the block having passed validation and staying unchanged. Pointers they
 * hand out into the block die with it at unload. Bringing a level in and out handles its units'
 * physics meshes and geometry binding, and works only on a block that load has returned.
 */
#include "world/level_resource.h"

#include "flow/flow_resource.h"
#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/murmur_hash.h"
#include "foundation/property_blob.h"
#include "foundation/unaligned_read.h"
#include "physics/navigation_mesh.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace ironfern {
// Named, not anonymous: unity builds share one translation unit among the world's sources.
namespace level_resource_detail {

// The tag in front of a script value decides how many bytes follow it. The checker and
// read_script_data_value both step by these tags, so a new type has to be added to both or their
// cursors part ways.
constexpr u32 SCRIPT_BOOLEAN = 1;
constexpr u32 SCRIPT_NUMBER = 2;
constexpr u32 SCRIPT_STRING = 3;
// The run-time words fill the header from block_size to its end, so a single start offset is
// enough to describe the range that checked data must stay out of.
constexpr u64 SLOTS_START = offsetof(LevelHeader, block_size);
// A story's sample slot holds at most four values (a quaternion).
constexpr u32 STORY_LARGEST_VALUE_WIDTH = 4;

// Rounds up to a multiple of 4: 9 becomes 12, while 8 stays 8. Callers pass 64-bit sums, so a
// 32-bit string length near its maximum does not wrap to a small number here.
u64 pad_to_4(u64 n) { return (n + 3) & ~u64(3); }

// Walks a block in 64-bit arithmetic, so no count or offset of up to 32 bits can wrap a sum; every check says where
// a reader would have left the block. The first failure is kept and ends the walk.
class LevelChecker {
public:
    // Keeps pointers only: the block and the allocator must outlive the checker. The allocator
    // serves the short-lived sort arrays in units() and stories().
    LevelChecker(const void *block, u64 size, Allocator &scratch)
        : m_block(static_cast<const u8 *>(block)), m_size(size), m_scratch(scratch)
    {
    }

    // Returns null when the block is accepted, otherwise the reason for the first failure.
    const char *run()
    {
        // Has to come before the copy below, which reads a full header's worth of bytes.
        if (m_size < LEVEL_HEADER_SIZE)
            return format_message("%llu bytes cannot hold the %u-byte header", ull(m_size), LEVEL_HEADER_SIZE);
        // The checks take header fields from this copy, so what the flow check writes into the
        // block cannot change a count or an offset halfway through the pass.
        std::memcpy(&m_header, m_block, LEVEL_HEADER_SIZE);
        const LevelHeader &h = m_header;
        // The chain stops at the first false, which leaves that failure's text in m_error. poses()
        // must stay last: it reads records without testing their bounds, relying on the spans
        // admitted by the earlier checks. A new table belongs in this chain before any check that
        // reads through it.
        bool ok = units() && overrides(h.light_overrides, LEVEL_LIGHT_OVERRIDE_SIZE, "light override") &&
                  overrides(h.camera_overrides, LEVEL_CAMERA_OVERRIDE_SIZE, "camera override") &&
                  (h.level_unit_size == 0 || span(h.level_unit_offset, h.level_unit_size, 1, "the level unit")) &&
                  flow() && span(h.triggers, u64(h.trigger_count) * LEVEL_TRIGGER_RECORD_SIZE, 4, "the triggers") &&
                  unit_flow_bindings() &&
                  span(h.entity_flow_bindings, u64(h.entity_flow_binding_count) * LEVEL_ENTITY_FLOW_BINDING_SIZE, 4,
                       "the entity flow bindings") &&
                  opaque(h.navigation, 4, "the navigation data") &&
                  script_data(h.script_data, "the level's script data") &&
                  span(h.particle_effects, u64(h.particle_effect_count) * LEVEL_PARTICLE_EFFECT_RECORD_SIZE, 8,
                       "the particle effects") &&
                  splines() && volumes() && volume_units() && object_set_names() && object_set_lists() &&
                  span(h.nested_levels, u64(h.nested_level_count) * LEVEL_NESTED_LEVEL_RECORD_SIZE, 8,
                       "the nested levels") &&
                  opaque(h.scatter, 1, "the scatter data") && opaque(h.entities, 4, "the entity data") &&
                  stories() &&
                  material_overrides() && poses();
        return ok ? nullptr : m_error;
    }

private:
    using ull = unsigned long long;

    // Returns false so that a check can report and leave in one statement. The pointer is stored
    // as given; the text is not copied.
    bool fail(const char *text)
    {
        m_error = text;
        return false;
    }

    // [offset, offset + bytes) inside the block, offset a multiple of alignment.
    bool span(u64 offset, u64 bytes, u32 alignment, const char *what)
    {
        // The offset is tested first so that the subtraction cannot go below zero. In a block of
        // 100 bytes, 8 bytes at 96 are refused because 8 is more than the 4 that remain, and no
        // sum is formed that could wrap.
        if (offset > m_size || bytes > m_size - offset)
            return fail(format_message("%s (%llu bytes at %llu) pass the end of the %llu-byte block", what, ull(bytes),
                                       ull(offset), ull(m_size)));
        // Offsets are aligned relative to the block's start. This carries over to real addresses
        // because load allocates the block on a 16-byte boundary, and 16 is the largest alignment
        // asked for here.
        if (offset % alignment != 0)
            return fail(format_message("%s at %llu are not %u-byte aligned", what, ull(offset), alignment));
        return clear_of_slots(offset, bytes, what);
    }

    // The load writes the header's run-time words (the block's size and two pointers) after this check: bytes read
    // from there would not be the ones checked.
    bool clear_of_slots(u64 offset, u64 bytes, const char *what)
    {
        // An empty range reads nothing, and one ending exactly at the first run-time word does not
        // touch it. A range inside the header but ahead of those words is therefore still
        // admitted.
        if (bytes == 0 || offset >= LEVEL_HEADER_SIZE || offset + bytes <= SLOTS_START)
            return true;
        return fail(format_message("%s (%llu bytes at %llu) overlap the header's run-time words at %llu", what,
                                   ull(bytes), ull(offset), ull(SLOTS_START)));
    }

    // A block whose extent only its own reader knows: it must start past the header, so it cannot run into the
    // run-time words.
    bool opaque(u32 offset, u32 alignment, const char *what)
    {
        // Zero marks the data as absent, which is accepted.
        if (offset == 0)
            return true;
        if (offset < LEVEL_HEADER_SIZE)
            return fail(format_message("%s at %u start inside the header", what, offset));
        // Only the first byte is tested, as the length is unknown here. The accessors for such
        // data hand out the distance to the block's end as the upper limit for the reader.
        return span(offset, 1, alignment, what);
    }

    // A u32 whose 4 bytes span() has already admitted.
    u32 word(u64 offset) const { return read_u32(m_block + offset); }

    // The item number i serves only the message. Comparing with less-than also refuses every index
    // when the level has no units.
    bool unit_index(u32 index, const char *what, u64 i)
    {
        if (index < m_header.unit_count)
            return true;
        return fail(format_message("%s %llu names unit %u of %u", what, ull(i), index, m_header.unit_count));
    }

    bool units()
    {
        const LevelHeader &h = m_header;
        // The unit records have no offset field: they start right behind the header, where
        // unit_table() also looks for them.
        if (!span(LEVEL_HEADER_SIZE, u64(h.unit_count) * LEVEL_UNIT_RECORD_SIZE, 16, "the unit records"))
            return false;
        if (h.background_unit_count > h.unit_count)
            return fail(format_message("%u background units of %u units", h.background_unit_count, h.unit_count));
        // With no units the script-data table is never indexed, so its offset is left unexamined.
        if (h.unit_count == 0)
            return true;
        if (!span(h.unit_script_data, u64(h.unit_count) * 4, 4, "the unit script-data table"))
            return false;
        // The overrides offset counts only when there are overrides; a unit without them may carry
        // any value there.
        for (u32 i = 0; i < h.unit_count; ++i) {
            const u8 *record = m_block + LEVEL_HEADER_SIZE + u64(i) * LEVEL_UNIT_RECORD_SIZE;
            const u32 override_count = read_u32(record + offsetof(LevelUnitRecord, override_count));
            if (override_count != 0 &&
                !span(read_u32(record + offsetof(LevelUnitRecord, overrides)),
                      u64(override_count) * LEVEL_ORIENTATION_OVERRIDE_SIZE, 4, "a unit's orientation overrides"))
                return false;
        }
        // Units may share a block: each distinct one is walked once, so many units naming one large block cost no
        // more than the block's size.
        MemoryBlock memory = m_scratch.allocate(u64(h.unit_count) * 4, 4);
        if (!memory.pointer)
            return fail(format_message("no memory to check the script data of %u units", h.unit_count));
        u32 *blocks = static_cast<u32 *>(memory.pointer);
        // Sorting happens on a scratch copy because the table in the block is indexed by unit, and
        // reordering it would give units each other's data.
        std::memcpy(blocks, m_block + h.unit_script_data, u64(h.unit_count) * 4);
        std::sort(blocks, blocks + h.unit_count);
        // Sorting first puts equal offsets side by side, which unique needs. Four units with
        // offsets 0, 640, 0, 640 come down to 0 and 640, so the data at 640 is walked once.
        const u32 *end = std::unique(blocks, blocks + h.unit_count);
        bool ok = true;
        // Offset 0 means the unit has no script data, matching the null that unit_data() returns.
        // The loop ends through ok instead of returning, so the scratch memory is given back on
        // failure too.
        for (const u32 *data = blocks; ok && data != end; ++data)
            ok = *data == 0 || script_data(*data, "a unit's script data");
        m_scratch.deallocate(memory.pointer);
        return ok;
    }

    // {u32 count; count records}, each starting with its unit index.
    bool overrides(u32 offset, u32 record_size, const char *what)
    {
        // The count word must be admitted before it is read, even for an empty list: there is no
        // offset that means absent here.
        if (!span(offset, 4, 4, what))
            return false;
        const u32 count = word(offset);
        if (!span(u64(offset) + 4, u64(count) * record_size, 4, what))
            return false;
        // Only the leading unit index of each record is examined; the rest of the record is merely
        // known to lie inside the block.
        for (u32 i = 0; i < count; ++i)
            if (!unit_index(word(u64(offset) + 4 + u64(i) * record_size), what, i))
                return false;
        return true;
    }

    bool flow()
    {
        const LevelHeader &h = m_header;
        if (!span(h.flow, LEVEL_FLOW_HEADER_SIZE, 4, "the flow"))
            return false;
        // The template's offset counts from the start of the flow, while flow_data below counts
        // from the start of the block. Both ranges are held to the one template_size.
        const u32 template_offset = word(u64(h.flow) + LEVEL_FLOW_TEMPLATE_OFFSET);
        const u32 template_size = word(u64(h.flow) + LEVEL_FLOW_TEMPLATE_SIZE);
        // Instance data starts with a header of its own, so a smaller template would leave that
        // header partly outside the range admitted below.
        if (template_size < FLOW_DATA_HEADER_SIZE)
            return fail(format_message("the flow's instance data of %u bytes cannot hold its %u-byte header",
                                       template_size, FLOW_DATA_HEADER_SIZE));
        if (!span(u64(h.flow) + template_offset, template_size, 1, "the flow's template") ||
            !span(h.flow_data, template_size, 1, "the flow data template"))
            return false;
        // The flow runtime reads the embedded flow in place; its check records what it derives in the flow's
        // header, which belongs to the block being loaded.
        if (!validate_flow_resource(const_cast<u8 *>(m_block) + h.flow, m_size - h.flow, "the level's flow"))
            return fail("its flow is refused");
        return true;
    }

    // Each binding starts with the index of its unit, and that word is checked after the whole
    // table is known to be inside.
    bool unit_flow_bindings()
    {
        const LevelHeader &h = m_header;
        if (!span(h.unit_flow_bindings, u64(h.unit_flow_binding_count) * LEVEL_UNIT_FLOW_BINDING_SIZE, 4,
                  "the unit flow bindings"))
            return false;
        for (u32 i = 0; i < h.unit_flow_binding_count; ++i)
            if (!unit_index(word(h.unit_flow_bindings + u64(i) * LEVEL_UNIT_FLOW_BINDING_SIZE), "unit flow binding", i))
                return false;
        return true;
    }

    // {u32 value_count; values}, walked the way read_script_data_value reads it.
    bool script_data(u32 offset, const char *what)
    {
        if (!span(offset, 4, 4, what))
            return false;
        const u32 count = word(offset);
        // The cursor is 64 bits wide and moves only over bytes already admitted, so it stays
        // within the block until the next span decides whether more may be read.
        u64 at = u64(offset) + 4;
        for (u32 i = 0; i < count; ++i) {
            if (!span(at, 4, 4, what))
                return false;
            // An empty path makes the value a single zero word with no type or payload, and the
            // reader skips it in the same way.
            const u64 path_length = word(at);
            at += 4;
            if (path_length == 0)
                continue;
            // The path and the type word behind it are admitted together. A path of two names
            // takes 2 * 4 + 4 = 12 bytes, after which both steps below can read without another
            // test.
            if (!span(at, path_length * 4 + 4, 4, what))
                return false;
            at += path_length * 4;
            const u32 type = word(at);
            at += 4;
            if (type == SCRIPT_BOOLEAN || type == SCRIPT_NUMBER) {
                if (!span(at, 4, 4, what))
                    return false;
                at += 4;
            } else if (type == SCRIPT_STRING) {
                // The length word is admitted by the left side before the right side reads it. A
                // string of 5 bytes takes 4 + 5 = 9, padded to 12, so the next value starts
                // aligned.
                if (!span(at, 4, 4, what) || !span(at, pad_to_4(4 + u64(word(at))), 4, what))
                    return false;
                at += pad_to_4(4 + u64(word(at)));
            } else {
                // Only these three types occur: the payload of any other could not be stepped over.
                return fail(format_message("%s: value %u has type %u", what, i, type));
            }
        }
        return true;
    }

    // Splines lie back to back, each a record followed by its points at 12 bytes apiece, so the
    // start of one is known only after the one before it has been measured. find_spline() takes
    // the same steps.
    bool splines()
    {
        u64 at = m_header.splines;
        for (u32 i = 0; i < m_header.spline_count; ++i) {
            if (!span(at, LEVEL_SPLINE_RECORD_SIZE, 4, "a spline"))
                return false;
            // The point count is the record's second word, readable because the record was
            // admitted just above.
            const u64 points = u64(word(at + 4)) * 12;
            if (!span(at + LEVEL_SPLINE_RECORD_SIZE, points, 4, "a spline's points"))
                return false;
            at += LEVEL_SPLINE_RECORD_SIZE + points;
        }
        return true;
    }

    // Volumes are of varying length and lie one behind the other, so this walk, the one in poses()
    // and the one in find_volumes() must advance by the same amount.
    bool volumes()
    {
        u64 at = m_header.volumes;
        for (u32 i = 0; i < m_header.volume_count; ++i) {
            if (!span(at, LEVEL_VOLUME_RECORD_SIZE, 4, "a volume"))
                return false;
            const u32 triangle_count = word(at + offsetof(LevelVolumeRecord, triangle_count));
            const u32 triangles = word(at + offsetof(LevelVolumeRecord, triangles));
            const u32 point_count = word(at + offsetof(LevelVolumeRecord, point_count));
            // Points follow the record directly, but triangles are found through an offset counted
            // from the record's own start. The two ranges are tested apart because nothing here
            // requires the triangles to sit right behind the points.
            if (!span(at + LEVEL_VOLUME_RECORD_SIZE, u64(point_count) * 8, 4, "a volume's points") ||
                !span(at + triangles, u64(triangle_count) * LEVEL_VOLUME_TRIANGLE_SIZE, 4, "a volume's triangles"))
                return false;
            for (u32 t = 0; t < triangle_count; ++t) {
                const u64 triangle = at + triangles + u64(t) * LEVEL_VOLUME_TRIANGLE_SIZE;
                // The three corners are words 1 to 3 of a triangle; word 0 is not an index into
                // the points and is not tested. With 4 points the corners 0 to 3 pass and 4 is
                // refused.
                for (u32 corner = 1; corner <= 3; ++corner)
                    if (word(triangle + corner * 4) >= point_count)
                        return fail(format_message("volume %u: triangle %u names point %u of %u", i, t,
                                                   word(triangle + corner * 4), point_count));
            }
            // The step counts the triangles' size but ignores their offset, so the next volume is
            // expected behind record, points and triangles whatever the offset says.
            at += LEVEL_VOLUME_RECORD_SIZE + u64(point_count) * 8 + u64(triangle_count) * LEVEL_VOLUME_TRIANGLE_SIZE;
        }
        return true;
    }

    bool volume_units()
    {
        const LevelHeader &h = m_header;
        if (h.volume_unit_count == 0)
            return true;
        if (!span(h.volume_units, u64(h.volume_unit_count) * LEVEL_VOLUME_UNIT_ENTRY_SIZE, 4, "the volume units"))
            return false;
        // Each embedded unit is read into objects of its own: were entries free to name the same bytes again and
        // again, a small block could ask for memory without end (and a unit's containers treat running out as
        // fatal). Together the embedded units may hold no more bytes than the block.
        u64 total = h.level_unit_size;
        for (u32 i = 0; i < h.volume_unit_count; ++i) {
            const u64 entry = h.volume_units + u64(i) * LEVEL_VOLUME_UNIT_ENTRY_SIZE;
            // An entry is an offset and a size, and load reads the pair in that order. No
            // alignment is asked of the bytes, as they are read through a stream.
            if (!span(word(entry), word(entry + 4), 1, "a volume unit"))
                return false;
            total += word(entry + 4);
        }
        if (total > m_size)
            return fail(format_message("the embedded units hold %llu bytes, more than the %llu-byte block", ull(total),
                                       ull(m_size)));
        return true;
    }

    bool object_set_names()
    {
        const LevelHeader &h = m_header;
        // Without object sets the names table may have any offset, since object_set_name() refuses
        // every index before it reads.
        if (h.object_set_count == 0)
            return true;
        if (!span(h.object_set_names, u64(h.object_set_count) * 4, 4, "the object-set names"))
            return false;
        for (u32 i = 0; i < h.object_set_count; ++i) {
            const u32 name = word(h.object_set_names + u64(i) * 4);
            // Admitting one byte proves the name starts inside the block, which keeps the length
            // given to memchr below from wrapping.
            if (!span(name, 1, 1, "an object-set name"))
                return false;
            const void *nul = std::memchr(m_block + name, 0, m_size - name);
            if (!nul)
                return fail(format_message("object-set name %u at %u runs to the end of the block", i, name));
            // The first test covered one byte only; now that the end is known, the whole string is
            // kept off the run-time words. A name at 200 with its terminator at 204 gives 204 + 1
            // - 200 = 5 bytes.
            if (!clear_of_slots(name, u64(static_cast<const u8 *>(nul) - m_block) + 1 - name, "an object-set name"))
                return false;
        }
        return true;
    }

    // A table holds one reference per item, a count and the offset of that many 4-byte ids. Items
    // without sets may have any offset, because object_sets_of() reads it only when the count is
    // not zero.
    bool object_set_list_table(u32 table, u32 item_count, const char *what)
    {
        if (item_count == 0)
            return true;
        if (!span(table, u64(item_count) * LEVEL_OBJECT_SET_LIST_REFERENCE_SIZE, 4, what))
            return false;
        for (u32 i = 0; i < item_count; ++i) {
            const u64 reference = table + u64(i) * LEVEL_OBJECT_SET_LIST_REFERENCE_SIZE;
            const u32 count = word(reference);
            if (count != 0 && !span(word(reference + 4), u64(count) * 4, 4, what))
                return false;
        }
        return true;
    }

    bool object_set_lists()
    {
        const LevelHeader &h = m_header;
        // The tables have no counts of their own: each is as long as the list of things it
        // describes, so item n of one belongs to item n of the other.
        if (!object_set_list_table(h.unit_object_sets, h.unit_count, "the units' object sets") ||
            !object_set_list_table(h.particle_effect_object_sets, h.particle_effect_count,
                                   "the particle effects' object sets") ||
            !object_set_list_table(h.trigger_object_sets, h.trigger_count, "the triggers' object sets"))
            return false;
        // Without a sound scape there is no item count, and object_sets_of() treats that as zero
        // items.
        if (h.sound_scape == 0)
            return true;
        // The level reads the sound scape's item count and one list per item.
        return span(h.sound_scape, 4, 4, "the sound scape") &&
               object_set_list_table(h.sound_object_sets, word(h.sound_scape), "the sound items' object sets");
    }

    // n floats at offset (inside the block) are all finite.
    bool finite(u64 offset, u32 n) const
    {
        // Each float is copied out of the byte block, so the read does not depend on the address
        // being typed or aligned as a float.
        for (u32 k = 0; k < n; ++k) {
            f32 v;
            std::memcpy(&v, m_block + offset + u64(k) * 4, 4);
            if (!std::isfinite(v))
                return false;
        }
        return true;
    }

    // Every pose the level places something with: a NaN or an infinity would spread to all that hangs below it.
    // Runs after every table was found inside the block.
    bool poses()
    {
        // Bounds are not tested again below; a pose added here needs its table admitted by an
        // earlier check in run().
        const LevelHeader &h = m_header;
        // The ten floats are read in one run of 3 + 4 + 3, so position, rotation and scale must
        // stay adjacent in the unit, particle effect and nested level records.
        constexpr u32 PLACED = 10; // position, rotation, scale
        for (u32 i = 0; i < h.unit_count; ++i) {
            const u64 record = LEVEL_HEADER_SIZE + u64(i) * LEVEL_UNIT_RECORD_SIZE;
            if (!finite(record + offsetof(LevelUnitRecord, position), PLACED))
                return fail(format_message("unit %u has a pose that is not finite", i));
            const u32 override_count = word(record + offsetof(LevelUnitRecord, override_count));
            const u64 overrides = word(record + offsetof(LevelUnitRecord, overrides));
            for (u32 k = 0; k < override_count; ++k) {
                const u64 at = overrides + u64(k) * LEVEL_ORIENTATION_OVERRIDE_SIZE;
                // Position, then the node's name, then rotation and scale.
                if (!finite(at, 3) || !finite(at + 16, 7))
                    return fail(format_message("unit %u: orientation override %u has a pose that is not finite", i,
                                               k));
            }
        }
        // The nineteen floats at the start of a trigger record are read as one run: sixteen for
        // the pose and the three behind it.
        for (u32 i = 0; i < h.trigger_count; ++i)
            if (!finite(h.triggers + u64(i) * LEVEL_TRIGGER_RECORD_SIZE, 16 + 3))
                return fail(format_message("trigger %u has a pose that is not finite", i));
        for (u32 i = 0; i < h.particle_effect_count; ++i)
            if (!finite(h.particle_effects + u64(i) * LEVEL_PARTICLE_EFFECT_RECORD_SIZE +
                            offsetof(LevelParticleEffectRecord, position),
                        PLACED))
                return fail(format_message("particle effect %u has a pose that is not finite", i));
        for (u32 i = 0; i < h.nested_level_count; ++i)
            if (!finite(h.nested_levels + u64(i) * LEVEL_NESTED_LEVEL_RECORD_SIZE +
                            offsetof(LevelNestedLevelRecord, position),
                        PLACED))
                return fail(format_message("nested level %u has a pose that is not finite", i));
        // Volumes have no index, so this repeats the walk of volumes() with the same step.
        u64 at = h.volumes;
        for (u32 i = 0; i < h.volume_count; ++i) {
            if (!finite(at + offsetof(LevelVolumeRecord, pose), 16) ||
                !finite(at + offsetof(LevelVolumeRecord, inverse_pose), 16))
                return fail(format_message("volume %u has a pose that is not finite", i));
            at += LEVEL_VOLUME_RECORD_SIZE + u64(word(at + offsetof(LevelVolumeRecord, point_count))) * 8 +
                  u64(word(at + offsetof(LevelVolumeRecord, triangle_count))) * LEVEL_VOLUME_TRIANGLE_SIZE;
        }
        return true;
    }

    bool stories()
    {
        // Zero means the level has no stories, and find_story() stops on the same value.
        const u32 table = m_header.stories;
        if (table == 0)
            return true;
        if (!span(table, 4, 4, "the story table"))
            return false;
        const u32 count = word(table);
        if (!span(u64(table) + 4, u64(count) * LEVEL_STORY_ENTRY_SIZE, 4, "the story table"))
            return false;
        if (count == 0)
            return true;
        // A story's area runs to the next story's start (or the block's end): each area is walked once however
        // many entries share it, so a hostile table costs no more than the block's size.
        const u64 base = u64(table) + 4 + u64(count) * LEVEL_STORY_ENTRY_SIZE;
        MemoryBlock memory = m_scratch.allocate(u64(count) * 8, 8);
        if (!memory.pointer)
            return fail(format_message("no memory to check %u stories", count));
        // Starts are held in 64 bits because base plus a 32-bit offset may exceed 32 bits; in a
        // narrower type a far offset could wrap to a place inside the block.
        u64 *starts = static_cast<u64 *>(memory.pointer);
        for (u32 i = 0; i < count; ++i)
            starts[i] = base + word(u64(table) + 4 + u64(i) * LEVEL_STORY_ENTRY_SIZE + 4);
        std::sort(starts, starts + count);
        const u64 distinct = u64(std::unique(starts, starts + count) - starts);
        bool ok = true;
        // With starts 500, 300 and 500 in a block of 900 bytes, the areas are 300 to 500 and 500
        // to 900. A following start beyond the block gives way to the block's end, so no area
        // reaches outside; story() itself refuses a start that lies there.
        for (u64 i = 0; ok && i < distinct; ++i)
            ok = story(starts[i], i + 1 < distinct && starts[i + 1] < m_size ? starts[i + 1] : m_size);
        m_scratch.deallocate(memory.pointer);
        return ok;
    }

    // [start, end): the story's area, end inside the block.
    bool story(u64 start, u64 end)
    {
        // Works as span() does, but against the end of the story's own area, so a story that runs
        // on into the next one is refused even though its bytes lie inside the block.
        const auto inside = [&](u64 offset, u64 bytes, const char *what) {
            if (offset > end || bytes > end - offset)
                return fail(format_message("story at %llu: %s (%llu bytes at %llu) pass the end of its area at %llu",
                                           ull(start), what, ull(bytes), ull(offset), ull(end)));
            return clear_of_slots(offset, bytes, what);
        };
        // The span settles that the start is aligned and inside the block; the header is then held
        // to the story's area before any of its words are read.
        if (!span(start, 1, 4, "a story") || !inside(start, LEVEL_STORY_HEADER_SIZE, "its header"))
            return false;
        const u32 channel_count = word(start + 4);
        const u32 track_count = word(start + 8);
        const u32 tracks = word(start + 12);
        // Keys begin where a channel record one past the last would stand, and the channels' key
        // offsets count in 4-byte units from there.
        const u64 keys = start + StoryCurve::record_offset(channel_count);
        // What remains after taking the start and the header from the keys' position is the length
        // of the channel records.
        if (!inside(start + LEVEL_STORY_HEADER_SIZE, keys - start - LEVEL_STORY_HEADER_SIZE, "its channels"))
            return false;
        for (u32 j = 0; j < channel_count; ++j) {
            const u64 channel = start + StoryCurve::record_offset(j);
            const u32 kind = word(channel + LEVEL_STORY_CHANNEL_KIND);
            // Only these two kinds have their unit index tested; in other kinds that word is not
            // examined.
            if ((kind == STORY_NODE_CHANNEL || kind == STORY_SUB_OBJECT_CHANNEL) &&
                !unit_index(word(channel + LEVEL_STORY_CHANNEL_UNIT_INDEX), "story channel", j))
                return false;
            const u32 key_count = word(channel + StoryCurve::RECORD_KEY_COUNT_OFFSET);
            const u32 width = word(channel + StoryCurve::RECORD_COMPONENTS_OFFSET);
            const u32 key_offset = word(channel + StoryCurve::RECORD_FIRST_KEY_OFFSET);
            // This limit also keeps 1 + width below from wrapping in 32 bits, which would make a
            // huge key look like one of no size.
            if (width > STORY_LARGEST_VALUE_WIDTH)
                return fail(format_message("story at %llu: channel %u has %u values per key", ull(start), j, width));
            // Keys are read as wide as the curve's interpolation needs: four for a quaternion, three for a
            // Hermite value with its slopes, one otherwise.
            const u32 interpolation = word(channel + StoryCurve::RECORD_INTERPOLATION_OFFSET);
            const u32 needed = interpolation == STORY_CURVE_QUATERNION ? 4
                               : interpolation == STORY_CURVE_HERMITE  ? 3
                                                                       : 1;
            // A channel without keys reads no values, so its width is free to be smaller than its
            // interpolation needs.
            if (key_count != 0 && width < needed)
                return fail(format_message("story at %llu: channel %u has %u values per key, its interpolation %u "
                                           "reads %u",
                                           ull(start), j, width, interpolation, needed));
            // A key is one 4-byte word plus its values. Ten keys of width 3 take 10 * (1 + 3) * 4
            // = 160 bytes.
            if (!inside(keys + u64(key_offset) * 4, u64(key_count) * (1 + width) * 4, "a channel's keys"))
                return false;
        }
        // The story's start is already aligned, so testing the relative offset is enough to align
        // the first track, and the steps below add multiples of 4 per key.
        if (tracks % 4 != 0)
            return fail(format_message("story at %llu: its tracks at %u are not 4-byte aligned", ull(start), tracks));
        u64 at = start + tracks;
        for (u32 t = 0; t < track_count; ++t) {
            if (!inside(at, LEVEL_STORY_TRACK_HEADER_SIZE, "a track"))
                return false;
            const i32 cursor = i32(word(at + 4));
            const u32 key_count = word(at + 8);
            // A cursor equal to the key count is accepted, as is -1. With 3 keys the allowed
            // values are -1 to 3; the sign is tested first so that the unsigned comparison never
            // sees a negative number.
            if (cursor < -1 || (cursor >= 0 && u32(cursor) > key_count))
                return fail(format_message("story at %llu: track %u's cursor %d is outside -1 .. %u", ull(start), t,
                                           cursor, key_count));
            if (!inside(at + LEVEL_STORY_TRACK_HEADER_SIZE, u64(key_count) * 4, "a track's keys"))
                return false;
            // Tracks vary in length and have no table of offsets, so each one's key count locates
            // the next.
            at += LEVEL_STORY_TRACK_HEADER_SIZE + u64(key_count) * 4;
        }
        return true;
    }

    bool material_overrides()
    {
        const u32 offset = m_header.material_overrides;
        // The count word is required even when nothing is overridden, because
        // num_material_overrides() reads it without a test.
        if (!span(offset, 4, 4, "the material overrides"))
            return false;
        const u32 count = word(offset);
        u64 at = u64(offset) + 4;
        for (u32 i = 0; i < count; ++i) {
            // The right side reads the first of the 8 bytes that the left side has just admitted,
            // so their order matters.
            if (!span(at, 8, 4, "the material overrides") || !unit_index(word(at), "material override", i))
                return false;
            const u64 slots = u64(word(at + 4)) * LEVEL_MATERIAL_SLOT_RECORD_SIZE;
            if (!span(at + 8, slots, 4, "a unit's material slots"))
                return false;
            // Each entry is an 8-byte head and its slots. read_material_override() advances its
            // cursor by the same amount.
            at += 8 + slots;
        }
        return true;
    }

    // Not owned. The pointer is to const, yet flow() casts that away for the flow's own check, so
    // the block passed in must be writable memory.
    const u8 *m_block;
    u64 m_size;
    Allocator &m_scratch;
    // Filled by run(); all zero until then.
    LevelHeader m_header{};
    // Stays null until a check fails.
    const char *m_error = nullptr;
};

const u8 *bytes_of(const void *block) { return static_cast<const u8 *>(block); }
LevelHeader &mutable_header(void *block) { return *static_cast<LevelHeader *>(block); }

// An empty unit resource from allocator, or null.
UnitResource *new_unit_resource(Allocator &allocator)
{
    // The alignment is raised to 8 when the type asks for less.
    MemoryBlock memory = allocator.allocate(sizeof(UnitResource), alignof(UnitResource) > 8 ? alignof(UnitResource) : 8);
    return memory.pointer ? new (memory.pointer) UnitResource(allocator) : nullptr;
}

void delete_unit_resource(UnitResource *unit, Allocator &allocator, RenderResourceContext *render_context)
{
    if (!unit)
        return;
    // The order counts: render resources are released while the object still exists, then it is
    // destroyed, and its memory goes back last, to the allocator that must also have supplied it.
    unit->release_render_resources(render_context);
    unit->~UnitResource();
    allocator.deallocate(unit);
}

// Reads bytes [offset, offset + size) of the block as a unit resource; out_error says why not.
bool read_embedded_unit(UnitResource &unit, const u8 *block, u32 offset, u32 size, Allocator &allocator,
                        const char *&out_error)
{
    MemoryBlock memory = allocator.allocate(sizeof(MemoryInputStream), alignof(MemoryInputStream));
    if (!memory.pointer) {
        out_error = "no memory for its stream";
        return false;
    }
    // The stream object is built in the allocator's memory and handed to the reference, which
    // takes over freeing it; hence there is no deallocate in this function. The stream reads the
    // bytes where they lie in the block.
    SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
        new (memory.pointer) MemoryInputStream(block + offset, size), allocator);
    if (!stream) {
        out_error = "no memory for its stream";
        return false;
    }
    StreamReader reader(allocator, stream);
    return unit.read(reader, out_error);
}

// Frees what a load built so far; the slots hold only what was made.
void release_loaded(void *block, u32 volume_units_made, Allocator &allocator, RenderResourceContext *render_context)
{
    // This is a reference into the block, so the block has to be freed after everything its slots
    // point to.
    LevelHeader &h = mutable_header(block);
    delete_unit_resource(h.level_unit, allocator, render_context);
    if (h.volume_unit_array) {
        // The array's memory is not cleared when it is allocated, so entries from
        // volume_units_made on hold no pointer and must not be touched.
        for (u32 i = 0; i < volume_units_made; ++i)
            delete_unit_resource(h.volume_unit_array[i], allocator, render_context);
        allocator.deallocate(h.volume_unit_array);
    }
    allocator.deallocate(block);
}

// Only logs; the caller still has to free what it holds and return null.
void refuse(u64 name, const char *reason)
{
    log_error("Level", format_message("level `%s` cannot be loaded: %s", format_id64(IdString64::from_id(name)), reason));
}

template <class F> void for_each_embedded_unit(void *block, F &&f)
{
    // A null block counts as a level without units, which lets bring_in() and bring_out() be
    // called for one that failed to load.
    if (!block)
        return;
    const LevelHeader &h = LevelResource::header(block);
    if (h.level_unit)
        f(*h.level_unit);
    // Goes by the header's count and tests no entry, so the array must be full. That holds once
    // load has returned the block, but not while it is still filling the array.
    if (h.volume_unit_array)
        for (u32 i = 0; i < h.volume_unit_count; ++i)
            f(*h.volume_unit_array[i]);
}

} // namespace level_resource_detail

namespace LevelResource {

using namespace level_resource_detail;

const char *validate(const void *block, u64 size, Allocator &scratch)
{
    const char *reason = LevelChecker(block, size, scratch).run();
    // Nothing more is done when the first pass failed, when there is no whole header to read, or
    // when the header names no flow. The size is tested ahead of the header access.
    if (reason || size < LEVEL_HEADER_SIZE || header(block).flow == 0)
        return reason;
    // The embedded flow's check writes what it derives into the flow's header, and a crafted level can lay that
    // header over data the other checks read (its unit count, say): the level is checked again over the written
    // bytes, and the second check must write nothing new.
    const auto hash = [&] {
        return murmur_hash_64_end(murmur_hash_64_update(murmur_hash_64_begin(size, 0), block, size));
    };
    // Taken after the first pass, whose writes are then already in the bytes: writing the same
    // values again leaves the hash equal. Taken any earlier, it would also differ for a sound
    // level whose flow had just received its values.
    const u64 before = hash();
    reason = LevelChecker(block, size, scratch).run();
    if (!reason && hash() != before)
        reason = "its flow's header lies over its other data";
    return reason;
}

// Returns the block, which the caller frees with unload() and the same allocator, or null after
// logging why. Every failure path gives back all that was built up to then.
void *load(u64 name, StreamReader &reader, Allocator &allocator, RenderResourceContext *render_context)
{
    const u64 size = reader.remaining();
    // This bound also makes the casts of size to 32 bits further down lossless.
    if (size > 0xffffffffull) {
        refuse(name, format_message("%llu bytes are more than its 32-bit offsets reach", (unsigned long long)size));
        return nullptr;
    }
    // An empty stream still gets a real allocation, so null means only that memory ran out; the
    // check then refuses it for lacking a header. The alignment of 16 is what the unit records are
    // held to.
    MemoryBlock memory = allocator.allocate(size ? size : 16, 16);
    if (!memory.pointer) {
        refuse(name, format_message("no memory for its %llu bytes", (unsigned long long)size));
        return nullptr;
    }
    void *block = memory.pointer;
    reader.read_bytes(block, u32(size));
    // A failed read may leave part of the block unwritten, so it is not passed to the check.
    const char *reason = reader.failed() ? "its stream could not be read whole" : validate(block, size, allocator);
    if (reason) {
        refuse(name, reason);
        // Not release_loaded(): at this point the two pointer slots still hold whatever the stream
        // had in them, and freeing through those would go astray.
        allocator.deallocate(block);
        return nullptr;
    }

    // Only now, with the header known to be there, are its two run-time slots written.
    LevelHeader &h = mutable_header(block);
    // Both pointers are cleared before anything that can fail, so release_loaded() may be called
    // from here on and finds either null or an object that was made.
    h.level_unit = nullptr;
    h.volume_unit_array = nullptr;
    h.block_size = u32(size);
    const char *unit_error = nullptr;
    // Made even when the level embeds no such unit, in which case it stays empty. A loaded level
    // therefore has a level unit in any case.
    h.level_unit = new_unit_resource(allocator);
    if (!h.level_unit) {
        refuse(name, "no memory for its level unit");
        release_loaded(block, 0, allocator, render_context);
        return nullptr;
    }
    h.level_unit->name = LEVEL_UNIT_NAME;
    if (h.level_unit_size != 0) {
        if (!read_embedded_unit(*h.level_unit, bytes_of(block), h.level_unit_offset, h.level_unit_size, allocator,
                                unit_error)) {
            refuse(name, format_message("its level unit: %s", unit_error));
            release_loaded(block, 0, allocator, render_context);
            return nullptr;
        }
        h.level_unit->create_render_resources(render_context);
    }

    // The array pointer stays null here, and the functions that use it test for that.
    if (h.volume_unit_count == 0)
        return block;
    // Pointers are kept at their natural alignment.
    MemoryBlock array = allocator.allocate(u64(h.volume_unit_count) * sizeof(UnitResource *), alignof(UnitResource *));
    if (!array.pointer) {
        refuse(name, "no memory for its volume units");
        release_loaded(block, 0, allocator, render_context);
        return nullptr;
    }
    h.volume_unit_array = static_cast<UnitResource **>(array.pointer);
    for (u32 i = 0; i < h.volume_unit_count; ++i) {
        UnitResource *unit = new_unit_resource(allocator);
        if (!unit) {
            refuse(name, "no memory for its volume units");
            // Unit i does not exist yet, so only those before it are counted: failing at i = 2
            // frees entries 0 and 1.
            release_loaded(block, i, allocator, render_context);
            return nullptr;
        }
        // Stored before it is read, so that a failed read can free it through the array. The count
        // passed there is then i + 1.
        h.volume_unit_array[i] = unit;
        unit->name = VOLUME_UNIT_NAME;
        u32 entry[2];
        // The entry was found to lie inside the block by volume_units(), and so was the range it
        // names.
        std::memcpy(entry, bytes_of(block) + h.volume_units + u64(i) * LEVEL_VOLUME_UNIT_ENTRY_SIZE, 8);
        if (!read_embedded_unit(*unit, bytes_of(block), entry[0], entry[1], allocator, unit_error)) {
            refuse(name, format_message("its volume unit %u: %s", i, unit_error));
            release_loaded(block, i + 1, allocator, render_context);
            return nullptr;
        }
        unit->create_render_resources(render_context);
    }
    return block;
}

// Takes only a block that load returned, since it trusts the header's count for a full array. Null
// is accepted and does nothing.
void unload(void *block, Allocator &allocator, RenderResourceContext *render_context)
{
    if (!block)
        return;
    release_loaded(block, header(block).volume_unit_count, allocator, render_context);
}

// Physics is optional: without it no meshes are created, but the geometry is still bound. Where
// both happen, the meshes come first.
void bring_in(void *block, PhysicsSdk *physics)
{
    for_each_embedded_unit(block, [physics](UnitResource &unit) {
        if (physics)
            unit.create_physics_meshes(*physics);
        unit.bind_geometry_data();
    });
}

// Undoes only the physics half of bring_in(), so without physics there is nothing to do. Pass the
// same physics object that created the meshes.
void bring_out(void *block, PhysicsSdk *physics)
{
    if (!physics)
        return;
    for_each_embedded_unit(block, [physics](UnitResource &unit) { unit.release_physics_meshes(*physics); });
}

// Reinterprets the block's first bytes without a test, so the block must hold a whole header and
// be aligned for it.
const LevelHeader &header(const void *block) { return *static_cast<const LevelHeader *>(block); }

u32 num_units(const void *block) { return header(block).unit_count; }

const LevelUnitRecord *unit_table(const void *block)
{
    return reinterpret_cast<const LevelUnitRecord *>(bytes_of(block) + LEVEL_HEADER_SIZE);
}

// Returns null both for an index past the last unit and for a unit whose table entry is 0.
// Otherwise the result is the start of a block for read_script_data_block().
const u8 *unit_data(const void *block, u32 unit_index)
{
    const LevelHeader &h = header(block);
    if (unit_index >= h.unit_count)
        return nullptr;
    const u32 offset = read_u32(bytes_of(block) + h.unit_script_data + u64(unit_index) * 4);
    return offset ? bytes_of(block) + offset : nullptr;
}

const u8 *data(const void *block) { return bytes_of(block) + header(block).script_data; }

// Gives a usable pointer in either case: a level without navigation data gets the shared empty
// mesh and its header's size. Otherwise out_size is the distance to the block's end, which may
// take in data that follows the mesh.
const void *navigation_data(const void *block, u64 &out_size)
{
    const LevelHeader &h = header(block);
    if (h.navigation == 0 || h.navigation >= h.block_size) {
        out_size = NAVIGATION_HEADER_SIZE;
        return NavigationMeshData::empty();
    }
    out_size = h.block_size - h.navigation;
    return bytes_of(block) + h.navigation;
}

u32 num_object_sets(const void *block) { return header(block).object_set_count; }

// The string is read in place, and its terminator was found inside the block during validation.
const char *object_set_name(const void *block, u32 i)
{
    const LevelHeader &h = header(block);
    if (i >= h.object_set_count)
        return nullptr;
    return reinterpret_cast<const char *>(bytes_of(block) + read_u32(bytes_of(block) + h.object_set_names + u64(i) * 4));
}

LevelObjectSetList object_sets_of(const void *block, LevelObjectSetKind kind, u32 index)
{
    const LevelHeader &h = header(block);
    // The count stays zero for a kind outside the switch, which then ends in the empty list below.
    u32 table = 0;
    u32 count = 0;
    switch (kind) {
    case LevelObjectSetKind::Unit:
        table = h.unit_object_sets;
        count = h.unit_count;
        break;
    case LevelObjectSetKind::ParticleEffect:
        table = h.particle_effect_object_sets;
        count = h.particle_effect_count;
        break;
    case LevelObjectSetKind::Trigger:
        table = h.trigger_object_sets;
        count = h.trigger_count;
        break;
    case LevelObjectSetKind::SoundItem:
        table = h.sound_object_sets;
        // The number of sound items is stored in the sound scape itself, as its first word, not in
        // the header.
        count = h.sound_scape ? read_u32(bytes_of(block) + h.sound_scape) : 0;
        break;
    }
    LevelObjectSetList list;
    if (index >= count)
        return list;
    const u8 *reference = bytes_of(block) + table + u64(index) * LEVEL_OBJECT_SET_LIST_REFERENCE_SIZE;
    // The offset behind the count is used only for a list with entries, because validation leaves
    // it untested for an empty one.
    list.count = read_u32(reference);
    if (list.count)
        list.ids = reinterpret_cast<const u32 *>(bytes_of(block) + read_u32(reference + 4));
    return list;
}

// A plain search through the unit's ids. A unit index out of range gives an empty list and so
// false.
bool unit_in_object_set(const void *block, u32 unit_index, u32 set)
{
    const LevelObjectSetList list = object_sets_of(block, LevelObjectSetKind::Unit, unit_index);
    for (u32 i = 0; i < list.count; ++i)
        if (list.ids[i] == set)
            return true;
    return false;
}

// Appends every match in stored order and does not clear the array first. Several volumes may
// share a name, so the walk goes on after a hit.
void find_volumes(const void *block, u32 name, Array<const LevelVolumeRecord *> &out_volumes)
{
    const LevelHeader &h = header(block);
    const u8 *at = bytes_of(block) + h.volumes;
    for (u32 i = 0; i < h.volume_count; ++i) {
        const LevelVolumeRecord *volume = reinterpret_cast<const LevelVolumeRecord *>(at);
        if (volume->name == name)
            out_volumes.push_back(volume);
        at += LEVEL_VOLUME_RECORD_SIZE + u64(volume->point_count) * 8 +
              u64(volume->triangle_count) * LEVEL_VOLUME_TRIANGLE_SIZE;
    }
}

// Reads past the end of the record, so the reference must be to one inside the block; a copied
// record has no points behind it.
const f32 *volume_points(const LevelVolumeRecord &volume)
{
    return reinterpret_cast<const f32 *>(reinterpret_cast<const u8 *>(&volume) + LEVEL_VOLUME_RECORD_SIZE);
}

// The offset counts from the record's address, which rules out a copy here as well.
const LevelVolumeTriangle *volume_triangles(const LevelVolumeRecord &volume)
{
    return reinterpret_cast<const LevelVolumeTriangle *>(reinterpret_cast<const u8 *>(&volume) + volume.triangles);
}

u32 num_splines(const void *block) { return header(block).spline_count; }

namespace spline_detail {

// The i-th spline, or the first named name when i is past the end; none matching gives {null, 0}.
LevelSpline find_spline(const void *block, u32 index, const u32 *name)
{
    const LevelHeader &h = header(block);
    const u8 *at = bytes_of(block) + h.splines;
    for (u32 i = 0; i < h.spline_count; ++i) {
        const u32 point_count = read_u32(at + 4);
        // When name is given it decides alone and index is ignored; spline() passes 0 for it. With
        // several splines of one name the first is returned.
        if (name ? read_u32(at) == *name : i == index)
            return {reinterpret_cast<const Vector3 *>(at + LEVEL_SPLINE_RECORD_SIZE), point_count};
        at += LEVEL_SPLINE_RECORD_SIZE + u64(point_count) * 12;
    }
    return {};
}

} // namespace spline_detail

LevelSpline spline(const void *block, u32 name) { return spline_detail::find_spline(block, 0, &name); }

LevelSpline spline_by_index(const void *block, u32 i) { return spline_detail::find_spline(block, i, nullptr); }

const u8 *find_story(const void *block, u32 name)
{
    const u32 table = header(block).stories;
    if (table == 0)
        return nullptr;
    const u8 *t = bytes_of(block) + table;
    const u32 count = read_u32(t);
    // An entry holds the name and, 4 bytes on, the story's offset. With the table's count in
    // front, the name of entry i sits at 4 plus i entries and the offset at 8 plus i entries. The
    // first entry with the name wins.
    for (u32 i = 0; i < count; ++i)
        if (read_u32(t + 4 + u64(i) * LEVEL_STORY_ENTRY_SIZE) == name)
            return t + 4 + u64(count) * LEVEL_STORY_ENTRY_SIZE + read_u32(t + 8 + u64(i) * LEVEL_STORY_ENTRY_SIZE);
    return nullptr;
}

u32 num_material_overrides(const void *block) { return read_u32(bytes_of(block) + header(block).material_overrides); }

// Start of a cursor for read_material_override(), to be called num_material_overrides() times; the
// data carries no end mark.
const u8 *first_material_override(const void *block) { return bytes_of(block) + header(block).material_overrides + 4; }

// Moves the cursor to the next entry. The slots stay in the block as raw records, to be picked
// apart by material_slot().
LevelMaterialOverride read_material_override(const u8 *&cursor)
{
    LevelMaterialOverride entry;
    entry.unit_index = read_u32(cursor);
    entry.slot_count = read_u32(cursor + 4);
    entry.slots = cursor + 8;
    cursor += 8 + u64(entry.slot_count) * LEVEL_MATERIAL_SLOT_RECORD_SIZE;
    return entry;
}

// The index is not tested, so i must be below the entry's slot_count.
LevelMaterialSlot material_slot(const LevelMaterialOverride &entry, u32 i)
{
    const u8 *record = entry.slots + u64(i) * LEVEL_MATERIAL_SLOT_RECORD_SIZE;
    LevelMaterialSlot slot;
    slot.slot = read_u32(record);
    // Copied because the 8-byte value sits at offset 4 of records that are only 4-byte aligned, so
    // its address need not be a multiple of 8.
    std::memcpy(&slot.material, record + 4, 8);
    return slot;
}

UnitResource *level_unit(const void *block) { return header(block).level_unit; }

// Null for an index past the end.
UnitResource *volume_unit(const void *block, u32 i)
{
    const LevelHeader &h = header(block);
    return i < h.volume_unit_count && h.volume_unit_array ? h.volume_unit_array[i] : nullptr;
}

// Null with a size of 0 when there is no entity data. Otherwise the size reaches to the block's
// end and is only a limit; the data's reader finds the real extent.
const u8 *entity_data(const void *block, u64 &out_size)
{
    const LevelHeader &h = header(block);
    out_size = 0;
    if (h.entities == 0 || h.entities >= h.block_size)
        return nullptr;
    out_size = h.block_size - h.entities;
    return bytes_of(block) + h.entities;
}

// Same contract as entity_data(): the size is the room up to the block's end, not the length of
// the sound scape.
const u8 *sound_scape_data(const void *block, u64 &out_size)
{
    const LevelHeader &h = header(block);
    out_size = 0;
    if (h.sound_scape == 0 || h.sound_scape >= h.block_size)
        return nullptr;
    out_size = h.block_size - h.sound_scape;
    return bytes_of(block) + h.sound_scape;
}

} // namespace LevelResource

// Reads one value and moves the cursor past it. A null blob makes it a pure skip, which also
// serves values that cannot be stored. There are no bounds tests, so the data must have passed the
// checker.
void read_script_data_value(const u8 *&cursor, PropertyBlob *blob)
{
    using namespace level_resource_detail;
    const u32 path_length = read_u32(cursor);
    cursor += 4;
    if (path_length == 0)
        return;
    u32 table = PropertyBlob::ROOT;
    // All names but the last lead through tables and the last is the key. A path of three takes
    // two lookups, a path of one goes straight to the root. Writing i + 1 keeps the unsigned bound
    // from wrapping.
    for (u32 i = 0; i + 1 < path_length; ++i) {
        if (blob) {
            table = blob->find_table(table, read_u32(cursor));
            // A missing table drops the value by clearing the local pointer. The loop keeps going,
            // since the cursor must still pass the whole path and payload for the next value to be
            // found.
            if (table == PropertyBlob::END)
                blob = nullptr;
        }
        cursor += 4;
    }
    const u32 key = read_u32(cursor);
    const u32 type = read_u32(cursor + 4);
    cursor += 8;
    const u8 *payload = cursor;
    u32 size = 0;
    if (type == SCRIPT_BOOLEAN || type == SCRIPT_NUMBER) {
        size = 4;
        cursor += 4;
    } else if (type == SCRIPT_STRING) {
        // The stored size is the string's own length, without the padding; the cursor moves over
        // both. For 5 bytes, size is 5 and the cursor advances 12.
        size = read_u32(cursor);
        payload = cursor + 4;
        cursor += pad_to_4(4 + u64(size));
    } else {
        // No payload to step over; nothing of an unknown type is stored, so the blob's tables stay sound.
        return;
    }
    if (blob)
        blob->set(table, key, type, size, payload);
}

// The single cursor carries on from value to value, as their lengths differ. A caller's null blob
// is passed along and nothing is stored.
void read_script_data_block(const u8 *block, PropertyBlob *blob)
{
    const u32 count = read_u32(block);
    const u8 *cursor = block + 4;
    for (u32 i = 0; i < count; ++i)
        read_script_data_value(cursor, blob);
}

} // namespace ironfern
