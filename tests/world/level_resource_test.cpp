// Level resources as the loader sees them: the writer's levels load and unload with every block returned, the
// accessors find what the writer placed, script-data blocks are read value by value, and damaged blocks are refused
// with the category and the level's name before anything reads them.
#include "world/level_resource.h"

#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/property_blob.h"
#include "physics/navigation_mesh.h"
#include "physics/physics_sdk.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "support/level_fixture.h"
#include "support/test_allocator.h"
#include "support/unit_resource_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace ironfern::world_test {
namespace level_resource_test {

using namespace test;

// The id is kept rather than the string because the loader takes the id, and the log checks format
// this same value to find the level's name in an error line.
const u64 LEVEL_NAME = IdString64("levels/harbour").id;

// Captures log output for as long as it lives. It registers its own address as the sink, so it
// must not be copied or moved while alive. The destructor sets the sink to null rather than to the
// previous one, so captures must not overlap: the inner one ending would cut off the outer. The
// tests keep one per loop iteration or helper call.
struct LogLines {
    std::vector<std::string> lines;
    LogLines() { set_log_sink(&record, this); }
    ~LogLines() { set_log_sink(nullptr, nullptr); }
    // Each line is flattened to severity, category and text, as in "error Level: ...". Anything
    // that is not an Error becomes "other ", so a warning with the right words cannot satisfy a
    // check for the "error Level: " prefix.
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        static_cast<LogLines *>(user)->lines.push_back(std::string(level == LogLevel::Error ? "error " : "other ") +
                                                       category + ": " + text);
    }
    // Both conditions must hold on the same line: rfind with position 0 matches only at the start,
    // and the needle may be anywhere. Two separate calls may be answered by two different lines.
    bool any(const std::string &prefix, const std::string &needle) const
    {
        for (const std::string &line : lines)
            if (line.rfind(prefix, 0) == 0 && line.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

// Runs the loader over an in-memory copy of a level. The caller owns the returned block and must
// unload it with the same allocator. A refused load gives null.
void *load_bytes(const std::vector<u8> &bytes, Allocator &allocator)
{
    // The stream has its own allocator so that the level's allocator counts nothing but the load
    // itself; both the leak checks and the numbering used with fail_nth depend on that. It is
    // declared before the stream and reader because they must be destroyed before it.
    TestAllocator stream_allocator("stream");
    SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
        stream_allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), stream_allocator);
    StreamReader reader(stream_allocator, stream);
    return LevelResource::load(LEVEL_NAME, reader, allocator, nullptr);
}

// A loaded level that unloads itself and checks the allocator is back at zero.
struct LoadedLevel {
    TestAllocator allocator{"level"};
    void *block = nullptr;
    explicit LoadedLevel(const std::vector<u8> &bytes) { block = load_bytes(bytes, allocator); }
    // Also runs when an ASSERT leaves the test early or when the load failed. In the latter case
    // block is null, which unload accepts.
    ~LoadedLevel()
    {
        LevelResource::unload(block, allocator, nullptr);
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }
};

// Follows one level through load, lookup, bring-in, bring-out and unload. The final leak check is
// not in the body but in LoadedLevel's destructor, so whatever bring-in allocates from the level's
// allocator and bring-out fails to return shows up there.
TEST(LevelResourceLoad, AFullLevelLoadsItsEmbeddedUnitsAndUnloadsEveryBlock)
{
    LevelWritten written = write_level(full_level());
    // Whatever the data holds in the two run-time slots is ignored.
    std::memset(written.bytes.data() + 0xa0, 0xab, 16);
    LoadedLevel level(written.bytes);
    ASSERT_NE(level.block, nullptr);
    const LevelHeader &h = LevelResource::header(level.block);

    // The accessor and the header slot must agree. Since the slot was filled with 0xab bytes
    // before the load, a match with a working unit also shows that the loader overwrote it.
    UnitResource *level_unit = LevelResource::level_unit(level.block);
    ASSERT_EQ(level_unit, h.level_unit);
    ASSERT_NE(level_unit, nullptr);
    EXPECT_EQ(level_unit->name, 0x46cab355bd8d4d37ull);
    EXPECT_EQ(level_unit->geometries.size(), 2u);
    EXPECT_EQ(level_unit->meshes.size(), 2u);

    ASSERT_NE(h.volume_unit_array, nullptr);
    EXPECT_EQ(LevelResource::VOLUME_UNIT_NAME, IdString64("volume").id);
    for (u32 i = 0; i < 2; ++i) {
        UnitResource *volume = LevelResource::volume_unit(level.block, i);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->name, LevelResource::VOLUME_UNIT_NAME);
        EXPECT_EQ(volume->scene_graph.node_count, 3u);
    }
    // Both volume units carry the same name, so comparing pointers is what shows that each index
    // has its own instance. Index 2 is one past the last and gives null instead of reading beyond
    // the pointer array.
    EXPECT_NE(LevelResource::volume_unit(level.block, 0), LevelResource::volume_unit(level.block, 1));
    EXPECT_EQ(LevelResource::volume_unit(level.block, 2), nullptr);

