/*
 * Implements rigid statics and dynamics on top of Bullet. The two actor classes check arguments
 * and keep the requested settings in an ActorCore, which owns the Bullet object, its compound
 * shape and the actor's shapes. A change goes through shapes_changed, which rebuilds the Bullet
 * shape, or apply_body_state, which derives mass, flags, gravity and sweep settings from the
 * stored fields. Bullet places a body at its centre of mass, so actor poses are converted with
 * cmass_pose. Calls that change simulated state first go to the scene's wait_for_step, while pose
 * and sleep getters answer from a snapshot during a step.
 */
#include "platform/physx/px_bullet_internal.h"
#include "platform/physx/px_objects_internal.h"
#include "platform/physx/px_report_internal.h"
#include "platform/physx/px_scene_internal.h"

#include <btBulletDynamicsCommon.h>

#include <algorithm>

namespace ironfern::px_detail {

namespace {

// What Bullet calls a resting body: slower than this (m/s, rad/s) for the deactivation time.
constexpr btScalar kSleepLinear = 0.1f;
constexpr btScalar kSleepAngular = 0.1f;

// The part statics and dynamics share, written once over either interface class. It has no state
// of its own beyond m_core, so a setter changes a core field and then lets the core bring Bullet
// in line.
template <typename Base> class RigidActorT : public Base {
public:
    RigidActorT(PhysicsImpl &physics, bool dynamic, const PxTransform &pose) : m_core(physics, *this, dynamic, pose) {}

    // The scene lets go of the actor before the memory goes, since it refers to the actor's Bullet
    // object. px_delete destroys this object, so nothing may follow it here.
    void release() override
    {
        m_core.wait_for_step("PxActor::release");
        if (m_core.scene) {
            m_core.scene->removeActor(*this, true);
        }
        px_delete(this);
    }
    PxActorType::Enum getType() const override
    {
        return m_core.dynamic ? PxActorType::eRIGID_DYNAMIC : PxActorType::eRIGID_STATIC;
    }
    PxScene *getScene() const override { return m_core.scene; }
    void setName(const char *name) override { m_core.name = name; }
    const char *getName() const override { return m_core.name; }
    // Scales the box about its own centre: half-extents of 2 with an inflation of 1.01 become
    // 2.02. An actor without a colliding shape has only an empty compound, whose box means
    // nothing, so it answers a zero-size box at the actor's position.
    PxBounds3 getWorldBounds(float inflation) const override
    {
        m_core.wait_for_step(nullptr);
        btVector3 lo, hi;
        m_core.object->getCollisionShape()->getAabb(m_core.object->getWorldTransform(), lo, hi);
        if (!m_core.has_collision_shape()) {
            const PxVec3 p = m_core.global_pose().p;
            return {p, p};
        }
        PxBounds3 b{to_px(lo), to_px(hi)};
        const PxVec3 c = b.getCenter(), e = b.getExtents() * inflation;
        return {c - e, c + e};
    }
    // Changes one bit in a copy and hands the whole set on, so that single flags and full sets
    // reach Bullet by the same path.
    void setActorFlag(PxActorFlag::Enum flag, bool value) override
    {
        PxActorFlags flags = m_core.actor_flags;
        value ? flags.set(flag) : flags.clear(flag);
        setActorFlags(flags);
    }
    void setActorFlags(PxActorFlags flags) override
    {
        m_core.wait_for_step("PxActor::setActorFlags");
        m_core.actor_flags = flags;
        m_core.apply_body_state();
    }
    PxActorFlags getActorFlags() const override { return m_core.actor_flags; }
    // During a step Bullet is moving the dynamics, so readers get the pose saved before it. A
    // static is not moved by the step and answers its stored pose either way.
    PxTransform getGlobalPose() const override
    {
        return m_core.scene && m_core.dynamic && m_core.scene->step_running() ? m_core.pose_before_step()
                                                                              : m_core.global_pose();
    }
    void setGlobalPose(const PxTransform &pose, bool autowake) override
    {
        m_core.wait_for_step("PxRigidActor::setGlobalPose");
        if (!pose.isValid()) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxRigidActor::setGlobalPose: pose is not valid");
            return;
        }
        m_core.set_global_pose(pose, autowake);
    }
    PxShape *createShape(const PxGeometry &geometry, PxMaterial *const *materials, PxU16 material_count,
                         PxShapeFlags flags) override;
    void detachShape(PxShape &shape, bool) override {
        m_core.wait_for_step("PxRigidActor::detachShape");
        m_core.detach_shape(static_cast<ShapeImpl &>(shape));
    }
    PxU32 getNbShapes() const override { return static_cast<PxU32>(m_core.shapes.size()); }
    // With 5 shapes, a start index of 3 and room for 4, two pointers are copied. A start index at
    // or past the end copies none.
    PxU32 getShapes(PxShape **out_buffer, PxU32 buffer_size, PxU32 start_index) const override
    {
        PxU32 n = 0;
        for (PxU32 i = start_index; i < m_core.shapes.size() && n < buffer_size; ++i) {
            out_buffer[n++] = m_core.shapes[i];
        }
        return n;
    }

