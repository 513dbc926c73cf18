// The scene over a Bullet dynamics world (only for files of src/platform/physx/). Pairs of shapes are kept in a table
// keyed by the two shape ids: the filter shader's answer, whether the pair touched after the last step, and the step
// it was last met in. simulate() runs the Bullet step (on the dispatcher's worker when it has one), then compares
// touches with the table and queues the reports; fetchResults() waits for the step and hands them to the callbacks.
// While the worker steps, the worker alone touches the Bullet world, the pair table and the reports; everything
// else that would touch them first waits for the step (wait_for_step).
#pragma once

#include "platform/physx/px_dispatcher_internal.h"
#include "platform/physx/px_objects_internal.h"

#include <unordered_map>

class btDefaultCollisionConfiguration;
class btCollisionDispatcher;
class btBroadphaseInterface;
class btSequentialImpulseConstraintSolver;
class btPersistentManifold;
class btCollisionObject;
class btDiscreteDynamicsWorld;

namespace ironfern::px_detail {

class BulletWorld;

struct PairRecord {
    ShapeImpl *shapes[2] = {nullptr, nullptr}; // lower id first
    PxFilterFlags filter;
    PxPairFlags flags;
    PxU64 actor_key = 0; // the two actors' ids, as SceneImpl::pair_key makes them
    PxU32 pair_id = 0;
    PxU32 last_seen_step = 0;
    bool touching = false;
    bool touch_now = false; // found touching in the step being reported
    bool touch_awake = false; // and either body of a touching manifold awake after it
    bool trigger = false;
    // This step's touching manifolds, in the order found: a chain through SceneImpl's touch list.
    int first_touch = -1;
    int last_touch = -1;
};

class SceneImpl final : public PxScene {
public:
    SceneImpl(PhysicsImpl &physics, const PxSceneDesc &desc);
    ~SceneImpl() override;
    void release() override;
    PxPhysics &getPhysics() override { return m_physics; }
    void addActor(PxActor &actor) override;
    void removeActor(PxActor &actor, bool wake_on_lost_touch) override;
    PxU32 getNbActors(PxActorTypeSelectionFlags types) const override;
    PxU32 getActors(PxActorTypeSelectionFlags types, PxActor **out_buffer, PxU32 buffer_size,
                    PxU32 start_index) const override;
    void setGravity(const PxVec3 &gravity) override;
    PxVec3 getGravity() const override { return m_gravity; }
    PxSceneFlags getFlags() const override { return m_flags; }
    PxSimulationEventCallback *getSimulationEventCallback() const override { return m_event_callback; }
    PxSimulationFilterCallback *getFilterCallback() const override { return m_filter_callback; }
    PxCpuDispatcher *getCpuDispatcher() const override { return m_dispatcher; }
    void simulate(PxReal elapsed_time) override;
    bool checkResults(bool block) override;
    bool fetchResults(bool block) override;
    bool setVisualizationParameter(PxVisualizationParameter::Enum parameter, PxReal value) override;
    PxReal getVisualizationParameter(PxVisualizationParameter::Enum parameter) const override;
    const PxRenderBuffer &getRenderBuffer() override;
    PxU32 getTimestamp() const override { return m_timestamp; }
    bool raycast(const PxVec3 &origin, const PxVec3 &unit_direction, PxReal distance, PxRaycastCallback &hits,
                 PxHitFlags hit_flags, const PxQueryFilterData &filter_data,
                 PxQueryFilterCallback *filter_callback) const override;
    bool overlap(const PxGeometry &geometry, const PxTransform &pose, PxOverlapCallback &hits,
                 const PxQueryFilterData &filter_data, PxQueryFilterCallback *filter_callback) const override;
    bool sweep(const PxGeometry &geometry, const PxTransform &pose, const PxVec3 &unit_direction, PxReal distance,
               PxSweepCallback &hits, PxHitFlags hit_flags, const PxQueryFilterData &filter_data,
               PxQueryFilterCallback *filter_callback) const override;

