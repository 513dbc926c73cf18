/*
 * Builds the PhysX-style joints on Bullet constraints and keeps them in line with their actors and
 * scenes. A joint object is a JointT around one JointCore: the core owns the Bullet constraint and
 * calls back through JointSimulation for whatever differs between the kinds. A changed limit or
 * drive is checked, stored and marked dirty, and reaches Bullet in the next before_step. A step
 * runs before_step (break check, frames, configuration, per-step rules), then Bullet's solve, then
 * after_step, which notices constraints the solver disabled. When an actor enters or leaves a
 * scene or is released, refresh decides again which scene the joint belongs to and whether its
 * Bullet constraint exists.
 */
#include "platform/physx/px_joint.h"

#include "platform/physx/px_bullet_internal.h"
#include "platform/physx/px_report_internal.h"
#include "platform/physx/px_scene_internal.h"

#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace ironfern {

// --- limits ------------------------------------------------------------------------------------------------------

namespace px_joint_detail {
// Infinity is refused as well as NaN and negative numbers, so a value that passes can go through
// arithmetic without producing NaN by itself. Zero passes.
bool not_negative(PxReal v)
{
    return std::isfinite(v) && v >= 0.0f;
}
} // namespace px_joint_detail

bool PxJointLimitParameters::isValid() const
{
    using px_joint_detail::not_negative;
    // The derived limits call this first and then check their own bounds. Restitution is a share
    // of the speed kept in a bounce, hence the range from 0 to 1; above 1 a bounce would add
    // energy.
    return std::isfinite(restitution) && restitution >= 0.0f && restitution <= 1.0f && not_negative(stiffness) &&
           not_negative(damping) && not_negative(bounceThreshold) && not_negative(contactDistance);
}

bool PxJointLinearLimit::isValid() const
{
    return PxJointLimitParameters::isValid() && px_joint_detail::not_negative(value);
}

bool PxJointLinearLimitPair::isValid() const
{
    // The difference must itself hold the contact distance: with lower -1 and upper 1, a contact
    // distance of 2 passes and 2.5 fails. Equal bounds are accepted only with a contact distance
    // of 0.
    return PxJointLimitParameters::isValid() && std::isfinite(upper) && std::isfinite(lower) && upper >= lower &&
           contactDistance <= upper - lower;
}

bool PxJointAngularLimitPair::isValid() const
{
    // Unlike the linear pair, the contact distance is not compared with the width of the range.
    // Equal bounds pass.
    return PxJointLimitParameters::isValid() && std::isfinite(upper) && std::isfinite(lower) && upper >= lower;
}

bool PxJointLimitCone::isValid() const
{
    // Zero is refused here, unlike in the other limits, so a cone cannot be used to lock a swing;
    // a D6 joint does that with the axis's motion.
    return PxJointLimitParameters::isValid() && std::isfinite(yAngle) && std::isfinite(zAngle) && yAngle > 0.0f &&
           zAngle > 0.0f;
}

bool PxD6JointDrive::isValid() const
{
    using px_joint_detail::not_negative;
    // The force limit may be infinite, meaning no limit, while stiffness and damping must be
    // finite. An infinite limit only serves as a bound in a clamp, whereas the other two are
    // multiplied with errors that may be 0, and infinity times 0 is NaN.
    return not_negative(stiffness) && not_negative(damping) && forceLimit >= 0.0f && !std::isnan(forceLimit);
}

namespace px_detail {

namespace joint_impl {

constexpr PxReal kMaxF32 = 3.4028235e38f;
constexpr PxReal kPi = 3.14159265358979f;

// What a kind of joint asks of Bullet: the constraint it is made of and how its stored values set it up.
class JointSimulation {
public:
    // The default suits the kinds built on Bullet's six-axis constraint. A kind that overrides
    // this with another constraint class must override set_frames too, because the default there
    // casts to the six-axis class without a check.
    virtual std::unique_ptr<btTypedConstraint> make(btRigidBody &a, const btTransform &frame_a, btRigidBody &b,
                                                    const btTransform &frame_b)
    {
        return std::make_unique<btGeneric6DofSpring2Constraint>(a, b, frame_a, frame_b, RO_XYZ);
    }
    virtual void set_frames(btTypedConstraint &c, const btTransform &frame_a, const btTransform &frame_b)
    {
        static_cast<btGeneric6DofSpring2Constraint &>(c).setFrames(frame_a, frame_b);
    }
    // Runs once when the constraint is built and again before a step whenever stored values
    // changed. The same constraint object is reused, so an implementation has to set what it
    // depends on each time, including switching off what an earlier configuration switched on.
    virtual void configure(btTypedConstraint &c) = 0;
    // Once per step, after the frames are set: what follows the joint's state (soft limits, bounces, drives).
    virtual void each_step(btTypedConstraint &, PxReal) {}

protected:
    // Protected and not virtual: a joint is never deleted through this type, only as the complete
    // joint object in JointT::release.
    ~JointSimulation() = default;
};

// Bullet's default error correction lets a joint under load drift: a 2 m pendulum swung from the horizontal
// stretched by 17 % at 60 Hz. Locked and limited linear axes correct most of their error each step, and joints take
// more solver passes than contacts (PX_JOINT_PASSES_PER_ITERATION), so their frames stay within 1 % while the
// scene's contacts keep the usual cost.
constexpr btScalar kJointLinearErp = 0.8f;
constexpr btScalar kBulletStopErp = 0.2f; // Bullet's own, kept on angular axes

void hold_frames_together(btTypedConstraint &c)
{
    // DistanceConstraint has another type and no per-axis parameters, so it is passed over here.
    if (c.getConstraintType() == D6_SPRING_2_CONSTRAINT_TYPE) {
        for (int axis = 0; axis < 3; ++axis) {
            c.setParam(BT_CONSTRAINT_STOP_ERP, kJointLinearErp, axis);
        }
    }
}

} // namespace joint_impl

using joint_impl::JointSimulation;
using joint_impl::kMaxF32;

// The state every joint shares, and its life in a scene.
class JointCore {
public:
    // A view of the joint for callers that work with PxConstraint. It holds nothing but the
    // reference and is a member of the core, so a pointer to it is valid exactly as long as the
    // joint.
    class Constraint final : public PxConstraint {
    public:
        explicit Constraint(JointCore &joint) : m_joint(joint) {}
        void release() override
        {
            PX_REPORT(PxErrorCode::eINVALID_OPERATION, "PxConstraint::release: a joint's constraint goes with it");
        }
        const char *getConcreteTypeName() const override { return "PxConstraint"; }
        PxScene *getScene() const override { return m_joint.scene; }
        void getActors(PxRigidActor *&a0, PxRigidActor *&a1) const override { m_joint.get_actors(a0, a1); }
        void setBreakForce(PxReal force, PxReal torque) override { m_joint.set_break_force(force, torque); }
        void getBreakForce(PxReal &force, PxReal &torque) const override
        {
            force = m_joint.break_force;
            torque = m_joint.break_torque;
        }
        PxConstraintFlags getFlags() const override
        {
            m_joint.wait_for_step(nullptr); // the step breaks joints
            return m_joint.flags;
        }
        void setFlag(PxConstraintFlag::Enum flag, bool value) override
        {
            PxConstraintFlags f = m_joint.flags;
            value ? f.set(flag) : f.clear(flag);
            m_joint.set_flags(f);
        }
        void setFlags(PxConstraintFlags f) override { m_joint.set_flags(f); }
        void *getExternalReference(PxU32 &type_id) override
        {
            type_id = PxConstraintExtIDs::eJOINT;
            // The address leaves as a void pointer to the PxJoint base, so a receiver has to cast
            // it back to PxJoint first and only then to a derived joint interface.
            return &m_joint.self;
        }

    private:
        JointCore &m_joint;
    };

    JointCore(PxJoint &self_, JointSimulation &simulation_, ActorCore *a0, const PxTransform &f0, ActorCore *a1,
              const PxTransform &f1)
        : self(self_), simulation(simulation_), constraint(*this), actors{a0, a1}, local{f0, f1},
          fixed(std::make_unique<btRigidBody>(0.0f, nullptr, nullptr))
    {
        // Only registers the joint with its actors, so that they can tell it when they move
        // between scenes or go away. The Bullet constraint is not built here: that calls virtual
        // functions of a joint whose construction has not finished, so attach does it afterwards.
        wait_for_step("PxJointCreate");
        for (ActorCore *a : actors) {
            if (a) {
                a->joints.push_back(this);
            }
        }
    }

    ~JointCore()
    {
        wait_for_step("PxJoint::release");
        // Runs while the actors are still known, because dropping the constraint wakes their
        // bodies. Erasing the joint from the actors' lists then keeps them from calling a joint
        // that no longer exists.
        leave_scene();
        for (ActorCore *a : actors) {
            if (a) {
                std::erase(a->joints, this);
            }
        }
    }

