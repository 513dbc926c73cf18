#include "platform/physx/px_rigid_body_ext.h"

#include "platform/physx/px_bullet_internal.h"
#include "platform/physx/px_objects_internal.h"
#include "platform/physx/px_report_internal.h"
#include "platform/physx/px_scene_internal.h"

#include <btBulletDynamicsCommon.h>

#include <cmath>
#include <cstddef>

namespace ironfern {

namespace {

using Matrix = double[3][3];

constexpr double kPi = 3.14159265358979323846;

struct ShapeMass {
    double mass = 0.0;
    PxVec3 center;    // actor frame
    Matrix inertia{}; // actor frame, about center
};

void rotation_of(const PxQuat &q, Matrix out)
{
    const PxVec3 c[3] = {q.rotate({1, 0, 0}), q.rotate({0, 1, 0}), q.rotate({0, 0, 1})};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[i][j] = c[j][i];
        }
    }
}

// Mass properties of one shape at a density, in its shape frame, then moved to the actor frame. False for kinds that
// have no volume.
bool shape_mass(const px_detail::ShapeImpl &shape, double density, ShapeMass &out)
{
    double volume = 0.0, diagonal[3] = {0, 0, 0};
    Matrix local{};
    PxVec3 center;
    const PxGeometryHolder g = shape.getGeometry();
    switch (g.getType()) {
    case PxGeometryType::eSPHERE: {
        const double r = g.sphere().radius;
        volume = 4.0 / 3.0 * kPi * r * r * r;
        diagonal[0] = diagonal[1] = diagonal[2] = 0.4 * volume * r * r;
        break;
    }
    case PxGeometryType::eBOX: {
        const double x = g.box().halfExtents.x, y = g.box().halfExtents.y, z = g.box().halfExtents.z;
        volume = 8.0 * x * y * z;
        diagonal[0] = volume / 3.0 * (y * y + z * z);
        diagonal[1] = volume / 3.0 * (x * x + z * z);
        diagonal[2] = volume / 3.0 * (x * x + y * y);
        break;
    }
    case PxGeometryType::eCAPSULE: {
        // A cylinder along x plus two hemispheres; a hemisphere's centre of mass lies 3r/8 from its flat face.
        const double r = g.capsule().radius, h = g.capsule().halfHeight;
        const double cylinder = kPi * r * r * 2.0 * h, caps = 4.0 / 3.0 * kPi * r * r * r;
        volume = cylinder + caps;
        diagonal[0] = cylinder * r * r / 2.0 + caps * 0.4 * r * r;
        diagonal[1] = diagonal[2] =
            cylinder * (r * r / 4.0 + 4.0 * h * h / 12.0) + caps * (0.4 * r * r + h * h + 0.75 * h * r);
        break;
    }
    case PxGeometryType::eCONVEXMESH: {
        const PxConvexMeshGeometry &c = g.convexMesh();
        const auto &mesh = *static_cast<const px_detail::ConvexMeshImpl *>(c.convexMesh);
        std::vector<PxVec3> points(mesh.getVertices(), mesh.getVertices() + mesh.getNbVertices());
        for (PxVec3 &p : points) {
            p = c.scale.rotation.rotateInv(c.scale.scale.multiply(c.scale.rotation.rotate(p)));
        }
        const px_detail::MassProperties m = px_detail::mass_of_closed_surface(points, mesh.hull_triangles());
        volume = m.volume;
        center = m.center;
        const PxVec3 *columns[3] = {&m.inertia.column0, &m.inertia.column1, &m.inertia.column2};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                local[i][j] = (*columns[j])[i];
            }
        }
        break;
    }
    default: return false;
    }
    for (int i = 0; i < 3; ++i) {
        local[i][i] += diagonal[i];
    }
    const PxTransform pose = shape.getLocalPose();
    Matrix r;
    rotation_of(pose.q, r);
    out.mass = volume * density;
    out.center = pose.transform(center);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    sum += r[i][a] * local[a][b] * r[j][b];
                }
            }
            out.inertia[i][j] = sum * density;
        }
    }
    return true;
}

// Cyclic Jacobi rotations: a symmetric matrix becomes diagonal (its eigenvalues) while the rotations accumulate into
// the eigenvectors.
void diagonalize(Matrix a, double out_values[3], Matrix out_vectors)
{
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out_vectors[i][j] = i == j ? 1.0 : 0.0;
        }
    }
    for (int sweep = 0; sweep < 50; ++sweep) {
        const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        if (off < 1e-30) {
            break;
        }
        for (int p = 0; p < 2; ++p) {
            for (int q = p + 1; q < 3; ++q) {
                if (std::fabs(a[p][q]) < 1e-300) {
                    continue;
                }
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < 3; ++k) { // a = Jt a J
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 3; ++k) {
                    const double vkp = out_vectors[k][p], vkq = out_vectors[k][q];
                    out_vectors[k][p] = c * vkp - s * vkq;
                    out_vectors[k][q] = s * vkp + c * vkq;
                }
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        out_values[i] = a[i][i];
    }
}

