/*
 * Acts on a PhysX actor through its rigid pointer: it switches per-shape flags and filter bits,
 * replaces height samples, pushes bodies and computes mass centres. The three enable setters share
 * one pattern: compare the wanted state with the stored one, walk the shapes, combine the wanted
 * state with what the shape information permits, then store it. The pushing methods first resolve
 * the rigid actor to a body, so a static or missing one is left alone. Kinematic switching is
 * handed to the physics world.
 */
#include "physics/actor.h"

#include "foundation/id_string.h"
#include "foundation/log.h"

#include "physics/engine_filter.h"
#include "physics/physics_world.h"
#include "physics/shape_info.h"
#include "platform/physx/px_actor.h"
#include "platform/physx/px_rigid_body_ext.h"

#include <cmath>

namespace ironfern {
namespace actor_detail {

// Answers for an actor made without shape information: a plain shape.
bool collides(const ShapeInfo *info, u32 i)
{
    return info ? info->collides(i) : shape_flags_collides(0);
}
bool is_trigger(const ShapeInfo *info, u32 i)
{
    return info ? info->is_trigger(i) : shape_flags_trigger(0);
}
bool is_scene_query(const ShapeInfo *info, u32 i)
{
    return info ? info->is_scene_query(i) : shape_flags_scene_query(0);
}
bool has_contact_response(const ShapeInfo *info, u32 i)
{
    return info ? info->has_contact_response(i) : shape_flags_contact_response(0);
}

// Fetches shapes in batches of 16 to avoid allocating, and passes f the shape's overall index,
// which the setters use to look up the shape information. With 20 shapes the second batch starts
// at 16 and yields indices 16 to 19. f must not attach or detach shapes, as that would shift the
// indices.
template <class F> void for_each_shape(PxRigidActor *rigid, F &&f)
{
    if (!rigid)
        return;
    PxShape *shapes[16];
    const PxU32 count = rigid->getNbShapes();
    for (PxU32 start = 0; start < count; start += 16) {
        const PxU32 got = rigid->getShapes(shapes, 16, start);
        for (PxU32 i = 0; i < got; ++i)
            f(*shapes[i], start + i);
    }
}

PxVec3 px(const Vector3 &v)
{
    return {v.x, v.y, v.z};
}

PxRigidBody *body_of(PxRigidActor *rigid)
{
    return rigid ? rigid->is<PxRigidBody>() : nullptr;
}

} // namespace actor_detail

namespace ad = actor_detail;

void Actor::set_collision_enabled(bool enabled)
{
    if (enabled == (collision_enabled != 0))
        return;
    ad::for_each_shape(rigid, [&](PxShape &shape, u32 i) {
        const bool simulation = enabled && ad::collides(shape_info, i);
        const bool trigger = enabled && ad::is_trigger(shape_info, i);
        // A shape may never be both at once, even between the two calls.
        if (simulation) {
            shape.setFlag(PxShapeFlag::eTRIGGER_SHAPE, false);
            shape.setFlag(PxShapeFlag::eSIMULATION_SHAPE, true);
        } else {
            shape.setFlag(PxShapeFlag::eSIMULATION_SHAPE, false);
            shape.setFlag(PxShapeFlag::eTRIGGER_SHAPE, trigger);
        }
    });
    // Stored even when there is no rigid actor and the walk did nothing.
    collision_enabled = enabled;
}

void Actor::set_scene_query_enabled(bool enabled)
{
    if (enabled == (scene_query_enabled != 0))
        return;
    ad::for_each_shape(rigid, [&](PxShape &shape, u32 i) {
        shape.setFlag(PxShapeFlag::eSCENE_QUERY_SHAPE, enabled && ad::is_scene_query(shape_info, i));
    });
    scene_query_enabled = enabled;
}

void Actor::set_contact_response_enabled(bool enabled)
{
    if (enabled == (contact_response_enabled != 0))
        return;
    ad::for_each_shape(rigid, [&](PxShape &shape, u32 i) {
        const PxFilterData old = shape.getSimulationFilterData();
        // The bit is cleared first and put back only where the shape's own information allows a
        // response, so enabling does not give one to shapes made without it. The collides-with
        // half of the filter data is carried over unchanged.
        u64 is = filter_is(old) & ~FILTER_RESPONSE_BIT;
        if (enabled && ad::has_contact_response(shape_info, i))
            is |= FILTER_RESPONSE_BIT;
        shape.setSimulationFilterData(filter_data(is, filter_collides_with(old)));
    });
    contact_response_enabled = enabled;
}

void Actor::set_kinematic(bool kinematic)
{
    if (world)
        world->set_actor_kinematic(this, kinematic);
}

// Updates the first height-field shape found and stops there; other shapes are skipped. The
// samples must be in the field's existing format and stride, because the description is filled
// from the field itself.
void Actor::update_height_field(const void *samples, u32 sample_count)
{
    if (!rigid)
        return;
    const PxU32 count = rigid->getNbShapes();
    for (PxU32 i = 0; i < count; ++i) {
        PxShape *shape = nullptr;
        rigid->getShapes(&shape, 1, i);
        PxHeightFieldGeometry geometry;
        if (!shape || !shape->getHeightFieldGeometry(geometry) || !geometry.heightField)
            continue;
        PxHeightField &field = *geometry.heightField;
        // Widened before multiplying so that large row and column counts cannot wrap in 32 bits
        // and match a wrong sample_count.
        const u64 expected = u64(field.getNbRows()) * field.getNbColumns();
        if (!samples || sample_count != expected) {
            log_warning("Physics", format_message("Height field update of `%s`: %u samples given, the field has %llu "
                                                  "(%u rows, %u columns). Field left as it was.",
                                                  format_id64(IdString64::from_id(resource_name)), sample_count,
                                                  static_cast<unsigned long long>(expected), field.getNbRows(),
                                                  field.getNbColumns()));
            return;
        }
        PxHeightFieldDesc description;
        description.nbRows = field.getNbRows();
        description.nbColumns = field.getNbColumns();
        description.format = field.getFormat();
        description.samples.data = samples;
        description.samples.stride = field.getSampleStride();
        description.thickness = field.getThickness();
        description.convexEdgeThreshold = field.getConvexEdgeThreshold();
        if (field.modifySamples(0, 0, description, false))
            shape->setGeometry(geometry); // the simulation's copy of the heights is built again
        return;
    }
}

void Actor::add_impulse_at(const Vector3 &impulse, const Vector3 &position)
{
    if (PxRigidBody *body = ad::body_of(rigid))
        PxRigidBodyExt::addForceAtPos(*body, ad::px(impulse), ad::px(position), PxForceMode::eIMPULSE, true);
}

void Actor::add_velocity(const Vector3 &velocity)
{
    if (PxRigidBody *body = ad::body_of(rigid))
        body->addForce(ad::px(velocity), PxForceMode::eVELOCITY_CHANGE, true);
}

// An impulse is mass times velocity, so a velocity of 2 on a body of mass 5 is applied as an
// impulse of 10. The centre of mass gains the given velocity whatever the mass, and a position off
// that centre adds spin.
void Actor::add_velocity_at(const Vector3 &velocity, const Vector3 &position)
{
    if (PxRigidBody *body = ad::body_of(rigid))
        PxRigidBodyExt::addForceAtPos(*body, ad::px(velocity) * body->getMass(), ad::px(position),
                                      PxForceMode::eIMPULSE, true);
}

// Shares the velocity as if something of the given mass struck the body and moved on with it: mass
// 10 against a body of 30 gives a share of 0.25, so a velocity of 8 adds 2. The isfinite test also
// drops the 0/0 case.
void Actor::push(const Vector3 &velocity, f32 mass)
{
    PxRigidBody *body = ad::body_of(rigid);
    if (!body)
        return;
    // A negative mass that cancels the body's own would send the body off at an infinite velocity.
    const f32 share = mass / (body->getMass() + mass);
    if (std::isfinite(share))
        body->addForce(ad::px(velocity) * share, PxForceMode::eVELOCITY_CHANGE, true);
}

} // namespace ironfern

namespace ironfern {

// Rotates before translating: a local centre (1, 0, 0) turned 90 degrees about z and placed at (5,
// 0, 0) ends at (5, 1, 0). The rotation is normalized first because rotate expects a unit
// quaternion.
Vector3 posed_point(const Quaternion &rotation, const Vector3 &position, const Vector3 &local_center)
{
    const PxQuat q = PxQuat(rotation.x, rotation.y, rotation.z, rotation.w).getNormalized();
    const PxVec3 p = q.rotate(PxVec3(local_center.x, local_center.y, local_center.z));
    return {p.x + position.x, p.y + position.y, p.z + position.z};
}

Vector3 Actor::world_center_of_mass() const
{
    if (!rigid)
        return {0.0f, 0.0f, 0.0f};
    // A static actor has no mass centre, so its pose's origin stands in below.
    if (const PxRigidBody *body = rigid->is<PxRigidBody>()) {
        const PxVec3 c = body->getCMassGlobalPosition();
        return {c.x, c.y, c.z};
    }
    const PxVec3 p = rigid->getGlobalPose().p;
    return {p.x, p.y, p.z};
}

} // namespace ironfern
