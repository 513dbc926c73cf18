// A foundation, physics object, dispatcher and one z-up scene for the layer's tests, with recorders for the error
// reports and for every simulation event (copied out of the callbacks, so they can be checked after the step).
#pragma once

#include "platform/physx/physx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace ironfern::test {

// Keeps each report as a code and a copied message, so tests can check the text after the failing
// call has returned.
class RecordingErrors final : public PxErrorCallback {
public:
    struct Report {
        PxErrorCode::Enum code;
        std::string message;
    };
    void reportError(PxErrorCode::Enum code, const char *message, const char *, int) override
    {
        reports.push_back({code, message});
    }
    // Matches any part of a message, so a test need not repeat the full wording; with no reports
    // the answer is false.
    bool any_containing(const std::string &text) const
    {
        for (const Report &r : reports) {
            if (r.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<Report> reports;
};

// Serves the foundation's memory and counts the blocks still out, which lets TearDown find leaks.
class CountingAllocator final : public PxAllocatorCallback {
public:
    void *allocate(std::size_t size, const char *, const char *, int) override
    {
        ++live;
        // The library expects 16-byte alignment, and aligned_alloc wants a size that is a multiple
        // of it, so the size is rounded up: 20 becomes 32, and 32 stays 32.
        return std::aligned_alloc(16, (size + 15) & ~std::size_t(15));
    }
    void deallocate(void *ptr) override
    {
        // Freeing null is allowed and must not lower the count, as no block was handed out for it.
        if (ptr) {
            --live;
        }
        std::free(ptr);
    }
    std::atomic<long> live = 0; // the worker allocates too
};

// One reported contact pair, flattened.
struct ContactRecord {
    // The actor and shape pointers are borrowed, so a record may be followed only while those
    // objects live.
    PxRigidActor *actors[2];
    PxShape *shapes[2];
    PxPairFlags events;
    PxContactPairFlags flags;
    std::vector<PxContactPairPoint> points;
};

// Copies the event data during the callbacks, because the arrays passed in belong to the scene and
// are not valid afterwards.
class RecordingEvents final : public PxSimulationEventCallback {
public:
    void onConstraintBreak(PxConstraintInfo *, PxU32) override {}
    void onWake(PxActor **actors, PxU32 count) override { woken.insert(woken.end(), actors, actors + count); }
    void onSleep(PxActor **actors, PxU32 count) override { slept.insert(slept.end(), actors, actors + count); }
    void onContact(const PxContactPairHeader &header, const PxContactPair *pairs, PxU32 count) override
    {
        // Each shape pair becomes its own record and repeats the actors from the header, so a test
        // can read it alone.
        for (PxU32 i = 0; i < count; ++i) {
            ContactRecord r{{header.actors[0], header.actors[1]},
                            {pairs[i].shapes[0], pairs[i].shapes[1]},
                            pairs[i].events,
                            pairs[i].flags,
                            {}};
            // Room is made for the announced number of points, then the list is cut to the number
            // actually extracted; a lost touch ends up with none.
            r.points.resize(pairs[i].contactCount);
            r.points.resize(pairs[i].extractContacts(r.points.data(), static_cast<PxU32>(r.points.size())));
            contacts.push_back(r);
        }
    }
    void onTrigger(PxTriggerPair *pairs, PxU32 count) override
    {
        triggers.insert(triggers.end(), pairs, pairs + count);
    }

    int count_events(PxPairFlag::Enum event) const
    {
        int n = 0;
        for (const ContactRecord &c : contacts) {
            // Adds 1 for each record with the flag set, so a record carrying several events is
            // counted once under each of them.
            n += c.events.isSet(event);
        }
        return n;
    }
    // Lets a test look at later steps alone; without it the records of earlier steps stay and add
    // to the counts.
    void clear()
    {
        woken.clear();
        slept.clear();
        contacts.clear();
        triggers.clear();
    }

    std::vector<PxActor *> woken, slept;
    std::vector<ContactRecord> contacts;
    std::vector<PxTriggerPair> triggers;
};

// Builds the physics objects for each test and owns them. A test calls make_scene first, then adds
// actors, steps and reads the recorders; TearDown releases whatever is left and checks for leaks.
class PhysxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The foundation comes first because the physics object is built on it; no scene is made
        // here, as each test picks its own shader.
        foundation = PxCreateFoundation(PX_PHYSICS_VERSION, allocator, errors);
        ASSERT_NE(foundation, nullptr);
        physics = PxCreateBasePhysics(PX_PHYSICS_VERSION, *foundation, PxTolerancesScale());
        ASSERT_NE(physics, nullptr);
        dispatcher = PxDefaultCpuDispatcherCreate(2);
        material = physics->createMaterial(0.5f, 0.5f, 0.0f);
    }

    void TearDown() override
    {
        // A test may have made no scene, or have released it and set the pointer to null.
        if (scene) {
            scene->release();
        }
        // The list holds the actors made by the helpers and those a test appended; an actor
        // released by the test itself must not be in it.
        for (PxActor *a : actors) {
            a->release();
        }
        if (material) {
            material->release();
        }
        // Objects go in reverse order of dependence: the dispatcher after the scene that ran on
        // it, the foundation last.
        dispatcher->release();
        physics->release();
        foundation->release();
        // Checked only after the foundation is gone, since until then its own blocks would still
        // be counted.
        EXPECT_EQ(allocator.live, 0) << "blocks of the physics layer left allocated";
    }

    // A z-up scene with the given shader; the event recorder and (when given) a filter callback are attached.
    void make_scene(PxSimulationFilterShader shader = PxDefaultSimulationFilterShader,
                    PxSimulationFilterCallback *filter_callback = nullptr, bool ccd = false)
    {
        // Overwrites the scene pointer, so a test that wants a second scene must release the first
        // one beforehand.
        PxSceneDesc desc(physics->getTolerancesScale());
        desc.gravity = PxVec3(0, 0, -9.82f);
        desc.filterShader = shader;
        desc.filterCallback = filter_callback;
        desc.simulationEventCallback = &events;
        desc.cpuDispatcher = dispatcher;
        if (ccd) {
            desc.flags.set(PxSceneFlag::eENABLE_CCD);
        }
        scene = physics->createScene(desc);
        ASSERT_NE(scene, nullptr);
    }

    PxRigidStatic *add_static_box(const PxVec3 &position, const PxVec3 &half_extents,
                                  PxFilterData filter = PxFilterData(1, 1, 0, 0))
    {
        // The box reaches half_extents to each side: centre z -0.25 with half height 0.25 puts its
        // top at z = 0. The scene must already exist.
        PxRigidStatic *actor = physics->createRigidStatic(PxTransform(position));
        PxShape *shape = actor->createShape(PxBoxGeometry(half_extents), *material);
        shape->setSimulationFilterData(filter);
        scene->addActor(*actor);
        actors.push_back(actor);
        return actor;
    }

    PxRigidDynamic *add_dynamic(const PxGeometry &geometry, const PxVec3 &position,
                                PxFilterData filter = PxFilterData(1, 1, 0, 0),
                                PxShapeFlags flags = PxShapeFlags(static_cast<PxU8>(PxShapeFlag::eSIMULATION_SHAPE |
                                                                                    PxShapeFlag::eSCENE_QUERY_SHAPE)))
    {
        PxRigidDynamic *actor = physics->createRigidDynamic(PxTransform(position));
        PxShape *shape = actor->createShape(geometry, *material, flags);
        shape->setSimulationFilterData(filter);
        // Mass follows from the shape at a density of 1000, so a cube with half extents of 0.5
        // weighs 1000; the shape must be attached first.
        PxRigidBodyExt::updateMassAndInertia(*actor, 1000.0f);
        // Without this flag the scene would not call onWake and onSleep for the actor.
        actor->setActorFlag(PxActorFlag::eSEND_SLEEP_NOTIFIES, true);
        scene->addActor(*actor);
        actors.push_back(actor);
        return actor;
    }

    void step(int count = 1, PxReal dt = 1.0f / 60.0f)
    {
        for (int i = 0; i < count; ++i) {
            scene->simulate(dt);
            // Waits for the step to finish, and the event callbacks run in here, so the recorders
            // are complete on return. With the default dt, 60 steps make one second.
            scene->fetchResults(true);
        }
    }

    CountingAllocator allocator;
    RecordingErrors errors;
    RecordingEvents events;
    PxFoundation *foundation = nullptr;
    PxPhysics *physics = nullptr;
    PxDefaultCpuDispatcher *dispatcher = nullptr;
    PxMaterial *material = nullptr;
    PxScene *scene = nullptr;
    std::vector<PxActor *> actors; // released after the scene
};

} // namespace ironfern::test
