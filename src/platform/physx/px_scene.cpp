/*
 * Steps a scene of bodies with Bullet while filtering pairs and reporting results in PhysX terms.
 * simulate starts a step, on a worker when the dispatcher has one and otherwise on the calling
 * thread; run_step applies kinematic targets, damping and held forces, steps Bullet and gathers
 * reports; fetchResults hands these to the event callback and has to come before the next
 * simulate. While Bullet steps, its filter hooks lead to meet_pair, which keeps one PairRecord per
 * pair of shape ids; before_solve and collect_reports find the record again through ids written
 * into the contact points. setGravity and removeActor wait for a running step, whereas addActor is
 * refused until the step is fetched.
 */
#include "platform/physx/px_bullet_internal.h"
#include "platform/physx/px_plane_contacts.h"
#include "platform/physx/px_report_internal.h"
#include "platform/physx/px_scene_internal.h"

#include <BulletCollision/CollisionDispatch/btCollisionObjectWrapper.h>
#include <BulletCollision/CollisionDispatch/btCompoundCompoundCollisionAlgorithm.h>
#include <BulletCollision/CollisionDispatch/btManifoldResult.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ironfern::px_detail {

// The dynamics world with one hook: right before the solver runs, the scene decides which manifolds it may solve.
class BulletWorld final : public btDiscreteDynamicsWorld {
public:
    BulletWorld(SceneImpl &scene, btDispatcher *dispatcher, btBroadphaseInterface *broadphase,
                btConstraintSolver *solver, btCollisionConfiguration *configuration)
        : btDiscreteDynamicsWorld(dispatcher, broadphase, solver, configuration), m_scene(scene)
    {}

protected:
    // Bullet calls this once the step's contacts are found and before any become constraints, so
    // thresholds set in before_solve still count for this very step.
    void solveConstraints(btContactSolverInfo &info) override
    {
        m_scene.before_solve();
        btDiscreteDynamicsWorld::solveConstraints(info);
    }

    // Bullet sweeps only bodies of a single convex shape, and most of ours are compounds (its own sweeps are off). So
    // before the motion is integrated, a fast body sweeps a sphere of its swept radius along the step and, when it
    // would pass something it is solved against, moves only up to it this step; its velocity is kept for the contact
    // the next step solves.
    void integrateTransforms(btScalar dt) override
    {
        // A body slowed for the integration, with the full velocity it gets back afterwards.
        struct Clamp {
            btRigidBody *body;
            btVector3 velocity;
        };
        btAlignedObjectArray<Clamp> clamped;
        // Without continuous detection in the scene no body has a motion threshold: nothing to sweep.
        const int swept = m_scene.ccd_enabled() ? m_nonStaticRigidBodies.size() : 0;
        for (int i = 0; i < swept; ++i) {
            btRigidBody *body = m_nonStaticRigidBodies[i];
            // The threshold is a squared length, so it is compared with length2 and no root is
            // taken; zero means the body is not swept.
            const btScalar threshold = body->getCcdSquareMotionThreshold();
            if (threshold == 0.0f || body->isStaticOrKinematicObject() || !body->isActive()) {
                continue;
            }
            // Only the linear motion is swept; a fast spin alone does not make a body stop short.
            const btVector3 motion = body->getLinearVelocity() * dt;
            if (motion.length2() <= threshold) {
                continue;
            }
            const btScalar fraction = sweep(*body, motion);
            if (fraction < 1.0f) {
                // The full velocity is saved before it is scaled. For example, 60 m/s over a 1/60
                // s step is a motion of 1 m; a hit at fraction 0.25 leaves 15 m/s for the
                // integration, so the body moves 0.25 m, and the loop at the end puts 60 m/s back.
                clamped.push_back({body, body->getLinearVelocity()});
                body->setLinearVelocity(body->getLinearVelocity() * fraction);
            }
        }
        // Bullet's own sweep would also take the bodies that hand it a single convex shape (but no compound).
        getDispatchInfo().m_useContinuous = false;
        // The clamped velocities have to be in place here and restored only after, since Bullet
        // derives the new transforms from them.
        btDiscreteDynamicsWorld::integrateTransforms(dt);
        getDispatchInfo().m_useContinuous = true;
        for (int i = 0; i < clamped.size(); ++i) {
            clamped[i].body->setLinearVelocity(clamped[i].velocity);
        }
    }

    // Bullet makes predictive contacts only for swept bodies of a single convex shape; none, for every body alike.
    void createPredictiveContacts(btScalar) override { releasePredictiveContacts(); }

private:
    // Returns the part of the motion the body may make, from 0 to 1, with 1 when nothing is hit.
    // The body must be in the world, as its broadphase handle is read for the filter bits.
    btScalar sweep(btRigidBody &body, const btVector3 &motion)
    {
        struct Callback final : btCollisionWorld::ClosestConvexResultCallback {
            Callback(btRigidBody &me, btDispatcher &dispatcher, const btVector3 &from, const btVector3 &to)
                : ClosestConvexResultCallback(from, to), m_me(me), m_dispatcher(dispatcher)
            {
                // The base callback starts with default filter bits; taking the body's own makes
                // the sweep meet the same groups as its broadphase pairs do.
                m_collisionFilterGroup = me.getBroadphaseHandle()->m_collisionFilterGroup;
                m_collisionFilterMask = me.getBroadphaseHandle()->m_collisionFilterMask;
            }
            bool needsCollision(btBroadphaseProxy *proxy) const override
            {
                // The checks run from cheap to dear: the body itself, the filter bits, then
                // needsResponse, which may loop over all shape pairs of both actors.
                const auto *other = static_cast<const btCollisionObject *>(proxy->m_clientObject);
                if (other == &m_me || !ClosestConvexResultCallback::needsCollision(proxy) ||
                    !m_dispatcher.needsResponse(&m_me, other)) {
                    return false;
                }
                // Without this a body resting on a floor would hit it at the very start of the
                // sweep and be held there. A manifold that exists but has no points does not count
                // as touching. The walk covers all manifolds for each candidate, so its cost grows
                // with the scene.
                for (int i = 0; i < m_dispatcher.getNumManifolds(); ++i) { // already touching: the solver has it
                    const btPersistentManifold *m = m_dispatcher.getManifoldByIndexInternal(i);
                    if (m->getNumContacts() > 0 && ((m->getBody0() == &m_me && m->getBody1() == other) ||
                                                    (m->getBody1() == &m_me && m->getBody0() == other))) {
                        return false;
                    }
                }
                return true;
            }
            btScalar addSingleResult(btCollisionWorld::LocalConvexResult &result, bool normal_in_world) override
            {
                // The normal may come in the space of the object hit, while the motion is in world
                // space; both must be in one space for the sign of their product to mean anything.
                const btVector3 normal = normal_in_world ? result.m_hitNormalLocal
                                                         : result.m_hitCollisionObject->getWorldTransform().getBasis() *
                                                               result.m_hitNormalLocal;
                // Returning without the base call leaves the closest fraction untouched, so a
                // surface the body slides along or leaves does not shorten its step.
                if (normal.dot(m_convexToWorld - m_convexFromWorld) >= 0.0f) {
                    return 1.0f; // moving away from it
                }
                return ClosestConvexResultCallback::addSingleResult(result, normal_in_world);
            }
            btRigidBody &m_me;
            btDispatcher &m_dispatcher;
        };
        // Both ends keep the body's rotation, which makes no difference to a sphere; only the
        // origin moves. The sphere is centred on Bullet's body origin, the centre of mass.
        const btTransform from = body.getWorldTransform();
        btTransform to = from;
        to.setOrigin(from.getOrigin() + motion);
        Callback callback(body, *getDispatcher(), from.getOrigin(), to.getOrigin());
        btSphereShape probe(body.getCcdSweptSphereRadius());
        convexSweepTest(&probe, from, to, callback, getDispatchInfo().m_allowedCcdPenetration);
        return callback.hasHit() ? callback.m_closestHitFraction : 1.0f;
    }

