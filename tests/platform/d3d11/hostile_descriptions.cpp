// Random programs of device calls from a fixed seed: whatever the descriptions and arguments, the device refuses or
// ignores what breaks its rules, never crashes, writes out of bounds (the sanitizers watch) or leaks.
#include "support/cpu_device_ops.h"
#include "support/cpu_device_probe.h"

#include "platform/d3d11/cpu_device_context.h"

#include <random>

namespace ironfern::test {
namespace {

TEST(CpuDeviceHostileDescriptions, random_call_programs_neither_crash_nor_leak)
{
    CpuDeviceProbe probe([](CpuDeviceSettings &s) {
        s.memory_budget = 16u << 20;
        s.map_row_pitch_alignment = 256;
        s.strict = true;
    });
    std::mt19937 random(63);
    std::vector<std::uint8_t> program(4096);
    for (int round = 0; round < 300; ++round) {
        for (std::uint8_t &byte : program)
            byte = std::uint8_t(random());
        run_cpu_device_ops(probe.device, probe.context, program.data(), program.size());
        ASSERT_EQ(probe.cpu->live_bytes(), 0u) << "round " << round;
    }
    EXPECT_GT(probe.cpu->refusals(), 0u);
    // The programs reach past the creation rules: objects of every kind get made and used.
    for (CpuObjectKind kind : {CpuObjectKind::buffer, CpuObjectKind::texture2d, CpuObjectKind::texture3d,
                               CpuObjectKind::shader_resource_view, CpuObjectKind::render_target_view,
                               CpuObjectKind::query, CpuObjectKind::deferred_context, CpuObjectKind::command_list})
        EXPECT_GT(probe.cpu->counters(kind).peak, 0u) << cpu_object_kind_name(kind);
    EXPECT_GT(probe.cpu->ignored_calls(), 0u);
    const CpuDrawLog &log = cpu_context_of(probe.context)->draw_log();
    EXPECT_GT(log.draws() + log.dispatches(), 0u);
}

} // namespace
} // namespace ironfern::test
