// Units with bones and clips compiled by the data tool and read back with the engine's own readers: the unit names
// its bones resource, which lists the bones; a clip moves bones by name, passes through its keys, starts unkeyed
// channels at the bone's node pose and lists its events in time order; every refused source is named by file, line
// and key.
#include "animation_source.h"
#include "unit_source.h"

#include "animation/animation_resource.h"
#include "animation/bones_resource.h"
#include "animation/clip_decoder.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace animation_source_test {

// The compile functions take the source in this vector and leave the compiled resource in its
// place, so each compile needs a fresh copy of the text. The terminating zero is not included.
std::vector<u8> bytes_of(const std::string &text)
{
    return std::vector<u8>(text.begin(), text.end());
}

// The lid sits half a metre up and turned a quarter round z; the bones list it after the root.
const char *const CRATE = R"(
    nodes = [
        { name = "root" }
        { name = "lid", parent = "root", position = [0, 0.5, 0], rotation = [0, 0, 0.70710678, 0.70710678] }
        { name = "knob", parent = "lid" }
    ]
    bones = ["root", "lid"]
)";

// Hands the bones to tests that compile clips; the compiled unit itself is dropped. The check is
// an EXPECT because ASSERT works only in functions that return void.
std::vector<UnitBone> crate_bones()
{
    std::vector<u8> bytes = bytes_of(CRATE);
    std::vector<UnitBone> bones;
    EXPECT_TRUE(compile_unit_source("units/crate.unit", bytes, &bones));
    return bones;
}

TEST(UnitBones, TheUnitNamesItsBonesResourceWhichListsTheBonesInOrder)
{
    std::vector<u8> bytes = bytes_of(CRATE);
    std::vector<UnitBone> bones;
    ASSERT_TRUE(compile_unit_source("units/crate.unit", bytes, &bones));
    SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
        default_allocator()->make_new<MemoryInputStream>(bytes.data(), bytes.size()), *default_allocator());
    StreamReader reader(*default_allocator(), stream);
    UnitResource *unit = default_allocator()->make_new<UnitResource>(*default_allocator());
    const char *error = nullptr;
    // An EXPECT, so that a failed read still goes on to make_delete; an ASSERT would leave the
    // test at once and leak the unit.
    EXPECT_TRUE(unit->read(reader, error)) << error;
    EXPECT_EQ(unit->has_bones, 1);
    // The bones resource takes the unit's path without its extension: units/crate.unit gives
    // units/crate.
    EXPECT_EQ(unit->bones_resource, IdString64("units/crate").id);
    default_allocator()->make_delete(unit);

    ASSERT_EQ(bones.size(), 2u);
    EXPECT_EQ(bones[1].name, "lid");
    EXPECT_FLOAT_EQ(bones[1].position.y, 0.5f);
    // A quarter turn is 90 degrees, and its quaternion holds the sine of half the angle: sin 45 =
    // 0.70710678.
    EXPECT_NEAR(bones[1].rotation.z, 0.70710678f, 1e-6f);
    const std::vector<u8> resource = write_bones_resource(bones);
    // The resource is read in place through a cast below, so it has to pass the check first, and
    // the vector must outlive the reference into it.
    ASSERT_TRUE(check_bones_resource(resource.data(), resource.size(), "units/crate"));
    const auto &read = *reinterpret_cast<const BonesResource *>(resource.data());
    EXPECT_EQ(read.bone_count(), 2u);
    EXPECT_EQ(read.bone_name(0), IdString32("root").id);
    EXPECT_EQ(read.bone_name(1), IdString32("lid").id);
    EXPECT_EQ(read.lod_count(), 1u);
    EXPECT_EQ(read.lod_bone_count(0), 2u);

    // A unit without bones is not animated.
    std::vector<u8> plain = bytes_of("nodes = [{ name = \"root\" }]");
    // The list still holds the crate's two bones here, so the compile has to empty it, not just
    // add nothing.
    ASSERT_TRUE(compile_unit_source("units/plain.unit", plain, &bones));
    EXPECT_TRUE(bones.empty());
}

