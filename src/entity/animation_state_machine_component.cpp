/*
 * Runs one animation state machine per entity on top of the entity's blender. Each instance keeps
 * two resource names, and build turns them into a machine; since the names stay, the machine can
 * be made again when the blender or scene graph under it is replaced. A machine depends on both,
 * so the callbacks from those two components destroy it before anything new is built. Property
 * changes and spawn data pass through set_state_machine, and update steps the machines of living
 * entities.
 */
#include "entity/animation_state_machine_component.h"

#include "animation/animation_blender.h"
#include "animation/animation_state_machine.h"
#include "animation/bones_resource.h"
#include "entity/animation_blender_component.h"
#include "entity/entity_manager.h"
#include "entity/property_key.h"
#include "entity/scene_graph_component.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "resource/resource_manager.h"

#include <cstring>

namespace ironfern {

namespace {

constexpr const char *MACHINE_CATEGORY = "AnimationStateMachineComponent";

const void *fetch_machine_resource(ResourceManager *manager, u64 type, u64 name, const char *type_name)
{
    const void *data = manager ? manager->get(type, name) : nullptr;
    if (!data)
        log_warning(MACHINE_CATEGORY, format_message("Cannot get %s resource `%s`; no state machine is made", type_name,
                                                     format_id64(IdString64::from_id(name))));
    return data;
}

} // namespace

AnimationStateMachineComponent::AnimationStateMachineComponent(ResourceManager *resource_manager,
                                                               SceneGraphComponent *scene_graphs,
                                                               AnimationBlenderComponent &blenders, Allocator &backing)
    : SingleInstanceComponentManager("animation_state_machine", backing), m_resource_manager(resource_manager),
      m_scene_graphs(scene_graphs), m_blenders(&blenders), m_state_machine_key(property_key_from_path("state_machine")),
      m_bones_key(property_key_from_path("bones"))
{
    // The blender component holds a single listener, so a second component registered on it would
    // replace this one.
    m_blenders->set_blender_listener(&on_blender_changed, this);
    if (m_scene_graphs)
        m_scene_graphs->add_release_listener(&on_graph_released, this);
    set_capacity(INITIAL_CAPACITY);
}

AnimationStateMachineComponent::~AnimationStateMachineComponent()
{
    for (u32 i = 0; i < m_size; ++i)
        destroy_machine(i);
    // The machines are gone by now but the blenders stay, and their later releases must not call
    // into this object. The blender component has to outlive this one, as it is used here and by
    // destroy_machine.
    m_blenders->set_blender_listener(nullptr, nullptr);
    if (m_scene_graphs)
        m_scene_graphs->remove_release_listener(&on_graph_released, this);
}

void AnimationStateMachineComponent::on_create(u32 i)
{
    m_machines[i] = nullptr;
    m_machine_names[i] = 0;
    m_bones_names[i] = 0;
}

void AnimationStateMachineComponent::on_destroy(u32 i)
{
    destroy_machine(i);
    m_machine_names[i] = 0;
    m_bones_names[i] = 0;
}

void AnimationStateMachineComponent::destroy_machine(u32 i)
{
    // The blender's animations may carry the machine's pose modifiers, which point into the machine: they go
    // first. A machine's blender is still whole here (the blender component tells before it frees one).
    if (m_machines[i])
        m_machines[i]->blender().clear();
    m_allocator.make_delete(m_machines[i]);
    m_machines[i] = nullptr;
}

void AnimationStateMachineComponent::move_instance_data(u32 to, u32 from)
{
    if (to == from)
        return;
    m_machines[to] = m_machines[from];
    m_machine_names[to] = m_machine_names[from];
    m_bones_names[to] = m_bones_names[from];
    m_machines[from] = nullptr;
    m_machine_names[from] = 0;
    m_bones_names[from] = 0;
}

void AnimationStateMachineComponent::relocate_instance_data(void *area, u32 capacity, u32 count)
{
    auto *machines = static_cast<AnimationStateMachine **>(area);
    // Three columns follow one another, each capacity slots long: with capacity 4 and 8-byte
    // pointers the machine names start at byte 32, the bones names at 64, and the area ends at 96.
    auto *machine_names = reinterpret_cast<u64 *>(machines + capacity);
    u64 *bones_names = machine_names + capacity;
    if (count) {
        std::memcpy(machines, m_machines, u64(count) * sizeof(AnimationStateMachine *));
        std::memcpy(machine_names, m_machine_names, u64(count) * 8);
        std::memcpy(bones_names, m_bones_names, u64(count) * 8);
    }
    m_machines = machines;
    m_machine_names = machine_names;
    m_bones_names = bones_names;
}

void AnimationStateMachineComponent::set_property(u32 i, u32 key, const PropertyValue &value)
{
    if (!instance_in_use(i) || value.type != PropertyType::String || !value.text)
        return;
    const u64 name = IdString64(value.text).id;
    // Changing one name keeps the other, and each change rebuilds at once: when both are set in
    // turn, the first rebuild still uses the old second name, or 0 if none was given.
    if (key == m_bones_key)
        set_state_machine(i, m_machine_names[i], name);
    else if (key == m_state_machine_key)
        set_state_machine(i, name, m_bones_names[i]);
}

void AnimationStateMachineComponent::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *,
                                           const void *data, u32 data_size)
{
    const u64 available = data ? data_size : 0;
    for (u32 k = 0; k < count; ++k) {
        if (u64(k + 1) * SPAWN_ENTRY_SIZE > available) {
            log_error(MACHINE_CATEGORY, format_message("Spawn data of \"animation_state_machine\" is damaged at "
                                                       "instance %u of %u",
                                                       unsigned(k), unsigned(count)));
            return;
        }
        u64 names[2];
        std::memcpy(names, static_cast<const u8 *>(data) + u64(k) * SPAWN_ENTRY_SIZE, 16);
        set_state_machine(create(entities[entity_indices[k]], 0), names[0], names[1]);
    }
}

