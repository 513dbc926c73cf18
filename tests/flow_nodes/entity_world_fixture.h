// A world for the entity flow nodes' tests: its transform, unit and flow components, the process's entity manager
// and a component registry bound for the nodes, and the flow rig. Flow components find "flow" resources among those
// the test names with add_flow. Main thread; one at a time.
#pragma once

#include "entity/entity_component_registry.h"
#include "entity/entity_manager.h"
#include "flow_nodes/entity_nodes.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "render/render_world_proxy.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "support/flow_node_rig.h"
#include "world/flow_component_manager.h"
#include "world/world.h"

#include <map>

namespace ironfern::test {

class EntityWorldFixture {
public:
    EntityWorldFixture()
    {
        create_unit_manager();
        create_entity_manager();
        register_entity_nodes();
        bind_flow_entity_registry(&registry);
        world = default_allocator()->make_new<World>(&resources, job_manager, proxy, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, WorldConfig{}, nullptr, nullptr, &registry);
        FlowComponentActions actions = default_flow_component_actions();
        actions.user = this;
        actions.find_resource = [](void *user, ResourceManager &, u64 name) -> const FlowResource * {
            auto &named = static_cast<EntityWorldFixture *>(user)->named_flows;
            const auto found = named.find(name);
            return found == named.end() ? nullptr : found->second;
        };
        flows().set_actions(actions);
    }
    ~EntityWorldFixture()
    {
        default_allocator()->make_delete(world);
        bind_flow_entity_registry(nullptr);
        destroy_entity_manager();
        destroy_unit_manager();
    }
    EntityWorldFixture(const EntityWorldFixture &) = delete;
    EntityWorldFixture &operator=(const EntityWorldFixture &) = delete;

    FlowComponentManager &flows()
    {
        return *static_cast<FlowComponentManager *>(world->component_manager(World::FLOW_COMPONENT));
    }
    ComponentManager &transforms() { return *world->component_manager(World::TRANSFORM_COMPONENT); }

    // The compiled flow under that resource name.
    void add_flow(u64 name, const std::vector<u8> &bytes) { named_flows[name] = rig.keep(bytes); }
    // A flow component instance (id) of the entity running the named flow, filed under key; answers the instance.
    u32 add_flow_component(Entity entity, u32 id, u32 key, u64 flow)
    {
        const u32 instance = flows().create(entity, id);
        flows().set_flow(instance, flow);
        registry.add_instance(&flows(), entity, id, key);
        return instance;
    }
    // The flow's instance in the world's flow context.
    FlowNodeRig::Flow &load(const FlowDesc &desc) { return rig.load(desc, &world->flow_context()); }
    FlowNodeRig::Flow &load_bytes(const std::vector<u8> &bytes)
    {
        FlowNodeRig::Flow &flow = keep_flows.emplace_back();
        const FlowResource *resource = rig.keep(bytes);
        if (!resource)
            return flow;
        flow.data.assign((resource->instance_template_size() + 7) / 8, 0);
        std::memcpy(flow.data.data(), resource->instance_template(), resource->instance_template_size());
        flow.instance.resource = resource;
        flow.instance.instance_data = reinterpret_cast<u8 *>(flow.data.data());
        flow.instance.context = &world->flow_context();
        return flow;
    }

    ProxyAllocator thread_allocator{"entity_nodes_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    ResourceLoader loader{threads, nullptr};
    ResourceManager resources{loader};
    RenderWorldProxy proxy;
    EntityComponentRegistry registry{*default_allocator()};
    FlowNodeRig rig;
    World *world = nullptr;
    std::map<u64, const FlowResource *> named_flows;
    std::deque<FlowNodeRig::Flow> keep_flows;
};

} // namespace ironfern::test