    SceneImpl &m_scene;
};

namespace {
// Declared ahead because BulletDispatcher uses it before shape_of, on which its definition rests.
bool child_pair_filter(const btCollisionShape *a, const btCollisionShape *b);
} // namespace

// Bullet asks whether two objects push each other when it builds islands and before it clamps a continuous
// (swept) motion; the answer follows the pairs' filtering, so a swept body never stops at a trigger or at a pair the
// shader does not solve. Whether two objects collide at all is, for two actors that each hand Bullet one shape
// directly, the filtering of that pair of shapes; a compound's children are filtered one pair at a time inside it.
class BulletDispatcher final : public btCollisionDispatcher {
public:
    BulletDispatcher(SceneImpl &scene, btCollisionConfiguration *configuration)
        : btCollisionDispatcher(configuration), m_scene(scene)
    {}
    bool needsResponse(const btCollisionObject *a, const btCollisionObject *b) override
    {
        // Bullet's own answer is asked first, so the loop over the actors' shapes is spared for
        // pairs it already refuses.
        return btCollisionDispatcher::needsResponse(a, b) && m_scene.actors_respond(a, b);
    }
    bool needsCollision(const btCollisionObject *a, const btCollisionObject *b) override
    {
        if (!btCollisionDispatcher::needsCollision(a, b)) {
            return false;
        }
        const btCollisionShape *sa = a->getCollisionShape(), *sb = b->getCollisionShape();
        // A compound is let through here because its shape pairs are judged later, by the child
        // pair callbacks the SceneImpl constructor installs. For two direct shapes this is the
        // place where their pair is judged and its record made.
        return sa->isCompound() || sb->isCompound() || child_pair_filter(sa, sb);
    }

private:
    SceneImpl &m_scene;
};

namespace {

// Reads the layer's shape from Bullet's user pointer; a null shape or an unset pointer gives null,
// which callers must expect.
ShapeImpl *shape_of(const btCollisionShape *shape)
{
    return shape ? static_cast<ShapeImpl *>(shape->getUserPointer()) : nullptr;
}

// The innermost wrapper may be a triangle of a mesh; its parents lead to the shape the layer made.
ShapeImpl *shape_of(const btCollisionObjectWrapper *wrapper)
{
    for (; wrapper; wrapper = wrapper->m_parent) {
        if (ShapeImpl *s = shape_of(wrapper->getCollisionShape())) {
            return s;
        }
    }
    return nullptr;
}

// Either shape being unknown, or the first one's actor being outside a scene, drops the pair. The
// scene is found through the actor because Bullet passes only the two shapes, so one function
// serves several scenes.
bool child_pair_filter(const btCollisionShape *a, const btCollisionShape *b)
{
    ShapeImpl *sa = shape_of(a), *sb = shape_of(b);
    if (!sa || !sb || !sa->actor().scene) {
        return false;
    }
    return sa->actor().scene->keep_child_pair(*sa, *sb);
}

// Tags every new contact point with the ids of its two shapes (side 0 is the manifold's first body) and gives it the
// pair's combined friction and restitution.
bool contact_added(btManifoldPoint &point, const btCollisionObjectWrapper *wrapper0, int, int,
                   const btCollisionObjectWrapper *wrapper1, int, int)
{
    // Bullet calls this only if at least one of the two objects carries the
    // CF_CUSTOM_MATERIAL_CALLBACK flag. Points that miss it do not get the ids find_pair looks
    // for.
    ShapeImpl *s0 = shape_of(wrapper0), *s1 = shape_of(wrapper1);
    if (!s0 || !s1) {
        return false;
    }
    // This overwrites the part and triangle indices' slot Bullet offers, so later code must read
    // m_index0 and m_index1 as shape ids, not as child or triangle numbers.
    point.m_index0 = static_cast<int>(s0->id());
    point.m_index1 = static_cast<int>(s1->id());
    // When either shape has no material, the point keeps the friction and restitution Bullet
    // combined before the call. Only the dynamic friction enters, as the point has a single
    // sliding coefficient.
    const MaterialImpl *m0 = s0->first_material(), *m1 = s1->first_material();
    if (m0 && m1) {
        point.m_combinedFriction = px_combine(m0->getDynamicFriction(), m0->getFrictionCombineMode(),
                                              m1->getDynamicFriction(), m1->getFrictionCombineMode());
        point.m_combinedRestitution = px_combine(m0->getRestitution(), m0->getRestitutionCombineMode(),
                                                 m1->getRestitution(), m1->getRestitutionCombineMode());
    }
    return true;
}

// Computed from the state at the moment of the call, so pairLost may see other attributes than
// pairFound did if, say, the body became kinematic in between.
PxFilterObjectAttributes attributes_of(const ShapeImpl &shape)
{
    const ActorCore &a = shape.actor();
    PxFilterObjectAttributes attributes =
        a.dynamic ? PxFilterObjectType::eRIGID_DYNAMIC : PxFilterObjectType::eRIGID_STATIC;
    if (a.kinematic()) {
        attributes |= PxFilterObjectFlag::eKINEMATIC;
    }
    if (shape.is_trigger()) {
        attributes |= PxFilterObjectFlag::eTRIGGER;
    }
    return attributes;
}

// Killed and suppressed pairs are treated alike: the record stays, so the shader is not asked
// again, but nothing is collided, solved or reported for it.
bool dropped(PxFilterFlags filter)
{
    return filter.isSet(PxFilterFlag::eKILL) || filter.isSet(PxFilterFlag::eSUPPRESS);
}

// The copy of the poses before a step handed to the worker chases each actor's record to its Bullet object on a
// thread whose caches the last step (on the worker) left cold: the record's first line (its kind and object) is asked
// for 16 actors ahead, the object's lines the copy reads (its transform and activation state) 8 ahead, so that the
// misses of several actors overlap. Always inlined: a call to a function that only prefetches has no effect the
// optimiser keeps.
[[gnu::always_inline]] inline void prefetch_actor_ahead(ActorCore *const *actors, std::size_t i, std::size_t count)
{
    if (i + 16 < count) {
        __builtin_prefetch(actors[i + 16]);
    }
    // Reading the object pointer touches the record itself, which was asked for eight rounds
    // earlier. The first actors of the array get no such lead, and past the end nothing is asked
    // for.
    if (i + 8 < count) {
        const char *object = reinterpret_cast<const char *>(actors[i + 8]->object.get());
        __builtin_prefetch(object);
        __builtin_prefetch(object + 64);
        __builtin_prefetch(object + 240);
    }
}

// The activation state Bullet keeps protected, for its address.
struct StepActivationState : btCollisionObject {
    // Naming the member through a derived class is what lets the protected field be reached; the
    // pointer is then applied to plain btCollisionObject bodies, and no StepActivationState is
    // ever made here.
    static constexpr int btCollisionObject::*member = &StepActivationState::m_activationState1;
};

// A vector's both ends: one may lie across a line's end.
[[gnu::always_inline]] inline void prefetch_vector(const btVector3 &v)
{
    __builtin_prefetch(&v);
    // With four-byte scalars this is byte 11, the last one of z; the padding fourth component is
    // not read by the pass and need not be fetched.
    __builtin_prefetch(reinterpret_cast<const char *>(&v) + 3 * sizeof(btScalar) - 1);
}

// The pass before each step chases each actor's record to its Bullet body, both left cold by the rest of the step and
// of the frame: the record's lines it reads (kind, flags and held forces; damping, target and iterations) are asked
// for STEP_FAR actors ahead, the body's lines (activation state and velocities, and for held forces the centre of
// mass, the force and torque sums and both factors) STEP_NEAR ahead, so that the misses of several actors overlap.
constexpr std::size_t STEP_FAR = 16, STEP_NEAR = 8;
// The generation passed in must be the one before_step compares with, or lines would be fetched
// for bodies that apply no held forces and missed for those that do.
[[gnu::always_inline]] inline void prefetch_before_step(ActorCore *const *actors, std::size_t i, std::size_t count,
                                                        PxU64 held_generation)
{
    if (i + STEP_FAR < count) {
        const ActorCore *far = actors[i + STEP_FAR];
        __builtin_prefetch(far);
        __builtin_prefetch(&far->held_point);
        __builtin_prefetch(&far->linear_damping);
        __builtin_prefetch(&far->position_iterations);
    }
    if (i + STEP_NEAR >= count) {
        return;
    }
    // Safe to read cheaply now, since this record was asked for eight rounds before; dynamic has
    // to be checked first, because a static actor's object is no btRigidBody and the cast below
    // would be wrong.
    const ActorCore *near = actors[i + STEP_NEAR];
    if (!near->dynamic) {
        return;
    }
    const btRigidBody &b = *static_cast<const btRigidBody *>(near->object.get());
    __builtin_prefetch(&(b.*StepActivationState::member));
    prefetch_vector(b.getLinearVelocity());
    prefetch_vector(b.getAngularVelocity());
    if (near->held_generation == held_generation) {
        prefetch_vector(b.getCenterOfMassPosition());
        prefetch_vector(b.getTotalForce());
        prefetch_vector(b.getTotalTorque());
        prefetch_vector(b.getLinearFactor());
        prefetch_vector(b.getAngularFactor());
    }
}

// Counts of zero go with null pointers, so a reader must go by the counts and not touch the
// arrays.
class EmptyRenderBuffer final : public PxRenderBuffer {
public:
    PxU32 getNbPoints() const override { return 0; }
    const PxDebugPoint *getPoints() const override { return nullptr; }
    PxU32 getNbLines() const override { return 0; }
    const PxDebugLine *getLines() const override { return nullptr; }
    PxU32 getNbTriangles() const override { return 0; }
    const PxDebugTriangle *getTriangles() const override { return nullptr; }
};
EmptyRenderBuffer g_empty_render_buffer;

} // namespace

