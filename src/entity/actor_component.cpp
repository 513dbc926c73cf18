/*
 * Gives entities physics actors, made either from spawn records or from a description passed in;
 * both routes meet in create_actor. Spawning takes two steps: spawn creates the instances and
 * notes where each one's record lies, then on_spawn_complete decodes the records and makes the
 * actors, so the spawn data must stay in place between the two. Each instance has an actor pointer
 * and a pending-record pointer in two parallel arrays, where index 0 stands for no instance.
 * Actors are destroyed through the physics world, which must therefore outlive this component.
 */
#include "entity/actor_component.h"

#include "entity/entity_manager.h"
#include "entity/scene_graph_component.h"
#include "entity/spawn_record_walk.h"
#include "entity/transform_component.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/physics_world.h"
#include "render/scene_resource.h"
#include "resource/resource_manager.h"
#include "scene/matrix_product.h"
#include "scene/scene_graph.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace {

constexpr const char *ACTOR_CATEGORY = "ActorComponent";

// memcpy lets the word lie at any address, where reading through a cast pointer would need it
// aligned. The bytes are taken in the machine's own order.
u32 actor_u32(const u8 *at)
{
    u32 v;
    std::memcpy(&v, at, 4);
    return v;
}

u64 actor_u64(const u8 *at)
{
    u64 v;
    std::memcpy(&v, at, 8);
    return v;
}

f32 actor_f32(const u8 *at)
{
    f32 v;
    std::memcpy(&v, at, 4);
    return v;
}

// False when any of the count floats from at is infinite or not a number.
bool actor_floats_finite(const u8 *at, u32 count)
{
    for (u32 k = 0; k < count; ++k)
        if (!std::isfinite(actor_f32(at + k * 4)))
            return false;
    return true;
}

} // namespace

// Serves a spawn entry and a shape record alike, since both keep the pose at the same offsets: a 3
// by 3 matrix from 12, the translation from 48, three scales from 60. Row r is multiplied by scale
// r. For row 1, column 2 the matrix float lies at 12 + 5 * 4 = 32 and the scale at 64, and the
// product goes to m[6]. The fourth column keeps the identity's 0, 0, 0, 1.
Matrix4x4 actor_spawn_pose(const u8 *at)
{
    Matrix4x4 m = Matrix4x4::identity();
    for (u32 r = 0; r < 3; ++r) {
        const f32 scale = actor_f32(at + 60 + r * 4);
        for (u32 c = 0; c < 3; ++c)
            m.m[r * 4 + c] = scale * actor_f32(at + 12 + (r * 3 + c) * 4);
    }
    for (u32 c = 0; c < 3; ++c)
        m.m[12 + c] = actor_f32(at + 48 + c * 4);
    return m;
}

// --- SpawnShapeFlags ------------------------------------------------------------------------------------------------

SpawnShapeFlags::SpawnShapeFlags(Allocator &allocator, u32 capacity) : m_allocator(&allocator), m_capacity(capacity)
{
    // An actor without shapes needs no block. The capacity is widened to 64 bits before the
    // multiplication, so that a large count cannot wrap.
    if (capacity) {
        const u64 bytes = u64(capacity) * sizeof(Shape);
        MemoryBlock block = allocator.allocate(bytes, alignof(Shape));
        if (!block.pointer)
            allocation_failed(allocator, bytes, alignof(Shape));
        m_shapes = static_cast<Shape *>(block.pointer);
    }
}

SpawnShapeFlags::~SpawnShapeFlags()
{
    m_allocator->deallocate(m_shapes);
}

void SpawnShapeFlags::add(u32 template_name, u32 flags)
{
    // A full list drops the entry. on_spawn_complete sizes the list by the record's shape count,
    // and shapes that are left out only leave room unused, so nothing is dropped on that route.
    if (m_count < m_capacity)
        m_shapes[m_count++] = {template_name, flags};
}

// --- ActorComponent -------------------------------------------------------------------------------------------------

ActorComponent::ActorComponent(ResourceManager *resource_manager, PhysicsWorld &physics_world,
                               TransformComponent &transforms, SceneGraphComponent *scene_graphs, Allocator &backing)
    : MultiInstanceComponentManager("actor", backing), m_resource_manager(resource_manager),
      m_physics_world(&physics_world), m_transforms(&transforms), m_scene_graphs(scene_graphs)
{
    if (EntityManager *entities = entity_manager())
        m_manager_id = entities->register_component_manager(this);
    set_capacity(INITIAL_CAPACITY);
}

