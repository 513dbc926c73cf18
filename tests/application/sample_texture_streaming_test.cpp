// The sample's crate texture (samples/hello/textures/crate.png, whose sidecar keeps its five smallest mips in the
// resource) from the data this build made of it, with rendering on: the texture loader hands it to the render
// interface's streamer at its base level, and raised to its full size with immediate streaming on, one frame loads
// its four larger mips from the stream data. The streamer is read on the renderer thread, through a render callback.
#include "application/application.h"
#include "application/application_options.h"
#include "application_fixture.h"
#include "foundation/array.h"
#include "foundation/memory.h"
#include "render/render_interface.h"
#include "render/resource_streaming_manager.h"
#include "render/texture_streamer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ironfern::application_test {
namespace sample_texture_streaming_test {

struct Probe {
    ResourceStreamingManager *manager = nullptr;
    std::string report;
    u32 pending = ~0u;
};

void read_streaming(void *data)
{
    Probe *probe = *static_cast<Probe **>(data);
    Array<char> text(*default_allocator());
    probe->manager->debug_text(text);
    probe->report.assign(text.data(), text.size());
    probe->pending = probe->manager->pending_work();
}

void probe_now(RenderInterface &renderer, Probe &probe)
{
    Probe *pointer = &probe;
    ASSERT_TRUE(renderer.run_callback(read_streaming, &pointer, sizeof pointer));
    renderer.finish();
}

TEST(SampleTextureStreaming, TheCrateTextureStreamsItsLargerMipsInWithImmediateStreaming)
{
    const SampleOptions sample("--data-dir", "database", {});
    const ApplicationOptions &options = sample.options;
    Recording recording;
    g_recording = &recording;
    {
        Application app(options, make_recording_game);
        app.initialise();
        ASSERT_TRUE(app.booted());
        RenderInterface &renderer = *app.render_interface();
        Probe probe;
        probe.manager = renderer.resource_streaming_manager();
        ASSERT_NE(probe.manager, nullptr) << "rendering on makes the streaming manager";
        probe_now(renderer, probe);
        EXPECT_NE(probe.report.find("textures/crate\n    total mips: 9\n    resident mips: 5\n    current mip: 5\n"),
                  std::string::npos)
            << probe.report;

        probe.manager->texture_streamer()->request_highest_mip_levels();
        renderer.set_immediate_streaming(true);
        ASSERT_TRUE(app.update());
        probe_now(renderer, probe);
        EXPECT_EQ(probe.pending, 0u);
        EXPECT_NE(probe.report.find("textures/crate\n    total mips: 9\n    resident mips: 5\n    current mip: 9\n"),
                  std::string::npos)
            << probe.report;
    }
    g_recording = nullptr;
}

} // namespace sample_texture_streaming_test
} // namespace ironfern::application_test