    // Bring-in and bring-out with and without physics leave nothing behind.
    LevelResource::bring_in(level.block, nullptr);
    LevelResource::bring_out(level.block, nullptr);
    PhysicsSdk physics(*reinterpret_cast<JobManager *>(&level.allocator), PhysicsSdkConfig{});
    // The SDK is declared after the level and so is destroyed before the level unloads. Bring-out
    // with the same SDK therefore has to happen here, while it still exists.
    LevelResource::bring_in(level.block, &physics);
    LevelResource::bring_out(level.block, &physics);
}

// The two absences are handled differently. A missing level unit is replaced by an empty one under
// LEVEL_UNIT_NAME, so header.level_unit is still set after a load, while missing volume units
// leave the array null and volume_unit has to answer null itself.
TEST(LevelResourceLoad, WithoutALevelUnitOrVolumeUnitsTheLevelUnitIsEmptyAndNoArrayIsMade)
{
    LevelDesc desc = full_level();
    desc.level_unit.clear();
    desc.volume_units.clear();
    LoadedLevel level(write_level(desc).bytes);
    ASSERT_NE(level.block, nullptr);
    const LevelHeader &h = LevelResource::header(level.block);
    EXPECT_EQ(h.level_unit_size, 0u);
    ASSERT_NE(h.level_unit, nullptr);
    EXPECT_EQ(h.level_unit->name, LevelResource::LEVEL_UNIT_NAME);
    EXPECT_EQ(h.level_unit->geometries.size(), 0u);
    EXPECT_EQ(h.level_unit->scene_graph.node_count, 0u);
    EXPECT_EQ(h.volume_unit_array, nullptr);
    EXPECT_EQ(LevelResource::volume_unit(level.block, 0), nullptr);
    LevelResource::bring_in(level.block, nullptr);
    LevelResource::bring_out(level.block, nullptr);
}

TEST(LevelResourceLoad, AnEmbeddedUnitItsReaderRefusesFailsTheLoadNamingTheLevel)
{
    std::vector<u8> cut = write_unit_resource(full_unit()).bytes;
    // Half a unit resource is wrapped in an otherwise well-formed level: the writer records the
    // shortened size, so the level's own tables still agree and the failure comes from the
    // embedded unit.
    cut.resize(cut.size() / 2);
    struct Case {
        const char *what;
        bool level_unit;
        const char *reason;
    };
    const Case cases[] = {
        {"the level unit", true, "its level unit: "},
        {"the second volume unit", false, "its volume unit 1: "},
    };
    for (const Case &c : cases) {
        LevelDesc desc = full_level();
        // Damaging volume unit 1 rather than 0 makes the load fail late, when the level unit, the
        // pointer array and volume unit 0 already exist. The zero live blocks below then show that
        // all of them were given back.
        if (c.level_unit)
            desc.level_unit = cut;
        else
            desc.volume_units[1] = cut;
        LogLines log;
        TestAllocator allocator("level");
        EXPECT_EQ(load_bytes(write_level(desc).bytes, allocator), nullptr) << c.what;
        EXPECT_TRUE(log.any("error Level: ", format_id64(IdString64::from_id(LEVEL_NAME)))) << c.what;
        EXPECT_TRUE(log.any("error Level: ", c.reason)) << c.what;
        EXPECT_EQ(allocator.live_blocks(), 0u) << c.what;
    }
}

TEST(LevelResourceLoad, MemoryRefusedAtEachStepOfTheLoadFailsItWithoutLeaks)
{
    // Without a level unit the loader's own allocations come first: 1 the block, 2 and 3 the scratch of the checks
    // of unit script data and of stories, 4 and 5 the same again (a level with a flow is checked twice), 6 the level
    // unit, (7 its script-data root, which the unit's containers treat as fatal), 8 the pointer array, 9 the first
    // volume unit.
    LevelDesc desc = full_level();
    desc.level_unit.clear();
    const std::vector<u8> bytes = write_level(desc).bytes;
    // Step 7 is left out because a refusal there is fatal and would end the test run. Each n gets
    // a new allocator, so the count starts again at 1. The list must be brought up to date
    // whenever the loader gains, loses or reorders an allocation.
    for (u64 n : {1, 2, 3, 4, 5, 6, 8, 9}) {
        LogLines log;
        TestAllocator allocator("level");
        allocator.fail_nth(n);
        EXPECT_EQ(load_bytes(bytes, allocator), nullptr) << n;
        EXPECT_TRUE(log.any("error Level: ", "no memory")) << n;
        EXPECT_EQ(allocator.live_blocks(), 0u) << n;
    }
}