// Builds the Bullet world from the scene description. The world holds plain pointers to the
// configuration, dispatcher, broadphase and solver, so those four are made before it and must
// outlive it.
SceneImpl::SceneImpl(PhysicsImpl &physics, const PxSceneDesc &desc)
    : m_physics(physics), m_gravity(desc.gravity), m_flags(desc.flags), m_event_callback(desc.simulationEventCallback),
      m_filter_shader(desc.filterShader), m_filter_callback(desc.filterCallback), m_dispatcher(desc.cpuDispatcher),
      m_bounce_threshold(desc.bounceThresholdVelocity)
{
    ++m_physics.m_scenes;
    // The shader's data block is copied, so the caller's may go once the constructor returns;
    // meet_pair passes null when none was given.
    if (desc.filterShaderData && desc.filterShaderDataSize > 0) {
        const PxU8 *data = static_cast<const PxU8 *>(desc.filterShaderData);
        m_filter_shader_data.assign(data, data + desc.filterShaderDataSize);
    }
    // These three hooks are globals of Bullet, shared by all scenes of the process. Each scene
    // sets the same functions, which find their scene through the shapes, so a second scene does
    // no harm to the first.
    gCompoundCompoundChildShapePairCallback = child_pair_filter;
    gCompoundChildShapePairCallback = child_pair_filter;
    gContactAddedCallback = contact_added;
    m_configuration = std::make_unique<btDefaultCollisionConfiguration>();
    m_collision_dispatcher = std::make_unique<BulletDispatcher>(*this, m_configuration.get());
    register_plane_contacts(*m_collision_dispatcher);
    m_broadphase = std::make_unique<btDbvtBroadphase>();
    m_solver = std::make_unique<btSequentialImpulseConstraintSolver>();
    m_world = std::make_unique<BulletWorld>(*this, m_collision_dispatcher.get(), m_broadphase.get(), m_solver.get(),
                                            m_configuration.get());
    m_world->setGravity(to_bt(m_gravity));
    // Bullet gives no bounce to contacts that close more slowly than this.
    m_world->getSolverInfo().m_restitutionVelocityThreshold = m_bounce_threshold;
    userData = desc.userData;
}

// Takes the actors out one by one before the world goes, so joints, pair records and query lists
// are undone by the usual path. That path calls pairLost, so the filter callback must still be
// alive here.
SceneImpl::~SceneImpl()
{
    // A null name keeps the wait silent; the step must be over before anything is removed under
    // it.
    wait_for_step(nullptr);
    // removeActor erases the actor from m_actors, which is what ends this loop.
    while (!m_actors.empty()) {
        removeActor(m_actors.back()->self, false);
    }
    // The world goes first, while the dispatcher, broadphase and solver it points to still exist.
    m_world.reset();
    --m_physics.m_scenes;
}

// A step not yet fetched is finished and its reports are delivered, so event callbacks can still
// run inside release.
void SceneImpl::release()
{
    if (m_simulating) {
        fetchResults(true);
    }
    px_delete(this);
}

// Blocks until the worker is done with the current step, and returns at once if none runs.
// m_simulating stays set, so the results still have to be fetched afterwards. In debug builds the
// first such wait of a scene is reported, unless the caller passes null.
void SceneImpl::wait_for_step(const char *caller)
{
    if (!m_step_running) {
        return;
    }
#ifndef NDEBUG
    if (caller && !m_wait_reported) {
        m_wait_reported = true;
        PX_REPORT(PxErrorCode::eDEBUG_WARNING, "%s: called while the scene steps; it waits for the step", caller);
    }
#else
    (void)caller;
#endif
    finish_step();
}

// Brings a handed-out step to its end. If the job can still be taken back, this thread runs the
// step itself instead of idling; otherwise it waits for the worker's signal. The cast needs no
// check because m_step_running is set only after simulate found a StepDispatcher.
void SceneImpl::finish_step()
{
    if (static_cast<StepDispatcher *>(m_dispatcher)->take_back(m_step_job)) {
        run_step();
    } else {
        m_step_job.finished.wait();
    }
    m_step_running = false;
}

// Puts an actor without a scene into this one: its shapes are indexed by id, its Bullet object
// enters the world, then the query list and joints follow. A null actor core is refused with the
// same report as one already in a scene.
void SceneImpl::addActor(PxActor &actor)
{
    ActorCore *core = core_of(&actor);
    if (!core || core->scene) {
        PX_REPORT(PxErrorCode::eINVALID_OPERATION, "PxScene::addActor: the actor is already in a scene");
        return;
    }
    // This tests m_simulating, not m_step_running: adding stays refused after the worker is done,
    // until fetchResults. Event callbacks may add actors, since the flag is cleared before they
    // run.
    if (m_simulating) {
        PX_REPORT(PxErrorCode::eINVALID_OPERATION, "PxScene::addActor: not allowed while simulating");
        return;
    }
    core->scene = this;
    // before_step compares generations for equality, so this relies on 0 not being the generation
    // of any scene.
    core->held_generation = 0; // forces held in another scene, or in this one before, are not for its steps
    m_actors.push_back(core);
    for (ShapeImpl *s : core->shapes) {
        m_shapes[s->id()] = s;
    }
    // Bullet's addRigidBody chooses the filter group from the static and kinematic flags, so the
    // body's state has to be in place before it enters.
    core->apply_body_state();
    add_to_world(*core);
    core->in_query_only_list = false; // a list of another scene, or of one released under it
    query_shapes_changed(*core);
    // Starting from asleep makes a body that enters awake count as woken after its first step, if
    // it asks for sleep notices.
    core->reported_awake = false;
    joints_actor_entered(*core);
}

