/*
 * Brings a unit's serialized physics to life and tears it down again. instantiate_physics_data
 * acquires the shared collection, reads the unit's own collection against it, applies shape
 * overrides, then rescales body masses and hands joints to the conversion hook. What it acquired
 * is recorded in the instance, which destroy_physics_data uses to undo it. The order matters both
 * ways: own objects may refer to shared ones, so the shared collection comes first and goes last.
 */
#include "physics/physics_scene_instance.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "physics/engine_filter.h"
#include "physics/physics_properties.h"
#include "platform/physx/px_actor.h"
#include "platform/physx/px_collection.h"
#include "platform/physx/px_rigid_body_ext.h"

#include <cmath>
#include <cstdio>

namespace ironfern {

namespace {

constexpr const char *CATEGORY = "Physics";
// Serialized bodies carry masses a thousand times the engine's; densities are in kilograms per cubic metre.
constexpr f32 REFERENCE_DENSITY = 1000.0f;
// Size of the stack array that getMaterials fills; the count it returns is at most this, so it
// fits the PxU16 that setMaterials takes.
constexpr u32 MAX_SHAPE_MATERIALS = 128;

// Uses the properties of the context rather than the global instance; null properties answer the
// default with no message.
const ShapeTemplate &named_shape_template(const PhysicsProperties *properties, u32 name)
{
    return properties ? properties->shape_template(name) : default_shape_template();
}

// The template's filter words replace the shape's own, but its flags only switch things one way:
// NOT_SIMULATED and NOT_QUERIED turn a shape flag off, and their absence leaves the serialized
// flag as it was.
void apply_shape_override(PxCollection &collection, const SceneShapeOverride &override,
                          const PhysicsProperties *properties, u64 unit_name)
{
    // A template name 0 is no override: the shape keeps what its record says (as the shape answers do).
    if (override.template_name == 0)
        return;
    const ShapeTemplate &shape_template = named_shape_template(properties, override.template_name);
    const u32 flags = shape_template.flags;
    // Only the trigger bit is ignored; the rest of the template still applies.
    if (flags & SHAPE_TRIGGER)
        log_warning(CATEGORY, format_message("Shape template `%s` used as physics scene shape override in `%s` "
                                             "specifies the trigger flag. Ignored.",
                                             format_id32(IdString32::from_id(override.template_name)),
                                             format_id64(IdString64::from_id(unit_name))));
    PxBase *found = collection.find(override.shape_id);
    PxShape *shape = found ? found->is<PxShape>() : nullptr;
    if (!shape)
        return;
    const ShapeFilterWords words =
        shape_filter_words(flags, shape_template.filter.is, shape_template.filter.collides_with);
    shape->setQueryFilterData(words.query);
    shape->setSimulationFilterData(words.simulation);
    // PhysX keeps CCD per body, so one shape with this flag turns it on for its whole actor.
    // getActor is null for a shape that isn't exclusive to one actor, and a static actor is no
    // PxRigidBody; both are skipped.
    if (flags & SHAPE_CCD) {
        if (PxRigidBody *body = shape->getActor() ? shape->getActor()->is<PxRigidBody>() : nullptr)
            body->setRigidBodyFlag(PxRigidBodyFlag::eENABLE_CCD, true);
    }
    if (flags & SHAPE_NOT_SIMULATED)
        shape->setFlag(PxShapeFlag::eSIMULATION_SHAPE, false);
    if (flags & SHAPE_NOT_QUERIED)
        shape->setFlag(PxShapeFlag::eSCENE_QUERY_SHAPE, false);
    // Setting the materials again makes the shape take up the materials' current values.
    PxMaterial *materials[MAX_SHAPE_MATERIALS];
    const u32 count = shape->getMaterials(materials, MAX_SHAPE_MATERIALS);
    if (count)
        shape->setMaterials(materials, PxU16(count));
}

// Mass m as stored becomes m / 1000, spread as the simulation shapes' volumes are.
void normalise_mass(PxRigidBody &body)
{
    // Read first, because the update below overwrites it. With a stored mass of 80000 and a volume
    // of 0.08, density 1000 gives a reference mass of 80; the ratio 80000 / 80 = 1000 is then used
    // as the density and gives 1000 * 0.08 = 80. The inertia is recomputed along with the mass.
    const f32 mass = body.getMass();
    // An immovable body (mass 0) has nothing to scale.
    if (!(mass > 0.0f) || !PxRigidBodyExt::updateMassAndInertia(body, REFERENCE_DENSITY))
        return;
    // The ratio of two positive floats can still overflow to infinity or underflow to 0, and
    // neither is passed on as a density.
    const f32 reference_mass = body.getMass();
    // A body without simulation volume has no density to find.
    if (!(reference_mass > 0.0f) || !std::isfinite(mass / reference_mass) || !(mass / reference_mass > 0.0f))
        return;
    PxRigidBodyExt::updateMassAndInertia(body, mass / reference_mass);
}

} // namespace

ShapeFilterWords shape_filter_words(u32 shape_flags, u64 is, u64 collides_with)
{
    // The engine's bits go into the simulation words only. With flags 0x10 and is 1, the
    // simulation word becomes 0xc000000000000001 (response and CCD); with flags 0x14 it is
    // 0x8000000000000001. The query word stays 1 in both cases.
    u64 simulation_is = is;
    if (!(shape_flags & SHAPE_NO_CONTACT_RESPONSE))
        simulation_is |= FILTER_RESPONSE_BIT;
    if (shape_flags & SHAPE_CCD)
        simulation_is |= FILTER_CCD_BIT;
    return {filter_data(is, collides_with), filter_data(simulation_is, collides_with & ~FILTER_CALLBACK_BIT)};
}

bool instantiate_physics_data(const PhysicsSceneContext &context, PhysicsSceneInstance &out_instance,
                              const PhysicsSceneSource &source, const void *data, u64 unit_name)
{
    // Cleared before anything can fail, so after either false return destroy_physics_data finds no
    // collection and does nothing.
    out_instance = {};
    char resource[32];
    // A local copy, cut to 31 characters if longer, so the name does not depend on the formatter's
    // storage during the calls below.
    std::snprintf(resource, sizeof(resource), "%s", format_id64(IdString64::from_id(unit_name)));
    // 1.
    PxCollection *shared = context.registry.acquire(source.shared_data, source.shared_size, source.material_overrides,
                                                    source.material_override_count, context.properties, resource);
    if (!shared)
        return false;
    // 2.
    void *buffer = copy_collection_bytes(context.allocator, source.own_data, source.own_size);
    PxCollection *collection = read_collection(context.physics, buffer, source.own_size, shared, resource);
    if (!collection) {
        // No instance records these yet, so both have to be given back here.
        context.allocator.deallocate(buffer);
        context.registry.release(source.shared_data);
        return false;
    }
    // 3.
    for (u32 i = 0; i < source.shape_override_count; ++i)
        apply_shape_override(*collection, source.shape_overrides[i], context.properties, unit_name);
    // 4.
    out_instance = {collection, buffer, data, source.shared_data};
    // 5.
    for (u32 a = 0; a < source.actor_count; ++a) {
        // Masses come after the overrides because an override can take a shape out of simulation,
        // which changes the volume the mass is spread over. An actor must be listed once only: a
        // second pass would divide its mass by 1000 again.
        const SceneActorSource &actor = source.actors[a];
        PxBase *found = collection->find(actor.serial_id);
        PxRigidActor *rigid = found ? found->is<PxRigidActor>() : nullptr;
        if (!rigid)
            continue;
        if (PxRigidBody *body = rigid->is<PxRigidBody>())
            normalise_mass(*body);
        if (!context.convert_joint)
            continue;
        // Runs once this actor's mass is converted, while an actor later in the list still has its
        // stored mass. An index past joint_ids is skipped: with joint_count 3, index 5 names
        // nothing.
        for (u32 j = 0; j < actor.joint_count; ++j) {
            if (actor.joints[j] >= source.joint_count)
                continue;
            if (PxBase *joint = collection->find(source.joint_ids[actor.joints[j]]))
                context.convert_joint(*joint, *rigid, context.convert_joint_user);
        }
    }
    return true;
}

void destroy_physics_data(const PhysicsSceneContext &context, PhysicsSceneInstance &instance)
{
    if (!instance.collection)
        return;
    // The objects go first, while the collection still lists them. PhysX deserializes in place, so
    // they live inside the buffer and it can be freed only after them.
    PxCollectionExt::releaseObjects(*instance.collection);
    instance.collection->release();
    context.allocator.deallocate(instance.buffer);
    // Saved because the instance is cleared before the registry reference, the last thing held, is
    // released. A second call then returns at the top and can't release it twice.
    const u8 *shared_key = instance.shared_key;
    instance = {};
    context.registry.release(shared_key);
}

} // namespace ironfern