// LoadedLevel relies on this: after a failed load its destructor still calls unload, with a null
// block.
TEST(LevelResourceLoad, UnloadingAndBringingNothingIsHarmless)
{
    TestAllocator allocator("level");
    LevelResource::unload(nullptr, allocator, nullptr);
    LevelResource::bring_in(nullptr, nullptr);
    LevelResource::bring_out(nullptr, nullptr);
}

// --- accessors -------------------------------------------------------------------------------------------------

TEST(LevelResourceAccessors, UnitsScriptDataAndOpaqueBlocks)
{
    LoadedLevel level(write_level(full_level()).bytes);
    ASSERT_NE(level.block, nullptr);
    EXPECT_EQ(LevelResource::num_units(level.block), 3u);
    const LevelUnitRecord *units = LevelResource::unit_table(level.block);
    EXPECT_EQ(units[1].id, 0x101u);
    EXPECT_EQ(units[2].position.x, 2.0f);
    EXPECT_EQ(units[0].material, IdString64("materials/red").id);
    EXPECT_EQ(units[0].override_count, 1u);
    // The overrides field is a byte offset from the start of the block, not a pointer, so the
    // record is reached by indexing the block as bytes.
    EXPECT_EQ(static_cast<const u8 *>(level.block)[units[0].overrides], 7);

    // Unit 0 has script data, unit 1 exists without any, and index 3 is one past the three units.
    // The last two both give null, so a caller cannot tell them apart by the result.
    EXPECT_NE(LevelResource::unit_data(level.block, 0), nullptr);
    EXPECT_EQ(LevelResource::unit_data(level.block, 1), nullptr);
    EXPECT_EQ(LevelResource::unit_data(level.block, 3), nullptr);
    u32 count;
    // A script-data block opens with a 32-bit count of its values. It is copied out with memcpy so
    // that the read makes no demand on alignment.
    std::memcpy(&count, LevelResource::data(level.block), 4);
    EXPECT_EQ(count, 2u);
    u64 navigation_size = 0;
    const void *navigation = LevelResource::navigation_data(level.block, navigation_size);
    ASSERT_NE(navigation, NavigationMeshData::empty());
    EXPECT_EQ(static_cast<const NavigationMeshData *>(navigation)->polygon_count, 2u);
    EXPECT_EQ(NavigationMeshData::check(navigation, navigation_size), nullptr);

    LevelDesc bare;
    LoadedLevel empty(write_level(bare).bytes);
    ASSERT_NE(empty.block, nullptr);
    EXPECT_EQ(LevelResource::num_units(empty.block), 0u);
    // A level without navigation data yields the shared empty mesh and its 12-byte size, not null.
    // Callers can hand the result on without a special case, and compare with empty() when they
    // need to know.
    EXPECT_EQ(LevelResource::navigation_data(empty.block, navigation_size), NavigationMeshData::empty());
    EXPECT_EQ(navigation_size, 12u);
    EXPECT_EQ(LevelResource::unit_data(empty.block, 0), nullptr);
}

TEST(LevelResourceAccessors, MaterialOverridesWalkInOrderWithTheirUnalignedNames)
{
    LoadedLevel level(write_level(full_level()).bytes);
    ASSERT_NE(level.block, nullptr);
    ASSERT_EQ(LevelResource::num_material_overrides(level.block), 2u);
    const u8 *cursor = LevelResource::first_material_override(level.block);
    // The cursor is taken by reference and moved past the record together with its slots. Records
    // vary in length with slot_count, so the second can be found only by reading the first, and
    // the order of these two calls matters.
    const LevelMaterialOverride first = LevelResource::read_material_override(cursor);
    const LevelMaterialOverride second = LevelResource::read_material_override(cursor);
    EXPECT_EQ(first.unit_index, 0u);
    ASSERT_EQ(first.slot_count, 2u);
    EXPECT_EQ(second.unit_index, 1u);
    ASSERT_EQ(second.slot_count, 1u);
    // A slot's name stands at record offset 4 of a 12-byte record, so every other one is not 8-byte aligned.
    const LevelMaterialSlot slot = LevelResource::material_slot(first, 1);
    EXPECT_EQ(slot.slot, 0x4002u);
    EXPECT_EQ(slot.material, 0x1122334455667788ull);
    EXPECT_EQ(LevelResource::material_slot(first, 0).material, IdString64("materials/blue").id);
    EXPECT_EQ(LevelResource::material_slot(second, 0).material, IdString64("materials/green").id);
}