    void get_actors(PxRigidActor *&a0, PxRigidActor *&a1) const
    {
        a0 = actors[0] ? &actors[0]->self : nullptr;
        a1 = actors[1] ? &actors[1]->self : nullptr;
    }

    bool broken() const { return flags.isSet(PxConstraintFlag::eBROKEN); }

    // Returns once the scenes of the joint's actors are not stepping.
    void wait_for_step(const char *caller) const
    {
        for (const ActorCore *a : actors) {
            if (a) {
                a->wait_for_step(caller);
            }
        }
    }

    void set_break_force(PxReal force, PxReal torque)
    {
        wait_for_step("PxJoint::setBreakForce");
        // Infinity is accepted and acts as unbreakable. Zero or a negative value is accepted too:
        // the joint then breaks at the beginning of the next step it has a constraint in.
        if (std::isnan(force) || std::isnan(torque)) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxJoint::setBreakForce: not a number");
            return;
        }
        break_force = force;
        break_torque = torque;
    }

    void set_flags(PxConstraintFlags f)
    {
        wait_for_step("PxJoint::setConstraintFlags");
        // Only the simulation breaks a joint.
        f.clear(PxConstraintFlag::eBROKEN);
        // A caller can neither set nor clear the broken state; whatever f says about it is
        // replaced by the present state. A broken joint therefore stays broken for its whole life.
        if (broken()) {
            f.set(PxConstraintFlag::eBROKEN);
        }
        const bool collision_changed =
            f.isSet(PxConstraintFlag::eCOLLISION_ENABLED) != flags.isSet(PxConstraintFlag::eCOLLISION_ENABLED);
        flags = f;
        // Bullet takes the collision setting only as an argument when a constraint is added to the
        // world, so a change means removing the constraint and building it anew. Without a
        // constraint, the stored flag is simply read at the next build.
        if (collision_changed && bullet) {
            drop_bullet();
            refresh();
        }
    }

    void set_local_pose(PxJointActorIndex::Enum index, const PxTransform &pose)
    {
        wait_for_step("PxJoint::setLocalPose");
        if (index >= PxJointActorIndex::COUNT || !pose.isValid()) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxJoint::setLocalPose: invalid actor index or pose");
            return;
        }
        // The dirty mark is not needed: before_step computes both frames from the local poses each
        // time. Waking matters, though, since a sleeping body would not move to meet the new
        // frame.
        local[index] = pose;
        wake();
    }

    PxTransform local_pose(PxJointActorIndex::Enum index) const
    {
        // An index out of range answers with a default transform and reports nothing.
        return index < PxJointActorIndex::COUNT ? local[index] : PxTransform();
    }

    // Stored values changed: Bullet is set up again before the next step.
    void changed()
    {
        wait_for_step("PxJoint: a setter");
        dirty = true;
        wake();
    }

    void actor_released(ActorCore &actor)
    {
        // The slot must be emptied before refresh, which looks at the actors that remain. From
        // then on the empty side counts as the world, but the broken flag set below keeps a
        // constraint from being built that would pin the other actor there.
        for (ActorCore *&a : actors) {
            if (a == &actor) {
                a = nullptr;
            }
        }
        flags.set(PxConstraintFlag::eBROKEN);
        refresh();
    }

    // Follows the actors: the scene they share (none when one is missing from it), and the Bullet constraint while
    // the joint is whole and moves something.
    void refresh()
    {
        SceneImpl *shared = nullptr;
        bool any = false, apart = false, moves = false;
        for (ActorCore *a : actors) {
            if (!a) {
                continue;
            }
            // An actor without a scene, or in another scene than the one before it, leaves the
            // joint without a scene. Example: with actor 0 in a scene and actor 1 not yet added,
            // apart becomes true and the joint waits; when actor 1 enters the same scene, refresh
            // runs again and builds it. An empty slot is skipped, so a joint to the world follows
            // its one actor.
            if (!a->scene || (any && a->scene != shared)) {
                apart = true;
            }
            shared = a->scene;
            any = true;
            // A kinematic may turn dynamic later: the constraint is kept for any body.
            moves = moves || a->dynamic;
        }
        if (apart || !any) {
            shared = nullptr;
        }
        if (shared != scene) {
            // The old scene has to be left before the pointer changes, because removing the Bullet
            // constraint goes through it.
            leave_scene();
            scene = shared;
            if (scene) {
                scene->joint_added(*this);
            }
        }
        // A broken joint stays in its scene's list without a constraint. Two static actors give no
        // constraint either, as there would be nothing to move.
        if (!scene || broken() || !moves) {
            drop_bullet();
        } else if (!bullet) {
            build_bullet();
        }
    }

    void before_step(PxReal dt)
    {
        if (!bullet) {
            return;
        }
        // Breaks the joint without waiting for a load, since Bullet would only compare an impulse
        // after solving. A joint with one positive and one zero value breaks here as well.
        if (!(break_force > 0.0f) || !(break_torque > 0.0f)) {
            break_now();
            return;
        }
        btTransform fa, fb;
        // Both frames are worked out afresh each step, so a new local pose, a moved static actor
        // or a changed centre of mass is picked up without any dirty mark.
        side(0, fa);
        side(1, fb);
        simulation.set_frames(*bullet, fa, fb);
        if (dirty) {
            simulation.configure(*bullet);
            dirty = false;
        }
        // Must follow set_frames and configure: the rules applied here are the ones configure has
        // just written, and they measure the axes from the frames of this step.
        simulation.each_step(*bullet, dt);
        // Set again each step so that a new iteration count on an actor takes effect without
        // rebuilding the joint.
        bullet->setOverrideNumSolverIterations(solver_passes());
        // Bullet compares the impulse of a step with its threshold; forces and torques share one here.
        const double threshold = double(std::min(break_force, break_torque)) * dt;
        bullet->setBreakingImpulseThreshold(threshold > double(SIMD_INFINITY) ? SIMD_INFINITY : btScalar(threshold));
    }

    void after_step()
    {
        // The solver disables a constraint whose impulse reached the threshold. That is turned
        // into the joint's broken flag here, and the constraint leaves the world, so it is not
        // left behind disabled.
        if (bullet && !bullet->isEnabled()) {
            break_now();
        }
    }

    PxJoint &self;
    JointSimulation &simulation;
    Constraint constraint;
    ActorCore *actors[2];
    PxTransform local[2];
    PxReal break_force = kMaxF32, break_torque = kMaxF32;
    PxConstraintFlags flags;
    SceneImpl *scene = nullptr;
    // What the world's side and a static's side hold on to. Bullet has one shared body for that, but it keeps
    // memory for as long as the process runs, past the allocator it came from.
    std::unique_ptr<btRigidBody> fixed;
    // Set only while scene is set, since adding and removing it go through the scene's world.
    // Whoever clears or changes scene must call drop_bullet first, as leave_scene does.
    std::unique_ptr<btTypedConstraint> bullet;
    bool dirty = true;

    // The joint frame of a side in world space.
    PxTransform world_frame(int i) const { return actors[i] ? actors[i]->global_pose() * local[i] : local[i]; }
    // Velocities of a side's body (zero for the world, statics and bodies outside a scene), world space.
    PxVec3 angular_velocity(int i) const
    {
        const ActorCore *a = actors[i];
        // The scene test comes before body() is used, so a dynamic actor outside a scene reads as
        // standing still.
        return a && a->dynamic && a->scene ? to_px(a->body()->getAngularVelocity()) : PxVec3(0.0f);
    }
    PxVec3 point_velocity(int i, const PxVec3 &point) const
    {
        const ActorCore *a = actors[i];
        if (!a || !a->dynamic || !a->scene) {
            return PxVec3(0.0f);
        }
        const btRigidBody &b = *a->body();
        // Bullet expects the point relative to the centre of mass, along the world axes; the
        // subtraction turns the world point into that offset.
        return to_px(b.getVelocityInLocalPoint(to_bt(point) - b.getCenterOfMassPosition()));
    }