ActorComponent::~ActorComponent()
{
    // Slot 0 is no instance, so the walk starts at 1. Actors still alive are handed back to the
    // physics world here.
    for (u32 i = 1; i < m_size; ++i) {
        if (m_actors[i])
            m_physics_world->destroy_actor(m_actors[i]);
        m_actors[i] = nullptr;
    }
    // The manager may be gone already: worlds outlive the application's entity manager at shutdown.
    if (EntityManager *entities = entity_manager(); entities && m_manager_id)
        entities->unregister_component_manager(m_manager_id);
}

void ActorComponent::on_create(u32 i)
{
    // relocate_instance_data does not clear new slots, so both pointers are set here; otherwise
    // on_destroy or create_actor could take leftover bytes for an actor.
    m_actors[i] = nullptr;
    m_pending[i] = nullptr;
    if (EntityManager *entities = entity_manager(); entities && m_manager_id)
        entities->add_destroy_callback(m_entity[i], m_manager_id, &on_entity_destroyed);
}

void ActorComponent::on_destroy(u32 i)
{
    if (m_actors[i])
        m_physics_world->destroy_actor(m_actors[i]);
    m_actors[i] = nullptr;
    // An instance may be destroyed between spawn and on_spawn_complete; its record is dropped with
    // it, and no actor is made from it.
    m_pending[i] = nullptr;
}

void ActorComponent::move_instance_data(u32 to, u32 from)
{
    // Without this return, a move of a slot onto itself would null the slot and lose its actor.
    if (to == from)
        return;
    m_actors[to] = m_actors[from];
    // The source is cleared so that only one slot holds the actor; with two, it would be destroyed
    // twice.
    m_actors[from] = nullptr;
    m_pending[to] = m_pending[from];
    m_pending[from] = nullptr;
}

void ActorComponent::relocate_instance_data(void *area, u32 capacity, u32 count)
{
    // The area holds capacity actor pointers and then capacity record pointers. The second array
    // starts after capacity entries, not count: with room for 16 and 8-byte pointers, at byte 128.
    auto *actors = static_cast<Actor **>(area);
    auto *pending = static_cast<const u8 **>(static_cast<void *>(actors + capacity));
    // With no instances there may be no old arrays yet, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (count) {
        std::memcpy(actors, m_actors, u64(count) * sizeof(Actor *));
        std::memcpy(pending, m_pending, u64(count) * sizeof(const u8 *));
    }
    m_actors = actors;
    m_pending = pending;
}

void ActorComponent::on_entity_destroyed(ComponentManager *manager, Entity entity)
{
    manager->destroy_all(entity);
}

// Takes over shape_info: it is deleted here when the instance is not in use or no actor is made,
// and otherwise goes to the physics world with the new actor. It must therefore come from the
// physics world's allocator, and the caller must not delete it afterwards. An actor the instance
// already has is replaced.
void ActorComponent::create_actor(u32 i, u32 node_name, const ActorDescription &description, const Matrix4x4 &offset,
                                  ShapeInfo *shape_info)
{
    Allocator &flags_allocator = m_physics_world->allocator();
    if (!instance_in_use(i)) {
        flags_allocator.make_delete(shape_info);
        return;
    }
    const Entity e = m_entity[i];
    const u32 t = m_transforms->create(e, 0);
    Matrix4x4 pose;
    matrix_product(offset.m, m_transforms->world(t).m, pose.m);

    Actor *actor = m_physics_world->create_actor(description, shape_info, pose, nullptr, nullptr, 0, 0);
    if (!actor) {
        flags_allocator.make_delete(shape_info);
        log_warning(ACTOR_CATEGORY, format_message("The physics world made no actor for entity %08x; its instance "
                                                   "keeps the actor it had",
                                                   unsigned(e)));
        return;
    }

    // Node name 0 asks for no node, so the actor follows the transform without a warning. A lookup
    // answer of 0 means that the entity has no scene graph.
    const u32 s = (node_name && m_scene_graphs) ? m_scene_graphs->lookup(e, 0) : 0;
    const SceneGraph *graph = s ? m_scene_graphs->scene_graph(s) : nullptr;
    // A graph without nodes has no node 0 to follow either.
    if (node_name && (!graph || graph->node_count == 0)) {
        log_warning(ACTOR_CATEGORY, format_message("Entity %08x has no scene graph for node `%s`; the actor follows "
                                                   "its transform",
                                                   unsigned(e), format_id32(IdString32::from_id(node_name))));
        graph = nullptr;
    }
    if (node_name && graph) {
        const u32 node = m_scene_graphs->find_node(s, IdString32::from_id(node_name));
        actor->scene_graph_component = m_scene_graphs;
        actor->entity = e;
        // A name the graph does not know falls back to node 0, which exists because an empty graph
        // was ruled out above.
        actor->node_index = node == SceneGraphComponent::NO_NODE ? 0 : node;
    } else {
        actor->transform_component = m_transforms;
        actor->entity = e;
    }

    // The old actor is destroyed only once the new one is in its place, so both early returns
    // above leave the instance as it was.
    Actor *old = m_actors[i];
    m_actors[i] = actor;
    if (old)
        m_physics_world->destroy_actor(old);
}