    // Public so that core_of can reach it from the interface pointer.
    ActorCore m_core;
};

// Checks everything before anything is built, so a null answer leaves the actor as it was. On
// success the shape belongs to the actor, which deletes it in detach_shape or in its own
// destructor.
template <typename Base>
PxShape *RigidActorT<Base>::createShape(const PxGeometry &geometry, PxMaterial *const *materials, PxU16 material_count,
                                        PxShapeFlags flags)
{
    m_core.wait_for_step("PxRigidActor::createShape");
    const PxGeometryType::Enum type = geometry.getType();
    const bool mesh_kind =
        type == PxGeometryType::ePLANE || type == PxGeometryType::eTRIANGLEMESH || type == PxGeometryType::eHEIGHTFIELD;
    // The first rule that fails is the one reported. The last one concerns simulation only: a
    // triangle mesh is accepted on a static, on a kinematic, or as a pure query shape on a moving
    // dynamic. setRigidBodyFlags keeps the same rule when a body stops being kinematic.
    const char *problem = nullptr;
    if (!geometry_valid(geometry)) {
        problem = "invalid geometry";
    } else if (!materials || material_count == 0 || material_count > 128 ||
               std::any_of(materials, materials + material_count, [](PxMaterial *m) { return m == nullptr; })) {
        problem = "1 to 128 materials, none null";
    } else if (flags.isSet(PxShapeFlag::eSIMULATION_SHAPE) && flags.isSet(PxShapeFlag::eTRIGGER_SHAPE)) {
        problem = "a shape cannot be a simulation shape and a trigger shape at once";
    } else if (flags.isSet(PxShapeFlag::eTRIGGER_SHAPE) &&
               (type == PxGeometryType::eTRIANGLEMESH || type == PxGeometryType::eHEIGHTFIELD ||
                type == PxGeometryType::ePLANE)) {
        problem = "triangle mesh, height field and plane shapes cannot be triggers";
    } else if (mesh_kind && flags.isSet(PxShapeFlag::eSIMULATION_SHAPE) && m_core.dynamic && !m_core.kinematic()) {
        problem = "plane, triangle mesh and height field shapes cannot simulate on a dynamic that is not kinematic";
    }
    if (problem) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxRigidActor::createShape: %s", problem);
        return nullptr;
    }
    ShapeImpl *shape = px_new<ShapeImpl>("PxShape", m_core, geometry, materials, material_count, flags);
    if (!shape) {
        return nullptr;
    }
    // The shape must be in the list before shapes_changed runs, because that rebuilds the Bullet
    // shape from the list.
    m_core.shapes.push_back(shape);
    if (m_core.scene) {
        m_core.scene->shape_added(*shape);
    }
    m_core.shapes_changed();
    return shape;
}

class RigidStaticImpl final : public RigidActorT<PxRigidStatic> {
public:
    RigidStaticImpl(PhysicsImpl &physics, const PxTransform &pose) : RigidActorT(physics, false, pose) {}
    const char *getConcreteTypeName() const override { return "PxRigidStatic"; }
};

// Adds what only bodies have. Mass, inertia and flags are kept in the core as requested, even
// while Bullet is given other values, as for a kinematic; velocities and forces go straight to the
// Bullet body.
class RigidDynamicImpl final : public RigidActorT<PxRigidDynamic> {
public:
    RigidDynamicImpl(PhysicsImpl &physics, const PxTransform &pose) : RigidActorT(physics, true, pose) {}
    const char *getConcreteTypeName() const override { return "PxRigidDynamic"; }

