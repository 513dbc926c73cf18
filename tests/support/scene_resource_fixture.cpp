/*
 * Assembles one scene description by value, whose parts refer to each other by id or index. The
 * first mesh names the skin that is pushed last, and that skin lists nodes 1 and 2, which are set
 * up before it.
 */
#include "support/scene_resource_fixture.h"

#include "writers/physx_cooked_writer.h"

namespace ironfern::test {

SceneResourceDesc full_scene()
{
    SceneResourceDesc scene;
    // Gives each of the 80 bytes written its own value, 0xa0 up to 0xef, so a shifted or dropped
    // byte shows.
    for (u32 i = 0; i < 80; ++i)
        scene.header[i] = u8(0xa0 + i);
    scene.meshes.push_back({SCENE_HULL, SCENE_SKIN, make_triangle_geometry(4, {0, 1, 2, 2, 1, 3}, 2), 0});
    // The record is shorter than its chunk: the next chunk starts where the size says.
    scene.meshes.push_back({SCENE_LID, 0x7777, make_triangle_geometry(3, {0, 1, 2}), 12});
    scene.meshes.push_back({SCENE_HULL, 0, make_triangle_geometry(3, {0, 2, 1}), 0});
    scene.triangle_meshes.push_back(
        {SCENE_GROUND, write_cooked_triangle_mesh({{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 10, 0}}, {0, 1, 2, 2, 1, 3})});
    scene.convex_meshes.push_back({SCENE_ROCK, write_cooked_convex_mesh(box_corners({1, 1, 1}))});
    scene.nodes.resize(3);
    scene.nodes[1].name = 0x1002;
    scene.nodes[1].local[9] = 2.0f;
    scene.nodes[1].world[12] = 2.0f;
    scene.nodes[2].link_kind = 1;
    scene.nodes[2].parent = 1;
    scene.nodes[2].name = 0x1003;
    UnitSkinDesc skin;
    skin.offsets.resize(2);
    skin.offsets[1][12] = 3.0f;
    skin.nodes = {1, 2};
    skin.bone_sets = {{0, 1}, {1}};
    scene.skins.push_back({SCENE_SKIN, skin});
    return scene;
}

} // namespace ironfern::test
