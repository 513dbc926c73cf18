// A simulated scene. simulate(dt) steps the bodies: with a dispatcher of at least one thread the Bullet step is
// handed to the dispatcher's worker and simulate returns at once; with none it runs on the calling thread before
// simulate returns. fetchResults(true) waits for the step, then hands out what happened through the simulation
// event callback on the calling thread; checkResults answers whether the step is done. Between the two the scene
// should not be written: an operation that writes the scene or its bodies (adding or removing actors, poses,
// velocities, forces, flags, shapes, joints, releasing any of them) first waits for the step, and in debug builds
// the first such wait of a scene is reported with the operation's name. Pose and sleep reads of dynamic bodies
// while the step runs answer what the bodies were when it began; other reads wait for it. Releasing the scene
// waits for a step in flight. Usage:
//     scene->simulate(1.0f / 60.0f);
//     ... the rest of the frame ...
//     scene->fetchResults(true);
// Made by PxPhysics::createScene from a PxSceneDesc; released before its actors' physics. Releasing the scene
// removes its actors (they stay alive, owned by the caller). Main thread.
#pragma once

#include "platform/physx/px_geometry.h"
#include "platform/physx/px_query.h"
#include "platform/physx/px_simulation.h"

namespace ironfern {

// The threads scenes step on. Bullet steps a world on one thread, so a dispatcher of any count above 0 owns one
// worker thread that runs the steps of its scenes one after the other (the count is kept for the settings); with
// 0, scenes step on the calling thread. Released after its scenes.
class PxCpuDispatcher {
public:
    virtual PxU32 getWorkerCount() const = 0;

protected:
    virtual ~PxCpuDispatcher() = default;
};

class PxDefaultCpuDispatcher : public PxCpuDispatcher {
public:
    virtual void release() = 0;
};

// affinity_masks may be null (no affinity).
PxDefaultCpuDispatcher *PxDefaultCpuDispatcherCreate(PxU32 thread_count, PxU32 *affinity_masks = nullptr);

struct PxSceneFlag {
    enum Enum : PxU32 {
        eENABLE_ACTIVETRANSFORMS = 1 << 1,
        eENABLE_CCD = 1 << 2,
        eDISABLE_CCD_RESWEEP = 1 << 3,
        eENABLE_KINEMATIC_STATIC_PAIRS = 1 << 6,
        eENABLE_KINEMATIC_PAIRS = 1 << 7,
    };
};
using PxSceneFlags = PxFlags<PxSceneFlag::Enum, PxU32>;

class PxSceneDesc {
public:
    explicit PxSceneDesc(const PxTolerancesScale &scale) : tolerancesScale(scale) {}
    // A scene needs a filter shader and a CPU dispatcher.
    bool isValid() const { return filterShader != nullptr && cpuDispatcher != nullptr && tolerancesScale.isValid(); }

    PxVec3 gravity;
    PxSimulationEventCallback *simulationEventCallback = nullptr;
    PxSimulationFilterShader filterShader = nullptr;
    const void *filterShaderData = nullptr;
    PxU32 filterShaderDataSize = 0;
    PxSimulationFilterCallback *filterCallback = nullptr;
    PxCpuDispatcher *cpuDispatcher = nullptr;
    void *gpuDispatcher = nullptr; // never used here
    PxSceneFlags flags;
    PxReal bounceThresholdVelocity = 2.0f;
    PxTolerancesScale tolerancesScale;
    void *userData = nullptr;
};

struct PxActorTypeSelectionFlag {
    enum Enum : PxU16 {
        eRIGID_STATIC = 1 << 0,
        eRIGID_DYNAMIC = 1 << 1,
    };
};
using PxActorTypeSelectionFlags = PxFlags<PxActorTypeSelectionFlag::Enum, PxU16>;

struct PxDebugLine {
    PxVec3 pos0;
    PxU32 color0 = 0;
    PxVec3 pos1;
    PxU32 color1 = 0;
};
struct PxDebugPoint {
    PxVec3 pos;
    PxU32 color = 0;
};
struct PxDebugTriangle {
    PxVec3 pos0;
    PxU32 color0 = 0;
    PxVec3 pos1;
    PxU32 color1 = 0;
    PxVec3 pos2;
    PxU32 color2 = 0;
};

// The scene's debug visualisation of the last step (empty unless eSCALE and a part are set on the scene).
class PxRenderBuffer {
public:
    virtual PxU32 getNbPoints() const = 0;
    virtual const PxDebugPoint *getPoints() const = 0;
    virtual PxU32 getNbLines() const = 0;
    virtual const PxDebugLine *getLines() const = 0;
    virtual PxU32 getNbTriangles() const = 0;
    virtual const PxDebugTriangle *getTriangles() const = 0;

protected:
    virtual ~PxRenderBuffer() = default;
};

struct PxVisualizationParameter {
    enum Enum : PxU32 {
        eSCALE = 0,
        eWORLD_AXES = 1,
        eBODY_AXES = 2,
        eCOLLISION_SHAPES = 3,
        eCONTACT_POINT = 4,
        eNUM_VALUES = 5,
    };
};

class PxPhysics;

class PxScene {
public:
    virtual void release() = 0;
    virtual PxPhysics &getPhysics() = 0;