bool update(PxRigidBody &body, const PxReal *densities, PxU32 density_count, bool per_shape, const PxVec3 *mass_pose,
            const PxReal *total_mass, const char *what)
{
    px_detail::ActorCore &core = *px_detail::core_of(&body);
    std::vector<ShapeMass> parts;
    PxU32 index = 0;
    for (px_detail::ShapeImpl *s : core.shapes) {
        if (!s->getFlags().isSet(PxShapeFlag::eSIMULATION_SHAPE)) {
            continue;
        }
        const PxReal density = per_shape ? (index < density_count ? densities[index] : 0.0f) : densities[0];
        ++index;
        ShapeMass part;
        if (!(density > 0.0f) || !shape_mass(*s, density, part)) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                      "PxRigidBodyExt::%s: a simulation shape has no volume or no positive density", what);
            return false;
        }
        parts.push_back(part);
    }
    if (parts.empty()) {
        body.setCMassLocalPose(PxTransform(mass_pose ? *mass_pose : PxVec3()));
        body.setMass(1.0f);
        body.setMassSpaceInertiaTensor({1, 1, 1});
        return true;
    }
    double mass = 0.0, center[3] = {0, 0, 0};
    for (const ShapeMass &p : parts) {
        mass += p.mass;
        for (int i = 0; i < 3; ++i) {
            center[i] += p.mass * p.center[i];
        }
    }
    PxVec3 com(static_cast<PxReal>(center[0] / mass), static_cast<PxReal>(center[1] / mass),
               static_cast<PxReal>(center[2] / mass));
    if (mass_pose) {
        com = *mass_pose;
    }
    const double scale = total_mass ? *total_mass / mass : 1.0;
    Matrix inertia{};
    for (const ShapeMass &p : parts) { // parallel axis theorem to the common centre
        const double d[3] = {p.center.x - com.x, p.center.y - com.y, p.center.z - com.z};
        const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                inertia[i][j] += p.inertia[i][j] + p.mass * ((i == j ? dd : 0.0) - d[i] * d[j]);
            }
        }
    }
    double values[3];
    Matrix vectors;
    diagonalize(inertia, values, vectors);
    PxMat33 axes(
        {static_cast<PxReal>(vectors[0][0]), static_cast<PxReal>(vectors[1][0]), static_cast<PxReal>(vectors[2][0])},
        {static_cast<PxReal>(vectors[0][1]), static_cast<PxReal>(vectors[1][1]), static_cast<PxReal>(vectors[2][1])},
        {static_cast<PxReal>(vectors[0][2]), static_cast<PxReal>(vectors[1][2]), static_cast<PxReal>(vectors[2][2])});
    if (axes.column0.cross(axes.column1).dot(axes.column2) < 0.0f) {
        axes.column2 = -axes.column2; // a rotation, not a reflection
    }
    body.setCMassLocalPose(PxTransform(com, PxQuat(axes).getNormalized()));
    body.setMass(static_cast<PxReal>(mass * scale));
    body.setMassSpaceInertiaTensor({static_cast<PxReal>(std::max(values[0], 0.0) * scale),
                                    static_cast<PxReal>(std::max(values[1], 0.0) * scale),
                                    static_cast<PxReal>(std::max(values[2], 0.0) * scale)});
    return true;
}

} // namespace

bool PxRigidBodyExt::updateMassAndInertia(PxRigidBody &body, PxReal density, const PxVec3 *mass_local_pose)
{
    return update(body, &density, 1, false, mass_local_pose, nullptr, "updateMassAndInertia");
}

bool PxRigidBodyExt::updateMassAndInertia(PxRigidBody &body, const PxReal *densities, PxU32 density_count,
                                          const PxVec3 *mass_local_pose)
{
    if (!densities || density_count == 0) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxRigidBodyExt::updateMassAndInertia: no densities");
        return false;
    }
    return update(body, densities, density_count, true, mass_local_pose, nullptr, "updateMassAndInertia");
}

bool PxRigidBodyExt::setMassAndUpdateInertia(PxRigidBody &body, PxReal mass, const PxVec3 *mass_local_pose)
{
    if (!(mass > 0.0f) || !std::isfinite(mass)) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxRigidBodyExt::setMassAndUpdateInertia: mass must be > 0");
        return false;
    }
    if (mass > PX_MAX_BODY_MASS) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                  "PxRigidBodyExt::setMassAndUpdateInertia: mass %g is above the limit %g", mass, PX_MAX_BODY_MASS);
        return false;
    }
    const PxReal unit = 1.0f;
    return update(body, &unit, 1, false, mass_local_pose, &mass, "setMassAndUpdateInertia");
}

void PxRigidBodyExt::addForceAtPos(PxRigidBody &body, const PxVec3 &force, const PxVec3 &position,
                                   PxForceMode::Enum mode, bool wakeup)
{
    const PxVec3 center = body.getCMassGlobalPosition();
    body.addForce(force, mode, wakeup);
    body.addTorque((position - center).cross(force), mode, wakeup);
}

void PxRigidBodyExt::addForceAtLocalPos(PxRigidBody &body, const PxVec3 &force, const PxVec3 &local_position,
                                        PxForceMode::Enum mode, bool wakeup)
{
    addForceAtPos(body, force, body.getGlobalPose().transform(local_position), mode, wakeup);
}

