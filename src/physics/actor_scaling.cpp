#include "physics/actor_scaling.h"

#include "foundation/log.h"
#include "physics/actor_shape_rules.h"
#include "physics/joint.h"
#include "physics/physics_services.h"
#include "platform/physx/px_actor.h"
#include "platform/physx/px_rigid_body_ext.h"
#include "platform/physx/px_shape.h"

#include <cmath>

namespace ironfern {
namespace actor_scaling_detail {

const char CATEGORY[] = "Physics";
// A capsule shorter than this along its axis is kept as a capsule with this much cylinder (or less, when the whole
// length is smaller) rather than a sphere that would lose the length.
constexpr f32 SHORTEST_CYLINDER = 0.001f;
constexpr u32 SHAPES_AT_ONCE = 16;

void scale_capsule(PxCapsuleGeometry &capsule, const Vector3 &f)
{
    const f32 length = (2.0f * capsule.radius + 2.0f * capsule.halfHeight) * f.x;
    const f32 radius = capsule.radius * std::sqrt(f.y * f.z);
    if (length - 2.0f * radius >= SHORTEST_CYLINDER) {
        capsule.radius = radius;
        capsule.halfHeight = (length - 2.0f * radius) / 2.0f;
        return;
    }
    const f32 cylinder = std::fmin(length / 2.0f, SHORTEST_CYLINDER);
    capsule.radius = (length - cylinder) / 2.0f;
    capsule.halfHeight = cylinder / 2.0f;
}

// The shape's geometry under the factors; false for kinds that keep theirs.
bool scale_geometry(PxGeometryHolder &geometry, const Vector3 &scale, const Vector3 &f)
{
    switch (geometry.getType()) {
    case PxGeometryType::eSPHERE: {
        PxSphereGeometry sphere = geometry.sphere();
        sphere.radius *= std::cbrt(std::fabs(scale.x * scale.y * scale.z));
        geometry.storeAny(sphere);
        return true;
    }
    case PxGeometryType::eBOX: {
        PxBoxGeometry box = geometry.box();
        box.halfExtents = PxVec3(box.halfExtents.x * f.x, box.halfExtents.y * f.y, box.halfExtents.z * f.z);
        geometry.storeAny(box);
        return true;
    }
    case PxGeometryType::eCAPSULE: {
        PxCapsuleGeometry capsule = geometry.capsule();
        scale_capsule(capsule, f);
        geometry.storeAny(capsule);
        return true;
    }
    case PxGeometryType::eCONVEXMESH: {
        PxConvexMeshGeometry mesh = geometry.convexMesh();
        mesh.scale = PxMeshScale(PxVec3(f.x, f.y, f.z), PxQuat());
        geometry.storeAny(mesh);
        return true;
    }
    case PxGeometryType::eTRIANGLEMESH: {
        PxTriangleMeshGeometry mesh = geometry.triangleMesh();
        mesh.scale = PxMeshScale(PxVec3(f.x, f.y, f.z), PxQuat());
        geometry.storeAny(mesh);
        return true;
    }
    default: return false;
    }
}

// A body's mass properties, to put back when its shapes give no density to keep.
struct MassProperties {
    f32 mass;
    PxVec3 inertia;
    PxTransform centre;
};

} // namespace actor_scaling_detail

namespace asd = actor_scaling_detail;

Vector3 scale_actor(PxRigidActor &actor, const Vector3 &requested)
{
    if (requested.x == 1.0f && requested.y == 1.0f && requested.z == 1.0f)
        return requested;
    f32 s[3] = {requested.x, requested.y, requested.z};
    static const char *const AXES[3] = {"X", "Y", "Z"};
    for (int k = 0; k < 3; ++k) {
        // NaN fails the test too and is clamped: a scale that is no number cannot be undone.
        if (std::fabs(s[k]) >= SMALLEST_ACTOR_SCALE)
            continue;
        log_warning(asd::CATEGORY, format_message("Attempting to scale along local %s (%f) below minimal allowed value "
                                                  "(%f)",
                                                  AXES[k], double(s[k]), double(SMALLEST_ACTOR_SCALE)));
        s[k] = std::signbit(s[k]) ? -SMALLEST_ACTOR_SCALE : SMALLEST_ACTOR_SCALE;
    }
    const Vector3 scale = {s[0], s[1], s[2]};

    // The density is what the body's mass is of its simulation shapes' volume; it stays while the volume changes.
    PxRigidBody *body = actor.is<PxRigidBody>();
    f32 density = 0.0f;
    asd::MassProperties before = {};
    if (body) {
        before = {body->getMass(), body->getMassSpaceInertiaTensor(), body->getCMassLocalPose()};
        if (PxRigidBodyExt::updateMassAndInertia(*body, 1.0f) && body->getMass() > 0.0f)
            density = before.mass / body->getMass();
    }

    PxShape *shapes[asd::SHAPES_AT_ONCE];
    const PxU32 count = actor.getNbShapes();
    for (PxU32 start = 0; start < count; start += asd::SHAPES_AT_ONCE) {
        const PxU32 got = actor.getShapes(shapes, asd::SHAPES_AT_ONCE, start);
        for (PxU32 i = 0; i < got; ++i) {
            PxShape &shape = *shapes[i];
            PxTransform local = shape.getLocalPose();
            const Vector3 f = shape_scale(pose_to_matrix(local), scale).factors;
            PxGeometryHolder geometry = shape.getGeometry();
            if (asd::scale_geometry(geometry, scale, f))
                shape.setGeometry(geometry.any());
            if (local.p.x != 0.0f || local.p.y != 0.0f || local.p.z != 0.0f) {
                local.p = PxVec3(local.p.x * f.x, local.p.y * f.y, local.p.z * f.z);
                shape.setLocalPose(local);
            }
        }
    }

    if (body) {
        if (density > 0.0f && std::isfinite(density)) {
            PxRigidBodyExt::updateMassAndInertia(*body, density);
        } else {
            // A body without mass or without simulation volume keeps what it had.
            body->setMass(before.mass);
            body->setMassSpaceInertiaTensor(before.inertia);
            body->setCMassLocalPose(before.centre);
        }
    }
    scale_actor_joints(actor, scale);
    return scale;
}

} // namespace ironfern