    void setCMassLocalPose(const PxTransform &pose) override
    {
        m_core.wait_for_step("PxRigidBody::setCMassLocalPose");
        if (!pose.isValid()) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxRigidBody::setCMassLocalPose: pose is not valid");
            return;
        }
        // Taken before cmass_pose changes, because global_pose divides the old centre of mass out
        // of Bullet's transform. With the actor at x = 10 and the centre moving from x = 1 to x =
        // 3, the body goes from 11 to 13 and the actor stays at 10.
        const PxTransform actor_pose = m_core.global_pose();
        m_core.cmass_pose = pose;
        m_core.body()->setWorldTransform(to_bt(actor_pose * pose));
        m_core.body()->setInterpolationWorldTransform(m_core.body()->getWorldTransform());
        // The children of the compound are placed relative to the centre of mass, so they have to
        // be laid out again around the new one.
        m_core.shapes_changed();
    }
    PxTransform getCMassLocalPose() const override { return m_core.cmass_pose; }
    PxVec3 getCMassGlobalPosition() const override
    {
        // While a step runs the body is being moved: the pose it had before the step is the one readers see.
        if (m_core.scene && m_core.scene->step_running())
            return (m_core.pose_before_step() * m_core.cmass_pose).p;
        return to_px(m_core.body()->getCenterOfMassPosition());
    }
    void setMass(PxReal mass) override
    {
        m_core.wait_for_step("PxRigidBody::setMass");
        if (!std::isfinite(mass) || mass < 0.0f) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxRigidBody::setMass: mass must be finite and >= 0");
            return;
        }
        if (mass > PX_MAX_BODY_MASS) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxRigidBody::setMass: mass %g is above the limit %g", mass,
                      PX_MAX_BODY_MASS);
            return;
        }
        m_core.mass = mass;
        m_core.apply_body_state();
    }
    PxReal getMass() const override { return m_core.mass; }
    // A mass of 0 stands for infinite mass, hence an inverse of 0. The stored mass is used, so a
    // kinematic still answers its own mass although Bullet holds it with 0.
    PxReal getInvMass() const override { return m_core.mass > 0.0f ? 1.0f / m_core.mass : 0.0f; }
    void setMassSpaceInertiaTensor(const PxVec3 &inertia) override
    {
        m_core.wait_for_step("PxRigidBody::setMassSpaceInertiaTensor");
        if (!inertia.isFinite() || inertia.x < 0.0f || inertia.y < 0.0f || inertia.z < 0.0f) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                      "PxRigidBody::setMassSpaceInertiaTensor: components must be finite and >= 0");
            return;
        }
        if (inertia.x > PX_MAX_BODY_INERTIA || inertia.y > PX_MAX_BODY_INERTIA || inertia.z > PX_MAX_BODY_INERTIA) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                      "PxRigidBody::setMassSpaceInertiaTensor: a component is above the limit %g", PX_MAX_BODY_INERTIA);
            return;
        }
        // A component of 0 gives Bullet an inverse inertia of 0 on that axis, so torques do not
        // turn the body about it.
        m_core.inertia = inertia;
        m_core.apply_body_state();
    }
    PxVec3 getMassSpaceInertiaTensor() const override { return m_core.inertia; }
    // Negative values become 0. The value is only stored here, since apply_body_state keeps
    // Bullet's own damping at zero.
    void setLinearDamping(PxReal d) override {
        m_core.wait_for_step("PxRigidBody::setLinearDamping");
        m_core.linear_damping = std::max(d, 0.0f);
    }
    PxReal getLinearDamping() const override { return m_core.linear_damping; }
    void setAngularDamping(PxReal d) override {
        m_core.wait_for_step("PxRigidBody::setAngularDamping");
        m_core.angular_damping = std::max(d, 0.0f);
    }
    PxReal getAngularDamping() const override { return m_core.angular_damping; }
    PxVec3 getLinearVelocity() const override {
        m_core.wait_for_step(nullptr);
        return to_px(m_core.body()->getLinearVelocity());
    }
    void setLinearVelocity(const PxVec3 &v, bool autowake) override
    {
        m_core.wait_for_step("PxRigidBody::setLinearVelocity");
        m_core.body()->setLinearVelocity(to_bt(v));
        // A zero velocity does not wake the body, so stopping a sleeping body leaves it asleep.
        wake_if(autowake && !v.isZero());
    }
    PxVec3 getAngularVelocity() const override {
        m_core.wait_for_step(nullptr);
        return to_px(m_core.body()->getAngularVelocity());
    }
    void setAngularVelocity(const PxVec3 &v, bool autowake) override
    {
        m_core.wait_for_step("PxRigidBody::setAngularVelocity");
        m_core.body()->setAngularVelocity(to_bt(v));
        wake_if(autowake && !v.isZero());
    }
    // For a mass of 2 and a vector of 10: eFORCE pushes with 10 over the step, eIMPULSE changes
    // the velocity by 5 at once, eVELOCITY_CHANGE by 10 whatever the mass, and eACCELERATION
    // pushes with 20 so that the body gains 10 per second.
    void addForce(const PxVec3 &force, PxForceMode::Enum mode, bool autowake) override
    {
        m_core.wait_for_step("PxRigidBody::addForce");
        if (!can_push("addForce")) {
            return;
        }
        btRigidBody &b = *m_core.body();
        switch (mode) {
        case PxForceMode::eFORCE: b.applyCentralForce(to_bt(force)); break;
        case PxForceMode::eIMPULSE: b.applyCentralImpulse(to_bt(force)); break;
        case PxForceMode::eVELOCITY_CHANGE: b.setLinearVelocity(b.getLinearVelocity() + to_bt(force)); break;
        case PxForceMode::eACCELERATION: b.applyCentralForce(to_bt(force) * m_core.mass); break;
        }
        wake_if(autowake);
    }
    void addTorque(const PxVec3 &torque, PxForceMode::Enum mode, bool autowake) override
    {
        m_core.wait_for_step("PxRigidBody::addTorque");
        if (!can_push("addTorque")) {
            return;
        }
        btRigidBody &b = *m_core.body();
        switch (mode) {
        case PxForceMode::eFORCE: b.applyTorque(to_bt(torque)); break;
        case PxForceMode::eIMPULSE: b.applyTorqueImpulse(to_bt(torque)); break;
        case PxForceMode::eVELOCITY_CHANGE: b.setAngularVelocity(b.getAngularVelocity() + to_bt(torque)); break;
        case PxForceMode::eACCELERATION: {
            // Bullet keeps the inverse inertia in world space. Inverting it gives the inertia, and
            // inertia times the wanted angular acceleration is the torque to apply. With an axis
            // of infinite inertia the determinant is 0 and there is no inverse, so nothing is
            // applied.
            const btMatrix3x3 &inv = b.getInvInertiaTensorWorld();
            if (inv.determinant() != 0.0f) {
                b.applyTorque(inv.inverse() * to_bt(torque));
            }
            break;
        }
        }
        wake_if(autowake);
    }
    void clearForce(PxForceMode::Enum) override {
        m_core.wait_for_step("PxRigidBody::clearForce");
        m_core.body()->clearForces();
    }
    void clearTorque(PxForceMode::Enum) override {
        m_core.wait_for_step("PxRigidBody::clearTorque");
        m_core.body()->clearForces();
    }
    void setRigidBodyFlag(PxRigidBodyFlag::Enum flag, bool value) override
    {
        PxRigidBodyFlags flags = m_core.body_flags;
        value ? flags.set(flag) : flags.clear(flag);
        setRigidBodyFlags(flags);
    }
    // Takes the whole flag set or, when the body may not leave kinematic mode, none of it. The
    // kinematic state before the change is noted first, because it decides both that check and
    // whether the scene has to refresh the actor.
    void setRigidBodyFlags(PxRigidBodyFlags flags) override
    {
        m_core.wait_for_step("PxRigidBody::setRigidBodyFlags");
        const bool was_kinematic = m_core.kinematic();
        const bool kinematic = flags.isSet(PxRigidBodyFlag::eKINEMATIC);
        // Only a report: the flags are stored all the same, and apply_body_state leaves the sweep
        // at zero for as long as the body is kinematic. Once it stops being kinematic, the stored
        // CCD flag takes effect.
        if (kinematic && flags.isSet(PxRigidBodyFlag::eENABLE_CCD)) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "RigidBody::setRigidBodyFlag: kinematic bodies with CCD "
                                                       "enabled are not supported! CCD will be ignored.");
        }
        // Such shapes may have been added while the body was kinematic, where createShape allows
        // them. Returning before body_flags is written keeps the old set.
        if (!kinematic && was_kinematic) {
            for (ShapeImpl *s : m_core.shapes) {
                const PxGeometryType::Enum t = s->getGeometryType();
                if (s->getFlags().isSet(PxShapeFlag::eSIMULATION_SHAPE) &&
                    (t == PxGeometryType::ePLANE || t == PxGeometryType::eTRIANGLEMESH ||
                     t == PxGeometryType::eHEIGHTFIELD)) {
                    PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                              "RigidBody::setRigidBodyFlag: a body with simulated plane, triangle mesh or height "
                              "field shapes must stay kinematic");
                    return;
                }
            }
        }
        m_core.body_flags = flags;
        // A pending target has no meaning for a body moved by forces and must not come back if the
        // body is made kinematic again later.
        if (!kinematic) {
            m_core.has_target = false;
        }
        m_core.apply_body_state();
        // Comes after apply_body_state, so the scene sees the new collision flags.
        if (kinematic != was_kinematic && m_core.scene) {
            m_core.scene->refresh_actor(m_core);
        }
    }
    PxRigidBodyFlags getRigidBodyFlags() const override { return m_core.body_flags; }
    void setMinCCDAdvanceCoefficient(PxReal c) override {
        m_core.wait_for_step("PxRigidBody::setMinCCDAdvanceCoefficient");
        m_core.min_ccd_advance = c;
    }
    PxReal getMinCCDAdvanceCoefficient() const override { return m_core.min_ccd_advance; }
    void setMaxDepenetrationVelocity(PxReal v) override {
        m_core.wait_for_step("PxRigidBody::setMaxDepenetrationVelocity");
        m_core.max_depenetration_velocity = v;
    }
    PxReal getMaxDepenetrationVelocity() const override { return m_core.max_depenetration_velocity; }

    // Only records the destination; the body does not move here. A second call before the next
    // step replaces the first target.
    void setKinematicTarget(const PxTransform &destination) override
    {
        m_core.wait_for_step("PxRigidDynamic::setKinematicTarget");
        if (!m_core.kinematic() || !m_core.scene) {
            PX_REPORT(PxErrorCode::eINVALID_OPERATION,
                      "PxRigidDynamic::setKinematicTarget: the body is not kinematic or not in a scene");
            return;
        }
        if (!destination.isValid()) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxRigidDynamic::setKinematicTarget: pose is not valid");
            return;
        }
        m_core.target = destination;
        m_core.has_target = true;
        // The argument forces the activation: without it Bullet ignores the call for a kinematic
        // object.
        m_core.body()->activate(true);
    }
    bool getKinematicTarget(PxTransform &out_target) const override
    {
        m_core.wait_for_step(nullptr);
        if (!m_core.has_target) {
            return false;
        }
        out_target = m_core.target;
        return true;
    }
    bool isSleeping() const override
    {
        return m_core.scene && m_core.scene->step_running() ? !m_core.awake_before_step : !m_core.awake();
    }
    // The flag remembers the sleep state of a body that Bullet is not simulating. awake reads it
    // only without a scene; inside one, Bullet's activation state decides.
    void wakeUp() override
    {
        m_core.wait_for_step("PxRigidDynamic::wakeUp");
        m_core.asleep_outside_scene = false;
        if (m_core.scene) {
            m_core.body()->activate(true);
        }
    }
    // Motion and pending forces are cleared as well, so the body does not carry on with old
    // velocities when something wakes it.
    void putToSleep() override
    {
        m_core.wait_for_step("PxRigidDynamic::putToSleep");
        m_core.asleep_outside_scene = true;
        btRigidBody &b = *m_core.body();
        b.setLinearVelocity(btVector3(0, 0, 0));
        b.setAngularVelocity(btVector3(0, 0, 0));
        b.clearForces();
        if (m_core.scene) {
            b.setActivationState(ISLAND_SLEEPING);
        }
    }
    void setSleepThreshold(PxReal t) override {
        m_core.wait_for_step("PxRigidDynamic::setSleepThreshold");
        m_core.sleep_threshold = t;
    }
    PxReal getSleepThreshold() const override { return m_core.sleep_threshold; }
    // A positive time wakes the body at once. Zero or less is just stored and does not put it to
    // sleep.
    void setWakeCounter(PxReal seconds) override
    {
        m_core.wait_for_step("PxRigidDynamic::setWakeCounter");
        m_core.wake_counter = seconds;
        if (seconds > 0.0f) {
            wakeUp();
        }
    }
    PxReal getWakeCounter() const override { return m_core.wake_counter; }
    // Both counts are checked before either is written, so a call with 8 and 0 changes neither.
    void setSolverIterationCounts(PxU32 position_iterations, PxU32 velocity_iterations) override
    {
        m_core.wait_for_step("PxRigidDynamic::setSolverIterationCounts");
        if (position_iterations < 1 || position_iterations > PX_MAX_SOLVER_ITERATIONS || velocity_iterations < 1 ||
            velocity_iterations > PX_MAX_SOLVER_ITERATIONS) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                      "PxRigidDynamic::setSolverIterationCounts: counts must lie in [1, 255]");
            return;
        }
        m_core.position_iterations = position_iterations;
        m_core.velocity_iterations = velocity_iterations;
    }
    void getSolverIterationCounts(PxU32 &out_position_iterations, PxU32 &out_velocity_iterations) const override
    {
        out_position_iterations = m_core.position_iterations;
        out_velocity_iterations = m_core.velocity_iterations;
    }