private:
    // The larger position count of the joint's bodies decides how many passes it is solved in.
    int solver_passes() const
    {
        PxU32 iterations = 0;
        for (const ActorCore *a : actors) {
            if (a && a->dynamic) {
                iterations = std::max(iterations, a->position_iterations);
            }
        }
        // Counts as at least one iteration, so the result never falls to 0 passes. With position
        // counts of 4 and 8 on the two bodies, the joint gets 8 times the passes per iteration.
        return int(PX_JOINT_PASSES_PER_ITERATION * std::max<PxU32>(iterations, 1));
    }

    // The Bullet body of a side and the joint frame in it: the world (and a static actor) is the joint's fixed body,
    // with the frame in world space; a dynamic's Bullet frame sits at its centre of mass.
    btRigidBody &side(int i, btTransform &frame) const
    {
        const ActorCore *a = actors[i];
        if (!a) {
            frame = to_bt(local[i]);
            return *fixed;
        }
        if (!a->dynamic) {
            // The fixed body stands at the origin without rotation, so a frame in it equals the
            // frame in world space. A static actor's pose is therefore multiplied in here instead
            // of being carried by the body.
            frame = to_bt(a->pose * local[i]);
            return *fixed;
        }
        // Moves the frame from the actor's origin to its centre of mass. Example without
        // rotations: centre of mass at (0, 1, 0) and local frame at (0, 3, 0) give (0, 2, 0) in
        // the Bullet body.
        frame = to_bt(a->cmass_pose.getInverse() * local[i]);
        return *a->body();
    }

    void build_bullet()
    {
        btTransform fa, fb;
        btRigidBody &a = side(0, fa);
        btRigidBody &b = side(1, fb);
        bullet = simulation.make(a, fa, b, fb);
        // The constraint is given its limits before the world gets to see it. Precondition for the
        // whole method: scene is set and no constraint exists, which refresh guarantees.
        simulation.configure(*bullet);
        joint_impl::hold_frames_together(*bullet);
        bullet->setOverrideNumSolverIterations(solver_passes());
        dirty = false;
        scene->bullet_world().addConstraint(bullet.get(), !flags.isSet(PxConstraintFlag::eCOLLISION_ENABLED));
        wake();
    }

    void drop_bullet()
    {
        if (bullet) {
            // The world holds a plain pointer, so the constraint has to be taken out before it is
            // destroyed. The bodies are woken because something that held them is gone and a
            // sleeping one would otherwise hang in the air.
            scene->bullet_world().removeConstraint(bullet.get());
            bullet.reset();
            wake();
        }
    }

    void leave_scene()
    {
        drop_bullet();
        if (scene) {
            scene->joint_removed(*this);
            scene = nullptr;
        }
    }

    void break_now()
    {
        // Does not touch the scene's list of joints, so it may be called while the scene walks
        // through that list.
        flags.set(PxConstraintFlag::eBROKEN);
        drop_bullet();
    }

    void wake()
    {
        if (!scene) {
            return;
        }
        for (ActorCore *a : actors) {
            // Kinematic bodies are left alone, as they follow their targets and not the joint. The
            // forced activation also restarts Bullet's count towards sleep.
            if (a && a->dynamic && !a->kinematic()) {
                a->body()->activate(true);
            }
        }
    }
};

void ActorCore::release_joints()
{
    // The list is taken over and emptied first. Each joint then clears its slot for this actor, so
    // its destructor will not look for itself in an actor that is gone. The joints themselves are
    // not deleted; they stay, broken, until their owner releases them.
    const std::vector<JointCore *> attached = std::move(joints);
    joints.clear();
    for (JointCore *j : attached) {
        j->actor_released(*this);
    }
}

void SceneImpl::joint_removed(JointCore &joint)
{
    std::erase(m_joints, &joint);
}

void SceneImpl::joints_actor_entered(ActorCore &actor)
{
    // refresh reads the scene pointer of the actors, so the actor's must already be set when this
    // is called. The loop runs over a copy of the list.
    for (JointCore *j : std::vector<JointCore *>(actor.joints)) {
        j->refresh();
    }
}

void SceneImpl::joints_actor_left(ActorCore &actor)
{
    // The actor's scene pointer must already have changed here too; otherwise refresh would find
    // both actors still together and keep the constraint in the world.
    for (JointCore *j : std::vector<JointCore *>(actor.joints)) {
        j->refresh();
    }
}

void SceneImpl::joints_before_step(PxReal dt)
{
    // Breaking a joint in here drops its Bullet constraint but leaves m_joints as it is, so the
    // list can be walked directly.
    for (JointCore *j : m_joints) {
        j->before_step(dt);
    }
}

void SceneImpl::joints_after_step()
{
    for (JointCore *j : m_joints) {
        j->after_step();
    }
}