TEST(AnimationSource, TheClipPassesThroughItsKeysAndStartsUnkeyedChannelsAtTheNodePose)
{
    const std::vector<UnitBone> bones = crate_bones();
    // Captures the bones by reference and hands out a pointer to them, so they must outlive each
    // compile that uses it. Names other than units/crate find nothing.
    const FindBones find = [&](const std::string &name) { return name == "units/crate" ? &bones : nullptr; };
    // The lid rises and falls; its scale starts doubled (a key at 0) and shrinks back; its rotation is not keyed.
    std::vector<u8> bytes = bytes_of(R"(
        unit = "units/crate"
        length = 2
        bones = [
            { name = "lid",
              position = [{ time = 1, value = [0, 0.75, 0] }, { time = 2, value = [0, 0.5, 0] }]
              scale = [{ time = 0, value = [2, 2, 2] }, { time = 2, value = [1, 1, 1] }] }
        ]
        events = [{ time = 1.5, name = "late" }, { time = 0.5, name = "early" }]
    )");
    ASSERT_TRUE(compile_animation_source("units/crate_bob.animation", find, bytes));
    ASSERT_TRUE(check_animation_resource(bytes.data(), bytes.size(), "units/crate_bob"));
    const auto &clip = *reinterpret_cast<const AnimationResource *>(bytes.data());
    EXPECT_EQ(clip.bone_count(), 2u);
    EXPECT_FLOAT_EQ(clip.length(), 2.0f);
    // Stops the test before an event is read by an index the clip does not have.
    ASSERT_EQ(clip.event_count(), 2u);
    // The source lists "late" before "early", so this order can only come from sorting by time.
    EXPECT_EQ(clip.event(0).id, IdString32("early").id);
    EXPECT_FLOAT_EQ(clip.event(0).time, 0.5f);
    EXPECT_EQ(clip.event(1).id, IdString32("late").id);

    ClipDecoder *decoder = ClipDecoder::create(*default_allocator(), 2, 0);
    // Each call returns the place in the key stream where the next one goes on. The pointer has to
    // be carried from reset through every advance, and the times below ascend.
    const u8 *stream = decoder->reset(clip.sections().key_data);
    // A negative lid_scale means the scale is not checked at that time.
    struct Expected {
        f32 time, lid_y, lid_scale;
    };
    // At 0 the lid is at 0.5, its node position, since its first position key comes at 1; the keys
    // then give 0.75 and 0.5. The scale is checked at its two keys, 2 at the start and 1 at the
    // end. Time 1 falls between them, so its value is left open.
    for (const Expected &e : {Expected{0.0f, 0.5f, 2.0f}, Expected{1.0f, 0.75f, -1.0f}, Expected{2.0f, 0.5f, 1.0f}}) {
        stream = decoder->advance(stream, e.time);
        EXPECT_NEAR(decoder->position(1).y, e.lid_y, 1e-5f) << e.time;
        if (e.lid_scale > 0) {
            EXPECT_NEAR(decoder->scale(1).x, e.lid_scale, 1e-5f) << e.time;
        }
        // The clip has no rotation keys, so the lid keeps the quarter turn of its node throughout.
        EXPECT_NEAR(decoder->rotation(1).z, 0.70710678f, 1e-5f) << e.time;
        // The root has no entry in the clip and stays at its node position.
        EXPECT_NEAR(decoder->position(0).y, 0.0f, 1e-6f) << e.time;
    }
    // No ASSERT stands between create and here, so a failed check in the loop cannot skip the
    // release.
    ClipDecoder::destroy(*default_allocator(), decoder);
}

// One source that must not compile. The clip flag picks the compiler and with it the file name,
// bad.animation or bad.unit, that the message has to start with.
struct Refused {
    bool clip;
    const char *text;
    const char *message; // a part of stderr: file, line and key, then why
};

