// The flow's entity property nodes against the same property set and get made directly through the component
// manager's property interface in C++, in one run: SetEntityFloatProperty then GetEntityFloatProperty on the data
// component, 10^5 pairs per iteration, next to 10^5 pairs of DataComponent::set_property and get_property with the
// instance and key known ("direct"), and with both found again on every call as the nodes must ("direct_resolved":
// the registry's lookup by component name and the key from the path). Goal: the flow within 1.3x of "direct".
#include "entity/data_component.h"
#include "entity/entity_component_registry.h"
#include "entity/entity_manager.h"
#include "entity/property_key.h"
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow_nodes/entity_nodes.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"
#include "script/flow_string.h"
#include "support/bench_support.h"
#include "writers/flow_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace bench_entity_property_nodes {

using namespace ironfern;
using test::flow_reference;

constexpr u32 PAIRS = 100000;
// Byte offsets into the flow's instance data, shared by the template and the running instance. The
// two text slots are 132 bytes apart from what follows them (44 to 176, 176 to 308), the entity
// and float slots take 4 bytes each, and TEMPLATE is the end of the last one.
constexpr u32 ENTITY_AT = 40, COMPONENT_AT = 44, PATH_AT = 176, SET_AT = 308, GET_AT = 312, TEMPLATE = 316;

// State shared by the three benchmarks, filled by main and build_flow before any run. The flow
// member points into storage and instance_data, so neither vector may be resized once build_flow
// has returned.
struct Scene {
    DataComponent *data = nullptr;
    EntityComponentRegistry *registry = nullptr;
    Entity entity = NO_ENTITY;
    u32 instance = 0;
    std::vector<u64> storage, instance_data;
    FlowInstance flow;
};
Scene g_scene;

// Writes a whole FlowString at the offset, not just the characters, so the slot must have room for
// the full struct. The zeroed value and the size - 1 limit keep the text terminated; longer text
// is cut.
void put_text(u8 *data, u32 at, const char *text)
{
    FlowString value{};
    std::strncpy(value.text, text, sizeof value.text - 1);
    std::memcpy(data + at, &value, sizeof value);
}

// Builds a two-node flow, set as node 0 and get as node 1, that share the entity, component and
// path slots. The entity must already exist, because its handle is copied into the template here.
void build_flow()
{
    test::FlowDesc desc;
    test::FlowNodeDesc set, get;
    set.type = entity_node_types::SET_ENTITY_FLOAT_PROPERTY;
    set.slots = {ENTITY_AT, COMPONENT_AT, PATH_AT, SET_AT};
    set.output_events = {{}};
    get.type = entity_node_types::GET_ENTITY_FLOAT_PROPERTY;
    get.slots = {ENTITY_AT, COMPONENT_AT, PATH_AT, GET_AT};
    desc.nodes = {set, get};
    desc.instance_template.assign(TEMPLATE, 0);
    std::memcpy(desc.instance_template.data() + ENTITY_AT, &g_scene.entity, 4);
    put_text(desc.instance_template.data(), COMPONENT_AT, "stats");
    put_text(desc.instance_template.data(), PATH_AT, "health");
    const std::vector<u8> bytes = test::write_flow(desc).bytes;
    // Words of u64 give the resource 8-byte alignment, which a byte vector does not promise. The
    // division rounds down, so the extra words cover the tail: 100 bytes get 14 words, 112 bytes.
    g_scene.storage.assign(bytes.size() / 8 + 2, 0);
    std::memcpy(g_scene.storage.data(), bytes.data(), bytes.size());
    auto *resource = reinterpret_cast<u8 *>(g_scene.storage.data());
    if (!validate_flow_resource(resource, bytes.size(), "bench"))
        std::abort();
    const auto *flow = reinterpret_cast<const FlowResource *>(resource);
    // The instance works on its own copy of the template, so values written during a run leave the
    // resource as it was. A 316-byte template gets 40 words, 320 bytes.
    g_scene.instance_data.assign(flow->instance_template_size() / 8 + 1, 0);
    std::memcpy(g_scene.instance_data.data(), flow->instance_template(), flow->instance_template_size());
    g_scene.flow.resource = flow;
    g_scene.flow.instance_data = reinterpret_cast<u8 *>(g_scene.instance_data.data());
}

