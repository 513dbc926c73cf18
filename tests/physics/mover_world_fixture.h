// A simulated physics world for the geometry and mover tests, with static or dynamic boxes, spheres and capsules
// made at any pose, and the event records the world collected.
#pragma once

#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "simulation_scope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace ironfern::test {

class MoverWorldFixture : public ::testing::Test, protected test::SimulationScope {
protected:
    MoverWorldFixture() { world = static_cast<SimulatedPhysicsWorld *>(sdk->create_world(lines, &settings)); }
    ~MoverWorldFixture() override { sdk->destroy_world(world); }

    struct Body {
        u32 kind = SHAPE_BOX;
        Vector3 size = {0.5f, 0.5f, 0.5f}; // box half extents; sphere {radius}; capsule {radius, length}
        Vector3 at = {0, 0, 0};
        f32 tilt_degrees = 0.0f; // about y
        bool dynamic = false;
        u32 shape_flags = 0;
        Unit *unit = nullptr;
        CollisionFilter filter = {};
    };
    Actor *create(const Body &body)
    {
        TempAllocator scratch;
        ActorDescription description(scratch);
        ShapeDescription shape;
        shape.kind = body.kind;
        shape.geometry.values[0] = body.size.x;
        shape.geometry.values[1] = body.size.y;
        shape.geometry.values[2] = body.size.z;
        shape.shape_template.flags = body.shape_flags;
        shape.shape_template.filter = body.filter;
        description.shapes.push_back(shape);
        // Dynamic bodies stay kinematic so that they stand still where they are made.
        description.actor_template.flags = body.dynamic ? 0x03 : 0;
        const f32 a = body.tilt_degrees * 3.14159265f / 180.0f;
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[0] = std::cos(a);
        pose.m[2] = -std::sin(a);
        pose.m[8] = std::sin(a);
        pose.m[10] = std::cos(a);
        pose.m[12] = body.at.x;
        pose.m[13] = body.at.y;
        pose.m[14] = body.at.z;
        ShapeInfo *info = world->allocator().make_new<FixedShapeInfo>(body.shape_flags);
        Actor *actor = world->create_actor(description, info, pose, nullptr, body.unit, 0x77, 0x1234);
        if (!actor)
            world->allocator().make_delete(info);
        return actor;
    }
    // A static box whose top face is z = 0.
    Actor *ground()
    {
        Body b;
        b.size = {50.0f, 50.0f, 0.5f};
        b.at = {0, 0, -0.5f};
        return create(b);
    }

    using Record = PhysicsEventRecord;
    std::vector<Record> take_events() { return take_physics_events(*world); }

    PhysicsWorldSettings settings;
    SimulatedPhysicsWorld *world = nullptr;
};

} // namespace ironfern::test