namespace joint_impl {

// --- Bullet set-up of the kinds ----------------------------------------------------------------------------------

// Bullet frees an axis whose lower limit is above its upper.
void lock_axis(btGeneric6DofSpring2Constraint &c, int axis)
{
    c.setLimit(axis, 0.0f, 0.0f);
}
void free_axis(btGeneric6DofSpring2Constraint &c, int axis)
{
    // Only the order of the two numbers matters, not their size.
    c.setLimit(axis, 1.0f, -1.0f);
}
void limit_axis(btGeneric6DofSpring2Constraint &c, int axis, PxReal lower, PxReal upper)
{
    // Keeps huge bounds out of Bullet's arithmetic: the prismatic joint's default of about -1.1e38
    // to 1.1e38 arrives as -1e30 to 1e30.
    c.setLimit(axis, std::max(lower, -1e30f), std::min(upper, 1e30f));
}
// The y angle of Bullet's x-y-z decomposition stays inside a quarter turn.
PxReal swing_y(PxReal angle)
{
    // Example: the default cone angle of a quarter turn, about 1.571, becomes 1.5, while 0.8 stays
    // as it is. At a full quarter turn the x and z axes of the decomposition would fall together
    // and the angles would lose their meaning.
    return std::min(angle, 1.5f);
}
void no_drives(btGeneric6DofSpring2Constraint &c)
{
    // The first step of configuring a six-axis joint. It clears springs, motors and bounces that
    // an earlier configuration or step switched on, and puts back the error correction that a
    // bouncing limit raised.
    for (int i = 0; i < 6; ++i) {
        c.enableSpring(i, false);
        c.enableMotor(i, false);
        c.setBounce(i, 0.0f);
        c.setParam(BT_CONSTRAINT_STOP_ERP, i < 3 ? kJointLinearErp : kBulletStopErp, i);
    }
}
btGeneric6DofSpring2Constraint &six(btTypedConstraint &c)
{
    return static_cast<btGeneric6DofSpring2Constraint &>(c);
}

// Bullet measures the first frame's rotation in the second (its angles run against the joint's), and the second
// frame's origin in the first. Angular bounds of the joint become Bullet's mirrored.
struct Bounds {
    PxReal lower, upper;
};
Bounds mirrored(PxReal lower, PxReal upper)
{
    // Example: the range -0.5 to 1.0 becomes -1.0 to 0.5. Swapping the two ends along with the
    // signs keeps lower below upper; negating alone would give 0.5 to -1.0, which Bullet reads as
    // a free axis.
    return {-upper, -lower};
}

// Bullet's x-y-z angles of a joint whose second frame sits at rotation q in the first.
btVector3 bullet_angles(const PxQuat &q)
{
    const btMatrix3x3 m(to_bt(q).inverse());
    // Rounding can leave the matrix element slightly outside -1 to 1, for which asin gives NaN.
    // Example for the whole function: a turn of 0.3 about x is inverted to -0.3, so the result is
    // (-0.3, 0, 0).
    const btScalar sy = std::clamp(m[0][2], btScalar(-1), btScalar(1));
    return {std::atan2(-m[1][2], m[2][2]), std::asin(sy), std::atan2(-m[0][1], m[0][0])};
}

// An axis as the step begins (after calculateTransforms): position and rate in Bullet's terms, and the mass (linear
// axes) or moment of inertia (angular axes) the two bodies offer together about it; infinite when neither moves.
struct AxisState {
    btScalar position, rate, mass;
};
AxisState axis_state(const btGeneric6DofSpring2Constraint &c, int axis)
{
    const btRigidBody &a = c.getRigidBodyA(), &b = c.getRigidBodyB();
    AxisState s;
    btScalar inverse;
    if (axis < 3) {
        const btVector3 n = c.getCalculatedTransformA().getBasis().getColumn(axis);
        const btVector3 pa = c.getCalculatedTransformA().getOrigin(), pb = c.getCalculatedTransformB().getOrigin();
        const btVector3 va = a.getVelocityInLocalPoint(pa - a.getCenterOfMassPosition());
        const btVector3 vb = b.getVelocityInLocalPoint(pb - b.getCenterOfMassPosition());
        s.position = c.getRelativePivotPosition(axis);
        // The sign matches the position, which grows as the second frame moves along the axis of
        // the first.
        s.rate = (vb - va).dot(n);
        inverse = a.getInvMass() + b.getInvMass();
    } else {
        const btVector3 n = c.getAxis(axis - 3);
        s.position = c.getAngle(axis - 3);
        // First body minus second, the other way round than for linear axes, because Bullet's
        // angles measure the first frame in the second.
        s.rate = (a.getAngularVelocity() - b.getAngularVelocity()).dot(n);
        inverse = (a.getInvInertiaTensorWorld() * n).dot(n) + (b.getInvInertiaTensorWorld() * n).dot(n);
    }
    // Example for a linear axis: two bodies of 2 kg give 1 / (0.5 + 0.5) = 1 kg, and one of them
    // against the world gives 2 kg, since the fixed body has an inverse mass of 0. If both
    // inverses are 0, the infinite value tells turn_round and the drives to do nothing.
    s.mass = inverse > 0.0f ? 1.0f / inverse : SIMD_INFINITY;
    return s;
}

// What an axis does beyond locking and freeing, in Bullet's terms; applied each step from the axis's state.
struct AxisLimit {
    bool on = false;
    bool soft = false;
    btScalar lower = 0.0f, upper = 0.0f;
    PxJointLimitParameters parameters;
};
struct AxisDrive {
    bool on = false;
    bool acceleration = false;
    btScalar stiffness = 0.0f, damping = 0.0f, force_limit = 0.0f;
    btScalar target = 0.0f, target_rate = 0.0f;
};
struct AxisRules {
    AxisLimit limits[6];
    AxisDrive drives[6];
    // Set when at least one limit or drive is on. Without it each_step skips the measuring of the
    // axes.
    bool any = false;
};

// A limit of the joint on the axis: a hard one is Bullet's limit (its bounce chosen each step); a soft one leaves the
// axis free and becomes a spring each step the axis is past it.
void limit(btGeneric6DofSpring2Constraint &c, AxisRules &rules, int axis, Bounds bounds,
           const PxJointLimitParameters &parameters)
{
    AxisLimit &l = rules.limits[axis];
    l.on = true;
    // Stiffness alone decides between soft and hard. For a soft limit the restitution is not used,
    // and for a hard one the damping is not.
    l.soft = parameters.stiffness > 0.0f;
    l.lower = std::max(bounds.lower, -1e30f);
    l.upper = std::min(bounds.upper, 1e30f);
    l.parameters = parameters;
    rules.any = true;
    if (l.soft) {
        free_axis(c, axis);
    } else {
        limit_axis(c, axis, bounds.lower, bounds.upper);
        // A bouncing limit is met at full speed (see bounces_off).
        if (parameters.restitution > 0.0f) {
            c.setParam(BT_CONSTRAINT_STOP_ERP, 1.0f, axis);
        }
    }
}

// A drive of the joint on the axis towards target at target_rate (Bullet's terms).
void drive(AxisRules &rules, int axis, const PxD6JointDrive &d, btScalar target, btScalar target_rate)
{
    // A drive without stiffness and damping, or without force to spend, leaves the axis's entry as
    // fresh_rules made it, which is off. The conditions are written so that NaN would also end
    // here.
    if (!(d.stiffness > 0.0f || d.damping > 0.0f) || !(d.forceLimit > 0.0f)) {
        return;
    }
    AxisDrive &out = rules.drives[axis];
    out.on = true;
    out.acceleration = d.flags.isSet(PxD6JointDriveFlag::eACCELERATION);
    out.stiffness = d.stiffness;
    out.damping = d.damping;
    out.force_limit = d.forceLimit;
    out.target = target;
    out.target_rate = target_rate;
    rules.any = true;
}

// A motor is how a force of our choosing reaches the solver: it pushes with at most the force, and only until the
// axis runs at the rate the force would give the two bodies alone in the step. That bound keeps a body between
// several driven joints (a link of a chain) from being pushed past where each drive alone would take it. Bullet's
// linear motors run against the axis's position, its angular ones with the angle.
void push(btGeneric6DofSpring2Constraint &c, int axis, const AxisState &state, btScalar force, btScalar dt)
{
    c.enableMotor(axis, force != 0.0f);
    if (force != 0.0f) {
        // Example: 30 N on 2 kg at 1/60 s adds 30 / 60 / 2 = 0.25 m/s, so an axis running at 1 m/s
        // gets a target of 1.25 m/s and a largest force of 30 N. A linear axis receives it as
        // -1.25. A force of 0 switches the motor off, so the one from the last step does not go on
        // pushing.
        const btScalar rate = state.rate + force * dt / state.mass;
        c.setTargetVelocity(axis, axis < 3 ? -rate : rate);
        c.setMaxMotorForce(axis, std::fabs(force));
    }
}

// Whether the axis moves towards a bound of the hard limit faster than the bounce threshold and is within the limit's
// contact distance of it, or close enough that Bullet's limit starts braking it: Bullet lets an axis approach a bound
// at no more than the limit's error correction (erp) of the remaining distance per step.
bool bounces_off(const btGeneric6DofSpring2Constraint &c, int axis, const AxisLimit &l, const AxisState &state,
                 btScalar dt)
{
    // A resting axis also ends here, even with a threshold of 0, so the sign of the rate below
    // always names a direction.
    if (!(std::fabs(state.rate) > l.parameters.bounceThreshold)) {
        return false;
    }
    const btScalar erp = std::max(c.getParam(BT_CONSTRAINT_STOP_ERP, axis), btScalar(0.01f));
    // Example: at 3 m/s, 1/60 s and an erp of 1, the reach is 3 / 60 = 0.05 m, one step's travel;
    // with an erp of 0.8 it is 0.0625 m. The floor of 0.01 on the erp keeps this from dividing by
    // 0.
    const btScalar reach = std::max(l.parameters.contactDistance, std::fabs(state.rate) * dt / erp);
    // Only the bound ahead is tested. An axis that was turned round and is still near the bound
    // moves away from it, so it is not turned a second time.
    return state.rate > 0.0f ? state.position + reach >= l.upper : state.position - reach <= l.lower;
}

// Bullet's own bounce does not turn a joint round (and a motor is held back near a limit): the bodies get the
// impulse that reverses the axis's motion, scaled by the restitution, before the step solves.
void turn_round(btGeneric6DofSpring2Constraint &c, int axis, const AxisState &state, btScalar restitution)
{
    if (!(state.mass < SIMD_INFINITY)) {
        return;
    }
    // Example for an angular axis: a rate of 4 rad/s, a moment of inertia of 0.5 and a restitution
    // of 0.5 give -(1.5) * 4 * 0.5 = -3. Divided by the moment, that changes the rate by -6, to -2
    // rad/s: half the speed, the other way.
    const btScalar impulse = -(1.0f + restitution) * state.rate * state.mass;
    btRigidBody &a = c.getRigidBodyA(), &b = c.getRigidBodyB();
    if (axis < 3) {
        const btVector3 n = c.getCalculatedTransformA().getBasis().getColumn(axis) * impulse;
        // The two bodies get opposite impulses, so their total momentum is unchanged. The signs
        // follow the rate in axis_state: for a linear axis the second body takes the impulse as it
        // is, for an angular one the first.
        a.applyImpulse(-n, c.getCalculatedTransformA().getOrigin() - a.getCenterOfMassPosition());
        b.applyImpulse(n, c.getCalculatedTransformB().getOrigin() - b.getCenterOfMassPosition());
    } else {
        const btVector3 n = c.getAxis(axis - 3) * impulse;
        a.applyTorqueImpulse(n);
        b.applyTorqueImpulse(-n);
    }
}

void apply_rules(btGeneric6DofSpring2Constraint &c, const AxisRules &rules, btScalar dt)
{
    for (int axis = 0; axis < 6; ++axis) {
        const AxisLimit &l = rules.limits[axis];
        const AxisDrive &d = rules.drives[axis];
        if (!l.on && !d.on) {
            continue;
        }
        const AxisState state = axis_state(c, axis);
        if (l.on && l.soft) {
            // The spring exists only while the axis is outside its range, and rests at the bound
            // that was passed, so it pulls the axis back to the edge and not to the middle. Back
            // inside, past is 0 and the spring is switched off.
            const int past = state.position > l.upper ? 1 : state.position < l.lower ? -1 : 0;
            c.enableSpring(axis, past != 0);
            if (past != 0) {
                c.setStiffness(axis, std::min(l.parameters.stiffness, 1e30f));
                c.setDamping(axis, std::min(l.parameters.damping, 1e30f));
                c.setEquilibriumPoint(axis, past > 0 ? l.upper : l.lower);
            }
        }
        if (l.on && !l.soft && l.parameters.restitution > 0.0f && bounces_off(c, axis, l, state, dt)) {
            turn_round(c, axis, state, l.parameters.restitution);
        }
        if (d.on && state.mass < SIMD_INFINITY) {
            // Stiffness and damping per unit of mass for an acceleration drive.
            const btScalar unit = d.acceleration ? 1.0f : state.mass;
            // The force is held for the whole step, so too stiff a spring would overshoot and
            // swing up. Example: 2 kg at 1/60 s cap the stiffness at 2 * 3600 / 16 = 450, which
            // moves the axis by a sixteenth of its position error in a step.
            const btScalar stiffness = std::min(d.stiffness, unit / (16.0f * dt * dt));
            // At this cap the damping cancels exactly the rate error in one step: 2 kg at 1/60 s
            // give 120, and 120 * error / 60 / 2 is the error itself. Anything more would reverse
            // it each step.
            const btScalar damping = std::min(d.damping, unit / dt);
            btScalar force = stiffness * (d.target - state.position) + damping * (d.target_rate - state.rate);
            force = std::clamp(force, -d.force_limit, d.force_limit);
            // An acceleration drive is multiplied by the mass only after the clamp to its limit,
            // so there the limit bounds the acceleration, while for a force drive it bounds the
            // force.
            push(c, axis, state, std::clamp(d.acceleration ? force * state.mass : force, -1e30f, 1e30f), dt);
        }
    }
}

// Keeps the distance between the two anchors within the enabled bounds: one row along the line between them,
// active only while a bound is passed by more than the tolerance, pulling (past the maximum) or pushing (below the
// minimum).
class DistanceConstraint final : public btTypedConstraint {
public:
    DistanceConstraint(btRigidBody &a, btRigidBody &b, const btTransform &frame_a, const btTransform &frame_b)
        : btTypedConstraint(MAX_CONSTRAINT_TYPE, a, b), m_anchor_a(frame_a.getOrigin()), m_anchor_b(frame_b.getOrigin())
    {}
    void set_anchors(const btVector3 &a, const btVector3 &b)
    {
        m_anchor_a = a;
        m_anchor_b = b;
    }
    void set_bounds(bool use_min, PxReal min, bool use_max, PxReal max, PxReal tolerance)
    {
        m_use_min = use_min;
        m_use_max = use_max;
        m_min = min;
        m_max = max;
        // A tolerance below 0 counts as 0. The tolerance only delays the moment a bound acts; the
        // bound it is then drawn back to is the plain one.
        m_tolerance = std::max(tolerance, 0.0f);
    }