void ActorComponent::create_with_shape(u32 i, u32 node_name, const ActorDescription &description,
                                       const Matrix4x4 &offset, u32 shape_flags)
{
    // Made with the physics world's allocator because create_actor deletes it through that one
    // when it makes no actor.
    create_actor(i, node_name, description, offset, m_physics_world->allocator().make_new<FixedShapeInfo>(shape_flags));
}

void ActorComponent::write_actor_poses()
{
    m_physics_world->write_actor_poses();
}

// Reads the actor template's name at offset 4, the mass at 8 and the shape count at 80; the shape
// records follow the entry back to back. Each has its kind at 0, material at 4, shape template at
// 8, pose from 12 and size or mesh data from 80. A shape that cannot be described is left out with
// a warning and the others go on. When shapes is given, it gets one entry for each shape kept, in
// the order of description.shapes.
void ActorComponent::fill_actor_description(const u8 *entry, ActorDescription &description,
                                            SpawnShapeFlags *shapes) const
{
    description.actor_template = actor_template(actor_u32(entry + 4));
    const u32 count = actor_u32(entry + 80);
    for (u32 k = 0; k < count; ++k) {
        const u8 *at = entry + SPAWN_ENTRY_SIZE + u64(k) * SPAWN_SHAPE_SIZE;
        ShapeDescription shape;
        shape.kind = actor_u32(at);
        // The simulation refuses a shape it cannot size or place and makes the others, which would then get the
        // answers kept for the shapes before them: such a shape is left out here, before it takes an answer.
        const u32 data_floats = shape.kind == SHAPE_SPHERE                             ? 1
                                : shape.kind == SHAPE_CAPSULE                          ? 2
                                : shape.kind == SHAPE_BOX || shape.kind == SHAPE_PLANE ? 3
                                                                                       : 0;
        // The pose is checked as built: finite words can still multiply out of range.
        const Matrix4x4 local_pose = actor_spawn_pose(at);
        // Mesh kinds count 0 data floats, so their scene name and mesh id are not tested as
        // floats; a valid name could have the bits of a NaN.
        bool finite = actor_floats_finite(at + 80, data_floats);
        // A matrix float of 1e20 with a scale of 1e20 gives 1e40, above the f32 limit of about
        // 3.4e38, so the product is infinite although both words are finite.
        for (f32 v : local_pose.m)
            finite = finite && std::isfinite(v);
        if (!finite) {
            log_warning(ACTOR_CATEGORY,
                        format_message("Shape %u has a size or pose that is not finite; it is left out", unsigned(k)));
            continue;
        }
        switch (shape.kind) {
        case SHAPE_SPHERE: shape.geometry.values[0] = actor_f32(at + 80); break;
        case SHAPE_BOX:
        case SHAPE_PLANE:
            for (u32 c = 0; c < 3; ++c)
                shape.geometry.values[c] = actor_f32(at + 80 + c * 4);
            break;
        case SHAPE_CAPSULE:
            shape.geometry.values[0] = actor_f32(at + 80);
            shape.geometry.values[1] = actor_f32(at + 84);
            break;
        case SHAPE_TRIANGLE_MESH:
        case SHAPE_CONVEX_MESH: {
            const u64 scene_name = actor_u64(at + 80);
            const u32 mesh_id = actor_u32(at + 88);
            const auto *scene = m_resource_manager ? static_cast<const SceneResource *>(m_resource_manager->get(
                                                         SceneResource::RESOURCE_TYPE, scene_name))
                                                   : nullptr;
            shape.geometry.mesh = shape.kind == SHAPE_TRIANGLE_MESH ? SceneResource::find_triangle_mesh(scene, mesh_id)
                                                                    : SceneResource::find_convex_mesh(scene, mesh_id);
            if (!shape.geometry.mesh) {
                log_warning(ACTOR_CATEGORY,
                            format_message("Physics mesh %08x of scene `%s` cannot be had; shape %u is left out",
                                           unsigned(mesh_id), format_id64(IdString64::from_id(scene_name)),
                                           unsigned(k)));
                // Goes on to the next shape; a break would only leave the switch and push a shape
                // without a mesh.
                continue;
            }
            break;
        }
        default:
            // A height field needs data a spawn entry cannot carry; other kinds are not shapes at all.
            log_warning(ACTOR_CATEGORY,
                        format_message("Shape %u has kind %u, which spawn data cannot describe; it is left out",
                                       unsigned(k), unsigned(shape.kind)));
            continue;
        }
        const u32 template_name = actor_u32(at + 8);
        shape.material = material_template(actor_u32(at + 4));
        shape.shape_template = shape_template(template_name);
        shape.local_pose = local_pose;
        description.shapes.push_back(shape);
        if (shapes)
            shapes->add(template_name, shape.shape_template.flags);
    }
    // A mass of 0 in the entry keeps the mass of the actor template.
    const f32 mass = actor_f32(entry + 8);
    if (mass != 0.0f)
        description.actor_template.mass = mass;
}