    // An actor joins one scene at a time; adding it twice reports eINVALID_OPERATION.
    virtual void addActor(PxActor &actor) = 0;
    // The actors touching it wake when wake_on_lost_touch. Pairs of the actor end with object_removed.
    virtual void removeActor(PxActor &actor, bool wake_on_lost_touch = true) = 0;
    virtual PxU32 getNbActors(PxActorTypeSelectionFlags types) const = 0;
    virtual PxU32 getActors(PxActorTypeSelectionFlags types, PxActor **out_buffer, PxU32 buffer_size,
                            PxU32 start_index = 0) const = 0;

    virtual void setGravity(const PxVec3 &gravity) = 0;
    virtual PxVec3 getGravity() const = 0;
    virtual PxSceneFlags getFlags() const = 0;
    virtual PxSimulationEventCallback *getSimulationEventCallback() const = 0;
    virtual PxSimulationFilterCallback *getFilterCallback() const = 0;
    virtual PxCpuDispatcher *getCpuDispatcher() const = 0;

    // Steps the scene by elapsed_time seconds (> 0; else reported and ignored). Calling it again before fetchResults
    // reports eINVALID_OPERATION and does nothing.
    virtual void simulate(PxReal elapsed_time) = 0;
    // Whether the step's results are ready (false when nothing was simulated); block waits for them.
    virtual bool checkResults(bool block = false) = 0;
    // Ends the step: waits for it when block (else answers false while it runs), then runs the simulation event
    // callbacks. False when no step was simulated.
    virtual bool fetchResults(bool block = false) = 0;

    virtual bool setVisualizationParameter(PxVisualizationParameter::Enum parameter, PxReal value) = 0;
    virtual PxReal getVisualizationParameter(PxVisualizationParameter::Enum parameter) const = 0;
    virtual const PxRenderBuffer &getRenderBuffer() = 0;

    // The number of simulate calls so far.
    virtual PxU32 getTimestamp() const = 0;

    // Scene queries over the shapes the filter admits (see px_query.h), found through the scene's broadphase; each
    // waits for a step in flight and answers true when it found anything. Hits of blocking shapes end what counts:
    // the callback gets the closest block and the touches nearer than it, nearest first; when the touch buffer is
    // full processTouches decides whether to go on. eANY_HIT ends the query at its first hit, reported as the block.
    //
    // Casts a ray of the given length (>= 0) from origin along unit_direction. A ray that starts inside a solid
    // shape (sphere, capsule, box, convex mesh) hits it at distance 0 with the reversed direction as normal.
    // Triangle meshes are hit on their front faces unless eMESH_BOTH_SIDES; height fields from either side.
    virtual bool raycast(const PxVec3 &origin, const PxVec3 &unit_direction, PxReal distance, PxRaycastCallback &hits,
                         PxHitFlags hit_flags = PxHitFlags(PxHitFlag::eDEFAULT),
                         const PxQueryFilterData &filter_data = PxQueryFilterData(),
                         PxQueryFilterCallback *filter_callback = nullptr) const = 0;
    // Every shape a convex geometry (sphere, capsule, box, convex mesh) at pose touches or overlaps; no distances,
    // so with several blocks the first found is kept.
    virtual bool overlap(const PxGeometry &geometry, const PxTransform &pose, PxOverlapCallback &hits,
                         const PxQueryFilterData &filter_data = PxQueryFilterData(),
                         PxQueryFilterCallback *filter_callback = nullptr) const = 0;
    // Moves a convex geometry from pose along unit_direction by up to distance (>= 0) and reports the first touch
    // of each shape on the way (planes are not swept against). A shape it already overlaps at the start is a hit at
    // distance 0 with the normal against the direction, unless eASSUME_NO_INITIAL_OVERLAP leaves it out.
    virtual bool sweep(const PxGeometry &geometry, const PxTransform &pose, const PxVec3 &unit_direction,
                       PxReal distance, PxSweepCallback &hits, PxHitFlags hit_flags = PxHitFlags(PxHitFlag::eDEFAULT),
                       const PxQueryFilterData &filter_data = PxQueryFilterData(),
                       PxQueryFilterCallback *filter_callback = nullptr) const = 0;

    void *userData = nullptr;

protected:
    virtual ~PxScene() = default;
};

} // namespace ironfern
