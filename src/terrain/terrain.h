// The game-side terrain of a unit, as the engine has it before the terrain subsystem exists: it keeps its
// description, the node that places it (description word 2) and its culling flags (word 4: 0x1 viewport, 0x2
// shadow caster; neither means no render side), and resolves no textures, materials or decoration meshes. The unit
// makes it from the unit's allocator, registers it with the world's RenderWorldProxy when the flags ask for it,
// hands it to the world's terrain decoration and frees it. Main thread only. The subsystem that replaces this keeps
// these names.
#pragma once

#include "terrain/terrain_description.h"

namespace ironfern {

class MaterialResource;
class SceneGraph;
class StateReflectionStream;
class World;

class Terrain {
public:
    static constexpr u32 RENDER_FLAGS = 0x3u;

    Terrain(Allocator &allocator_in, const TerrainDescription &description_in, const MaterialResource *, World &)
        : allocator(&allocator_in), description(&description_in), node(description_in.second_word),
          flags(description_in.third_word)
    {}
    Terrain(const Terrain &) = delete;
    Terrain &operator=(const Terrain &) = delete;

    bool needs_render_side() const { return (flags & RENDER_FLAGS) != 0; }
    u32 name() const { return description->name; }
    // Posted to the render side for a terrain that has one; nothing is kept here.
    void set_visibility(u8) {}

    i32 handle = -1;
    StateReflectionStream *const *stream_link = nullptr;
    Allocator *allocator;
    const TerrainDescription *description;
    const SceneGraph *scene_graph = nullptr;
    u32 node;
    u32 flags;
};

} // namespace ironfern