    void getInfo1(btConstraintInfo1 *info) override
    {
        // Measures the anchors for this step. getInfo2 relies on what is stored here, so Bullet's
        // order of calling getInfo1 first is needed. With no bound passed the constraint asks for
        // no row and costs nothing in the solver.
        measure();
        info->m_numConstraintRows = m_row != 0 ? 1 : 0;
        info->nub = 6 - info->m_numConstraintRows;
    }
    void getInfo2(btConstraintInfo2 *info) override
    {
        if (m_row == 0) {
            return;
        }
        const btVector3 ra = m_world_a - m_rbA.getCenterOfMassPosition();
        const btVector3 rb = m_world_b - m_rbB.getCenterOfMassPosition();
        // The angular parts are the lever arms of the anchors, taken from the centres of mass.
        // With them the row describes the speed at which the anchors themselves separate,
        // including what the bodies' rotation adds.
        const btVector3 ja = ra.cross(m_normal), jb = -rb.cross(m_normal);
        for (int k = 0; k < 3; ++k) {
            info->m_J1linearAxis[k] = m_normal[k];
            info->m_J1angularAxis[k] = ja[k];
            if (info->m_J2linearAxis) {
                info->m_J2linearAxis[k] = -m_normal[k];
                info->m_J2angularAxis[k] = jb[k];
            }
        }
        const btScalar target = m_row < 0 ? m_max : m_min;
        // The speed asked of the row, positive for moving apart. Example: a maximum of 2 m at a
        // distance of 2.1 m with 60 steps per second and an erp of 0.2 gives 60 * 0.2 * -0.1 =
        // -1.2 m/s, so the anchors close in.
        info->m_constraintError[0] = info->fps * info->erp * (target - m_distance);
        // One side of the impulse range is 0, which makes the row work in one direction: past the
        // maximum it can pull but not push, below the minimum it can push but not pull.
        info->m_lowerLimit[0] = m_row < 0 ? -SIMD_INFINITY : 0.0f;
        info->m_upperLimit[0] = m_row < 0 ? 0.0f : SIMD_INFINITY;
    }
    // The base class demands both functions. This constraint has no parameters of its own and
    // takes its error correction from the solver's settings.
    void setParam(int, btScalar, int) override {}
    btScalar getParam(int, int) const override { return 0.0f; }

private:
    void measure()
    {
        m_world_a = m_rbA.getCenterOfMassTransform() * m_anchor_a;
        m_world_b = m_rbB.getCenterOfMassTransform() * m_anchor_b;
        const btVector3 d = m_world_a - m_world_b;
        m_distance = d.length();
        // Anchors that lie on each other have no direction between them; the x axis stands in,
        // which avoids a division by 0 and still lets a minimum distance push them apart.
        m_normal = m_distance > 1e-6f ? d / m_distance : btVector3(1, 0, 0);
        m_row = 0;
        // The maximum is tested first, so it wins if the bounds contradict each other. Example: a
        // maximum of 2 with a tolerance of 0.025 starts to pull beyond 2.025 and then pulls
        // towards 2.
        if (m_use_max && m_distance > m_max + m_tolerance) {
            m_row = -1;
        } else if (m_use_min && m_distance < m_min - m_tolerance) {
            m_row = 1;
        }
    }

    btVector3 m_anchor_a, m_anchor_b;
    btVector3 m_world_a, m_world_b, m_normal;
    btScalar m_distance = 0.0f;
    int m_row = 0;
    bool m_use_min = false, m_use_max = true;
    btScalar m_min = 0.0f, m_max = 0.0f, m_tolerance = 0.0f;
};

// --- the joint objects -------------------------------------------------------------------------------------------

template <typename Interface> class JointT : public Interface, protected JointSimulation {
public:
    // The core gets this object twice, as the joint callers see and as the set-up it calls back.
    // It may only store the references here, because the derived class is not constructed yet.
    JointT(ActorCore *a0, const PxTransform &f0, ActorCore *a1, const PxTransform &f1)
        : m_core(*this, *this, a0, f0, a1, f1)
    {}
    void release() override
    {
        // Before any part of the joint is taken down: the step reads all of it.
        m_core.wait_for_step("PxJoint::release");
        px_delete(this);
    }
    // Once the whole object is made: the kinds' set-up is virtual.
    void attach() { m_core.refresh(); }
    void getActors(PxRigidActor *&a0, PxRigidActor *&a1) const override { m_core.get_actors(a0, a1); }
    void setLocalPose(PxJointActorIndex::Enum index, const PxTransform &pose) override
    {
        m_core.wait_for_step("PxJoint::setLocalPose");
        m_core.set_local_pose(index, pose);
    }
    PxTransform getLocalPose(PxJointActorIndex::Enum index) const override { return m_core.local_pose(index); }
    void setBreakForce(PxReal force, PxReal torque) override { m_core.set_break_force(force, torque); }
    void getBreakForce(PxReal &force, PxReal &torque) const override
    {
        force = m_core.break_force;
        torque = m_core.break_torque;
    }
    void setConstraintFlag(PxConstraintFlag::Enum flag, bool value) override { m_core.constraint.setFlag(flag, value); }
    void setConstraintFlags(PxConstraintFlags flags) override { m_core.set_flags(flags); }
    PxConstraintFlags getConstraintFlags() const override
    {
        m_core.wait_for_step(nullptr); // the step breaks joints
        return m_core.flags;
    }
    PxConstraint *getConstraint() const override { return &m_core.constraint; }
    PxScene *getScene() const override { return m_core.scene; }

protected:
    void each_step(btTypedConstraint &c, PxReal dt) override
    {
        // Positions and angles are cached inside the Bullet constraint, so they are computed again
        // before the rules measure them. Derived kinds that override this call it first.
        if (m_rules.any) {
            six(c).calculateTransforms();
            apply_rules(six(c), m_rules, dt);
        }
    }
    // What configure starts from: no limit or drive beyond Bullet's own.
    AxisRules &fresh_rules()
    {
        // Everything is replaced, so a limit or drive switched off since the last configuration
        // leaves no trace. The reference stays valid until the next call.
        m_rules = AxisRules();
        return m_rules;
    }
    // The second frame in the first, and its angular velocity there.
    PxTransform relative_pose() const { return m_core.world_frame(0).getInverse() * m_core.world_frame(1); }
    PxVec3 relative_angular_velocity() const
    {
        return m_core.world_frame(0).q.rotateInv(m_core.angular_velocity(1) - m_core.angular_velocity(0));
    }
    PxVec3 relative_linear_velocity() const
    {
        const PxTransform f0 = m_core.world_frame(0), f1 = m_core.world_frame(1);
        return f0.q.rotateInv(m_core.point_velocity(1, f1.p) - m_core.point_velocity(0, f0.p));
    }

    // Stored values changed.
    void changed() { m_core.changed(); }
    template <typename F, typename E> void set_flag(F &flags, E flag, bool value)
    {
        m_core.wait_for_step("PxJoint: a flag setter"); // the step reads the flags
        value ? flags.set(flag) : flags.clear(flag);
        changed();
    }

    // Mutable because getConstraint is const and yet hands out the constraint in the core for
    // changing.
    mutable JointCore m_core;
    AxisRules m_rules;
};

// The angle of a rotation about x in (-pi, pi], from the twist part of q.
PxReal twist_angle(const PxQuat &q)
{
    // Twice the arc tangent can reach a full turn either way, so it is folded back. Example: x =
    // 0.707 and w = -0.707 give 4.71, which becomes -1.57. The same rotation written with both
    // signs turned gives -1.57 directly, so the two forms of a quaternion agree.
    PxReal angle = 2.0f * std::atan2(q.x, q.w);
    if (angle > kPi) {
        angle -= 2.0f * kPi;
    } else if (angle <= -kPi) {
        angle += 2.0f * kPi;
    }
    return angle;
}

// The swing that follows the twist of q (q = swing * twist).
PxQuat swing_of(const PxQuat &q)
{
    const PxReal length = std::sqrt(q.x * q.x + q.w * q.w);
    // The twist is the x and w part of q brought to length 1. After a swing of half a turn both
    // are 0 and no twist can be told, so none is assumed and all of q counts as swing.
    const PxQuat twist = length > 1e-9f ? PxQuat(q.x / length, 0.0f, 0.0f, q.w / length) : PxQuat(0, 0, 0, 1);
    return q * twist.getConjugate();
}

class SphericalJointImpl final : public JointT<PxSphericalJoint> {
public:
    using JointT::JointT;
    const char *getConcreteTypeName() const override { return "PxSphericalJoint"; }
    void setLimitCone(const PxJointLimitCone &limit) override
    {
        m_core.wait_for_step("PxJoint::setLimitCone");
        if (!limit.isValid()) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxSphericalJoint::setLimitCone: invalid limit");
            return;
        }
        m_limit = limit;
        changed();
    }
    PxJointLimitCone getLimitCone() const override { return m_limit; }
    void setSphericalJointFlag(PxSphericalJointFlag::Enum flag, bool value) override { set_flag(m_flags, flag, value); }
    void setSphericalJointFlags(PxSphericalJointFlags flags) override
    {
        m_core.wait_for_step("PxJoint::setSphericalJointFlags");
        m_flags = flags;
        changed();
    }
    PxSphericalJointFlags getSphericalJointFlags() const override { return m_flags; }

private:
    void configure(btTypedConstraint &bc) override
    {
        btGeneric6DofSpring2Constraint &c = six(bc);
        no_drives(c);
        for (int i = 0; i < 3; ++i) {
            lock_axis(c, i);
        }
        free_axis(c, 3);
        AxisRules &rules = fresh_rules();
        if (m_flags.isSet(PxSphericalJointFlag::eLIMIT_ENABLED)) {
            // The cone is made of two independent ranges, so both angles can reach their largest
            // value at once. The ranges are symmetric and look the same from either frame, which
            // is why they are not mirrored.
            limit(c, rules, 4, {-swing_y(m_limit.yAngle), swing_y(m_limit.yAngle)}, m_limit);
            limit(c, rules, 5, {-m_limit.zAngle, m_limit.zAngle}, m_limit);
        } else {
            free_axis(c, 4);
            free_axis(c, 5);
        }
    }

