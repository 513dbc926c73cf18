/*
 * Gives each entity instance a blender for a bones resource and a writer that carries the blended
 * pose into the entity's scene graph. Both are made together in set_bones and go together in
 * release, whether a property, spawn data or the state machine component asks for it. update then
 * steps the blenders and turns root motion into movement of the transform. A registered listener
 * hears of a blender before it goes and after it is made, while a released scene graph only gets
 * its writer replaced.
 */
#include "entity/animation_blender_component.h"

#include "animation/animation_blender.h"
#include "animation/animation_blender_to_scene_graph.h"
#include "animation/bones_resource.h"
#include "entity/property_key.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/resource_manager.h"
#include "scene/local_transform.h"

#include <cstring>

namespace ironfern {

namespace {
constexpr const char *BLENDER_CATEGORY = "AnimationBlenderComponent";
} // namespace

AnimationBlenderComponent::AnimationBlenderComponent(ResourceManager *resource_manager, AnimationPlayer &players,
                                                     TransformComponent &transforms, SceneGraphComponent *scene_graphs,
                                                     Allocator &backing)
    : SingleInstanceComponentManager("animation_blender", backing), m_resource_manager(resource_manager),
      m_players(&players), m_transforms(&transforms), m_scene_graphs(scene_graphs),
      m_bones_key(property_key_from_path("bones"))
{
    if (m_scene_graphs)
        m_scene_graphs->add_release_listener(&on_graph_released, this);
    set_capacity(INITIAL_CAPACITY);
}

AnimationBlenderComponent::~AnimationBlenderComponent()
{
    for (u32 i = 0; i < m_size; ++i)
        release(i);
    if (m_scene_graphs)
        m_scene_graphs->remove_release_listener(&on_graph_released, this);
}

void AnimationBlenderComponent::on_create(u32 i)
{
    m_blenders[i] = nullptr;
    m_writers[i] = nullptr;
}

void AnimationBlenderComponent::on_destroy(u32 i)
{
    release(i);
}

void AnimationBlenderComponent::release(u32 i)
{
    // Whatever drives the blender lets go of it while it is still whole.
    if (m_blenders[i] && m_listener)
        m_listener(m_listener_user, m_entity[i], false);
    // The writer refers to the blender, so it goes before it.
    m_allocator.make_delete(m_writers[i]);
    m_allocator.make_delete(m_blenders[i]);
    // Null slots mark the instance as having no blender: update skips it, and a further release
    // does not call the listener again.
    m_writers[i] = nullptr;
    m_blenders[i] = nullptr;
}

void AnimationBlenderComponent::move_instance_data(u32 to, u32 from)
{
    // A move onto itself would end by nulling the only copy of the pointers, and the blender would
    // never be freed.
    if (to == from)
        return;
    m_blenders[to] = m_blenders[from];
    m_writers[to] = m_writers[from];
    m_blenders[from] = nullptr;
    m_writers[from] = nullptr;
}

void AnimationBlenderComponent::relocate_instance_data(void *area, u32 capacity, u32 count)
{
    auto *blenders = static_cast<AnimationBlender **>(area);
    // The area is two columns one after the other, each capacity slots long: with capacity 8 and
    // 8-byte pointers the writers start at byte 64 and end at 128, matching the 16 bytes per
    // instance of instance_data_size.
    auto *writers = reinterpret_cast<AnimationBlenderToSceneGraph **>(blenders + capacity);
    // Before the first area the old columns are null, and memcpy must not be given null even for
    // zero bytes.
    if (count) {
        std::memcpy(blenders, m_blenders, u64(count) * sizeof(AnimationBlender *));
        std::memcpy(writers, m_writers, u64(count) * sizeof(AnimationBlenderToSceneGraph *));
    }
    m_blenders = blenders;
    m_writers = writers;
}

SceneGraph *AnimationBlenderComponent::graph_of(Entity entity) const
{
    return m_scene_graphs ? m_scene_graphs->scene_graph(m_scene_graphs->lookup(entity, 0)) : nullptr;
}

const BonesResource *AnimationBlenderComponent::fetch_bones(u64 name) const
{
    const auto *bones =
        m_resource_manager
            ? static_cast<const BonesResource *>(m_resource_manager->get(BonesResource::RESOURCE_TYPE, name))
            : nullptr;
    if (!bones)
        log_warning(BLENDER_CATEGORY, format_message("Cannot get bones resource `%s`; no blender is made",
                                                     format_id64(IdString64::from_id(name))));
    return bones;
}

void AnimationBlenderComponent::set_bones(u32 i, const BonesResource *bones)
{
    // Null bones leave before release, so a failed fetch keeps the blender that is already there.
    if (!instance_in_use(i) || !bones)
        return;
    release(i);
    AnimationBlender *blender = m_allocator.make_new<AnimationBlender>(*m_players, bones, nullptr);
    m_blenders[i] = blender;
    m_writers[i] = m_allocator.make_new<AnimationBlenderToSceneGraph>(*blender, graph_of(m_entity[i]), bones);
    // Told only after both slots are filled, because the state machine component answers by
    // looking this blender up and building a machine on it.
    if (m_listener)
        m_listener(m_listener_user, m_entity[i], true);
}

void AnimationBlenderComponent::set_property(u32 i, u32 key, const PropertyValue &value)
{
    if (!instance_in_use(i) || key != m_bones_key || value.type != PropertyType::String || !value.text)
        return;
    set_bones(i, fetch_bones(IdString64(value.text).id));
}

void AnimationBlenderComponent::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *,
                                      const void *data, u32 data_size)
{
    const u64 available = data ? data_size : 0;
    for (u32 k = 0; k < count; ++k) {
        // Checked per entry, so what precedes the damage is kept: with 20 bytes for 3 instances
        // the entries end at 8, 16 and 24, so two instances are made and the third is reported.
        if (u64(k + 1) * SPAWN_ENTRY_SIZE > available) {
            log_error(BLENDER_CATEGORY, format_message("Spawn data of \"animation_blender\" is damaged at instance "
                                                       "%u of %u",
                                                       unsigned(k), unsigned(count)));
            return;
        }
        u64 name;
        std::memcpy(&name, static_cast<const u8 *>(data) + u64(k) * SPAWN_ENTRY_SIZE, 8);
        const BonesResource *bones = fetch_bones(name);
        // The instance is made even when the bones cannot be had; it then has no blender until a
        // later set_bones succeeds, for example from a state machine's build.
        set_bones(create(entities[entity_indices[k]], 0), bones);
    }
}