TEST(LevelResourceAccessors, ObjectSetNamesAndMembership)
{
    LoadedLevel level(write_level(full_level()).bytes);
    ASSERT_NE(level.block, nullptr);
    ASSERT_EQ(LevelResource::num_object_sets(level.block), 3u);
    EXPECT_STREQ(LevelResource::object_set_name(level.block, 0), "A");
    EXPECT_STREQ(LevelResource::object_set_name(level.block, 2), "C");
    EXPECT_EQ(LevelResource::object_set_name(level.block, 3), nullptr);

    struct Case {
        u32 unit;
        u32 set;
        bool in;
    };
    // Unit 1 is in two sets, so a lookup that stopped at the first id of the list would miss
    // SET_C. Unit 3 is one past the end and must answer false rather than read another record.
    const Case cases[] = {
        {0, SET_A, true},  {0, SET_B, false}, {1, SET_B, true},  {1, SET_C, true},
        {2, SET_A, false}, // an empty list belongs to no set
        {3, SET_A, false}, // past the units
    };
    for (const Case &c : cases)
        EXPECT_EQ(LevelResource::unit_in_object_set(level.block, c.unit, c.set), c.in) << c.unit << " " << c.set;

    struct KindCase {
        LevelObjectSetKind kind;
        u32 index;
        std::vector<u32> ids;
    };
    // The lists are compared whole, so the order of the ids counts as well. An index past the end
    // has to give a count of zero, the same as an object that is in no set.
    const KindCase kinds[] = {
        {LevelObjectSetKind::Unit, 1, {SET_B, SET_C}},
        {LevelObjectSetKind::ParticleEffect, 0, {SET_C}},
        {LevelObjectSetKind::ParticleEffect, 1, {}},
        {LevelObjectSetKind::Trigger, 0, {SET_A}},
        {LevelObjectSetKind::SoundItem, 0, {SET_A}},
        {LevelObjectSetKind::SoundItem, 1, {}},
        {LevelObjectSetKind::SoundItem, 2, {}}, // the sound scape has two items
    };
    for (const KindCase &c : kinds) {
        const LevelObjectSetList list = LevelResource::object_sets_of(level.block, c.kind, c.index);
        EXPECT_EQ(std::vector<u32>(list.ids, list.ids + list.count), c.ids) << u32(c.kind) << " " << c.index;
    }
}

TEST(LevelResourceAccessors, VolumesOfOneNameComeInRecordOrder)
{
    LoadedLevel level(write_level(full_level()).bytes);
    ASSERT_NE(level.block, nullptr);
    TestAllocator allocator("volumes");
    Array<const LevelVolumeRecord *> found(allocator);
    LevelResource::find_volumes(level.block, VOLUME_ZONE, found);
    ASSERT_EQ(found.size(), 2u);
    // The x translation, m[12], serves to tell the volumes apart: 0 and then 10 shows that the
    // matches keep their order in the table. The inverse pose is stored beside the pose, hence -10
    // for a shift of 10.
    EXPECT_EQ(found[0]->pose.m[12], 0.0f);
    EXPECT_EQ(found[1]->pose.m[12], 10.0f);
    EXPECT_EQ(found[1]->inverse_pose.m[12], -10.0f);
    // Points are packed as pairs of floats, so point 2's y is at 2 * 2 + 1 = 5.
    EXPECT_EQ(LevelResource::volume_points(*found[1])[5], 1.0f); // point 2's y
    EXPECT_EQ(LevelResource::volume_triangles(*found[1])[1].c, 3u);
    // Emptying the array between searches makes each count below stand for one search alone,
    // whether or not find_volumes appends.
    found.clear();
    LevelResource::find_volumes(level.block, VOLUME_OTHER, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->pose.m[12], 5.0f);
    found.clear();
    LevelResource::find_volumes(level.block, 0x1234, found);
    EXPECT_EQ(found.size(), 0u);
}

TEST(LevelResourceAccessors, SplinesByNameAndByIndex)
{
    LoadedLevel level(write_level(full_level()).bytes);
    ASSERT_NE(level.block, nullptr);
    EXPECT_EQ(LevelResource::num_splines(level.block), 2u);
    const LevelSpline rail = LevelResource::spline(level.block, SPLINE_RAIL);
    ASSERT_EQ(rail.point_count, 3u);
    EXPECT_EQ(rail.points[2].y, 3.0f);
    const LevelSpline second = LevelResource::spline_by_index(level.block, 1);
    // Both lookups return a view of the same points, so equal pointers show that SPLINE_RAIL is
    // the spline at index 1. An unknown name or index gives a null pointer with a count of 0, so a
    // loop over the count does nothing.
    EXPECT_EQ(second.points, rail.points);
    EXPECT_EQ(LevelResource::spline_by_index(level.block, 0).point_count, 2u);
    for (const LevelSpline none : {LevelResource::spline_by_index(level.block, 2), LevelResource::spline(level.block, 99)}) {
        EXPECT_EQ(none.points, nullptr);
        EXPECT_EQ(none.point_count, 0u);
    }
}