    PxJointLimitCone m_limit{kPi / 2, kPi / 2};
    PxSphericalJointFlags m_flags;
};

class RevoluteJointImpl final : public JointT<PxRevoluteJoint> {
public:
    using JointT::JointT;
    const char *getConcreteTypeName() const override { return "PxRevoluteJoint"; }
    void setLimit(const PxJointAngularLimitPair &limit) override
    {
        m_core.wait_for_step("PxJoint::setLimit");
        if (!limit.isValid()) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxRevoluteJoint::setLimit: invalid limit");
            return;
        }
        m_limit = limit;
        changed();
    }
    PxJointAngularLimitPair getLimit() const override { return m_limit; }
    void setDriveVelocity(PxReal velocity) override
    {
        m_core.wait_for_step("PxJoint::setDriveVelocity");
        if (!std::isfinite(velocity)) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxRevoluteJoint::setDriveVelocity: not finite");
            return;
        }
        m_velocity = velocity;
        changed();
    }
    PxReal getDriveVelocity() const override { return m_velocity; }
    void setDriveForceLimit(PxReal limit) override
    {
        m_core.wait_for_step("PxJoint::setDriveForceLimit");
        // NaN fails this comparison too. Infinity passes and is capped when it is handed to
        // Bullet.
        if (!(limit >= 0.0f)) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxRevoluteJoint::setDriveForceLimit: negative");
            return;
        }
        m_force_limit = limit;
        changed();
    }
    PxReal getDriveForceLimit() const override { return m_force_limit; }
    void setRevoluteJointFlag(PxRevoluteJointFlag::Enum flag, bool value) override { set_flag(m_flags, flag, value); }
    void setRevoluteJointFlags(PxRevoluteJointFlags flags) override
    {
        m_core.wait_for_step("PxJoint::setRevoluteJointFlags");
        m_flags = flags;
        changed();
    }
    PxRevoluteJointFlags getRevoluteJointFlags() const override { return m_flags; }
    void setDriveGearRatio(PxReal ratio) override
    {
        m_core.wait_for_step("PxJoint::setDriveGearRatio");
        if (!std::isfinite(ratio)) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxRevoluteJoint::setDriveGearRatio: not finite");
            return;
        }
        m_gear_ratio = ratio;
    }
    PxReal getDriveGearRatio() const override { return m_gear_ratio; }
    // Computed from the actors' present poses, not from Bullet's constraint, so it also answers
    // for a joint that is broken or outside a scene.
    PxReal getAngle() const override { return twist_angle(relative_pose().q); }
    PxReal getVelocity() const override { return relative_angular_velocity().x; }

private:
    void configure(btTypedConstraint &bc) override
    {
        btGeneric6DofSpring2Constraint &c = six(bc);
        no_drives(c);
        // Axis 3, the turn about x, is left out and is limited or freed below.
        for (int i : {0, 1, 2, 4, 5}) {
            lock_axis(c, i);
        }
        AxisRules &rules = fresh_rules();
        if (m_flags.isSet(PxRevoluteJointFlag::eLIMIT_ENABLED)) {
            limit(c, rules, 3, mirrored(m_limit.lower, m_limit.upper), m_limit);
        } else {
            free_axis(c, 3);
        }
        if (m_flags.isSet(PxRevoluteJointFlag::eDRIVE_ENABLED)) {
            c.enableMotor(3, true);
            // Negated because Bullet's angle runs against the joint's. The motor is set directly
            // and not as an AxisDrive, so apply_rules leaves it alone and the values set here hold
            // until the next configuration.
            c.setTargetVelocity(3, -m_velocity);
            c.setMaxMotorForce(3, std::min(m_force_limit, 1e30f));
        }
    }
    // A free-spinning drive only speeds the joint up: past its velocity it lets go.
    void each_step(btTypedConstraint &bc, PxReal dt) override
    {
        JointT::each_step(bc, dt);
        const PxRevoluteJointFlags spin(
            static_cast<PxU16>(PxRevoluteJointFlag::eDRIVE_ENABLED | PxRevoluteJointFlag::eDRIVE_FREESPIN));
        if ((m_flags & spin) == spin) {
            btGeneric6DofSpring2Constraint &c = six(bc);
            // The base version measures only if there are rules; with no limit set that has to
            // happen here, or the rate would be read along the axis of an older pose.
            if (!m_rules.any) {
                c.calculateTransforms();
            }
            const btScalar velocity = -axis_state(c, 3).rate;
            // Example: with a drive velocity of 5 the motor runs at 4 and is off at 6; with -5 it
            // is off at -6. The test is made again each step, so the motor returns as soon as the
            // joint slows down, with the target and force that configure gave it.
            c.enableMotor(3, m_velocity >= 0.0f ? velocity <= m_velocity : velocity >= m_velocity);
        }
    }

    PxJointAngularLimitPair m_limit{-kPi / 2, kPi / 2};
    PxReal m_velocity = 0.0f;
    PxReal m_force_limit = kMaxF32;
    PxReal m_gear_ratio = 1.0f;
    PxRevoluteJointFlags m_flags;
};

class PrismaticJointImpl final : public JointT<PxPrismaticJoint> {
public:
    using JointT::JointT;
    const char *getConcreteTypeName() const override { return "PxPrismaticJoint"; }
    void setLimit(const PxJointLinearLimitPair &limit) override
    {
        m_core.wait_for_step("PxJoint::setLimit");
        if (!limit.isValid()) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxPrismaticJoint::setLimit: invalid limit");
            return;
        }
        m_limit = limit;
        changed();
    }
    PxJointLinearLimitPair getLimit() const override { return m_limit; }
    void setPrismaticJointFlag(PxPrismaticJointFlag::Enum flag, bool value) override { set_flag(m_flags, flag, value); }
    void setPrismaticJointFlags(PxPrismaticJointFlags flags) override
    {
        m_core.wait_for_step("PxJoint::setPrismaticJointFlags");
        m_flags = flags;
        changed();
    }
    PxPrismaticJointFlags getPrismaticJointFlags() const override { return m_flags; }
    PxReal getPosition() const override { return relative_pose().p.x; }
    PxReal getVelocity() const override { return relative_linear_velocity().x; }