private:
    void wake_if(bool wake)
    {
        if (wake) {
            wakeUp();
        }
    }
    // Guards the force calls: a kinematic follows its target rather than forces, and a body
    // outside a scene is not stepped, so a force would have no step to act in.
    bool can_push(const char *what) const
    {
        if (m_core.kinematic() || !m_core.scene) {
            PX_REPORT(PxErrorCode::eINVALID_OPERATION, "PxRigidBody::%s: the body is kinematic or not in a scene",
                      what);
            return false;
        }
        return true;
    }
};

} // namespace

// --- ActorCore ---

ActorCore::ActorCore(PhysicsImpl &physics_, PxRigidActor &self_, bool dynamic_, const PxTransform &pose_)
    : physics(physics_), self(self_), dynamic(dynamic_), shape_stamp(physics_.next_shape_stamp()),
      id(physics_.next_id()), pose(pose_)
{
    // An empty compound gives the Bullet object a shape to point at before the first createShape.
    compound = std::make_unique<btCompoundShape>(true, 0);
    if (dynamic) {
        // Starts with mass 1 and unit inertia, because Bullet would mark a body built with mass 0
        // as static.
        btRigidBody::btRigidBodyConstructionInfo info(1.0f, nullptr, compound.get(), btVector3(1, 1, 1));
        info.m_startWorldTransform = to_bt(pose);
        info.m_friction = 0.5f;
        auto body = std::make_unique<btRigidBody>(info);
        body->setSleepingThresholds(kSleepLinear, kSleepAngular);
        object = std::move(body);
    } else {
        object = std::make_unique<btCollisionObject>();
        object->setCollisionShape(compound.get());
        object->setWorldTransform(to_bt(pose));
        object->setCollisionFlags(btCollisionObject::CF_STATIC_OBJECT);
    }
    // Added to the flags already there, for both kinds, so that Bullet's contact-added callback is
    // called for contacts with this object. The user pointer below leads from a Bullet object back
    // to its core.
    object->setCollisionFlags(object->getCollisionFlags() | btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
    object->setUserPointer(this);
}

// Joints go first, while the body they act on still exists. The Bullet object goes before the
// compound, to which its shape pointer may refer.
ActorCore::~ActorCore()
{
    release_joints();
    for (ShapeImpl *s : shapes) {
        px_delete(s);
    }
    object.reset();
    compound.reset();
}

// Null for a static, whose Bullet object is a plain collision object; callers check dynamic first
// or belong to the dynamic class.
btRigidBody *ActorCore::body() const
{
    return dynamic ? static_cast<btRigidBody *>(object.get()) : nullptr;
}

// Bullet's transform is actor pose times cmass_pose, so multiplying by the inverse on the right
// gives the actor pose back. A static answers the stored pose itself and avoids the rounding of a
// trip through Bullet's matrix.
PxTransform ActorCore::global_pose() const
{
    if (!dynamic) {
        return pose;
    }
    return to_px(object->getWorldTransform()) * cmass_pose.getInverse();
}

void ActorCore::set_global_pose(const PxTransform &p, bool autowake)
{
    if (!dynamic) {
        pose = p;
        object->setWorldTransform(to_bt(p));
        if (scene) {
            scene->actor_moved(*this);
        }
        return;
    }
    btRigidBody &b = *body();
    b.setWorldTransform(to_bt(p * cmass_pose));
    // The interpolation transform moves along, so that it does not keep the place from before the
    // teleport.
    b.setInterpolationWorldTransform(b.getWorldTransform());
    if (scene) {
        scene->actor_moved(*this);
        if (autowake) {
            b.activate(true);
        }
    }
}

// The snapshot is a Bullet transform in serialised float form and, like the live one, sits at the
// centre of mass, so it takes the same conversion as in global_pose.
PxTransform ActorCore::pose_before_step() const
{
    btTransform transform;
    transform.deSerializeFloat(transform_before_step);
    return to_px(transform) * cmass_pose.getInverse();
}

// An actor outside a scene has no step to wait for.
void ActorCore::wait_for_step(const char *caller) const
{
    if (scene) {
        scene->wait_for_step(caller);
    }
}

bool ActorCore::awake() const
{
    if (!dynamic) {
        return false;
    }
    return scene ? object->isActive() : !asleep_outside_scene;
}

// Rebuilds what Bullet collides with from the shape list: first build and count the colliding
// shapes, then choose between the bare shape and a compound, swap it in, and refresh what depends
// on it. It must run after a change to the shapes, their local poses or cmass_pose.
void ActorCore::shapes_changed()
{
    shape_stamp = physics.next_shape_stamp();
    if (scene) {
        scene->actor_collision_changed(*this); // drops Bullet's pair caches before their shapes change
    }
    const PxTransform to_body = dynamic ? cmass_pose.getInverse() : PxTransform();
    ShapeImpl *single = nullptr;
    int colliding = 0;
    bool single_in_place = false;
    for (ShapeImpl *s : shapes) {
        // build_bullet_shape runs here for each shape, so the second loop only has to read the
        // results. Shapes that yield no Bullet shape or do not collide are left out of the count
        // and the compound.
        if (!s->build_bullet_shape() || !s->collides()) {
            continue;
        }
        const PxTransform at = to_body * s->getLocalPose() * s->bullet_offset();
        single = s;
        // The comparison is exact: no offset and no rotation. With the centre of mass at (0, 1,
        // 0), a sphere with local position (0, 1, 0) and no offset of its own lands on the origin
        // and qualifies; at (0, 1.1, 0) it goes into a compound.
        single_in_place = at.p == PxVec3(0.0f) && at.q.x == 0.0f && at.q.y == 0.0f && at.q.z == 0.0f;
        ++colliding;
    }
    // A dynamic's one shape sitting at the body's origin is handed to Bullet as it is: a compound around it would
    // cost every pair a compound traversal and its own child bookkeeping for the same contacts. Statics keep their
    // compound: Bullet's box-against-box contacts between two bare boxes land a dropped box centimetres from where
    // they land it when either box is a compound's child, which is what a box ground and a plane are measured against.
    const bool direct = dynamic && colliding == 1 && single_in_place;
    auto next = std::make_unique<btCompoundShape>(true, direct ? 0 : colliding);
    if (!direct) {
        for (ShapeImpl *s : shapes) {
            if (s->bullet_shape() && s->collides()) {
                next->addChildShape(to_bt(to_body * s->getLocalPose() * s->bullet_offset()), s->bullet_shape());
            }
        }
    }
    // The object is pointed at the new shape before the old compound is freed by the assignment
    // below; the other way round it would briefly hold a dangling pointer. In the direct case the
    // new compound stays empty and is kept as a stand-by for detach_shape.
    object->setCollisionShape(direct ? single->bullet_shape() : next.get());
    compound = std::move(next);
    // Needed here because the sweep radius is measured from the collision shape.
    apply_body_state();
    if (scene) {
        scene->actor_moved(*this);
        scene->query_shapes_changed(*this);
    }
}

// A shape other than the compound means one was handed over directly; otherwise the compound
// counts only when it has children.
bool ActorCore::has_collision_shape() const
{
    return object->getCollisionShape() != compound.get() || compound->getNumChildShapes() > 0;
}

void ActorCore::place_compound_children()
{
    shapes_changed();
}

// Derives Bullet's settings afresh from the stored fields, so it can be called after any change to
// them and repeated calls give the same result. It also has to follow a change of scene, since
// gravity and CCD depend on the scene.
void ActorCore::apply_body_state()
{
    if (!dynamic) {
        return;
    }
    btRigidBody &b = *body();
    // setMassProps marks a body of mass 0 as static, so the flags are written after it, from this
    // copy with the static and kinematic bits cleared.
    const int other_flags =
        b.getCollisionFlags() & ~(btCollisionObject::CF_KINEMATIC_OBJECT | btCollisionObject::CF_STATIC_OBJECT);
    if (kinematic()) {
        b.setMassProps(0.0f, btVector3(0, 0, 0));
        b.setCollisionFlags(other_flags | btCollisionObject::CF_KINEMATIC_OBJECT);
    } else {
        b.setMassProps(mass, to_bt(inertia));
        b.setCollisionFlags(other_flags); // a mass of 0 is an immovable body, not a static one
    }
    // setMassProps sets only the inverse inertia in the body's own axes; this carries it over to
    // the world-space tensor that torques use.
    b.updateInertiaTensor();
    const bool no_gravity = actor_flags.isSet(PxActorFlag::eDISABLE_GRAVITY);
    // The flag keeps the Bullet world from putting its own gravity on the body. setGravity turns
    // the acceleration into a force using the current mass, so it has to come after setMassProps.
    b.setFlags(no_gravity ? (b.getFlags() | BT_DISABLE_WORLD_GRAVITY) : (b.getFlags() & ~BT_DISABLE_WORLD_GRAVITY));
    b.setGravity(no_gravity || !scene ? btVector3(0, 0, 0) : to_bt(scene->getGravity()));
    b.setDamping(0.0f, 0.0f); // PhysX-style damping is applied by the scene before each step
    btScalar ccd_radius = 0.0f;
    if (scene && scene->ccd_enabled() && body_flags.isSet(PxRigidBodyFlag::eENABLE_CCD) && !kinematic() &&
        has_collision_shape()) {
        btVector3 lo, hi;
        object->getCollisionShape()->getAabb(btTransform::getIdentity(), lo, hi);
        const btVector3 size = hi - lo;
        // A quarter of the shortest side of the shape's box: 2 x 1 x 0.4 gives 0.1. Bullet sweeps
        // the body only when it moves further than this in one step, and a threshold of 0 turns
        // the sweep off.
        ccd_radius = 0.25f * std::min(size.x(), std::min(size.y(), size.z()));
    }
    b.setCcdMotionThreshold(ccd_radius);
    b.setCcdSweptSphereRadius(ccd_radius);
}

// The order matters: the scene drops what refers to the shape while it still exists, Bullet's
// pointer is moved off it, and only then is it deleted. The rebuild at the end may hand a single
// remaining shape to Bullet directly.
void ActorCore::detach_shape(ShapeImpl &shape)
{
    auto it = std::find(shapes.begin(), shapes.end(), &shape);
    if (it == shapes.end()) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxRigidActor::detachShape: the shape is not on this actor");
        return;
    }
    if (scene) {
        scene->actor_collision_changed(*this);
        scene->shape_removed(shape);
    }
    if (object->getCollisionShape() == shape.bullet_shape()) {
        object->setCollisionShape(compound.get()); // empty while the shape was handed over directly
    }
    shapes.erase(it);
    px_delete(&shape);
    shapes_changed();
}