TEST(LevelResourceAccessors, StoriesAreFoundByTheirFirstEntry)
{
    LevelDesc desc = full_level();
    // A second "intro" later in the table is never found.
    LevelStoryDesc shadow = desc.story_list[1];
    // The shadow is a copy of the second story, which has one channel, while the real intro has
    // two. The channel count read below therefore tells which of the two entries was found.
    shadow.name = STORY_INTRO;
    desc.story_list.push_back(shadow);
    LoadedLevel level(write_level(desc).bytes);
    ASSERT_NE(level.block, nullptr);
    u32 channels;
    const u8 *intro = LevelResource::find_story(level.block, STORY_INTRO);
    ASSERT_NE(intro, nullptr);
    // The channel count is the second 32-bit word of a story, at byte 4. The cursor is a plain
    // byte pointer, so the word is copied out.
    std::memcpy(&channels, intro + 4, 4);
    EXPECT_EQ(channels, 2u);
    const u8 *outro = LevelResource::find_story(level.block, STORY_OUTRO);
    ASSERT_NE(outro, nullptr);
    std::memcpy(&channels, outro + 4, 4);
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(LevelResource::find_story(level.block, 0x999), nullptr);

    LevelDesc without = full_level();
    without.story_list.clear();
    LoadedLevel no_table(write_level(without).bytes);
    ASSERT_NE(no_table.block, nullptr);
    // Offset 0 stands for no story table. The lookup must test for it, since following the offset
    // would read the level's header as if it were a table.
    EXPECT_EQ(LevelResource::header(no_table.block).stories, 0u);
    EXPECT_EQ(LevelResource::find_story(no_table.block, STORY_INTRO), nullptr);
}

// --- script data ---------------------------------------------------------------------------------------------

f32 number_at(const PropertyBlob &blob, u32 head, u32 key)
{
    // Looks up a key under the given table and copies the first four bytes of its value as a
    // float, without checking the record's type. EXPECT does not stop the test, so a missing key
    // is reported and then skipped by the test below, giving 0.
    const u32 r = blob.find(head, key);
    EXPECT_NE(r, PropertyBlob::END) << key;
    f32 v = 0;
    if (r != PropertyBlob::END)
        std::memcpy(&v, blob.record_value(r), 4);
    return v;
}

TEST(ReadScriptDataValue, AStringIsPaddedToTheNextWordAndTheValueAfterItIsRead)
{
    const std::vector<u8> block = ScriptDataWriter().string({1}, "abcde").number({2}, 4.5f).bytes();
    // The single-value reader starts after the block's leading count word, while
    // read_script_data_block further down takes the start of the block and reads the count itself.
    // Passing one's pointer to the other would shift every field by a word.
    const u8 *cursor = block.data() + 4;
    // With a null blob the value is walked over but not stored. The cursor has to move exactly as
    // far as when storing, here to byte 28, or the number after it would be read from the middle
    // of the padding.
    read_script_data_value(cursor, nullptr);
    // path length, key, type, then 4 + 5 + 3 bytes of payload.
    EXPECT_EQ(cursor - block.data(), 4 + 12 + 4 + 5 + 3);
    read_script_data_value(cursor, nullptr);
    EXPECT_EQ(cursor, block.data() + block.size());

    TestAllocator allocator("blob");
    PropertyBlob blob(allocator);
    read_script_data_block(block.data(), &blob);
    const u32 text = blob.find(PropertyBlob::ROOT, 1);
    ASSERT_NE(text, PropertyBlob::END);
    EXPECT_EQ(blob.record_type(text), 3u);
    // The length is given explicitly because the stored value includes padding that is not part of
    // the text.
    EXPECT_EQ(std::string(static_cast<const char *>(blob.record_value(text)), 5), "abcde");
    EXPECT_EQ(number_at(blob, PropertyBlob::ROOT, 2), 4.5f);
}

TEST(ReadScriptDataValue, APathThroughAMissingOrPlainParentIsSkippedAndLaterValuesAreRead)
{
    TestAllocator allocator("blob");
    PropertyBlob blob(allocator);
    // Both parents are made by hand because the reader does not create missing ones. Key 1 becomes
    // a table that paths can enter, and key 2 holds a plain number that must stop a path.
    const u32 table = blob.reset_u32(PropertyBlob::ROOT, 1);
    const f32 plain = 7;
    blob.set(PropertyBlob::ROOT, 2, 2, 4, &plain);
    const std::vector<u8> block = ScriptDataWriter()
                                      .number({1, 5}, 1.0f) // into table 1
                                      .number({9, 5}, 2.0f) // 9 does not exist
                                      .number({2, 5}, 3.0f) // 2 is a number, not a table
                                      .empty_path()         // one word, nothing stored
                                      .boolean({1, 6}, true)
                                      .bytes();
    const u8 *cursor = block.data() + 4;
    for (int i = 0; i < 3; ++i)
        read_script_data_value(cursor, &blob);
    const u8 *before = cursor;
    read_script_data_value(cursor, &blob);
    // An empty path is its length word alone, with no type or payload after it. Consuming more
    // would misread the boolean that follows.
    EXPECT_EQ(cursor - before, 4);
    read_script_data_value(cursor, &blob);
    EXPECT_EQ(cursor, block.data() + block.size());

    EXPECT_EQ(number_at(blob, table, 5), 1.0f);
    EXPECT_NE(blob.find(table, 6), PropertyBlob::END);
    // A skipped value must not land somewhere else: key 5 must not fall through to the root, key 9
    // must not be created, and the number at key 2 must keep its old 7.
    EXPECT_EQ(blob.find(PropertyBlob::ROOT, 5), PropertyBlob::END);
    EXPECT_EQ(blob.find(PropertyBlob::ROOT, 9), PropertyBlob::END);
    EXPECT_EQ(number_at(blob, PropertyBlob::ROOT, 2), 7.0f);
}