btDiscreteDynamicsWorld &SceneImpl::bullet_world()
{
    return *m_world;
}

// Enters the actor's object into Bullet; used for new actors and by refresh_actor.
void SceneImpl::add_to_world(ActorCore &actor)
{
    if (actor.dynamic) {
        btRigidBody *body = actor.body();
        m_world->addRigidBody(body);
        // Applied again because addRigidBody itself changes the body, for one by giving it the
        // world's gravity.
        actor.apply_body_state();
        // A body that slept when it left, or was put to sleep outside, enters asleep; any other is
        // woken, even a kinematic one, since activation is forced.
        if (actor.asleep_outside_scene) {
            body->setActivationState(ISLAND_SLEEPING);
        } else {
            body->activate(true);
        }
    } else {
        // Leaving the static group out of the mask keeps two static objects from ever forming a
        // pair.
        m_world->addCollisionObject(actor.object.get(), btBroadphaseProxy::StaticFilter,
                                    btBroadphaseProxy::AllFilter ^ btBroadphaseProxy::StaticFilter);
        // With this isActive is false for a static object, so whether a touch counts as awake in
        // collect_reports depends on the other body alone.
        actor.object->setActivationState(ISLAND_SLEEPING);
    }
}

void SceneImpl::remove_from_world(ActorCore &actor)
{
    if (actor.dynamic) {
        // Has to be read before the body leaves, as add_to_world uses it to restore the sleep.
        actor.asleep_outside_scene = !actor.object->isActive();
        m_world->removeRigidBody(actor.body());
    } else {
        m_world->removeCollisionObject(actor.object.get());
    }
}

// Undoes addActor, in an order that lets callbacks still see a whole actor. Neighbours are woken
// first, then the pair records end, then the object leaves Bullet, and only then is the scene
// pointer cleared.
void SceneImpl::removeActor(PxActor &actor, bool wake_on_lost_touch)
{
    ActorCore *core = core_of(&actor);
    if (!core || core->scene != this) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxScene::removeActor: the actor is not in this scene");
        return;
    }
    wait_for_step("PxScene::removeActor");
    if (wake_on_lost_touch) {
        // Has to run before remove_from_world, since Bullet destroys the object's manifolds when
        // it leaves and the touched bodies could no longer be found. Static and kinematic
        // neighbours are not woken.
        for (int i = 0; i < m_collision_dispatcher->getNumManifolds(); ++i) {
            btPersistentManifold *m = m_collision_dispatcher->getManifoldByIndexInternal(i);
            if (m->getNumContacts() == 0) {
                continue;
            }
            const btCollisionObject *other = m->getBody0() == core->object.get()   ? m->getBody1()
                                             : m->getBody1() == core->object.get() ? m->getBody0()
                                                                                   : nullptr;
            if (other && !other->isStaticOrKinematicObject()) {
                const_cast<btCollisionObject *>(other)->activate(true);
            }
        }
    }
    for (ShapeImpl *s : core->shapes) {
        shape_removed(*s);
    }
    remove_from_world(*core);
    m_actors.erase(std::find(m_actors.begin(), m_actors.end(), core));
    core->scene = nullptr;
    // With the scene already null this finds no query-only shape, and so takes the actor off the
    // list.
    query_shapes_changed(*core);
    // A kinematic target still waiting must not be applied in the next scene the actor enters.
    core->has_target = false;
    joints_actor_left(*core);
    // Reports not yet handed out must not name an actor that may be gone by then.
    std::erase(m_woken, &actor);
    std::erase(m_slept, &actor);
    std::erase_if(m_trigger_reports,
                  [&](const PxTriggerPair &p) { return p.triggerActor == &actor || p.otherActor == &actor; });
    // Only the report is dropped; its pairs stay in m_report_pairs. The other reports reach theirs
    // by first_pair, so the gap does not matter.
    std::erase_if(m_contact_reports,
                  [&](const ContactReport &r) { return r.header.actors[0] == &actor || r.header.actors[1] == &actor; });
}

// The pairs have to end first, while the shape can still be looked at by pairLost.
void SceneImpl::shape_removed(ShapeImpl &shape)
{
    forget_shape_pairs(shape, true);
    m_shapes.erase(shape.id());
}

// Settles the books of a record that is about to be erased; the caller does the erasing. No
// touch-lost event is sent from here. Example: two actors touching through two shape pairs have a
// count of 2; ending one pair leaves 1, ending the other removes the entry.
void SceneImpl::end_pair(PairRecord &pair, bool object_removed)
{
    if (pair.touching && !pair.trigger) {
        auto it = m_actor_pair_touches.find(pair.actor_key);
        if (it != m_actor_pair_touches.end() && --it->second == 0) {
            m_actor_pair_touches.erase(it);
        }
    }
    if (pair.filter.isSet(PxFilterFlag::eCALLBACK) && m_filter_callback) {
        m_filter_callback->pairLost(pair.pair_id, attributes_of(*pair.shapes[0]),
                                    pair.shapes[0]->getSimulationFilterData(), attributes_of(*pair.shapes[1]),
                                    pair.shapes[1]->getSimulationFilterData(), object_removed);
    }
}

// Walks all records, as they are keyed by pair and not by shape. The next time the shapes meet,
// the filter shader is asked afresh under a new pair id.
void SceneImpl::forget_shape_pairs(ShapeImpl &shape, bool removed)
{
    for (auto it = m_pairs.begin(); it != m_pairs.end();) {
        if (it->second.shapes[0] == &shape || it->second.shapes[1] == &shape) {
            end_pair(it->second, removed);
            it = m_pairs.erase(it);
        } else {
            ++it;
        }
    }
}

// Throws away the object's cached collision algorithms and contacts but keeps its broadphase
// pairs, so the next step builds them again and asks the filter anew. Does nothing for an actor
// outside this scene or without a broadphase handle.
void SceneImpl::actor_collision_changed(ActorCore &actor)
{
    if (actor.scene != this || !actor.object->getBroadphaseHandle()) {
        return;
    }
    m_broadphase->getOverlappingPairCache()->cleanProxyFromPairs(actor.object->getBroadphaseHandle(),
                                                                 m_collision_dispatcher.get());
}

void SceneImpl::tidy_still_tree() const
{
    // Set 1 of Bullet's broadphase holds the objects that do not move.
    btDbvt &still = static_cast<btDbvtBroadphase &>(*m_broadphase).m_sets[1];
    const int change = std::abs(still.m_leaves - m_tidied_still_leaves);
    // Rebuilding is dear, so it takes a change of at least 256 leaves and of a quarter of the
    // count at the last rebuild. From 1000 leaves, 256 more or fewer are enough; from 4000 it
    // takes 1000.
    if (change >= 256 && 4 * change >= m_tidied_still_leaves) {
        still.optimizeTopDown();
        m_tidied_still_leaves = still.m_leaves;
    }
}