void AnimationBlenderComponent::on_graph_released(void *user, Entity entity, SceneGraph *graph)
{
    auto *self = static_cast<AnimationBlenderComponent *>(user);
    if (!graph) {
        // The scene-graph component itself goes: it must not be called again.
        self->m_scene_graphs = nullptr;
        return;
    }
    const u32 i = self->lookup(entity, 0);
    AnimationBlenderToSceneGraph *writer = self->writer(i);
    if (!writer || writer->scene_graph() != graph)
        return;
    // The node map belongs to the old graph: a new writer maps the bones into the replacement, if any.
    AnimationBlender &blender = writer->blender();
    const BonesResource *bones = writer->bones();
    // Only the writer is swapped; the blender and its running animations stay, so the listener is
    // not called.
    self->m_allocator.make_delete(writer);
    self->m_writers[i] =
        self->m_allocator.make_new<AnimationBlenderToSceneGraph>(blender, self->graph_of(entity), bones);
}

void AnimationBlenderComponent::update(f32 dt)
{
    for (u32 i = 0; i < m_size; ++i) {
        AnimationBlender *blender = m_blenders[i];
        if (!blender)
            continue;
        blender->advance(dt);
        blender->blend_layers();
        blender->apply_offsets();
        m_writers[i]->write(false);
        // Removal comes after the write, so an animation that finishes in this step is still in
        // the blender while the pose is made.
        blender->remove_finished();
        if (!blender->has_pose)
            continue;
        const Entity e = m_entity[i];
        if (blender->root_mode == 0) {
            // Animated entities are expected to have a graph; one without has nothing to show.
            if (m_scene_graphs) {
                const u32 s = m_scene_graphs->lookup(e, 0);
                if (m_scene_graphs->scene_graph(s))
                    m_scene_graphs->update_instance(s);
            }
            continue;
        }
        const u32 t = m_transforms->lookup(e, 0);
        if (t == 0)
            continue;
        // Bone 0 of the blended pose is the root motion of the frame; without sampled bones there is none.
        if (blender->bones_lod == 0 || blender->accumulator.bone_count() == 0)
            continue;
        const AnimationPose &pose = blender->accumulator;
        // Parts whose bit is not set stay identity: with POSITION alone the entity moves but keeps
        // its rotation and scale.
        LocalTransform delta = LocalTransform::identity();
        if (blender->root_mode & AnimationBlender::POSITION)
            delta.position = pose.positions()[0];
        if (blender->root_mode & AnimationBlender::ROTATION)
            delta.rotation = Matrix3x3::from_quaternion(pose.rotations()[0]);
        if (blender->root_mode & AnimationBlender::SCALE)
            delta.scale = pose.scales()[0];
        // The delta is combined with the current local transform and stored back, so movement adds
        // up from frame to frame; update_world_transforms must follow for the world transforms to
        // show it.
        m_transforms->local(t) = LocalTransform::multiply(delta, m_transforms->local(t));
        m_transforms->update_world_transforms(t);
    }
}

} // namespace ironfern