void AnimationStateMachineComponent::set_state_machine(u32 i, u64 state_machine_name, u64 bones_name)
{
    if (!instance_in_use(i))
        return;
    // on_destroy zeroes the stored names too. set_property passes one of them in, and it survives
    // because the parameters are copies.
    on_destroy(i);
    // Stored before build, which reads them, and kept if it fails, so a later blender change tries
    // again.
    m_machine_names[i] = state_machine_name;
    m_bones_names[i] = bones_name;
    build(i);
}

// The slot must hold no machine on entry, since the last step overwrites it without deleting; each
// caller destroys the old one first. An early return leaves the slot null and the names in place.
void AnimationStateMachineComponent::build(u32 i)
{
    const auto *resource = static_cast<const AnimationStateMachineResource *>(fetch_machine_resource(
        m_resource_manager, AnimationStateMachine::RESOURCE_TYPE, m_machine_names[i], "state_machine"));
    const auto *bones = static_cast<const BonesResource *>(
        fetch_machine_resource(m_resource_manager, BonesResource::RESOURCE_TYPE, m_bones_names[i], "bones"));
    // The fit is tested before the blender is touched, so a mismatch here neither creates a
    // blender nor changes one.
    if (!resource || !bones ||
        !state_machine_fits_bones(*resource, *bones, format_id64(IdString64::from_id(m_machine_names[i]))))
        return;
    const Entity e = m_entity[i];
    SceneGraph *graph = m_scene_graphs ? m_scene_graphs->scene_graph(m_scene_graphs->lookup(e, 0)) : nullptr;
    // set_bones below reports the new blender back to on_blender_changed. Unless ignored, that
    // would run build inside build, and the outer call would then overwrite the inner machine
    // without freeing it.
    m_building = true;
    u32 b = m_blenders->lookup(e, 0);
    if (b == 0)
        b = m_blenders->create(e, 0);
    // A blender instance without a blender has no bones to keep.
    if (!m_blenders->blender(b))
        m_blenders->set_bones(b, bones);
    m_building = false;
    AnimationBlender *blender = m_blenders->blender(b);
    if (!blender)
        return;
    // A blender made earlier keeps its own bones, and it reads the machine's blend sets by those.
    if (blender->bones() && blender->bones() != bones &&
        !state_machine_fits_bones(*resource, *blender->bones(), format_id64(IdString64::from_id(m_machine_names[i]))))
        return;
    m_machines[i] =
        m_allocator.make_new<AnimationStateMachine>(m_resource_manager, resource, *blender, nullptr, graph, bones);
}

void AnimationStateMachineComponent::on_blender_changed(void *user, Entity entity, bool made)
{
    auto *self = static_cast<AnimationStateMachineComponent *>(user);
    if (self->m_building)
        return;
    const u32 i = self->lookup(entity, 0);
    if (!self->instance_in_use(i))
        return;
    // The machine drives the blender that goes: it goes first, and a replacement blender gets a new machine.
    self->destroy_machine(i);
    // Replacing a blender reports twice, first false for the old one and then true for the new;
    // only the second builds, as the first comes while the old blender is about to be freed.
    if (made)
        self->build(i);
}

void AnimationStateMachineComponent::on_graph_released(void *user, Entity entity, SceneGraph *graph)
{
    auto *self = static_cast<AnimationStateMachineComponent *>(user);
    if (!graph) {
        // A null graph means the scene graph component itself is going; clearing the pointer keeps
        // build and the destructor from calling it.
        self->m_scene_graphs = nullptr;
        return;
    }
    const u32 i = self->lookup(entity, 0);
    AnimationStateMachine *machine = self->state_machine(i);
    if (!machine || machine->scene_graph() != graph)
        return;
    // A machine is given its graph when it is made, so a new one is built. It starts afresh, as
    // destroy_machine also clears the blender's animations.
    self->destroy_machine(i);
    self->build(i);
}

void AnimationStateMachineComponent::update(f32 dt)
{
    TempAllocator scratch;
    // One scratch array serves all machines of this call; declared after the allocator, it is
    // destroyed before it.
    Array<u8> events(scratch);
    EntityManager *entities = entity_manager();
    for (u32 i = 0; i < m_size; ++i) {
        AnimationStateMachine *machine = m_machines[i];
        // A dead entity's machine waits for the sweep; its blender may be gone already.
        if (!machine || !entities || !entities->alive(m_entity[i]))
            continue;
        machine->update(dt, events);
    }
}

} // namespace ironfern