    // Queries find actors through the broadphase, which only holds an actor's simulation and trigger shapes: the
    // actors with a query shape outside them are kept here and tested one by one.
    void query_shapes_changed(ActorCore &actor);
    const std::vector<ActorCore *> &query_only_actors() const { return m_query_only_actors; }
    // World bounds of every query-only actor, beside query_only_actors, while a QueryOnlyBounds lives; null
    // otherwise.
    const std::vector<PxBounds3> *query_only_bounds() const
    {
        return m_query_only_bounded ? &m_query_only_bounds : nullptr;
    }
    // For a run of queries that change nothing in the scene (a batch of rays): the query-only actors' bounds are
    // taken once at the start, so that each query visits only those whose bounds it reaches instead of all of
    // them (the broadphase does the same for the other actors). A step in flight is waited for first.
    class QueryOnlyBounds {
    public:
        explicit QueryOnlyBounds(SceneImpl &scene);
        ~QueryOnlyBounds();
        QueryOnlyBounds(const QueryOnlyBounds &) = delete;
        QueryOnlyBounds &operator=(const QueryOnlyBounds &) = delete;

    private:
        SceneImpl &m_scene;
    };
    btBroadphaseInterface &broadphase() const { return *m_broadphase; }
    // Rebuilds the broadphase's tree of still objects top down once it has grown or shrunk by many since the last
    // time: Bullet inserts them one by one as they settle, which leaves a tree that queries walk more slowly.
    void tidy_still_tree() const;

    // Called by actors and shapes.
    void actor_collision_changed(ActorCore &actor);
    void actor_moved(ActorCore &actor);
    // Re-enters the actor's Bullet object so its collision groups follow a kinematic switch.
    void refresh_actor(ActorCore &actor);
    void forget_shape_pairs(ShapeImpl &shape, bool removed);
    void shape_added(ShapeImpl &shape) { m_shapes[shape.id()] = &shape; }
    void shape_removed(ShapeImpl &shape);
    // Joints simulate in the scene while all their actors are in it (px_joint.cpp).
    void joint_added(JointCore &joint) { m_joints.push_back(&joint); }
    void joint_removed(JointCore &joint);
    void joints_actor_entered(ActorCore &actor);
    void joints_actor_left(ActorCore &actor);
    void joints_before_step(PxReal dt);
    void joints_after_step();
    btDiscreteDynamicsWorld &bullet_world();
    bool ccd_enabled() const { return m_flags.isSet(PxSceneFlag::eENABLE_CCD); }
    bool simulating() const { return m_simulating; }
    // Whether the worker may still be stepping: actors then answer pose and sleep reads from what they were when
    // the step began.
    bool step_running() const { return m_step_running; }
    // Returns once no step runs. caller names an operation that writes the scene or its bodies: in debug builds the
    // first such wait of the scene is reported with it, since a write belongs after fetchResults.
    void wait_for_step(const char *caller);
    // The forces bodies hold count while their generation is the scene's; dropping them starts a new one (a step
    // already begun keeps the generation it began with).
    PxU64 held_generation() const { return m_held_generation; }
    void drop_held_forces() { ++m_held_generation; }

    // Bullet's hooks.
    bool keep_child_pair(ShapeImpl &a, ShapeImpl &b);
    // The pair's record, made (the filter shader and callback asked) when the pair is new, marked seen this step.
    PairRecord &meet_pair(ShapeImpl &a, ShapeImpl &b);
    static bool kept(const PairRecord &pair);
    // Whether any pair of the two actors' shapes is solved.
    bool actors_respond(const btCollisionObject *a, const btCollisionObject *b);
    void before_solve();
    void before_step(PxReal dt);

private:
    // An actor pair's report: its shape pairs sit together in m_report_pairs once collect_reports is done.
    struct ContactReport {
        PxContactPairHeader header;
        std::size_t first_pair = 0;
        PxU32 pair_count = 0;
    };
    // A shape pair's report as found, before the pairs are grouped by actor pair.
    struct FoundPair {
        PxContactPair pair;
        std::size_t report;
        std::size_t first_point; // into m_points
    };
    // Which report an actor pair has this step: open addressing over a power-of-two table, a slot counting only when
    // stamped with the step, so that nothing is cleared between steps.
    struct ReportSlot {
        PxU64 actor_key = 0;
        PxU32 step = 0;
        PxU32 report = 0;
    };
    std::size_t report_of(PxU64 actor_key, PxU32 &report_count);
    // The pair of each of Bullet's manifolds as the solver was told it, for the reports of the same step.
    struct ManifoldPair {
        PairRecord *pair;
        bool swapped;
    };
    static PxU64 pair_key(PxU32 a, PxU32 b) { return a < b ? (PxU64(a) << 32) | b : (PxU64(b) << 32) | a; }
    PairRecord *find_pair(const btPersistentManifold &manifold, bool &out_swapped);
    void add_to_world(ActorCore &actor);
    void remove_from_world(ActorCore &actor);
    void collect_reports();
    static void run_step_job(void *scene);
    void run_step();
    // Waits for the step handed to the worker, or runs it here if the worker has not begun it.
    void finish_step();
    void end_pair(PairRecord &pair, bool object_removed);

