/*
 * Builds a single LevelDesc from literal values, plus byte blocks made by the unit, navigation,
 * script data and entity writers. Tables refer to each other by unit index or by hashed name, so
 * the units come first and later entries use indices 0 to 2. Volumes go through one helper that
 * places the same square at different x positions. The entity block is assembled on the side and
 * stored as finished bytes.
 */
#include "support/level_fixture.h"

#include "foundation/id_string.h"
#include "support/unit_resource_fixture.h"
#include "writers/entity_writer.h"
#include "writers/navigation_mesh_writer.h"

namespace ironfern::test {

// These are const at namespace scope, which would normally keep them private to this file. The
// extern declaration in the header gives them external linkage, so the tests can link to them.
const u32 SET_A = IdString32("A").id;
const u32 SET_B = IdString32("B").id;
const u32 SET_C = IdString32("C").id;
const u32 VOLUME_ZONE = IdString32("zone").id;
const u32 VOLUME_OTHER = IdString32("other").id;
const u32 STORY_INTRO = IdString32("intro").id;
const u32 STORY_OUTRO = IdString32("outro").id;
const u32 SPLINE_PATH = IdString32("path").id;
const u32 SPLINE_RAIL = IdString32("rail").id;

namespace level_fixture_detail {

// The outline and bounds stay in local space and only the pose moves the volume. With x = 5 the
// local corner (1, 1) lands at x = 6, and the inverse pose holds -5 to bring it back.
LevelVolumeDesc square_volume(u32 name, f32 x)
{
    LevelVolumeDesc v;
    v.name = name;
    v.pose[12] = x;
    v.inverse_pose[12] = -x;
    v.bounds_min = {0, 0, -1};
    v.bounds_max = {1, 1, 1};
    v.total_area = 1;
    v.points = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // Both triangles index into points and share the diagonal from corner 0 to corner 2. Their
    // leading values, 0.5 + 0.5, add up to total_area, so change them together.
    v.triangles = {{0.5f, 0, 1, 2}, {0.5f, 0, 2, 3}};
    return v;
}

} // namespace level_fixture_detail

// Each call builds a new description, so a test can alter its own result without affecting another
// test.
LevelDesc full_level()
{
    using namespace level_fixture_detail;
    LevelDesc level;
    level.units.resize(3);
    for (u32 i = 0; i < 3; ++i) {
        LevelUnitDesc &u = level.units[i];
        u.id = 0x100 + i;
        u.name = 0x200 + i;
        u.resource = IdString64("units/crate").id;
        u.position = {f32(i), 2, 3};
    }
    level.units[0].material = IdString64("materials/red").id;
    level.units[0].orientation_overrides.resize(1);
    level.units[0].orientation_overrides[0][0] = 7;
    level.units[0].object_sets = {SET_A};
    level.units[0].script_data =
        ScriptDataWriter().number({1}, 2.5f).string({2}, "hello").boolean({3}, true).bytes();
    level.units[1].object_sets = {SET_B, SET_C};
    level.background_unit_count = 1;

    LevelLightOverrideDesc light;
    light.unit_index = 0;
    light.light = 0x3001;
    light.description[56] = 9; // the material name's low byte
    level.light_overrides = {light};
    LevelCameraOverrideDesc camera;
    camera.unit_index = 1;
    camera.camera = 0x3002;
    level.camera_overrides = {camera};
    // The second value for unit 0 is a raw number whose eight bytes all differ, so a truncated or
    // byte-swapped copy cannot compare equal.
    level.material_overrides = {{0, {{0x4001, IdString64("materials/blue").id}, {0x4002, 0x1122334455667788ull}}},
                                {1, {{0x4003, IdString64("materials/green").id}}}};

    level.level_unit = write_unit_resource(full_unit()).bytes;
    level.volume_units = {write_unit_resource(scene_graph_only_unit()).bytes,
                          write_unit_resource(scene_graph_only_unit()).bytes};

    LevelTriggerDesc trigger;
    trigger.flow_node = 2;
    trigger.object_sets = {SET_A};
    level.triggers = {trigger, LevelTriggerDesc{}};
    level.unit_flow_bindings = {{0, 3}, {2, 4}};
    level.entity_flow_bindings = {{0, 5}};
    level.navigation = write_navigation_mesh(navigation_grid(2, 1));
    level.scatter = std::vector<u8>(8, 0x53);
    // Two entities, the first a placed root with a child below it.
    EntityWriter entities;
    entities.entity();
    entities.entity(0);
    // Not a 4x4 matrix: nine rotation values (identity), then position (1, 2, 3), scale (1, 1, 1)
    // and a closing 0.
    const f32 pose[16] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 1, 1, 1, 0};
    std::vector<u8> poses = transform_record(pose);
    const std::vector<u8> child = transform_record(pose);
    // The root's record comes first and the child's second, in the same order as the instance
    // calls below.
    poses.insert(poses.end(), child.begin(), child.end());
    entities.component(0x69e14b13u /* transform */).instance(0, 0xe1, 0).instance(1, 0xe2, 0).data(poses);
    level.entities = entities.bytes();
    level.script_data = ScriptDataWriter().number({10}, 1.0f).string({11}, "level").bytes();