namespace {

// A pass over many bodies chases each from the layer's record to its Bullet body, missing the cache at both for
// bodies the pass has not met lately: the lines it reads of the record are asked for kFar bodies ahead and those of
// the Bullet body kNear ahead (the record at hand by then), so that the misses of several bodies overlap. A body takes
// only a few dozen cycles once its lines are in: the distances cover a miss to memory of a few hundred.
constexpr PxU32 kFar = 32;
constexpr PxU32 kNear = 16;
// The record's lines the passes read: its base and the start of the actor core.
constexpr std::size_t kRecordLines = 2;

// Always inlined: a call to a function that only prefetches has no effect the optimiser keeps.
[[gnu::always_inline]] inline void prefetch(const void *at)
{
    __builtin_prefetch(at);
}
// Both ends of a vector: one may lie across a line's end.
[[gnu::always_inline]] inline void prefetch(const btVector3 &v)
{
    __builtin_prefetch(&v);
    __builtin_prefetch(reinterpret_cast<const char *>(&v) + 3 * sizeof(btScalar) - 1);
}

// bullet_body: the pass reads the Bullet body too (its centre of mass and velocity), not only the record.
template <bool bullet_body>
[[gnu::always_inline]] inline void prefetch_ahead(PxRigidDynamic *const *bodies, PxU32 i, PxU32 count)
{
    if (i + kFar < count && bodies[i + kFar]) {
        const char *record = reinterpret_cast<const char *>(bodies[i + kFar]);
        for (std::size_t line = 0; line < kRecordLines; ++line)
            prefetch(record + 64 * line);
    }
    if (!bullet_body || i + kNear >= count)
        return;
    const px_detail::ActorCore *core = px_detail::core_of(bodies[i + kNear]);
    if (!core || !core->dynamic)
        return;
    const btRigidBody &b = *core->body();
    prefetch(b.getWorldTransform().getOrigin());
    prefetch(b.getLinearVelocity());
    // A reading is taken to push the body: the lines the push adds to as the next step begins (the force and torque
    // sums and both factors) are asked for too, while the reading's own misses are waited for anyway.
    prefetch(b.getTotalForce());
    prefetch(b.getTotalTorque());
    prefetch(b.getLinearFactor());
    prefetch(b.getAngularFactor());
}

} // namespace

void PxRigidBodyExt::readBodies(PxRigidDynamic *const *bodies, PxU32 count, PxRigidBodyReading *out)
{
    for (PxU32 i = 0; i < count; ++i) {
        prefetch_ahead<true>(bodies, i, count);
        const px_detail::ActorCore *core = px_detail::core_of(bodies[i]);
        if (!core || !core->dynamic) {
            out[i] = {PxVec3(0.0f, 0.0f, 0.0f), PxVec3(0.0f, 0.0f, 0.0f), 0.0f, 0};
            continue;
        }
        if (core->scene && core->scene->step_running())
            core->wait_for_step(nullptr);
        const btRigidBody &b = *core->body();
        out[i] = {px_detail::to_px(b.getCenterOfMassPosition()), px_detail::to_px(b.getLinearVelocity()), core->mass,
                  core->shape_stamp};
    }
}

void PxRigidBodyExt::holdForcesAtPos(PxRigidDynamic *const *bodies, const PxVec3 *forces, const PxVec3 *positions,
                                     PxU32 count)
{
    for (PxU32 i = 0; i < count; ++i) {
        prefetch_ahead<false>(bodies, i, count);
        px_detail::ActorCore *core = px_detail::core_of(bodies[i]);
        if (!core || !core->dynamic || !core->scene)
            continue;
        if (core->kinematic()) {
            PX_REPORT(PxErrorCode::eINVALID_OPERATION,
                      "PxRigidBodyExt::holdForcesAtPos: the body is kinematic, it takes no force");
            continue;
        }
        if (core->scene->step_running())
            core->wait_for_step("PxRigidBodyExt::holdForcesAtPos");
        // Moments about the first force's point, which need nothing of the Bullet body: the step that applies them
        // adds the lever from its centre of mass to that point (for one force the lever addForceAtPos takes).
        const PxU64 generation = core->scene->held_generation();
        if (core->held_generation != generation) {
            core->held_generation = generation;
            core->held_point = positions[i];
            core->held_force = forces[i];
            core->held_moment = PxVec3(0.0f, 0.0f, 0.0f);
            continue;
        }
        core->held_force += forces[i];
        core->held_moment += (positions[i] - core->held_point).cross(forces[i]);
    }
}

void PxRigidBodyExt::dropHeldForces(PxScene &scene)
{
    static_cast<px_detail::SceneImpl &>(scene).drop_held_forces();
}

PxVec3 PxRigidBodyExt::getVelocityAtPos(const PxRigidBody &body, const PxVec3 &position)
{
    const PxVec3 center = body.getCMassGlobalPosition();
    return body.getLinearVelocity() + body.getAngularVelocity().cross(position - center);
}

} // namespace ironfern