    PhysicsImpl &m_physics;
    PxVec3 m_gravity;
    PxSceneFlags m_flags;
    PxSimulationEventCallback *m_event_callback;
    PxSimulationFilterShader m_filter_shader;
    std::vector<PxU8> m_filter_shader_data;
    PxSimulationFilterCallback *m_filter_callback;
    PxCpuDispatcher *m_dispatcher;
    PxReal m_bounce_threshold;

    std::unique_ptr<btDefaultCollisionConfiguration> m_configuration;
    std::unique_ptr<btCollisionDispatcher> m_collision_dispatcher;
    std::unique_ptr<btBroadphaseInterface> m_broadphase;
    std::unique_ptr<btSequentialImpulseConstraintSolver> m_solver;
    std::unique_ptr<BulletWorld> m_world;

    std::vector<ActorCore *> m_actors; // in the order they were added
    std::vector<ActorCore *> m_query_only_actors;
    std::vector<PxBounds3> m_query_only_bounds;
    bool m_query_only_bounded = false;
    mutable int m_tidied_still_leaves = 0;
    std::vector<JointCore *> m_joints;
    std::unordered_map<PxU32, ShapeImpl *> m_shapes;
    std::unordered_map<PxU64, PairRecord> m_pairs;
    std::unordered_map<PxU64, PxU32> m_actor_pair_touches; // touching shape pairs per actor pair
    PxU32 m_next_pair_id = 0;
    PxU32 m_step = 0;
    PxU32 m_timestamp = 0;
    bool m_simulating = false;
    bool m_step_running = false; // handed to the worker and not yet waited for
    bool m_step_handed = false;  // the step to fetch was handed to the worker
    bool m_wait_reported = false;
    PxReal m_step_length = 0.0f;
    PxU64 m_held_generation = 1;
    PxU64 m_step_held_generation = 0; // the held forces the step applies, taken when it began
    StepJob m_step_job;
    PxReal m_visualization[PxVisualizationParameter::eNUM_VALUES] = {};

    // Reports of the last step, handed out by fetchResults.
    std::vector<ContactReport> m_contact_reports;
    std::vector<PxContactPairPoint> m_points;
    // Scratch of collect_reports, kept so that a step allocates nothing once the scene has settled.
    struct TouchLink {
        const btPersistentManifold *manifold;
        bool swapped;
        int next;
    };
    std::vector<TouchLink> m_touches;
    std::vector<ReportSlot> m_report_slots;
    std::vector<FoundPair> m_found_pairs;
    std::vector<PxContactPair> m_report_pairs;
    std::vector<ManifoldPair> m_manifold_pairs;
    PxU32 m_manifold_pairs_step = 0;
    std::vector<PxTriggerPair> m_trigger_reports;
    std::vector<PxActor *> m_woken, m_slept;
    // The reports fetchResults hands out, swapped out of the ones above: a callback may step the scene again.
    struct Delivery {
        std::vector<ContactReport> contacts;
        std::vector<PxContactPair> pairs;
        std::vector<PxContactPairPoint> points;
        std::vector<PxTriggerPair> triggers;
        std::vector<PxActor *> woken, slept;
    } m_delivery;
    bool m_delivering = false;
};

} // namespace ironfern::px_detail