    LevelParticleEffectDesc effect;
    effect.effect = IdString64("effects/smoke").id;
    effect.spawn_on_load = 1;
    effect.object_sets = {SET_C};
    level.particle_effects = {effect, LevelParticleEffectDesc{}};

    level.splines = {{SPLINE_PATH, {{0, 0, 0}, {1, 0, 0}}}, {SPLINE_RAIL, {{0, 1, 0}, {0, 2, 0}, {0, 3, 0}}}};
    // The two volumes named VOLUME_ZONE are not neighbours: the other one lies between them, so a
    // search by name has to go on past the first match to find both.
    level.volumes = {square_volume(VOLUME_ZONE, 0), square_volume(VOLUME_OTHER, 5), square_volume(VOLUME_ZONE, 10)};

    // These strings must hash to SET_A, SET_B and SET_C, which the units, triggers, effects and
    // sound items use to refer to them.
    level.object_sets = {"A", "B", "C"};
    // A sphere in set A and a turned box, both playing "ambience".
    level.sound_scape_items.resize(2);
    level.sound_scape_items[0].event = IdString32("ambience").id;
    level.sound_scape_items[0].pose[12] = 2.0f;
    level.sound_scape_items[0].size = {3, 0, 0};
    level.sound_scape_items[0].object_sets = {SET_A};
    level.sound_scape_items[1].event = IdString32("ambience").id;
    // A quarter turn about z with the translation in the last row: the local point (1, 0, 0) lands
    // at (-4, 1, 1).
    level.sound_scape_items[1].pose = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, -4, 0, 1, 1};
    level.sound_scape_items[1].shape = 1;
    level.sound_scape_items[1].size = {2, 1, 1};
    level.sound_scape_items[1].range = 30;
    level.sound_scape_items[1].positioning = 1;
    level.sound_scape_items[1].max_wait = 0.5f;
    level.nested_levels = {{0x77, IdString64("levels/inner").id, {1, 1, 1}, {0, 0, 0, 1}, {1, 1, 1}}};

    LevelStoryDesc intro;
    intro.name = STORY_INTRO;
    intro.end_time = 10;
    LevelStoryChannelDesc node_channel;
    node_channel.kind = 0;
    node_channel.unit_index = 0;
    // Time and value alternate: 1 at time 0, then 2 at time 10, which is the story's end time.
    node_channel.keys = {0, 1, 10, 2}; // two keys of one value
    LevelStoryChannelDesc component_channel;
    component_channel.kind = 2;
    component_channel.component_key = 0xabcdef0123456789ull;
    component_channel.value_width = 4;
    component_channel.interpolation = 1;
    // A key takes one time plus value_width values, so a width of 4 needs five numbers: time 0,
    // then 0, 0, 0, 1.
    component_channel.keys = {0, 0, 0, 0, 1};
    intro.channels = {node_channel, component_channel};
    intro.tracks = {{0x51, 0, {1, 5}}};
    LevelStoryDesc outro;
    outro.name = STORY_OUTRO;
    outro.end_time = 2;
    LevelStoryChannelDesc sub_object;
    sub_object.kind = 1;
    sub_object.unit_index = 2;
    sub_object.keys = {0, 3};
    outro.channels = {sub_object};
    outro.tracks = {{0x52, -1, {}}};
    level.story_list = {intro, outro};
    return level;
}

} // namespace ironfern::test