TEST(AnimationSource, RefusedBonesAndClipsNameTheFileTheLineAndTheKey)
{
    const char *const lid = "nodes = [{ name = \"root\" }\n{ name = \"lid\", parent = \"root\" }]\n";
    const std::string good_unit = std::string(lid);
    const Refused cases[] = {
        {false, "nodes = [{ name = \"root\" }]\nbones = [\"root\", \"lod\"]",
         "bad.unit:2: bones[1]: no node named \"lod\""},
        {false, "nodes = [{ name = \"root\" }]\nbones = [\"root\",\n \"root\"]",
         "bad.unit:3: bones[1]: \"root\" is listed twice"},
        {false, "nodes = [{ name = \"root\" }]\nbones = []", "bad.unit:2: bones: a unit's bones are 1 to"},
        {false, "nodes = [{ name = \"root\" }]\nbones = [3]", "bad.unit:2: bones[0]: not a text"},
        {false, "nodes = [{ name = \"root\" }\n{ name = \"lid\", parent = \"root\" }]\nbones = [\n\"lid\", \"root\"]",
         "bad.unit:4: bones[0]: the first bone is the unit's root node (\"root\", the first node), not \"lid\""},
        {false, "nodes = [{ name = \"root\" }\n{ name = \"lid\", parent = \"root\" }]\nbones = [\"lid\"]",
         "bad.unit:3: bones[0]: the first bone is the unit's root node (\"root\", the first node), not \"lid\""},
        {true, "unit = \"units/barrel\"\nlength = 1", "bad.animation:1: unit: no unit \"units/barrel\" with bones"},
        {true, "length = 1", "bad.animation:1: unit: \"unit\" is missing"},
        {true, "unit = \"units/crate\"\nlength = 0", "bad.animation:2: length: a clip lasts longer than 0 seconds"},
        {true, "unit = \"units/crate\"", "bad.animation:1: length: \"length\" is missing"},
        {true, "unit = \"units/crate\"\nlength = 1\nloop = true", "bad.animation:3: loop: unknown key; a clip takes"},
        {true, "unit = \"units/crate\"\nlength = 1\nbones = [\n{ name = \"knob\" }]",
         "bad.animation:4: bones[0].name: \"units/crate\" has no bone named \"knob\""},
        {true, "unit = \"units/crate\"\nlength = 1\nbones = [{ name = \"lid\" }\n{ name = \"lid\" }]",
         "bad.animation:4: bones[1].name: a second entry for the bone \"lid\""},
        {true,
         "unit = \"units/crate\"\nlength = 1\nbones = [{ name = \"lid\", position = [\n"
         "{ time = 0.5, value = [0, 1, 0] }\n{ time = 0.5, value = [0, 2, 0] }] }]",
         "bad.animation:5: bones[0].position[1].time: keys of a channel ascend in time"},
        {true,
         "unit = \"units/crate\"\nlength = 1\nbones = [{ name = \"lid\", position = [\n"
         "{ time = 2, value = [0, 1, 0] }] }]",
         "bad.animation:4: bones[0].position[0].time: a time of the clip is from 0 to its length"},
        {true,
         "unit = \"units/crate\"\nlength = 1\nbones = [{ name = \"lid\", rotation = [\n"
         "{ time = 1, value = [0, 0, 1] }] }]",
         "bad.animation:4: bones[0].rotation[0].value: holds 4 numbers, not 3"},
        {true,
         "unit = \"units/crate\"\nlength = 1\nbones = [{ name = \"lid\", rotation = [\n"
         "{ time = 1, value = [0, 0, 0, 0] }] }]",
         "bad.animation:4: bones[0].rotation[0].value: a rotation quaternion cannot be zero"},
        {true, "unit = \"units/crate\"\nlength = 1\nbones = [{ name = \"lid\", scale = [{ time = 1 }] }]",
         "bad.animation:3: bones[0].scale[0]: \"value\" is missing"},
        {true, "unit = \"units/crate\"\nlength = 1\nevents = [{ time = 0.5 }]",
         "bad.animation:3: events[0]: \"name\" is missing"},
        {true, "unit = \"units/crate\"\nlength = 1\nevents = [\n{ time = -1, name = \"a\" }]",
         "bad.animation:4: events[0].time: a time of the clip is from 0 to its length"},
    };
    // The clip cases need a valid unit to refer to. This one has the bones root and lid, so a clip
    // that names "knob" fails on the bone and not on the unit.
    std::vector<u8> crate = bytes_of(good_unit + "bones = [\"root\", \"lid\"]");
    std::vector<UnitBone> bones;
    ASSERT_TRUE(compile_unit_source("units/crate.unit", crate, &bones));
    // Knows units/crate alone, which makes the case with units/barrel fail at its unit key.
    const FindBones find = [&](const std::string &name) { return name == "units/crate" ? &bones : nullptr; };
    for (const Refused &c : cases) {
        std::vector<u8> bytes = bytes_of(c.text);
        // Capturing anew for each case means a message can only come from that case's own compile.
        testing::internal::CaptureStderr();
        const bool compiled =
            c.clip ? compile_animation_source("bad.animation", find, bytes) : compile_unit_source("bad.unit", bytes);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(compiled) << c.text;
        // Searches for a part of the output, so an expected message may stop early, as "a unit's
        // bones are 1 to" does before the limit.
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << "\nstderr: " << err;
    }
}

