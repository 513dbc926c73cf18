// A frame of the world's flow input listeners with no input change: 500 button and 500 axis records (a keyboard
// and four pads, buttons up and sticks centred) against a plain loop reading the same device states for the same
// 1,000 nodes in the same run. After the runs a line prints ns per record and the ratio (goal: at most 2).
#include "world/flow_input_listeners.h"
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "input/input_device.h"
#include "input/input_device_lookup.h"
#include "input/input_manager.h"
#include "support/bench_support.h"
#include "writers/flow_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace bench_flow_input_listeners {

using namespace ironfern;

// RECORDS is both the number of nodes in the flow and the divisor that turns one pass into time
// per record, so both benchmarks must visit exactly this many.
constexpr u32 BUTTONS = 500, AXES = 500, RECORDS = BUTTONS + AXES;
constexpr u32 NODE = 1;
// Zeroed before the timed loop and checked after it: anything but zero means the devices were not
// idle and the run is marked as failed.
u32 g_events = 0;

void node_event(FlowInstance *, const FlowNodeContext *, void **, u32)
{
    ++g_events;
}

// Owns five devices: owned[0] is the keyboard and owned[1] to owned[4] are pads 0 to 3. The
// manager gets raw pointers to them, so they must live as long as it is used.
struct Devices {
    InputManager manager{ConstConfigValue{}};
    std::vector<std::unique_ptr<InputDevice>> owned;

    Devices()
    {
        const u32 buttons[] = {IdString32("a").id, IdString32("b").id, IdString32("x").id, IdString32("y").id};
        const u32 axes[] = {IdString32("left").id, IdString32("right").id};
        for (u32 i = 0; i < 5; ++i) {
            owned.push_back(std::make_unique<InputDevice>(*default_allocator(), "device", buttons, 4, axes, 2));
            for (u32 a = 0; a < 2; ++a)
                owned.back()->set_dead_zone(a, {0, 0.2f});
        }
        manager.devices.keyboard = owned[0].get();
        for (u32 i = 0; i < 4; ++i)
            manager.devices.xbox_pads[i] = owned[1 + i].get();
        manager.devices.xbox_pad_count = 4;
    }
};

// Node i < BUTTONS listens to button i % 4 of the keyboard or a pad; the others to an axis of a pad. Slots of a
// node: 24 bytes from 40 + 24 i.
struct Listening {
    // Words of 64 bits keep the resource and the instance data 8-byte aligned for the casts below.
    // The instance points into both buffers, so they must outlive it and must not be resized once
    // it is set up.
    std::vector<u64> storage, data;
    FlowInstance instance;

    Listening()
    {
        test::FlowDesc desc;
        desc.instance_template.assign(40 + 24 * RECORDS, 0);
        const auto put = [&](u32 offset, u32 value) { std::memcpy(desc.instance_template.data() + offset, &value, 4); };
        const u32 buttons[] = {IdString32("a").id, IdString32("b").id, IdString32("x").id, IdString32("y").id};
        for (u32 i = 0; i < RECORDS; ++i) {
            test::FlowNodeDesc node;
            node.type = NODE;
            // Node 501, for example, has base 40 + 24 * 501 = 12064 and slots at 12064, 12068,
            // 12072 and 12076. The fourth slot is never written here and stays zero.
            const u32 base = 40 + 24 * i;
            node.slots = {base, base + 4, base + 8, base + 12};
            node.output_events.resize(3);
            desc.nodes.push_back(node);
            const bool button = i < BUTTONS;
            const u32 pad = i % 5;
            // Remainder 0 means the keyboard for a button node but pad 0 for an axis node. Node 7
            // listens to button "y" of pad 1, node 500 to the right stick of pad 0. Pad 0 thus
            // serves 200 of the 500 axis nodes.
            put(base, pad == 0 && button ? input_controller_types::KEYBOARD : input_controller_types::XBOX_PAD);
            // The index is stored as a float, so its bytes are copied directly; put would convert
            // it to an integer first.
            const f32 index = f32(pad == 0 ? 0 : pad - 1);
            std::memcpy(desc.instance_template.data() + base + 4, &index, 4);
            put(base + 8, button ? buttons[i % 4] : IdString32(i % 2 ? "left" : "right").id);
            desc.listeners[button ? 0 : 1].push_back(i);
        }
        const std::vector<u8> bytes = test::write_flow(desc).bytes;
        storage.assign(bytes.size() / 8 + 2, 0);
        std::memcpy(storage.data(), bytes.data(), bytes.size());
        if (!validate_flow_resource(reinterpret_cast<u8 *>(storage.data()), bytes.size(), "bench"))
            std::abort();
        const auto *flow = reinterpret_cast<const FlowResource *>(storage.data());
        // The instance works on its own copy of the template. The extra word covers a size that is
        // not a multiple of 8.
        data.assign(flow->instance_template_size() / 8 + 1, 0);
        std::memcpy(data.data(), flow->instance_template(), flow->instance_template_size());
        instance.resource = flow;
        instance.instance_data = reinterpret_cast<u8 *>(data.data());
    }
};