// Keeps the list of actors having at least one shape that queries should find but that does not
// collide. in_query_only_list mirrors membership, so an actor is listed once and the erase below
// always finds it.
void SceneImpl::query_shapes_changed(ActorCore &actor)
{
    bool outside = false;
    if (actor.scene == this) {
        for (const ShapeImpl *shape : actor.shapes) {
            outside |= shape->getFlags().isSet(PxShapeFlag::eSCENE_QUERY_SHAPE) && !shape->collides();
        }
    }
    if (outside == actor.in_query_only_list) {
        return;
    }
    actor.in_query_only_list = outside;
    if (outside) {
        m_query_only_actors.push_back(&actor);
    } else {
        m_query_only_actors.erase(std::find(m_query_only_actors.begin(), m_query_only_actors.end(), &actor));
    }
}

// Refreshes the object's bounds in the broadphase at once rather than at the next step, so what
// looks there meanwhile finds the actor at its new place.
void SceneImpl::actor_moved(ActorCore &actor)
{
    if (actor.scene == this && actor.object->getBroadphaseHandle()) {
        m_world->updateSingleAabb(actor.object.get());
    }
}

// Leaving and entering again makes Bullet choose the filter group and lists anew after a change of
// the body's kind. Sleep survives through asleep_outside_scene, cached contacts do not, and the
// pair records stay.
void SceneImpl::refresh_actor(ActorCore &actor)
{
    remove_from_world(actor);
    add_to_world(actor);
}

PxU32 SceneImpl::getNbActors(PxActorTypeSelectionFlags types) const
{
    PxU32 n = 0;
    for (const ActorCore *a : m_actors) {
        n += types.isSet(a->dynamic ? PxActorTypeSelectionFlag::eRIGID_DYNAMIC
                                    : PxActorTypeSelectionFlag::eRIGID_STATIC);
    }
    return n;
}

// start_index counts only actors of the wanted types. With five matching, a start of 2 and room
// for 2, the third and fourth are written and 2 is returned; a start past the end gives 0.
PxU32 SceneImpl::getActors(PxActorTypeSelectionFlags types, PxActor **out_buffer, PxU32 buffer_size,
                           PxU32 start_index) const
{
    PxU32 seen = 0, n = 0;
    for (ActorCore *a : m_actors) {
        if (!types.isSet(a->dynamic ? PxActorTypeSelectionFlag::eRIGID_DYNAMIC
                                    : PxActorTypeSelectionFlag::eRIGID_STATIC)) {
            continue;
        }
        if (seen++ >= start_index && n < buffer_size) {
            out_buffer[n++] = &a->self;
        }
    }
    return n;
}

void SceneImpl::setGravity(const PxVec3 &gravity)
{
    wait_for_step("PxScene::setGravity");
    m_gravity = gravity;
    m_world->setGravity(to_bt(gravity));
}

// Asking has a side effect: the first question about a pair runs the filter shader and makes its
// record, and later ones mark it as seen in this step.
bool SceneImpl::keep_child_pair(ShapeImpl &a, ShapeImpl &b)
{
    return kept(meet_pair(a, b));
}

// Either detection flag is enough to keep contacts; whether they also push is decided by
// eSOLVE_CONTACT.
bool SceneImpl::kept(const PairRecord &pair)
{
    return !dropped(pair.filter) && (pair.flags.isSet(PxPairFlag::eDETECT_DISCRETE_CONTACT) ||
                                     pair.flags.isSet(PxPairFlag::eDETECT_CCD_CONTACT));
}

// Finds or makes the record of two shapes. The key and the stored order do not depend on the order
// of the arguments, the lower id coming first. The shader runs once in a record's life; after that
// only statusChange alters the answer, until the record is erased.
PairRecord &SceneImpl::meet_pair(ShapeImpl &a, ShapeImpl &b)
{
    const PxU64 key = pair_key(a.id(), b.id());
    auto it = m_pairs.find(key);
    if (it == m_pairs.end()) {
        PairRecord pair;
        pair.shapes[0] = a.id() < b.id() ? &a : &b;
        pair.shapes[1] = a.id() < b.id() ? &b : &a;
        pair.pair_id = m_next_pair_id++;
        pair.trigger = a.is_trigger() || b.is_trigger();
        pair.actor_key = pair_key(a.actor().id, b.actor().id);
        ShapeImpl &s0 = *pair.shapes[0], &s1 = *pair.shapes[1];
        const PxFilterObjectAttributes at0 = attributes_of(s0), at1 = attributes_of(s1);
        PxPairFlags flags;
        pair.filter = m_filter_shader(at0, s0.getSimulationFilterData(), at1, s1.getSimulationFilterData(), flags,
                                      m_filter_shader_data.empty() ? nullptr : m_filter_shader_data.data(),
                                      static_cast<PxU32>(m_filter_shader_data.size()));
        // A pair the shader already dropped is not offered to the callback.
        if (pair.filter.isSet(PxFilterFlag::eCALLBACK) && !dropped(pair.filter) && m_filter_callback) {
            const PxFilterFlags answer =
                m_filter_callback->pairFound(pair.pair_id, at0, s0.getSimulationFilterData(), &s0.actor().self, &s0,
                                             at1, s1.getSimulationFilterData(), &s1.actor().self, &s1, flags);
            pair.filter = answer | PxFilterFlags(PxFilterFlag::eCALLBACK); // remembered for pairLost
        }
        pair.flags = flags;
        it = m_pairs.emplace(key, pair).first;
    }
    PairRecord &pair = it->second;
    // collect_reports erases records that neither touch nor were met in the current step, so this
    // stamp keeps alive pairs that are near but apart.
    pair.last_seen_step = m_step;
    return pair;
}

// True as soon as one pair of colliding shapes is to be solved, so the answer holds for the actors
// as a whole. It tries each shape of one against each of the other and makes records on the way,
// even for shapes far from each other.
bool SceneImpl::actors_respond(const btCollisionObject *a, const btCollisionObject *b)
{
    auto *ca = static_cast<ActorCore *>(a->getUserPointer()), *cb = static_cast<ActorCore *>(b->getUserPointer());
    if (!ca || !cb) {
        return false;
    }
    for (ShapeImpl *sa : ca->shapes) {
        for (ShapeImpl *sb : cb->shapes) {
            if (!sa->collides() || !sb->collides()) {
                continue;
            }
            const PairRecord &pair = meet_pair(*sa, *sb);
            if (kept(pair) && !pair.trigger && pair.flags.isSet(PxPairFlag::eSOLVE_CONTACT)) {
                return true;
            }
        }
    }
    return false;
}

// Maps a manifold to its record through the ids contact_added left in its first point; a manifold
// without points has none to read. out_swapped is written only on success. Example: ids 7 and 3
// give the same key as 3 and 7, with swapped true, as the record holds 3 first.
PairRecord *SceneImpl::find_pair(const btPersistentManifold &manifold, bool &out_swapped)
{
    if (manifold.getNumContacts() == 0) {
        return nullptr;
    }
    const btManifoldPoint &p = manifold.getContactPoint(0);
    const PxU32 id0 = static_cast<PxU32>(p.m_index0), id1 = static_cast<PxU32>(p.m_index1);
    auto it = m_pairs.find(pair_key(id0, id1));
    if (it == m_pairs.end()) {
        return nullptr;
    }
    out_swapped = id0 > id1; // the key holds just these two ids, the lower one the record's first shape
    return &it->second;
}