// Finds the core behind an interface pointer; null for a null actor or one that is neither a rigid
// dynamic nor a rigid static. The casts rely on the Impl classes being the only implementations of
// those two interfaces, so another one would have to be handled here.
ActorCore *core_of(PxActor *actor)
{
    if (!actor) {
        return nullptr;
    }
    if (auto *d = actor->is<PxRigidDynamic>()) {
        return &static_cast<RigidDynamicImpl *>(d)->m_core;
    }
    if (auto *s = actor->is<PxRigidStatic>()) {
        return &static_cast<RigidStaticImpl *>(s)->m_core;
    }
    return nullptr;
}

// The lookup does not change the actor, and the result is const again, so one implementation
// serves both.
const ActorCore *core_of(const PxActor *actor)
{
    return core_of(const_cast<PxActor *>(actor));
}

// The new actor is in no scene yet. Null also comes back when px_new cannot create it, so callers
// have to check.
PxRigidStatic *PhysicsImpl::createRigidStatic(const PxTransform &pose)
{
    if (!pose.isValid()) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxPhysics::createRigidStatic: pose is not valid");
        return nullptr;
    }
    return px_new<RigidStaticImpl>("PxRigidStatic", *this, pose);
}

PxRigidDynamic *PhysicsImpl::createRigidDynamic(const PxTransform &pose)
{
    if (!pose.isValid()) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxPhysics::createRigidDynamic: pose is not valid");
        return nullptr;
    }
    return px_new<RigidDynamicImpl>("PxRigidDynamic", *this, pose);
}

} // namespace ironfern::px_detail
