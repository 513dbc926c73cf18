// A unit's baked physics made live: its own serialized collection (rigid actors, their shapes, later its joints)
// deserialized against the shared collection of its resource, with the resource's shape overrides applied and every
// rigid body's mass brought to the engine's units. The physics world calls instantiate_physics_data when a unit with
// physics data spawns and destroy_physics_data after the unit has taken every actor of the instance out of the
// scene. The unit physics data the source views must outlive the instance. Main thread.
// Failure: bytes that the collection reader refuses (it reports an error naming the unit resource) leave the
// instance empty and answer false; nothing else fails. Shape templates and materials missing from the physics
// properties fall back to their defaults with the properties' messages. Ids in the tables that name nothing of the
// right kind are passed over.
//   PhysicsSceneInstance instance;
//   if (instantiate_physics_data(context, instance, source, data, unit_name))
//       ... destroy_physics_data(context, instance);
#pragma once

#include "physics/shared_collection_registry.h"
#include "platform/physx/px_types.h"

namespace ironfern {

class PxBase;
class PxRigidActor;

// A shape of the own collection (by serial id) that takes a shape template's flags and filter (0: no override).
struct SceneShapeOverride {
    u32 shape_id;
    u32 template_name;
};

// What instantiation reads of one actor record: the rigid actor's serial id and the joints it lists (indices into
// PhysicsSceneSource::joint_ids).
struct SceneActorSource {
    u32 serial_id;
    const u32 *joints;
    u32 joint_count;
};

// The parts of a unit's physics data that instantiation reads, as views into the blob.
struct PhysicsSceneSource {
    const u8 *shared_data = nullptr;
    u32 shared_size = 0;
    const u8 *own_data = nullptr;
    u32 own_size = 0;
    const SceneShapeOverride *shape_overrides = nullptr;
    u32 shape_override_count = 0;
    const SceneMaterialOverride *material_overrides = nullptr;
    u32 material_override_count = 0;
    const SceneActorSource *actors = nullptr;
    u32 actor_count = 0;
    // Serial ids of the joint records' joints.
    const u32 *joint_ids = nullptr;
    u32 joint_count = 0;
};

struct PhysicsSceneInstance {
    PxCollection *collection = nullptr;
    // The 128-byte-aligned copy of the own bytes the collection was read from.
    void *buffer = nullptr;
    // The unit physics data the instance was made from.
    const void *data = nullptr;
    // The shared bytes' address: the registry's key.
    const u8 *shared_key = nullptr;
};

// Rewrites a joint of a new instance to the engine's units; joint is the collection's object, actor the actor whose
// record lists it (the hook converts a joint once: when actor is its first actor or it has only one).
using JointUnitConversion = void (*)(PxBase &joint, PxRigidActor &actor, void *user);

// What the two operations take of their world.
struct PhysicsSceneContext {
    Allocator &allocator;
    PxPhysics &physics;
    SharedCollectionRegistry &registry;
    // Null: every template and material name answers its default.
    const PhysicsProperties *properties = nullptr;
    JointUnitConversion convert_joint = nullptr;
    void *convert_joint_user = nullptr;
};

// data: the unit physics data the instance is made from (kept in the instance); unit_name names the unit resource
// in messages.
bool instantiate_physics_data(const PhysicsSceneContext &context, PhysicsSceneInstance &out_instance,
                              const PhysicsSceneSource &source, const void *data, u64 unit_name);
void destroy_physics_data(const PhysicsSceneContext &context, PhysicsSceneInstance &instance);

// A shape template's filter as shapes carry it (words 0-1 `is`, low half first; words 2-3 `collides_with`): the query
// data as stored, the simulation data with the engine's bits (bit 62 of `is` unless the template turns contact
// response off, bit 63 of `is` for CCD, bit 62 of `collides_with` cleared).
struct ShapeFilterWords {
    PxFilterData query;
    PxFilterData simulation;
};
ShapeFilterWords shape_filter_words(u32 shape_flags, u64 is, u64 collides_with);

} // namespace ironfern