// Decides for each manifold whether the solver may use it, and remembers its record so that
// collect_reports need not look it up again.
void SceneImpl::before_solve()
{
    const int manifolds = m_collision_dispatcher->getNumManifolds();
    m_manifold_pairs.resize(static_cast<std::size_t>(manifolds));
    m_manifold_pairs_step = m_step;
    for (int i = 0; i < manifolds; ++i) {
        btPersistentManifold *m = m_collision_dispatcher->getManifoldByIndexInternal(i);
        bool swapped = false;
        PairRecord *pair = find_pair(*m, swapped);
        // The pointer is used until collect_reports. Until then no record may be erased, and since
        // the sweeps in integrateTransforms can still add some, records must keep their addresses
        // when m_pairs grows.
        m_manifold_pairs[static_cast<std::size_t>(i)] = {pair, swapped};
        const bool solve =
            pair && !pair->trigger && !dropped(pair->filter) && pair->flags.isSet(PxPairFlag::eSOLVE_CONTACT);
        // The solver only makes constraints of points at most this far apart.
        m->setContactProcessingThreshold(solve ? BT_LARGE_FLOAT : -BT_LARGE_FLOAT);
    }
}

// Prepares the bodies for one step: targets for kinematics, damping and held forces for awake
// dynamics, and the solver's iteration count. Sleeping bodies are left untouched.
void SceneImpl::before_step(PxReal dt)
{
    PxU32 contact_iterations = 0;
    const std::size_t count = m_actors.size();
    ActorCore *const *actors = m_actors.data();
    for (std::size_t i = 0; i < count; ++i) {
        prefetch_before_step(actors, i, count, m_step_held_generation);
        ActorCore *a = actors[i];
        if (!a->dynamic) {
            continue;
        }
        btRigidBody &b = *a->body();
        // The solver has one iteration count for the whole world, so the most demanding awake body
        // sets it for all.
        if (!a->kinematic() && b.isActive()) {
            contact_iterations = std::max(contact_iterations, a->position_iterations);
        }
        if (a->kinematic()) {
            if (a->has_target) {
                // Bullet derives the kinematic's velocity for this step from where it was to where it is now.
                b.setWorldTransform(to_bt(a->target * a->cmass_pose));
                b.activate(true);
                a->has_target = false; // a target holds for one step
            }
            continue;
        }
        if (b.isActive()) {
            // Dividing by 1 + dt * damping cannot turn a velocity round, however strong the
            // damping: a product of 3 leaves a quarter of the speed, where a factor of 1 - 3 would
            // reverse it.
            b.setLinearVelocity(b.getLinearVelocity() * (1.0f / (1.0f + dt * a->linear_damping)));
            b.setAngularVelocity(b.getAngularVelocity() * (1.0f / (1.0f + dt * a->angular_damping)));
            // Held forces are kept as one force plus a moment about held_point, so one cross
            // product moves them to the present centre of mass. A lever of (1, 0, 0) with a force
            // of (0, 2, 0) adds a torque of (0, 0, 2). Bullet clears its sums after each step, so
            // they are applied anew every time.
            if (a->held_generation == m_step_held_generation) {
                const PxVec3 lever = a->held_point - to_px(b.getCenterOfMassPosition());
                b.applyCentralForce(to_bt(a->held_force));
                b.applyTorque(to_bt(a->held_moment + lever.cross(a->held_force)));
            }
        }
    }
    // No awake body named a count, yet the solver still needs one.
    if (contact_iterations == 0) {
        contact_iterations = 4;
    }
    // Rounded up, so a fractional product does not lose a pass.
    m_world->getSolverInfo().m_numIterations =
        int(std::ceil(PxReal(contact_iterations) * PX_CONTACT_PASSES_PER_ITERATION));
    joints_before_step(dt);
}

// Begins one step and returns, possibly before it is done. A refused call changes nothing, as both
// checks come before the counters move.
void SceneImpl::simulate(PxReal elapsed_time)
{
    if (m_simulating) {
        PX_REPORT(PxErrorCode::eINVALID_OPERATION, "PxScene::simulate: the previous step was not fetched");
        return;
    }
    // Written as a negated comparison so that NaN is refused as well.
    if (!(elapsed_time > 0.0f) || !std::isfinite(elapsed_time)) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxScene::simulate: the elapsed time must be positive");
        return;
    }
    ++m_timestamp;
    // Advanced before anything else: records, manifold lookups and report slots compare their
    // stamps with it, and older stamps then count as stale without being cleared.
    ++m_step;
    if (m_filter_callback) {
        PxU32 pair_id = 0;
        PxPairFlags pair_flags;
        PxFilterFlags filter_flags;
        // The bound ends the questions even if the callback keeps answering true: with 3 pairs it
        // is asked at most 4 times. An id that matches no record changes nothing.
        for (std::size_t asked = 0;
             asked <= m_pairs.size() && m_filter_callback->statusChange(pair_id, pair_flags, filter_flags); ++asked) {
            for (auto &[key, pair] : m_pairs) {
                if (pair.pair_id == pair_id) {
                    pair.flags = pair_flags;
                    // The callback bit is added back, otherwise end_pair would not send pairLost
                    // for this pair.
                    pair.filter = filter_flags | PxFilterFlags(PxFilterFlag::eCALLBACK);
                }
            }
        }
    }
    m_step_length = elapsed_time;
    // A copy, so a change of m_held_generation while the step runs takes effect from the next step
    // only.
    m_step_held_generation = m_held_generation;
    m_simulating = true;
    // With another kind of dispatcher, or no worker, the step runs on this thread before simulate
    // returns.
    StepDispatcher *worker = dynamic_cast<StepDispatcher *>(m_dispatcher);
    if (worker && worker->getWorkerCount() > 0) {
        // Reads of poses and sleep while the worker steps answer from the state the step begins with. The records
        // a few actors ahead are asked for, then their objects, so that the misses overlap.
        const std::size_t count = m_actors.size();
        ActorCore *const *actors = m_actors.data();
        for (std::size_t i = 0; i < count; ++i) {
            prefetch_actor_ahead(actors, i, count);
            if (i + 16 < count) {
                __builtin_prefetch(&actors[i + 16]->transform_before_step);
            }
            ActorCore *a = actors[i];
            if (a->dynamic) {
                // Must be complete before submit, since the worker may begin to move the bodies at
                // once. Static actors are skipped, as the step does not move them.
                a->object->getWorldTransform().serializeFloat(a->transform_before_step);
                a->awake_before_step = a->awake();
            }
        }
        m_step_job.run = &SceneImpl::run_step_job;
        m_step_job.context = this;
        // The job's fields have to be filled in before this. If the worker does not take the job,
        // control falls through and the step runs here.
        m_step_running = worker->submit(m_step_job);
        if (m_step_running) {
            m_step_handed = true;
            return;
        }
    }
    run_step();
}

// The job carries a plain function and a pointer, so this turns the pointer back into the scene.
void SceneImpl::run_step_job(void *scene)
{
    static_cast<SceneImpl *>(scene)->run_step();
}

// The whole step, on whichever thread has it. The filter shader and filter callback are called
// from in here and so may run on the worker; the event callback is left to fetchResults.
void SceneImpl::run_step()
{
    before_step(m_step_length);
    // With zero substeps Bullet makes a single step of exactly this length, rather than saving up
    // time for fixed ones.
    m_world->stepSimulation(m_step_length, 0, m_step_length);
    joints_after_step();
    collect_reports();
}