private:
    void configure(btTypedConstraint &bc) override
    {
        btGeneric6DofSpring2Constraint &c = six(bc);
        no_drives(c);
        for (int i = 1; i < 6; ++i) {
            lock_axis(c, i);
        }
        AxisRules &rules = fresh_rules();
        if (m_flags.isSet(PxPrismaticJointFlag::eLIMIT_ENABLED)) {
            // Not mirrored, unlike the revolute limit: Bullet measures the second frame's origin
            // in the first, just as the joint does.
            limit(c, rules, 0, {m_limit.lower, m_limit.upper}, m_limit);
        } else {
            free_axis(c, 0);
        }
    }

    // A third of the largest float each way keeps upper - lower finite, so this default passes
    // isValid; the full range would overflow to infinity.
    PxJointLinearLimitPair m_limit{-kMaxF32 / 3, kMaxF32 / 3};
    PxPrismaticJointFlags m_flags;
};

class FixedJointImpl final : public JointT<PxFixedJoint> {
public:
    using JointT::JointT;
    const char *getConcreteTypeName() const override { return "PxFixedJoint"; }

private:
    void configure(btTypedConstraint &bc) override
    {
        btGeneric6DofSpring2Constraint &c = six(bc);
        no_drives(c);
        for (int i = 0; i < 6; ++i) {
            lock_axis(c, i);
        }
    }
};

class DistanceJointImpl final : public JointT<PxDistanceJoint> {
public:
    using JointT::JointT;
    const char *getConcreteTypeName() const override { return "PxDistanceJoint"; }
    PxReal getDistance() const override
    {
        // Taken from the actors' poses, so it holds outside a scene too and does not depend on
        // either bound being enabled.
        const PxTransform p0 = world_frame(0), p1 = world_frame(1);
        return (p0.p - p1.p).magnitude();
    }
    void setMinDistance(PxReal d) override { set_value(m_min, d, "PxDistanceJoint::setMinDistance"); }
    PxReal getMinDistance() const override { return m_min; }
    void setMaxDistance(PxReal d) override { set_value(m_max, d, "PxDistanceJoint::setMaxDistance"); }
    PxReal getMaxDistance() const override { return m_max; }
    void setTolerance(PxReal t) override { set_value(m_tolerance, t, "PxDistanceJoint::setTolerance"); }
    PxReal getTolerance() const override { return m_tolerance; }
    void setStiffness(PxReal s) override { set_value(m_stiffness, s, "PxDistanceJoint::setStiffness"); }
    PxReal getStiffness() const override { return m_stiffness; }
    void setDamping(PxReal d) override { set_value(m_damping, d, "PxDistanceJoint::setDamping"); }
    PxReal getDamping() const override { return m_damping; }
    void setDistanceJointFlag(PxDistanceJointFlag::Enum flag, bool value) override { set_flag(m_flags, flag, value); }
    void setDistanceJointFlags(PxDistanceJointFlags flags) override
    {
        m_core.wait_for_step("PxJoint::setDistanceJointFlags");
        m_flags = flags;
        changed();
    }
    PxDistanceJointFlags getDistanceJointFlags() const override { return m_flags; }

private:
    void set_value(PxReal &field, PxReal v, const char *what)
    {
        // Each value is checked alone: a minimum above the maximum is not refused here, and a
        // refused value leaves the old one in place without waking the bodies.
        if (!std::isfinite(v) || v < 0.0f) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "%s: not a finite value of at least 0", what);
            return;
        }
        field = v;
        changed();
    }
    PxTransform world_frame(int i) const
    {
        const ActorCore *a = m_core.actors[i];
        return a ? a->global_pose() * m_core.local[i] : m_core.local[i];
    }
    std::unique_ptr<btTypedConstraint> make(btRigidBody &a, const btTransform &frame_a, btRigidBody &b,
                                            const btTransform &frame_b) override
    {
        return std::make_unique<DistanceConstraint>(a, b, frame_a, frame_b);
    }
    void set_frames(btTypedConstraint &c, const btTransform &frame_a, const btTransform &frame_b) override
    {
        // A distance has no use for the frames' rotations, so only their origins are passed on.
        // This override belongs with make above, since the inherited one casts to the six-axis
        // constraint.
        static_cast<DistanceConstraint &>(c).set_anchors(frame_a.getOrigin(), frame_b.getOrigin());
    }
    void configure(btTypedConstraint &c) override
    {
        static_cast<DistanceConstraint &>(c).set_bounds(
            m_flags.isSet(PxDistanceJointFlag::eMIN_DISTANCE_ENABLED), m_min,
            m_flags.isSet(PxDistanceJointFlag::eMAX_DISTANCE_ENABLED), m_max, m_tolerance);
    }

    PxReal m_min = 0.0f, m_max = 0.0f, m_tolerance = 0.025f, m_stiffness = 0.0f, m_damping = 0.0f;
    PxDistanceJointFlags m_flags{PxDistanceJointFlag::eMAX_DISTANCE_ENABLED};
};

class D6JointImpl final : public JointT<PxD6Joint> {
public:
    using JointT::JointT;
    const char *getConcreteTypeName() const override { return "PxD6Joint"; }
    void setMotion(PxD6Axis::Enum axis, PxD6Motion::Enum motion) override
    {
        m_core.wait_for_step("PxJoint::setMotion");
        if (axis >= PxD6Axis::eCOUNT || motion > PxD6Motion::eFREE) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxD6Joint::setMotion: invalid axis or motion");
            return;
        }
        // The axis number is used unchanged as Bullet's: 0 to 2 are linear, 3 is the twist and 4
        // and 5 are the swings. configure depends on that order.
        m_motion[axis] = motion;
        changed();
    }
    PxD6Motion::Enum getMotion(PxD6Axis::Enum axis) const override
    {
        return axis < PxD6Axis::eCOUNT ? m_motion[axis] : PxD6Motion::eLOCKED;
    }
    void setLinearLimit(const PxJointLinearLimit &limit) override
    {
        m_core.wait_for_step("PxJoint::setLinearLimit");
        if (!limit.isValid()) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxD6Joint::setLinearLimit: invalid limit");
            return;
        }
        m_linear = limit;
        changed();
    }
    PxJointLinearLimit getLinearLimit() const override { return m_linear; }
    void setTwistLimit(const PxJointAngularLimitPair &limit) override
    {
        m_core.wait_for_step("PxJoint::setTwistLimit");
        if (!limit.isValid()) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxD6Joint::setTwistLimit: invalid limit");
            return;
        }
        m_twist = limit;
        changed();
    }
    PxJointAngularLimitPair getTwistLimit() const override { return m_twist; }
    void setSwingLimit(const PxJointLimitCone &limit) override
    {
        m_core.wait_for_step("PxJoint::setSwingLimit");
        if (!limit.isValid()) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxD6Joint::setSwingLimit: invalid limit");
            return;
        }
        m_swing = limit;
        changed();
    }
    PxJointLimitCone getSwingLimit() const override { return m_swing; }
    void setDrive(PxD6Drive::Enum index, const PxD6JointDrive &drive) override
    {
        m_core.wait_for_step("PxJoint::setDrive");
        if (index >= PxD6Drive::eCOUNT || !drive.isValid()) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxD6Joint::setDrive: invalid drive or index");
            return;
        }
        m_drives[index] = drive;
        changed();
    }
    PxD6JointDrive getDrive(PxD6Drive::Enum index) const override
    {
        return index < PxD6Drive::eCOUNT ? m_drives[index] : PxD6JointDrive();
    }
    void setDrivePosition(const PxTransform &pose) override
    {
        m_core.wait_for_step("PxJoint::setDrivePosition");
        if (!pose.isValid()) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxD6Joint::setDrivePosition: invalid pose");
            return;
        }
        m_drive_pose = pose;
        changed();
    }
    PxTransform getDrivePosition() const override { return m_drive_pose; }
    void setDriveVelocity(const PxVec3 &linear, const PxVec3 &angular) override
    {
        m_core.wait_for_step("PxJoint::setDriveVelocity");
        if (!linear.isFinite() || !angular.isFinite()) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxD6Joint::setDriveVelocity: not finite");
            return;
        }
        m_linear_velocity = linear;
        m_angular_velocity = angular;
        changed();
    }
    void getDriveVelocity(PxVec3 &linear, PxVec3 &angular) const override
    {
        linear = m_linear_velocity;
        angular = m_angular_velocity;
    }
    PxReal getTwist() const override { return twist_angle(relative_pose().q); }
    PxReal getSwingYAngle() const override
    {
        const PxQuat swing = swing_of(relative_pose().q);
        // For a swing of angle a, w is cos(a/2) and the y part is sin(a/2), so the arc tangent
        // over 1 + w gives a/4. Example: a swing of 1 rad about y has y = 0.479 and w = 0.878;
        // atan2(0.479, 1.878) is 0.25, and four times that is 1.
        return 4.0f * std::atan2(swing.y, 1.0f + swing.w);
    }
    PxReal getSwingZAngle() const override
    {
        const PxQuat swing = swing_of(relative_pose().q);
        return 4.0f * std::atan2(swing.z, 1.0f + swing.w);
    }

