/*
 * Copies a level's bytes into an aligned block, has the engine's validator judge them and prints
 * what they hold. The code behind the validate call follows offsets from the header with no bounds
 * checks of its own, so none of it may run on a block that was refused. Embedded units are then
 * tried one by one with unit_error. Damage in one of them is printed and makes the result false,
 * but the listing carries on.
 */
#include "level_report.h"

#include "flow_report.h"
#include "foundation/memory.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "world/level_resource.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace ironfern {
namespace level_report_detail {

// memcpy allows an offset that is not a multiple of 4. The caller has to know that four bytes are
// there.
u32 word_at(const u8 *block, u32 offset)
{
    u32 v;
    std::memcpy(&v, block + offset, 4);
    return v;
}

// Why the engine's unit reader refuses bytes [offset, offset + size) of the block, or null.
const char *unit_error(const u8 *block, u32 offset, u32 size)
{
    Allocator &allocator = *default_allocator();
    SharedRef<InputStream> stream =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(block + offset, size), allocator);
    StreamReader reader(allocator, stream);
    UnitResource *unit = allocator.make_new<UnitResource>(allocator);
    // The reader may refuse a unit without giving a reason; "unreadable" then stands in, so that
    // null can only mean success.
    const char *error = nullptr;
    const bool ok = unit->read(reader, error);
    allocator.make_delete(unit);
    return ok ? nullptr : error ? error : "unreadable";
}

} // namespace level_report_detail

bool inspect_level_resource(const std::vector<u8> &bytes, const std::function<std::string(u64)> &name_of)
{
    using namespace level_report_detail;
    Allocator &allocator = *default_allocator();
    // The engine checks a copy at the alignment it loads into.
    MemoryBlock copy = allocator.allocate(bytes.empty() ? 16 : bytes.size(), 16);
    if (!copy.pointer) {
        std::printf("    level: no memory to check it\n");
        return false;
    }
    // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!bytes.empty())
        std::memcpy(copy.pointer, bytes.data(), bytes.size());
    const u8 *block = static_cast<const u8 *>(copy.pointer);
    bool ok = true;
    // The validator gets the true size, so an empty input is judged as 0 bytes although 16 were
    // allocated for it.
    if (const char *reason = LevelResource::validate(block, bytes.size(), allocator)) {
        std::printf("    level DAMAGED: %s\n", reason);
        ok = false;
    } else {
        const LevelHeader &h = LevelResource::header(block);
        // An offset of 0 means the level has no stories; otherwise the table starts with its
        // count.
        const u32 stories = h.stories ? word_at(block, h.stories) : 0;
        const u32 material_units = LevelResource::num_material_overrides(block);
        u32 material_slots = 0;
        // Every read is handed the same cursor, so the entries are taken in order from the first
        // and none may be left out.
        const u8 *cursor = LevelResource::first_material_override(block);
        for (u32 i = 0; i < material_units; ++i)
            material_slots += LevelResource::read_material_override(cursor).slot_count;
        // The text lives in a variable of its own because printf needs its characters until the
        // call is over. It is empty when the level has no sound scape, matching the empty label
        // printed before it.
        const std::string sound_sources =
            h.sound_scape ? std::to_string(word_at(block, h.sound_scape)) + " sources" : std::string();
        std::printf("    level: %u units (%u background), %u light overrides, %u camera overrides, "
                    "level unit of %u bytes, %u volume units, %u triggers, %u unit flow bindings, "
                    "%u entity flow bindings, %u particle effects, %u splines, %u volumes, %u object sets, "
                    "%u nested levels, %u stories, %u material overrides on %u units%s%s%s%s%s\n",
                    h.unit_count, h.background_unit_count, word_at(block, h.light_overrides),
                    word_at(block, h.camera_overrides), h.level_unit_size, h.volume_unit_count, h.trigger_count,
                    h.unit_flow_binding_count, h.entity_flow_binding_count, h.particle_effect_count, h.spline_count,
                    h.volume_count, h.object_set_count, h.nested_level_count, stories, material_slots, material_units,
                    h.navigation ? ", navigation" : "", h.scatter ? ", scatter" : "",
                    h.sound_scape ? ", sound scape of " : "", sound_sources.c_str(), h.entities ? ", entities" : "");
        const LevelUnitRecord *units = LevelResource::unit_table(block);
        for (u32 i = 0; i < h.unit_count; ++i)
            std::printf("      unit %u: %s at (%g, %g, %g)\n", i, name_of(units[i].resource).c_str(),
                        double(units[i].position.x), double(units[i].position.y), double(units[i].position.z));
        // A size of 0 means there is no level unit to try.
        if (h.level_unit_size != 0)
            if (const char *error = unit_error(block, h.level_unit_offset, h.level_unit_size)) {
                std::printf("    level DAMAGED: its level unit: %s\n", error);
                ok = false;
            }
        // The level's flow, checked already as part of the level: its nodes and externals.
        const u8 *flow = static_cast<const u8 *>(block) + h.flow;
        // No size is looked up for the flow, so the copy runs from its offset to the end of the
        // level and can carry other tables behind it.
        inspect_flow_resource(std::vector<u8>(flow, static_cast<const u8 *>(block) + bytes.size()), "      ");
        for (u32 i = 0; i < h.volume_unit_count; ++i) {
            // An entry begins with two words, the offset of the unit's bytes in the block and then
            // their size.
            const u32 entry = h.volume_units + i * LEVEL_VOLUME_UNIT_ENTRY_SIZE;
            if (const char *error = unit_error(block, word_at(block, entry), word_at(block, entry + 4))) {
                std::printf("    level DAMAGED: its volume unit %u: %s\n", i, error);
                ok = false;
            }
        }
    }
    // Every path that got the block comes through here, so a refused level frees it too.
    allocator.deallocate(copy.pointer);
    return ok;
}

} // namespace ironfern