void flow_set_get(benchmark::State &state)
{
    FlowInstance &flow = g_scene.flow;
    f32 checksum = 0;
    for (auto _ : state) {
        for (u32 i = 0; i < PAIRS; ++i) {
            const f32 value = f32(i & 1023);
            // The input goes straight into the slot the set node reads, so no further node adds to
            // the measured time.
            std::memcpy(flow.instance_data + SET_AT, &value, 4);
            flow.evaluate_node(flow_reference(0, 0));
            // The get node is evaluated after the set node, so its output slot holds the value
            // just stored.
            flow.evaluate_node(flow_reference(1, FLOW_PULLED));
            f32 read;
            std::memcpy(&read, flow.instance_data + GET_AT, 4);
            checksum += read;
        }
    }
    benchmark::DoNotOptimize(checksum);
    f32 last;
    std::memcpy(&last, flow.instance_data + GET_AT, 4);
    // Integers up to 1023 are exact in f32, so comparing with != is sound. The last pair has i =
    // 99999, and 99999 & 1023 is 671.
    if (last != f32((PAIRS - 1) & 1023))
        state.SkipWithError("the flow read back another value");
    state.SetItemsProcessed(int64_t(state.iterations()) * PAIRS);
}

void direct_set_get(benchmark::State &state)
{
    DataComponent &data = *g_scene.data;
    // Instance and key are resolved once, outside the timed loop, which leaves only the property
    // set and get to measure.
    const u32 instance = g_scene.instance, key = property_key_from_path("health");
    f32 checksum = 0;
    for (auto _ : state) {
        for (u32 i = 0; i < PAIRS; ++i) {
            data.set_property(instance, key, PropertyValue::from_float(f32(i & 1023)));
            // Constructed for each pair, so its setup and teardown count towards the direct time.
            TempAllocator temp;
            checksum += data.get_property(instance, key, temp).number;
        }
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(int64_t(state.iterations()) * PAIRS);
}

// Resolves the instance and the path key twice per pair, once for the set and once for the get,
// since neither node can reuse what the other found. Only the component name's hash is computed
// ahead of the loop.
void direct_resolved_set_get(benchmark::State &state)
{
    const u32 name = IdString32("stats").id;
    f32 checksum = 0;
    for (auto _ : state) {
        for (u32 i = 0; i < PAIRS; ++i) {
            ComponentInstanceRef found = g_scene.registry->find_by_name(g_scene.entity, name);
            u32 instance = found.manager->lookup(g_scene.entity, found.id);
            found.manager->set_property(instance, property_key_from_path("health"),
                                        PropertyValue::from_float(f32(i & 1023)));
            found = g_scene.registry->find_by_name(g_scene.entity, name);
            instance = found.manager->lookup(g_scene.entity, found.id);
            TempAllocator temp;
            checksum += found.manager->get_property(instance, property_key_from_path("health"), temp).number;
        }
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(int64_t(state.iterations()) * PAIRS);
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    // The names passed to time_of must match those registered in main. Times are nanoseconds per
    // iteration, so dividing by PAIRS gives the cost of one pair: 5,000,000 ns becomes 50 ns.
    void print_ratios() const
    {
        const double flow = time_of("flow/set_get"), direct = time_of("direct/set_get"),
                     resolved = time_of("direct_resolved/set_get");
        std::printf("\nns per set-and-get pair (10^5 pairs per iteration); goal: flow / direct <= 1.3\n");
        std::printf("%-16s %10s %12s %16s %10s %18s\n", "", "flow", "direct", "direct_resolved", "flow/direct",
                    "flow/resolved");
        if (direct > 0 && resolved > 0)
            std::printf("%-16s %10.1f %12.1f %16.1f %9.2fx %17.2fx\n", "data component", flow / PAIRS,
                        direct / PAIRS, resolved / PAIRS, flow / direct, flow / resolved);
    }
};

} // namespace bench_entity_property_nodes

int main(int argc, char **argv)
{
    using namespace bench_entity_property_nodes;
    memory_startup();
    create_entity_manager();
    g_scene.data = default_allocator()->make_new<DataComponent>(*default_allocator(), *default_allocator());
    g_scene.registry = create_entity_component_registry(*default_allocator());
    g_scene.entity = entity_manager()->create(nullptr);
    g_scene.instance = g_scene.data->create(g_scene.entity, 1);
    // The id 1 must equal the one given to create above, because find_by_name hands it back for
    // the manager's lookup. The name must match the text in the flow's component slot.
    g_scene.registry->add_instance(g_scene.data, g_scene.entity, 1, IdString32("stats").id);
    bind_flow_entity_registry(g_scene.registry);
    // The descriptor table has to exist before the entity nodes are registered.
    create_flow_node_descriptor_table();
    register_entity_nodes();
    build_flow();
    benchmark::RegisterBenchmark("flow/set_get", flow_set_get);
    benchmark::RegisterBenchmark("direct/set_get", direct_set_get);
    benchmark::RegisterBenchmark("direct_resolved/set_get", direct_resolved_set_get);
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    destroy_flow_node_descriptor_table();
    // Unbound before the registry is destroyed, so the flow nodes keep no pointer to it. The
    // registry in turn goes before the data component whose pointer it was given.
    bind_flow_entity_registry(nullptr);
    destroy_entity_component_registry(*default_allocator(), g_scene.registry);
    default_allocator()->make_delete(g_scene.data);
    destroy_entity_manager();
    return 0;
}
