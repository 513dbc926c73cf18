// A physics world for tests that records what components ask of it: every create_actor with a copy of its
// description, pose and shape answers, and every destroy_actor, in one call list ("create 1", "destroy 1", ...).
// Actors are numbered from 1 in creation order; the double owns them and the shape answers they were given.
// Setting fail makes create_actor answer null (the caller keeps its shape answers). write_actor_poses moves what
// each live actor is bound to to the actor's simulated position, as the simulation's write-back does. Main thread,
// tests only.
#pragma once

#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "physics/actor.h"
#include "physics/entity_poses.h"
#include "physics/actor_description.h"
#include "support/inert_physics_world.h"
#include "physics/shape_info.h"

#include <memory>
#include <string>
#include <vector>

namespace ironfern::test {

class RecordingPhysicsWorld : public InertPhysicsWorld {
public:
    struct Created {
        u32 number;
        std::vector<ShapeDescription> shapes;
        ActorTemplate actor_template;
        Matrix4x4 pose;
        ShapeInfo *shape_info;
        std::unique_ptr<Actor> actor;
        bool destroyed = false;
        Vector3 simulated_position = {0.0f, 0.0f, 0.0f};
    };

    explicit RecordingPhysicsWorld(Allocator &allocator) : InertPhysicsWorld(allocator) {}
    ~RecordingPhysicsWorld() override
    {
        for (Created &c : created)
            allocator().make_delete(c.shape_info);
    }

    Actor *create_actor(const ActorDescription &description, ShapeInfo *shape_info, const Matrix4x4 &pose, Level *,
                        Unit *, u32, u64) override
    {
        if (fail)
            return nullptr;
        Created c;
        c.number = u32(created.size() + 1);
        c.shapes.assign(description.shapes.begin(), description.shapes.end());
        c.actor_template = description.actor_template;
        c.pose = pose;
        c.shape_info = shape_info;
        c.actor = std::make_unique<Actor>();
        calls.push_back("create " + std::to_string(c.number));
        created.push_back(std::move(c));
        return created.back().actor.get();
    }
    void destroy_actor(Actor *actor) override
    {
        Created &c = find(actor);
        c.destroyed = true;
        calls.push_back("destroy " + std::to_string(c.number));
    }
    void write_actor_poses() override
    {
        ++writes;
        for (Created &c : created) {
            const Actor &a = *c.actor;
            if (c.destroyed)
                continue;
            if (a.transform_component)
                a.transform_component->set_entity_world_pose(a.entity, 0, Quaternion::identity(), c.simulated_position);
            else if (a.scene_graph_component)
                a.scene_graph_component->set_entity_world_pose(a.entity, a.node_index, Quaternion::identity(),
                                                               c.simulated_position);
        }
    }

    Created &find(const Actor *actor)
    {
        for (Created &c : created)
            if (c.actor.get() == actor)
                return c;
        return created.at(created.size());
    }
    u32 live_actors() const
    {
        u32 n = 0;
        for (const Created &c : created)
            n += !c.destroyed;
        return n;
    }

    std::vector<Created> created;
    std::vector<std::string> calls;
    u32 writes = 0;
    bool fail = false;
};

} // namespace ironfern::test
