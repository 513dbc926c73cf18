/*
 * Builds a small unit of three nodes, and a full unit that starts from it and fills the other
 * sections, so both share the same nodes and leading word. Sections refer to each other by index
 * or by name: the actor sits on node 1, and both joints name that actor, 0x3001. Order matters for
 * the meshes: the skin's table entry is computed from the number of geometries, so both must be
 * pushed first, which gives 2 + 1 = 3.
 */
#include "support/unit_resource_fixture.h"
#include "writers/flow_writer.h"

namespace ironfern::test {

namespace {

// The nodes form a chain, 0 to 1 to 2. World matrices are set by hand, not derived from the local
// poses: node 1 moves by 2 in its local pose while its world matrix keeps its default.
std::vector<UnitNodeDesc> three_nodes()
{
    std::vector<UnitNodeDesc> nodes(3);
    nodes[0].name = 0x1001;
    nodes[1].link_kind = 1;
    nodes[1].parent = 0;
    nodes[1].name = 0x1002;
    nodes[1].local[9] = 2.0f; // position x
    nodes[2].link_kind = 1;
    nodes[2].parent = 1;
    nodes[2].name = 0x1003;
    nodes[2].world[12] = 5.0f;
    return nodes;
}

} // namespace

UnitResourceDesc scene_graph_only_unit()
{
    UnitResourceDesc unit;
    unit.leading_word = 0xdeadbeef;
    unit.nodes = three_nodes();
    return unit;
}

UnitResourceDesc full_unit()
{
    UnitResourceDesc unit = scene_graph_only_unit();
    unit.geometries.push_back(make_triangle_geometry(4, {0, 1, 2, 2, 1, 3}, 2));
    unit.geometries[0].batches = {{0, 0, 1, 0}, {1, 1, 1, 0}};
    UnitGeometryDesc wide = make_triangle_geometry(3, {}, 1);
    wide.index_format = 1;
    wide.index_count = 3;
    // Writes each index as four bytes, lowest first, so index 2 becomes 2, 0, 0, 0. The geometry
    // was made without indices, which is why its format and count are set by hand as well.
    for (u32 i : {0u, 1u, 2u})
        for (u32 b = 0; b < 4; ++b)
            wide.index_data.push_back(u8(i >> (8 * b)));
    wide.batches = {{0, 0, 1, 0}};
    unit.geometries.push_back(wide);

    UnitSkinDesc skin;
    skin.offsets.resize(2);
    skin.offsets[1][12] = 3.0f;
    skin.nodes = {1, 2};
    skin.bone_sets = {{0, 1}, {1}};
    unit.skins.push_back(skin);

    unit.simple_animation_data = {1, 2, 3};
    unit.simple_animation_groups = {{0x10, {0, 1}}, {0x20, {2}}};

    // The first skin is table entry geometry count + 1.
    unit.meshes = {{0x2001, 1, 1, u32(unit.geometries.size() + 1), 3, {}}, {0x2002, 2, 2, 0, 1, {}}};

    UnitActorDesc actor;
    actor.name = 0x3001;
    actor.actor_template = 0x3100;
    actor.node = 1;
    actor.settings_override = 2.5f;
    // One shape for each type from 0 to 5. Material and first geometry value grow with the type,
    // so type 4 has 0x3204 and 14, and a shape read out of order shows.
    for (u32 type = 0; type <= 5; ++type) {
        UnitShapeDesc shape;
        shape.type = type;
        shape.material = 0x3200 + type;
        shape.geometry = {10 + type, 20, 30, 40, 50};
        shape.geometry_flag = 7;
        if (type >= 3)
            shape.cooked_data = {u8(type), 0xcc, 0xdd};
        actor.shapes.push_back(shape);
    }
    actor.values = {1, 2, 3, 4, 5, 6};
    unit.actors.push_back(actor);

    UnitCameraDesc camera;
    camera.name = 0x4001;
    camera.node = 2;
    camera.mode = 1;
    camera.eyes[0] = 0.8f;
    camera.eye_kinds = {1, 2};
    unit.cameras.push_back(camera);

    UnitLightDesc light;
    light.name = 0x5001;
    light.values = {1, 0.5f, 0.25f, 2, 0, 10, 0, 0.3f, 0.6f, 0, 0.001f};
    light.type = 1;
    light.flags = 0x1;
    light.material = 0x5555;
    unit.lights.push_back(light);

    // The two steps meet at 0.5: the first goes from 1.0 to 0.5, the second from 0.5 to 0.
    unit.lod_objects.push_back({0x6001, 0, {{1.0f, 0.5f, {0}}, {0.5f, 0.0f, {1}}}, {}, 1});

    UnitTerrainDesc terrain;
    terrain.name = 0x7001;
    terrain.patches = {{1, 2, 3, 4, 5, 6}};
    for (u32 l = 0; l < 2; ++l) {
        UnitTerrainLayerDesc layer;
        layer.name = 0x7100 + l;
        layer.channel_values[2] = 0x7200 + l;
        // Layer 0 gets one record and layer 1 gets two, so a count taken from the wrong layer
        // shows.
        layer.records.resize(l + 1, {9, 8, 7, 6, 5});
        terrain.layers.push_back(layer);
    }
    terrain.data = {4, 3, 2, 1};
    unit.terrains.push_back(terrain);

    UnitJointDesc joint_with_extra;
    joint_with_extra.name = 0x8001;
    joint_with_extra.first_actor = 0x3001;
    joint_with_extra.kind = 0;
    joint_with_extra.extra = 99;
    // A copy, so it keeps the first actor and the extra value of 99; the name, the kind and one
    // value are changed.
    UnitJointDesc joint_without = joint_with_extra;
    joint_without.name = 0x8002;
    joint_without.kind = 1;
    joint_without.values[24] = 25;
    unit.joints = {joint_with_extra, joint_without};
    unit.movers = {{0x9001, {1, 2, 3, 4, 5, 6}}};
    unit.named_string_pairs = {{0xa001, "key", "value"}, {0xa002, "", "second only"}};
    unit.has_bones = 1;
    unit.state_machine = "units/state_machine";
    unit.script_data = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    unit.visibility_groups = {{0xb001, {0, 1}}, {0xb002, {1}}};
    // A flow without nodes, its 48-byte defaults marked past their header.
    test::FlowDesc flow;
    flow.instance_template.assign(48, 0);
    unit.flow_resource = test::write_flow(flow).bytes;
    unit.flow_data.assign(48, 0);
    // These bytes match the flow's instance template except for this one, which tells the two
    // 48-byte blocks apart.
    unit.flow_data[44] = 7;
    unit.geometry_data_table = write_geometry_data_table({{0, write_leaf_triangle_tree(2)}});
    // This block and the next differ in length and fill, 40 bytes of 0xee and 16 of 0xab, so bytes
    // read from the wrong one are recognised.
    unit.discarded_physics_block = std::vector<u8>(40, 0xee);
    unit.physics_data = std::vector<u8>(16, 0xab);
    unit.default_material = 0xc0ffee;
    unit.material_slots = {{0x100, 0xd001}, {0x101, 0xd002}};
    unit.cloth_data = {1};

    UnitVehicleDesc vehicle;
    vehicle.header = {1, 2, 3, 4};
    vehicle.a_pairs = {{1, 2}};
    vehicle.list = {7, 8, 9};
    vehicle.pairs = {{3, 4}, {5, 6}};
    UnitVehiclePartDesc part;
    part.first = 11;
    part.pairs = {{12, 13}};
    part.flag = 1;
    part.list = {14};
    part.tail[13] = 15;
    vehicle.parts = {part, part};
    unit.vehicles.push_back(vehicle);
    unit.bones_resource = 0xb0be5;
    return unit;
}

} // namespace ironfern::test