// True once a started step is done and waits to be fetched, false if none was started. Without
// blocking it only glances at the worker's signal.
bool SceneImpl::checkResults(bool block)
{
    if (!m_simulating) {
        return false;
    }
    if (m_step_running) {
        if (block) {
            finish_step();
        } else if (m_step_job.finished.wait_timeout(0)) {
            m_step_running = false;
        }
    }
    return !m_step_running;
}

// Gives the index of the actor pair's report in this step, taking the next number when the pair is
// new. The table is searched from a hashed place onwards; a slot stamped by an earlier step counts
// as empty, so nothing is cleared between steps. The size must be a power of two for the mask, and
// a free slot must remain or the search would not end.
std::size_t SceneImpl::report_of(PxU64 actor_key, PxU32 &report_count)
{
    const std::size_t mask = m_report_slots.size() - 1;
    for (std::size_t at = std::size_t((actor_key * 0x9E3779B97F4A7C15ull) >> 32) & mask;; at = (at + 1) & mask) {
        ReportSlot &slot = m_report_slots[at];
        if (slot.step != m_step) {
            slot = {actor_key, m_step, report_count++};
            return slot.report;
        }
        if (slot.actor_key == actor_key) {
            return slot.report;
        }
    }
}

// Compares which pairs touch now with the step before and turns the changes into reports. First
// the manifolds mark their records, then the records yield events, then the found pairs are
// grouped by actor pair, and last the sleep changes are noted.
void SceneImpl::collect_reports()
{
    m_contact_reports.clear();
    m_found_pairs.clear();
    m_report_pairs.clear();
    m_points.clear();
    m_trigger_reports.clear();
    m_woken.clear();
    m_slept.clear();

    // Which pairs touch now, and where (only pairs that report their points need the manifolds).
    m_touches.clear();
    const int manifolds = m_collision_dispatcher->getNumManifolds();
    // The lookups of before_solve hold only if it ran in this step and the number of manifolds is
    // unchanged; otherwise each is looked up again.
    const bool solved = m_manifold_pairs_step == m_step && m_manifold_pairs.size() == std::size_t(manifolds);
    for (int i = 0; i < manifolds; ++i) {
        const btPersistentManifold *m = m_collision_dispatcher->getManifoldByIndexInternal(i);
        bool swapped = false;
        PairRecord *pair = nullptr;
        if (solved) {
            pair = m_manifold_pairs[std::size_t(i)].pair;
            swapped = m_manifold_pairs[std::size_t(i)].swapped;
        } else {
            pair = find_pair(*m, swapped);
        }
        if (!pair || dropped(pair->filter)) {
            continue;
        }
        // A solid pair counts as touching once its manifold has points, even if a small gap
        // remains. For triggers at least one point must have a distance of zero or less.
        bool touching = !pair->trigger;
        for (int p = 0; p < m->getNumContacts() && !touching; ++p) {
            touching = m->getContactPoint(p).getDistance() <= 0.0f; // triggers need overlap, not proximity
        }
        if (touching) {
            // Several manifolds can belong to one pair; the first met in this step resets what the
            // last step left.
            if (!pair->touch_now) {
                pair->first_touch = pair->last_touch = -1;
                pair->touch_awake = false;
            }
            pair->touch_now = true;
            // The manifold's bodies are the two actors' objects, just met by the step.
            pair->touch_awake = pair->touch_awake || m->getBody0()->isActive() || m->getBody1()->isActive();
            if (pair->flags.isSet(PxPairFlag::eNOTIFY_CONTACT_POINTS)) {
                // Manifolds of one pair form a chain by index, since m_touches may move as it
                // grows. If a pair's links land at 0 and 3, first_touch is 0, link 0 points to 3,
                // and link 3 ends the chain with -1.
                const int index = static_cast<int>(m_touches.size());
                m_touches.push_back({m, swapped, -1});
                (pair->last_touch < 0 ? pair->first_touch : m_touches[pair->last_touch].next) = index;
                pair->last_touch = index;
            }
        }
    }

    // A power of two at least twice the number of pairs, which keeps the table at most half full
    // and the search in report_of finite. For 100 pairs, 64 doubles to 128 and then 256.
    std::size_t slots = 64;
    while (slots < 2 * m_pairs.size()) {
        slots *= 2;
    }
    if (m_report_slots.size() < slots) {
        m_report_slots.assign(slots, ReportSlot{});
    }
    PxU32 report_count = 0;
    for (auto it = m_pairs.begin(); it != m_pairs.end();) {
        PairRecord &pair = it->second;
        const bool was = pair.touching, now = pair.touch_now;
        // Cleared here so that the next step starts from not touching.
        pair.touch_now = false;
        if (pair.trigger && was != now) {
            const PxPairFlag::Enum status = now ? PxPairFlag::eNOTIFY_TOUCH_FOUND : PxPairFlag::eNOTIFY_TOUCH_LOST;
            if (pair.flags.isSet(status)) {
                // If both shapes are triggers, the one with the lower id is named as the trigger.
                const int t = pair.shapes[0]->is_trigger() ? 0 : 1;
                PxTriggerPair report;
                report.triggerShape = pair.shapes[t];
                report.triggerActor = &pair.shapes[t]->actor().self;
                report.otherShape = pair.shapes[1 - t];
                report.otherActor = &pair.shapes[1 - t]->actor().self;
                report.status = status;
                m_trigger_reports.push_back(report);
            }
        } else if (!pair.trigger && (now || was)) { // a pair that neither touches nor did reports nothing
            PxPairFlags events;
            PxContactPairFlags flags;
            const PxU64 actor_key = pair.actor_key;
            if (now && !was) {
                if (pair.flags.isSet(PxPairFlag::eNOTIFY_TOUCH_FOUND)) {
                    events.set(PxPairFlag::eNOTIFY_TOUCH_FOUND);
                }
                // The count is kept even when the pair wants no events, so the first and last
                // touch of two actors are told rightly. With two shape pairs, the first touch
                // takes it from 0 to 1 and is flagged, the second to 2 is not; on parting only the
                // step from 1 to 0 is flagged.
                if (++m_actor_pair_touches[actor_key] == 1) {
                    flags.set(PxContactPairFlag::eACTOR_PAIR_HAS_FIRST_TOUCH);
                }
            } else if (now && was && pair.flags.isSet(PxPairFlag::eNOTIFY_TOUCH_PERSISTS) && pair.touch_awake) {
                events.set(PxPairFlag::eNOTIFY_TOUCH_PERSISTS);
            } else if (!now && was) {
                if (pair.flags.isSet(PxPairFlag::eNOTIFY_TOUCH_LOST)) {
                    events.set(PxPairFlag::eNOTIFY_TOUCH_LOST);
                }
                auto count = m_actor_pair_touches.find(actor_key);
                if (count != m_actor_pair_touches.end() && --count->second == 0) {
                    m_actor_pair_touches.erase(count);
                    flags.set(PxContactPairFlag::eACTOR_PAIR_LOST_TOUCH);
                }
            }
            if (events) {
                ActorCore &a0 = pair.shapes[0]->actor(), &a1 = pair.shapes[1]->actor();
                const std::size_t report_index = report_of(actor_key, report_count);
                // An index equal to the size means report_of has just handed out a new number, so
                // the report is made now.
                if (report_index == m_contact_reports.size()) {
                    ContactReport report;
                    report.header.actors[0] = &a0.self;
                    report.header.actors[1] = &a1.self;
                    m_contact_reports.push_back(report);
                }
                ContactReport &report = m_contact_reports[report_index];
                // The first pair found fixes the actors' order, while shapes are ordered by id, so
                // later pairs may run the other way. If one actor has shapes 3 and 9 and the other
                // shape 5, the pair 3 and 5 begins with the first actor but 5 and 9 with the
                // second.
                const bool actors_swapped = report.header.actors[0] != &a0.self;
                PxContactPair contact;
                contact.shapes[0] = pair.shapes[actors_swapped ? 1 : 0];
                contact.shapes[1] = pair.shapes[actors_swapped ? 0 : 1];
                contact.flags = flags;
                contact.events = events;
                // Kept as an offset, because m_points may move while more points are added.
                const std::size_t first = m_points.size();
                if (now && pair.flags.isSet(PxPairFlag::eNOTIFY_CONTACT_POINTS)) {
                    for (int link = pair.first_touch; link >= 0; link = m_touches[link].next) {
                        // A manifold reversed against the record and a record reversed against the
                        // report cancel each other, so the normal is turned only when exactly one
                        // of the two holds.
                        const TouchLink &t = m_touches[link];
                        // Bullet's normal points from the manifold's second body to its first; ours from
                        // shapes[1] to shapes[0].
                        const bool flip = t.swapped != actors_swapped;
                        const int count = t.manifold->getNumContacts();
                        const std::size_t at = m_points.size();
                        m_points.resize(at + std::size_t(count));
                        for (int p = 0; p < count; ++p) {
                            const btManifoldPoint &mp = t.manifold->getContactPoint(p);
                            // Written in place, field by field: a point built aside and copied in costs more.
                            PxContactPairPoint &point = m_points[at + std::size_t(p)];
                            const btScalar distance = mp.getDistance();
                            const btVector3 &n = mp.m_normalWorldOnB;
                            const btVector3 &b = mp.getPositionWorldOnB();
                            const btScalar sign = flip ? -1.0f : 1.0f, impulse = sign * mp.getAppliedImpulse();
                            // Half the distance along the normal leads from the surface of the
                            // second body to the middle between both. At a distance of -0.02 the
                            // point moves 0.01 against the normal.
                            const btScalar half = 0.5f * distance;
                            point.position = PxVec3(b.x() + n.x() * half, b.y() + n.y() * half, b.z() + n.z() * half);
                            point.separation = distance;
                            point.normal = PxVec3(sign * n.x(), sign * n.y(), sign * n.z());
                            point.impulse = PxVec3(n.x() * impulse, n.y() * impulse, n.z() * impulse);
                        }
                    }
                }
                // The count has 16 bits, so it is capped at 65535; points beyond that are stored
                // but not announced.
                contact.contactCount = static_cast<PxU16>(std::min<std::size_t>(m_points.size() - first, 0xffff));
                if (contact.contactCount > 0) {
                    contact.flags.set(PxContactPairFlag::eINTERNAL_HAS_IMPULSES);
                }
                ++report.pair_count;
                m_found_pairs.push_back({contact, report_index, first});
            }
        }
        // Set before end_pair, which would otherwise take the touch off the actors' count a second
        // time.
        pair.touching = now;
        if (!now && pair.last_seen_step != m_step) {
            end_pair(pair, false);
            it = m_pairs.erase(it);
        } else {
            ++it;
        }
    }
    // Each report's pairs together, in the order found.
    std::size_t next_pair = 0;
    // Turns the counts into start positions. Counts of 2, 1 and 3 give starts of 0, 2 and 3 and a
    // total of 6; each count is then zeroed to serve as the fill position below and ends at its
    // old value.
    for (ContactReport &report : m_contact_reports) {
        report.first_pair = next_pair;
        next_pair += report.pair_count;
        report.pair_count = 0;
    }
    m_report_pairs.resize(next_pair);
    for (FoundPair &found : m_found_pairs) {
        ContactReport &report = m_contact_reports[found.report];
        PxContactPair &pair = m_report_pairs[report.first_pair + report.pair_count++];
        pair = found.pair;
        // Addresses are taken only now that m_points has stopped growing.
        pair.contactPoints = pair.contactCount ? &m_points[found.first_point] : nullptr;
    }

    for (ActorCore *a : m_actors) {
        if (!a->dynamic) {
            continue;
        }
        const bool awake = a->object->isActive();
        if (awake == a->reported_awake) {
            continue;
        }
        // Remembered even for bodies that ask for no notices, so switching them on later reports
        // the next change and not an old one. A body that wakes and falls asleep between two steps
        // reports nothing.
        a->reported_awake = awake;
        if (a->actor_flags.isSet(PxActorFlag::eSEND_SLEEP_NOTIFIES)) {
            (awake ? m_woken : m_slept).push_back(&a->self);
        }
    }
}

