// The "animation_blender" component: one AnimationBlender per entity, made for a "bones" resource, with the writer
// that puts the blend into the entity's scene graph; root motion of the blend moves the entity's transform. Each
// world owns one over its resource manager, clip players, transform and scene-graph components; the component owns
// every blender and writer (from its allocator). Before a blender goes it tells its blender listener (the
// state-machine component), which must drop what drives that blender. Main thread only. A "bones" resource that
// cannot be had is a warning ("AnimationBlenderComponent") that changes nothing; spawn data that does not hold what
// it claims is an error and the rest of the spawn is skipped.
#pragma once

#include "entity/single_instance_component_manager.h"

namespace ironfern {

class AnimationBlender;
class AnimationBlenderToSceneGraph;
class AnimationPlayer;
class ResourceManager;
class SceneGraph;
class SceneGraphComponent;
class TransformComponent;
struct BonesResource;

// made false: the entity's blender is about to go (it is still valid); made true: it has a new one.
using BlenderChanged = void (*)(void *user, Entity entity, bool made);

class AnimationBlenderComponent : public SingleInstanceComponentManager {
public:
    static constexpr u32 TYPE = 0xea3c072du; // IdString32("animation_blender")
    static constexpr u32 SPAWN_ENTRY_SIZE = 8;

    // resource_manager and scene_graphs may be null (no bones can be had; every writer gets no graph).
    AnimationBlenderComponent(ResourceManager *resource_manager, AnimationPlayer &players,
                              TransformComponent &transforms, SceneGraphComponent *scene_graphs, Allocator &backing);
    ~AnimationBlenderComponent() override;

    u32 component_type() const override { return TYPE; }
    // "bones" (a string): set_bones with that resource.
    void set_property(u32 instance, u32 key, const PropertyValue &value) override;
    PropertyValue get_property(u32, u32, Allocator &) override { return PropertyValue::none(); }
    // Per instance: u64 "bones" resource name.
    void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
               u32 data_size) override;

    // A new blender and writer for bones replace the instance's; null bones change nothing.
    void set_bones(u32 instance, const BonesResource *bones);
    // The "bones" resource of that name, or null with a warning.
    const BonesResource *fetch_bones(u64 name) const;
    // Every blender steps, writes its graph and drops finished animations; an active one then queues its graph
    // (root mode 0) or moves its transform by the root delta.
    void update(f32 dt);

    AnimationBlender *blender(u32 instance) const { return instance_in_use(instance) ? m_blenders[instance] : nullptr; }
    AnimationBlenderToSceneGraph *writer(u32 instance) const
    {
        return instance_in_use(instance) ? m_writers[instance] : nullptr;
    }
    void set_blender_listener(BlenderChanged listener, void *user)
    {
        m_listener = listener;
        m_listener_user = user;
    }

protected:
    void on_create(u32 instance) override;
    void on_destroy(u32 instance) override;
    void on_move(u32, u32) override {}
    void move_instance_data(u32 to, u32 from) override;
    u32 instance_data_size() const override { return 16; }
    void relocate_instance_data(void *area, u32 capacity, u32 count) override;

private:
    static void on_graph_released(void *user, Entity entity, SceneGraph *graph);
    SceneGraph *graph_of(Entity entity) const;
    void release(u32 instance);

    ResourceManager *m_resource_manager;
    AnimationPlayer *m_players;
    TransformComponent *m_transforms;
    SceneGraphComponent *m_scene_graphs;
    BlenderChanged m_listener = nullptr;
    void *m_listener_user = nullptr;
    AnimationBlender **m_blenders = nullptr;
    AnimationBlenderToSceneGraph **m_writers = nullptr;
    u32 m_bones_key;
};

} // namespace ironfern