void listeners_update(benchmark::State &state)
{
    // Declared before the listeners, which hold a pointer to the manager, so that the devices are
    // destroyed after them.
    Devices devices;
    Listening flow;
    FlowInputListeners listeners(*default_allocator(), &devices.manager);
    listeners.register_nodes(flow.instance);
    // With fewer records filed, the time per record would be divided by too large a count.
    if (listeners.count(FlowInputListeners::BUTTONS) != BUTTONS || listeners.count(FlowInputListeners::AXES) != AXES)
        state.SkipWithError("not every node was filed");
    g_events = 0;
    for (auto _ : state) {
        listeners.update();
        benchmark::ClobberMemory();
    }
    if (g_events != 0)
        state.SkipWithError("a node heard an event");
    state.SetItemsProcessed(int64_t(state.iterations()) * RECORDS);
}

// The same reads without the listeners: each node's device, button or axis, found once up front.
void plain_loop(benchmark::State &state)
{
    Devices devices;
    struct Read {
        InputDevice *device;
        u32 index;
    };
    std::vector<Read> buttons, axes;
    for (u32 i = 0; i < RECORDS; ++i) {
        // Must pick the same device and control as Listening does: node 500 reads owned[1], which
        // is pad 0, and axis 1, which is "right".
        const u32 pad = i % 5;
        if (i < BUTTONS)
            buttons.push_back({pad == 0 ? devices.owned[0].get() : devices.owned[pad].get(), i % 4});
        else
            axes.push_back({devices.owned[pad == 0 ? 1 : pad].get(), i % 2 ? 0u : 1u});
    }
    // The loop only reads these zeros, so each axis costs a comparison with a stored value besides
    // the device read.
    std::vector<Vector3> last(AXES, Vector3{0, 0, 0});
    u32 events = 0;
    for (auto _ : state) {
        for (const Read &read : buttons) {
            events += read.device->pressed(read.index) ? 1 : 0;
            events += read.device->released(read.index) ? 1 : 0;
        }
        for (u32 i = 0; i < axes.size(); ++i) {
            const Vector3 v = axes[i].device->axis(axes[i].index);
            const bool off = v.x != 0 || v.y != 0 || v.z != 0;
            // The conditional binds more loosely than ||, so the whole chain is its condition and
            // an axis adds at most 1.
            events += off || last[i].x != 0 || last[i].y != 0 || last[i].z != 0 ? 1 : 0;
        }
        // Without this use of the count the compiler could drop the reads being timed.
        benchmark::DoNotOptimize(events);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * RECORDS);
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratio() const
    {
        // The names must match those registered in main. Times of 4,000 and 2,500 ns per pass
        // would print as 4.00, 2.50 and 1.60x.
        const double listeners = cpu_time_of("listeners/update") / RECORDS;
        const double plain = cpu_time_of("plain/read_devices") / RECORDS;
        if (listeners > 0 && plain > 0)
            std::printf("\nns per record: listeners %.2f, plain loop %.2f, ratio %.2fx (goal: <= 2)\n", listeners,
                        plain, listeners / plain);
    }
};

} // namespace bench_flow_input_listeners

int main(int argc, char **argv)
{
    using namespace bench_flow_input_listeners;
    memory_startup();
    create_flow_node_descriptor_table();
    set_flow_node_event(NODE, node_event);
    benchmark::RegisterBenchmark("listeners/update", listeners_update);
    benchmark::RegisterBenchmark("plain/read_devices", plain_loop);
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    benchmark::Shutdown();
    destroy_flow_node_descriptor_table();
    return 0;
}