// A unit naming a clip as its simple animation carries the compiled clip and maps each bone to its node, by the
// clip's name; compiled without clips it carries none, and a clip the tree lacks, or a unit without bones, is refused.
TEST(UnitBones, ASimpleAnimationCarriesItsClipAndMapsTheBonesToTheirNodes)
{
    // The knob stands between the root and the lid, so bone and node numbers differ: the lid is
    // bone 1 but node 2.
    const std::string source = std::string(R"(
    nodes = [
        { name = "root" }
        { name = "knob", parent = "root" }
        { name = "lid", parent = "root" }
    ]
    bones = ["root", "lid"]
)") + "simple_animation = \"units/crate_open\"\n";
    // Any bytes will do, since the test only compares them with what the unit carries.
    const std::vector<u8> clip = {1, 2, 3, 4};
    const FindClip find_clip = [&clip](const std::string &name) -> const std::vector<u8> * {
        return name == "units/crate_open" ? &clip : nullptr;
    };
    std::vector<u8> bytes = bytes_of(source);
    std::string wanted;
    // Without a clip finder the compile succeeds and reports the name of the clip it wants. The
    // second compile gets a finder and puts the clip into the unit.
    ASSERT_TRUE(compile_unit_source("units/crate.unit", bytes, nullptr, {}, &wanted));
    EXPECT_EQ(wanted, "units/crate_open");
    // The first compile replaced the source with its result, so the text is copied again.
    bytes = bytes_of(source);
    ASSERT_TRUE(compile_unit_source("units/crate.unit", bytes, nullptr, {}, nullptr, &find_clip));
    SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
        default_allocator()->make_new<MemoryInputStream>(bytes.data(), bytes.size()), *default_allocator());
    StreamReader reader(*default_allocator(), stream);
    UnitResource *unit = default_allocator()->make_new<UnitResource>(*default_allocator());
    const char *error = nullptr;
    EXPECT_TRUE(unit->read(reader, error)) << error;
    EXPECT_EQ(std::vector<u8>(unit->simple_animation_data.begin(), unit->simple_animation_data.end()), clip);
    const i32 group = unit->simple_animation_group_index(IdString32("units/crate_open").id);
    // The index is signed; a negative one must stop the test before the cast to u32 turns it into
    // a huge index.
    ASSERT_GE(group, 0);
    const Array<u32> &map = unit->simple_animation_groups[u32(group)].list;
    // Entry i is the node of bone i: root is node 0 and lid is node 2. A map that merely counted
    // the bones would give 0 and 1.
    EXPECT_EQ(std::vector<u32>(map.begin(), map.end()), (std::vector<u32>{0, 2}));
    default_allocator()->make_delete(unit);

    // A finder that knows no clip differs from passing none: the first compile above had no finder
    // and succeeded, while this one has to be refused.
    const FindClip none = [](const std::string &) -> const std::vector<u8> * { return nullptr; };
    bytes = bytes_of(source);
    EXPECT_FALSE(compile_unit_source("units/crate.unit", bytes, nullptr, {}, nullptr, &none));
    // This unit has no bones, so its simple animation is refused even without a finder.
    bytes = bytes_of("nodes = [{ name = \"root\" }]\nsimple_animation = \"units/crate_open\"");
    EXPECT_FALSE(compile_unit_source("units/plain.unit", bytes));
}

} // namespace animation_source_test
} // namespace ironfern::data_tool
