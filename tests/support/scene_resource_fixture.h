// A scene resource description for tests and fuzz corpora: a skinned mesh, a padded mesh with an unknown skin, a
// second mesh of the first one's name, a triangle mesh and a convex mesh of cooked bytes from the cooked-mesh
// writer, a three-node graph and one skin over nodes 1 and 2. Plain values; any thread.
#pragma once

#include "writers/scene_resource_writer.h"

namespace ironfern::test {

inline constexpr u32 SCENE_HULL = 0x5001, SCENE_LID = 0x5002, SCENE_SKIN = 0x5100, SCENE_GROUND = 0x5200,
                     SCENE_ROCK = 0x5201;

SceneResourceDesc full_scene();

} // namespace ironfern::test