// Ends the step and delivers its reports on the calling thread: woken, slept, contacts, then
// triggers. False means no step was started, or it is still running and block was not set.
bool SceneImpl::fetchResults(bool block)
{
    if (!checkResults(block)) {
        return false;
    }
    // Cleared before the callbacks, so they may add actors or call simulate again.
    m_simulating = false;
    if (m_step_handed) {
        // The next step usually follows within the frame: the worker wakes while the reports are delivered.
        m_step_handed = false;
        static_cast<StepDispatcher *>(m_dispatcher)->expect();
    }
    // Without a callback the reports stay where they are until the next collect_reports clears
    // them.
    if (!m_event_callback) {
        return true;
    }
    // The callbacks may change the scene, even step it again: what they are handed is swapped out of its reach (the
    // contact points keep their addresses).
    // A fetch inside a callback delivers from buffers of its own.
    Delivery nested;
    Delivery &d = m_delivering ? nested : m_delivery;
    const bool outermost = !m_delivering;
    m_delivering = true;
    // Swapping hands the members the buffers of an earlier delivery, so their memory is used
    // again; collect_reports clears the old contents before refilling them.
    d.woken.swap(m_woken);
    d.slept.swap(m_slept);
    d.contacts.swap(m_contact_reports);
    d.pairs.swap(m_report_pairs);
    d.points.swap(m_points);
    d.triggers.swap(m_trigger_reports);
    std::vector<PxActor *> &woken = d.woken, &slept = d.slept;
    const std::vector<ContactReport> &contacts = d.contacts;
    std::vector<PxTriggerPair> &triggers = d.triggers;
    if (!woken.empty()) {
        m_event_callback->onWake(woken.data(), static_cast<PxU32>(woken.size()));
    }
    if (!slept.empty()) {
        m_event_callback->onSleep(slept.data(), static_cast<PxU32>(slept.size()));
    }
    // One call for each pair of actors, with its shape pairs lying side by side from first_pair
    // on.
    for (const ContactReport &report : contacts) {
        m_event_callback->onContact(report.header, d.pairs.data() + report.first_pair, report.pair_count);
    }
    if (!triggers.empty()) {
        m_event_callback->onTrigger(triggers.data(), static_cast<PxU32>(triggers.size()));
    }
    // A nested fetch leaves the flag set for the delivery around it; only the outermost clears it.
    m_delivering = !outermost;
    return true;
}

// The value is stored and can be read back, but draws nothing here, as getRenderBuffer returns an
// empty buffer whatever is set.
bool SceneImpl::setVisualizationParameter(PxVisualizationParameter::Enum parameter, PxReal value)
{
    if (parameter >= PxVisualizationParameter::eNUM_VALUES) {
        return false;
    }
    m_visualization[parameter] = value;
    return true;
}

PxReal SceneImpl::getVisualizationParameter(PxVisualizationParameter::Enum parameter) const
{
    return parameter < PxVisualizationParameter::eNUM_VALUES ? m_visualization[parameter] : 0.0f;
}

const PxRenderBuffer &SceneImpl::getRenderBuffer()
{
    return g_empty_render_buffer;
}

} // namespace ironfern::px_detail