TEST(ReadScriptDataValue, AUnitsBlockFromALoadedLevelReadsWhole)
{
    LoadedLevel level(write_level(full_level()).bytes);
    ASSERT_NE(level.block, nullptr);
    TestAllocator allocator("blob");
    PropertyBlob blob(allocator);
    read_script_data_block(LevelResource::unit_data(level.block, 0), &blob);
    EXPECT_EQ(number_at(blob, PropertyBlob::ROOT, 1), 2.5f);
    EXPECT_EQ(blob.record_size(blob.find(PropertyBlob::ROOT, 2)), 8u); // "hello", padded
    u32 boolean = 0;
    std::memcpy(&boolean, blob.record_value(blob.find(PropertyBlob::ROOT, 3)), 4);
    EXPECT_EQ(boolean, 1u);
}

// --- damaged blocks ------------------------------------------------------------------------------------------

// Loads the bytes and expects a refusal naming the level, with nothing left allocated.
void expect_refused(const std::vector<u8> &bytes, const std::string &what, const char *reason = nullptr)
{
    LogLines log;
    TestAllocator allocator("level");
    EXPECT_EQ(load_bytes(bytes, allocator), nullptr) << what;
    EXPECT_TRUE(log.any("error Level: ", format_id64(IdString64::from_id(LEVEL_NAME)))) << what;
    // The sweep over header fields passes no reason, because different fields are caught by
    // different checks. When a reason is given and not found, the first logged line is printed to
    // show what was refused instead.
    if (reason) {
        EXPECT_TRUE(log.any("error Level: ", reason)) << what << "\n" << (log.lines.empty() ? "" : log.lines[0]);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u) << what;
}