void ActorComponent::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids,
                           const void *data, u32 data_size)
{
    // Records differ in length, one SPAWN_SHAPE_SIZE for each shape on top of SPAWN_ENTRY_SIZE, so
    // they can only be walked in order.
    SpawnRecordWalk records(data, data_size, SPAWN_ENTRY_SIZE, SPAWN_SHAPE_COUNT_OFFSET, SPAWN_SHAPE_SIZE);
    for (u32 k = 0; k < count; ++k) {
        u64 shapes;
        const u8 *at = records.next(shapes);
        // After a damaged record there is no telling where the next one starts, so the rest are
        // given up. Instances created before it stay.
        if (!at) {
            log_error(ACTOR_CATEGORY, format_message("Spawn data of \"actor\" is damaged at instance %u of %u",
                                                     unsigned(k), unsigned(count)));
            return;
        }
        // A child entity's transform hangs under its parent only once every record has spawned: an actor made now
        // would start where the child's local pose alone puts it, and a static one would stay there.
        m_pending[create(entities[entity_indices[k]], ids[k])] = at;
    }
}

void ActorComponent::on_spawn_complete(const Entity *entities, u32 count)
{
    TempAllocator scratch;
    Array<u32> waiting(scratch);
    for (u32 k = 0; k < count; ++k) {
        // An entity's chain runs newest first; its actors are made in entry order.
        waiting.clear();
        for (u32 i = first_instance(entities[k]); i != 0; i = next_instance(i))
            if (m_pending[i])
                waiting.push_back(i);
        // A chain of 7, 6, 5 is collected in that order and handled as 5, 6, 7. The test comes
        // before the decrement, so the unsigned w is never used after wrapping below 0.
        for (u32 w = waiting.size(); w-- > 0;) {
            const u32 i = waiting[w];
            const u8 *entry = m_pending[i];
            // Cleared before the actor is made, so a record is used once even when making it fails
            // or the entity is listed twice.
            m_pending[i] = nullptr;
            TempAllocator description_scratch;
            ActorDescription description(description_scratch);
            // Not taken from the scratch memory, because create_actor takes it over and it may
            // have to outlive this pass; the description is dropped at the end of each turn. The
            // capacity is the record's shape count, the most that fill_actor_description can add.
            auto *flags = m_physics_world->allocator().make_new<SpawnShapeFlags>(m_physics_world->allocator(),
                                                                                 actor_u32(entry + 80));
            fill_actor_description(entry, description, flags);
            create_actor(i, actor_u32(entry + 76), description, actor_spawn_pose(entry), flags);
        }
    }
}

} // namespace ironfern