private:
    void axis_motion(btGeneric6DofSpring2Constraint &c, AxisRules &rules, int axis, Bounds bounds,
                     const PxJointLimitParameters &parameters)
    {
        // Bounds and parameters matter only for a limited axis. They stay stored while the axis is
        // locked or free, so a limit may be set before or after the motion.
        switch (m_motion[axis]) {
        case PxD6Motion::eLOCKED: lock_axis(c, axis); break;
        case PxD6Motion::eLIMITED: limit(c, rules, axis, bounds, parameters); break;
        case PxD6Motion::eFREE: free_axis(c, axis); break;
        }
    }
    void configure(btTypedConstraint &bc) override
    {
        btGeneric6DofSpring2Constraint &c = six(bc);
        no_drives(c);
        AxisRules &rules = fresh_rules();
        for (int i = 0; i < 3; ++i) {
            // One value serves the three linear axes, each with its own range, so the reachable
            // space is a box and not a ball when several axes are limited.
            axis_motion(c, rules, i, {-m_linear.value, m_linear.value}, m_linear);
        }
        axis_motion(c, rules, 3, mirrored(m_twist.lower, m_twist.upper), m_twist);
        axis_motion(c, rules, 4, {-swing_y(m_swing.yAngle), swing_y(m_swing.yAngle)}, m_swing);
        axis_motion(c, rules, 5, {-m_swing.zAngle, m_swing.zAngle}, m_swing);
        for (int i = 0; i < 3; ++i) {
            // Locked axes get no drive, which would only work against the lock. The position
            // target needs no change of sign, as Bullet measures linear positions the way the
            // joint does.
            if (m_motion[i] != PxD6Motion::eLOCKED) {
                drive(rules, i, m_drives[i], m_drive_pose.p[i], m_linear_velocity[i]);
            }
        }
        const PxD6JointDrive &slerp = m_drives[PxD6Drive::eSLERP];
        // A slerp drive with stiffness or damping replaces the twist and swing drives on the
        // angular axes that are not locked. That choice ignores its force limit: with a limit of 0
        // it still replaces them, and those axes are not driven.
        const bool use_slerp = slerp.stiffness > 0.0f || slerp.damping > 0.0f;
        const btVector3 angles = bullet_angles(m_drive_pose.q);
        const PxD6JointDrive *angular[3] = {&m_drives[PxD6Drive::eTWIST], &m_drives[PxD6Drive::eSWING],
                                            &m_drives[PxD6Drive::eSWING]};
        for (int i = 0; i < 3; ++i) {
            if (m_motion[3 + i] != PxD6Motion::eLOCKED) {
                // Both targets are in Bullet's terms: a drive pose turned 0.3 about x with an
                // angular velocity of 2 about x gives a target angle of -0.3 and a target rate of
                // -2.
                drive(rules, 3 + i, use_slerp ? slerp : *angular[i], angles[i], -m_angular_velocity[i]);
            }
        }
    }

    PxD6Motion::Enum m_motion[PxD6Axis::eCOUNT] = {};
    // The default is as good as no limit, since it is cut to 1e30 on its way to Bullet. An axis
    // made limited before setLinearLimit is called thus moves freely.
    PxJointLinearLimit m_linear{kMaxF32};
    PxJointAngularLimitPair m_twist{-kPi / 2, kPi / 2};
    PxJointLimitCone m_swing{kPi / 2, kPi / 2};
    PxD6JointDrive m_drives[PxD6Drive::eCOUNT];
    PxTransform m_drive_pose;
    PxVec3 m_linear_velocity, m_angular_velocity;
};

template <typename Impl>
Impl *create_joint_of(const char *what, PxRigidActor *actor0, const PxTransform &frame0, PxRigidActor *actor1,
                      const PxTransform &frame1)
{
    ActorCore *a0 = actor0 ? core_of(actor0) : nullptr;
    ActorCore *a1 = actor1 ? core_of(actor1) : nullptr;
    // Refuses a joint with no actor at all, one between an actor and itself, and an actor for
    // which core_of finds no core. The check comes before the allocation, so a refused call leaves
    // nothing registered with an actor.
    if ((!actor0 && !actor1) || actor0 == actor1 || (actor0 && !a0) || (actor1 && !a1)) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                  "%s: the actors must be two different rigid actors (one may be null)", what);
        return nullptr;
    }
    if (!frame0.isValid() || !frame1.isValid()) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "%s: invalid local frame", what);
        return nullptr;
    }
    Impl *joint = px_new<Impl>(what, a0, frame0, a1, frame1);
    if (joint) {
        // Only now is the object complete, so the virtual set-up may run. If the actors are not in
        // a scene yet, this builds nothing and the constraint follows when they enter one.
        joint->attach();
    }
    return joint;
}

} // namespace joint_impl
} // namespace px_detail

PxU32 PxRigidActor::getNbConstraints() const
{
    const px_detail::ActorCore *core = px_detail::core_of(this);
    return core ? static_cast<PxU32>(core->joints.size()) : 0;
}

PxU32 PxRigidActor::getConstraints(PxConstraint **out_buffer, PxU32 buffer_size, PxU32 start_index) const
{
    const px_detail::ActorCore *core = px_detail::core_of(this);
    // The start is checked before the subtraction below, which is unsigned and would wrap round
    // for a start past the end.
    if (!core || !out_buffer || start_index >= core->joints.size()) {
        return 0;
    }
    // Example: with 5 joints, a start of 3 and room for 10, two pointers are written. A caller can
    // page through the joints by raising the start by the answer until it is 0.
    const PxU32 n = std::min<PxU32>(buffer_size, static_cast<PxU32>(core->joints.size()) - start_index);
    for (PxU32 i = 0; i < n; ++i) {
        out_buffer[i] = &core->joints[start_index + i]->constraint;
    }
    return n;
}

// A null actor stands for the world, and its local frame is then a pose in world space. The name
// passed along serves as the prefix of error reports; this holds for the other create functions as
// well.
PxSphericalJoint *PxSphericalJointCreate(PxPhysics &, PxRigidActor *actor0, const PxTransform &local_frame0,
                                         PxRigidActor *actor1, const PxTransform &local_frame1)
{
    return px_detail::joint_impl::create_joint_of<px_detail::joint_impl::SphericalJointImpl>(
        "PxSphericalJointCreate", actor0, local_frame0, actor1, local_frame1);
}

// The new joint stores a limit of a quarter turn either way, which takes effect only once
// eLIMIT_ENABLED is set.
PxRevoluteJoint *PxRevoluteJointCreate(PxPhysics &, PxRigidActor *actor0, const PxTransform &local_frame0,
                                       PxRigidActor *actor1, const PxTransform &local_frame1)
{
    return px_detail::joint_impl::create_joint_of<px_detail::joint_impl::RevoluteJointImpl>(
        "PxRevoluteJointCreate", actor0, local_frame0, actor1, local_frame1);
}

PxPrismaticJoint *PxPrismaticJointCreate(PxPhysics &, PxRigidActor *actor0, const PxTransform &local_frame0,
                                         PxRigidActor *actor1, const PxTransform &local_frame1)
{
    return px_detail::joint_impl::create_joint_of<px_detail::joint_impl::PrismaticJointImpl>(
        "PxPrismaticJointCreate", actor0, local_frame0, actor1, local_frame1);
}

PxFixedJoint *PxFixedJointCreate(PxPhysics &, PxRigidActor *actor0, const PxTransform &local_frame0,
                                 PxRigidActor *actor1, const PxTransform &local_frame1)
{
    return px_detail::joint_impl::create_joint_of<px_detail::joint_impl::FixedJointImpl>(
        "PxFixedJointCreate", actor0, local_frame0, actor1, local_frame1);
}

// A new joint has its maximum enabled at 0 with a tolerance of 0.025, so until setMaxDistance is
// called it draws the anchors together whenever they are further apart than that.
PxDistanceJoint *PxDistanceJointCreate(PxPhysics &, PxRigidActor *actor0, const PxTransform &local_frame0,
                                       PxRigidActor *actor1, const PxTransform &local_frame1)
{
    return px_detail::joint_impl::create_joint_of<px_detail::joint_impl::DistanceJointImpl>(
        "PxDistanceJointCreate", actor0, local_frame0, actor1, local_frame1);
}

// The order of the actors matters for the drives and the measured angles: they describe the frame
// of actor1 as seen from the frame of actor0.
PxD6Joint *PxD6JointCreate(PxPhysics &, PxRigidActor *actor0, const PxTransform &local_frame0, PxRigidActor *actor1,
                           const PxTransform &local_frame1)
{
    return px_detail::joint_impl::create_joint_of<px_detail::joint_impl::D6JointImpl>(
        "PxD6JointCreate", actor0, local_frame0, actor1, local_frame1);
}

} // namespace ironfern