TEST(LevelResourceValidation, TheWritersLevelsPass)
{
    TestAllocator allocator("scratch");
    for (const LevelDesc &desc : {full_level(), LevelDesc{}}) {
        const std::vector<u8> bytes = write_level(desc).bytes;
        // The checks run in place on an aligned buffer that both levels share. The second level is
        // shorter, so bytes of the first remain behind it, and the size passed in is what marks
        // the end.
        alignas(16) static u8 block[1 << 16];
        ASSERT_LE(bytes.size(), sizeof block);
        std::memcpy(block, bytes.data(), bytes.size());
        EXPECT_EQ(LevelResource::validate(block, bytes.size(), allocator), nullptr);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(LevelResourceValidation, EveryHeaderFieldPushedPastTheEndIsRefused)
{
    const LevelWritten good = write_level(full_level());
    const u32 size = u32(good.bytes.size());
    // The two values probe different mistakes. The block's size is the first offset outside it,
    // and 0xfffffff0 is close enough to the 32-bit limit that adding 16 wraps to 0, which a bounds
    // check done in 32 bits would accept.
    for (const std::string &field : level_header_field_names())
        for (const u32 value : {size, 0xfffffff0u}) {
            LevelWritten written = good;
            corrupt_level_u32(written, "header." + field, value);
            expect_refused(written.bytes, field + " = " + std::to_string(value));
        }
}

TEST(LevelResourceValidation, DamagedTablesAreRefusedWithTheirReason)
{
    const LevelWritten good = write_level(full_level());
    const u32 size = u32(good.bytes.size());
    // The first story's keys moved to where the second story starts: inside the block, outside the story's area.
    const u32 story_1 = u32(level_offset(good, "story[1].track_offset") - 12);
    // A story starts 12 bytes before its track_offset field. Its keys follow a 24-byte header and,
    // for this story, two channels of 72 bytes, so they begin 168 bytes in. The channel's
    // key_offset counts 4-byte words from there, which is why the distance is divided by 4 below.
    const u32 story_0_keys = u32(level_offset(good, "story[0].track_offset") - 12 + 24 + 2 * 72);
    struct Case {
        const char *field;
        u32 value;
        const char *reason;
    };
    // Many values sit right at a limit: unit 3 of 3, point 4 of 4, a 39-byte template for a
    // 40-byte header. The huge counts are there for their products: 0x20000000 slots of 12 bytes
    // come to 0x180000000, which no longer fits in 32 bits. The reason text matters, since a block
    // refused by some other check would hide that the intended one is gone.
    const Case cases[] = {
        {"light_override[0].unit_index", 3, "names unit 3 of 3"},
        {"camera_override[0].unit_index", 3, "names unit 3 of 3"},
        {"unit_flow_binding[0].unit_index", 7, "names unit 7 of 3"},
        {"material_override[1].unit_index", 3, "names unit 3 of 3"},
        {"story[1].channel[0].unit_index", 3, "story channel 0 names unit 3"},
        {"header.background_unit_count", 4, "4 background units of 3"},
        {"volume[2].triangle[1].a", 4, "names point 4 of 4"},
        {"story[0].channel[0].key_offset", (story_1 - story_0_keys) / 4, "pass the end of its area"},
        {"story[0].channel[1].key_offset", size, "a channel's keys"},
        {"story[0].channel[1].value_width", 5, "5 values per key"},
        {"story[0].channel[1].value_width", 3, "its interpolation 1 reads 4"},
        {"story[0].track[0].cursor", 3, "cursor 3 is outside -1 .. 2"},
        {"story[0].track[0].key_count", 0x40000000, "a track's keys"},
        {"story[0].track_offset", 2, "not 4-byte aligned"},
        {"story_table[1].offset", size, "a story"},
        {"flow.template_size", 39, "cannot hold its 40-byte header"},
        {"flow.template_offset", size, "the flow's template"},
        {"unit[0].overrides", size - 8, "orientation overrides"},
        {"unit_script_data[0]", size - 4, "a unit's script data"},
        {"spline[1].point_count", 0x10000000, "a spline's points"},
        {"volume[0].triangles", 0x7fffffff, "a volume's triangles"},
        {"volume[1].point_count", 0x10000000, "a volume's points"},
        {"volume_unit[1].size", size, "a volume unit"},
        {"object_set_name[2]", size, "an object-set name"},
        {"unit_object_sets[1].offset", size - 4, "the units' object sets"},
        {"material_override[0].slot_count", 0x20000000, "material slots"},
        // The load writes the block's size at 0x9c and the header's pointers at 0xa0 after the check: nothing read
        // may lie there (a name ending on the size word would lose its terminator).
        {"header.light_overrides", 0xa0, "overlap the header's run-time words"},
        {"header.script_data", 0xa8, "overlap the header's run-time words"},
        {"object_set_name[0]", 0xa0, "overlap the header's run-time words"},
        {"object_set_name[0]", 0x9c, "overlap the header's run-time words"},
        {"header.navigation", 0x10, "the navigation data at 16 start inside the header"},
        {"header.entities", 0xa8, "the entity data at 168 start inside the header"},
    };
    for (const Case &c : cases) {
        LevelWritten written = good;
        corrupt_level_u32(written, c.field, c.value);
        expect_refused(written.bytes, c.field, c.reason);
    }
    // Tables are read as words; particle effects and nested levels carry 64-bit fields as well.
    struct Shift {
        const char *field;
        u32 by;
        const char *reason;
    };
    // The shift is the smallest that breaks the rule in question. Adding 2 spoils 4-byte
    // alignment, while adding 4 keeps it and spoils just the 8-byte alignment that 64-bit fields
    // need.
    const Shift shifts[] = {
        {"header.triggers", 2, "not 4-byte aligned"},
        {"header.particle_effects", 4, "not 8-byte aligned"},
        {"header.nested_levels", 4, "not 8-byte aligned"},
    };
    for (const Shift &shift : shifts) {
        LevelWritten written = good;
        // The new offset is taken relative to where the writer put the table, so it stays near its
        // real place and is refused for alignment rather than for leaving the block.
        u32 offset;
        std::memcpy(&offset, written.bytes.data() + level_offset(written, shift.field), 4);
        corrupt_level_u32(written, shift.field, offset + shift.by);
        expect_refused(written.bytes, shift.field, shift.reason);
    }
    // Both volume units naming the level unit's bytes: each is in the block, together they read more than it holds.
    LevelWritten repeated = good;
    u32 level_unit[2];
    // The level unit's offset and size are adjacent words in the header, so one 8-byte copy
    // fetches both.
    std::memcpy(level_unit, repeated.bytes.data() + level_offset(repeated, "header.level_unit_offset"), 8);
    for (const char *entry : {"volume_unit[0]", "volume_unit[1]"}) {
        corrupt_level_u32(repeated, std::string(entry) + ".offset", level_unit[0]);
        corrupt_level_u32(repeated, std::string(entry) + ".size", level_unit[1]);
    }
    expect_refused(repeated.bytes, "units sharing bytes", "the embedded units hold");
}

// A NaN or an infinity in any placement the level makes refuses the level, naming it and the record; so does one in
// the pose of a node of an embedded unit.
TEST(LevelResourceValidation, PosesThatAreNotFiniteAreRefused)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
    struct Case {
        const char *reason;
        void (*damage)(LevelDesc &level, f32 bad);
    };
    // Position, rotation, scale and matrix entries are each hit at least once, in records of
    // different kinds and indices, so that the index in the message is checked too. The two
    // override cases lie on either side of the node name, at bytes 4 and 20. The lambdas capture
    // nothing, which lets them be stored as plain function pointers.
    const Case cases[] = {
        {"unit 1 has a pose", [](LevelDesc &l, f32 bad) { l.units[1].position[2] = bad; }},
        {"unit 2 has a pose", [](LevelDesc &l, f32 bad) { l.units[2].rotation[3] = bad; }},
        {"unit 0 has a pose", [](LevelDesc &l, f32 bad) { l.units[0].scale[0] = bad; }},
        {"orientation override 0 has a pose",
         [](LevelDesc &l, f32 bad) { std::memcpy(l.units[0].orientation_overrides[0].data() + 20, &bad, 4); }},
        {"orientation override 0 has a pose",
         [](LevelDesc &l, f32 bad) { std::memcpy(l.units[0].orientation_overrides[0].data() + 4, &bad, 4); }},
        {"trigger 1 has a pose", [](LevelDesc &l, f32 bad) { l.triggers[1].pose[13] = bad; }},
        {"particle effect 0 has a pose", [](LevelDesc &l, f32 bad) { l.particle_effects[0].position[0] = bad; }},
        {"nested level 0 has a pose", [](LevelDesc &l, f32 bad) { l.nested_levels[0].scale[1] = bad; }},
        {"volume 2 has a pose", [](LevelDesc &l, f32 bad) { l.volumes[2].pose[12] = bad; }},
        {"its level unit: scene-graph node 1 has a pose",
         [](LevelDesc &l, f32 bad) {
             // The embedded unit is written anew as a complete resource with one bad node, so its
             // structure is intact and the pose is what gets it refused. The message must carry
             // both the level-unit prefix and the node's index.
             UnitResourceDesc unit = full_unit();
             unit.nodes[1].local[9] = bad;
             l.level_unit = write_unit_resource(unit).bytes;
         }},
    };
    for (const Case &c : cases)
        for (const f32 bad : {nan, -inf}) {
            LevelDesc desc = full_level();
            c.damage(desc, bad);
            expect_refused(write_level(desc).bytes, c.reason, c.reason);
        }
    // The override's node name sits among its pose's numbers and is not one of them.
    LevelDesc named = full_level();
    // Bytes 12 to 15 of the override receive the bit pattern of a NaN and the level must still
    // load. A check that treated the whole record as floats would refuse valid names.
    std::memcpy(named.units[0].orientation_overrides[0].data() + 12, &nan, 4);
    LoadedLevel level(write_level(named).bytes);
    EXPECT_NE(level.block, nullptr);
}

TEST(LevelResourceValidation, ShortBlocksNamesWithoutTheirNulAndBadScriptDataAreRefused)
{
    const std::vector<u8> good = write_level(full_level()).bytes;
    // One byte short of the 176-byte header, the longest input that must be refused before any
    // header field is read.
    std::vector<u8> header_only(good.begin(), good.begin() + 175);
    expect_refused(header_only, "175 bytes", "175 bytes cannot hold the 176-byte header");
    expect_refused({}, "no bytes", "0 bytes cannot hold");
    // The names come last: without the final byte the last name runs to the end of the block.
    std::vector<u8> cut(good.begin(), good.end() - 1);
    expect_refused(cut, "a set name without NUL", "object-set name 2");

    struct Case {
        const char *what;
        std::vector<u8> script_data;
        const char *reason;
    };
    // Value numbers in messages start at 0, so the bad type in the second value is "value 1". The
    // other cases claim far more than follows: a string of 65535 bytes, a path of 0xffffffff keys,
    // and 0xffffffff values with none present.
    const Case cases[] = {
        {"a value of a fourth type", ScriptDataWriter().number({1}, 1).raw({2}, 7, {}).bytes(), "value 1 has type 7"},
        {"a string longer than the block", ScriptDataWriter().raw({1}, 3, {0xff, 0xff, 0, 0}).bytes(),
         "the level's script data"},
        {"a path longer than the block", {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, "the level's script data"},
        {"more values than the block holds", {0xff, 0xff, 0xff, 0xff}, "the level's script data"},
    };
    for (const Case &c : cases) {
        LevelDesc desc = full_level();
        desc.object_sets.clear(); // the script data then ends the level
        desc.story_list.clear();
        desc.script_data = c.script_data;
        LevelWritten written = write_level(desc);
        // Put the level's script data at the end of the block, where the walk runs out of bytes.
        const u32 at = u32(written.bytes.size());
        // The bytes are appended a second time and the header redirected to that copy, so a walk
        // that trusts a false length runs straight off the end of the block instead of into other
        // level data.
        written.bytes.insert(written.bytes.end(), c.script_data.begin(), c.script_data.end());
        corrupt_level_u32(written, "header.script_data", at);
        expect_refused(written.bytes, c.what, c.reason);
    }
}

} // namespace level_resource_test
} // namespace ironfern::world_test
