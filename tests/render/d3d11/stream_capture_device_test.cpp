// A stream capture on the Direct3D device over the CPU stand-in: every run first clears the captured target to that
// run's own colour, and a read delivers the colour of the latest run, in BGRA order when the capture asks for the
// red/blue swap.
#include "../render_config_blob.h"
#include "on_each_device.h"
#include "d3d_target_bench.h"

#include "foundation/tagged_heap.h"
#include "render/render_resource_set.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/stream_capture.h"

namespace ironfern::test {
namespace stream_capture_device_test {

// Run r's colour, each channel a whole byte value.
std::vector<u8> run_colour(u32 r)
{
    // Run 5 gives 80, 105, 205, 250 and run 4 gives 64, 104, 204, 251. The channels differ within
    // a run, which exposes a wrong order, and between neighbouring runs, which exposes an old
    // frame. The first channel would wrap to 0 at run 16.
    return {u8(16 * r), u8(100 + r), u8(200 + r), u8(255 - r)};
}

class StreamCaptureOnTheDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(StreamCaptureOnTheDevice);

TEST_P(StreamCaptureOnTheDevice, a_read_delivers_the_latest_runs_pixels)
{
    struct Case {
        const char *name;
        const char *swap;
        u32 runs;
        i32 frame;
        bool bgra;
    };
    // swap is pasted into the configuration text and bgra adjusts the expected bytes, so the two
    // must agree. The expected frame is two less than the number of runs: 0 after two, 3 after
    // five.
    const Case cases[] = {
        {"two runs", "false", 2, 0, false},
        {"five runs, red and blue swapped", "true", 5, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TargetBench b;
        TestAllocator heap_memory{"packets"};
        TaggedHeap heap{heap_memory, 4096, 0x20000};
        b.device->set_tagged_heap(&heap);
        TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
        b.device->select_swap_chain(0);

        RenderResource frame = target_description(7, PIXEL_FORMAT_R8G8B8A8, 0, 4, 2, 1, 1);
        b.create(frame);
        RenderResourceSet globals(*default_allocator());
        // The capture_target in the configuration below is found under this name, so the set must
        // hold it before the modifier is parsed.
        globals.set(IdString32("frame").id, &frame);
        TestAllocator memory{"capture"};
        {
            RenderConfigBlob blob(std::string("e = {type = \"stream_capture\" name = \"movie\" "
                                              "capture_target = \"frame\" abgr_to_argb = ") +
                                  c.swap + "}");
            ResourceGenerator generator(memory);
            ModifierParseArgs args;
            args.global_resources = &globals;
            args.device = b.device.get();
            ResourceGenerator::parse_modifier(generator, generator.modifiers(), blob["e"], args);
            StreamCapture *capture = find_stream_capture(IdString32("movie").id);
            ASSERT_NE(capture, nullptr);

            RenderResourceContext *making = b.device->new_resource_context();
            // Records into a resource context, which is executed before the first run so that what
            // the capture needs is on the device by then.
            capture->begin_capture(0, *making);
            b.device->execute_resource_contexts(1, &making, 0);
            b.device->release_resource_context(making);

            ResourceGeneratorContext context;
            context.device = b.device.get();
            for (u32 r = 1; r <= c.runs; ++r) {
                const std::vector<u8> colour = run_colour(r);
                // Dividing by 255 is undone when the target stores the colour as bytes: 80 / 255
                // comes back as 80, so the pixels can be compared exactly.
                for (u32 k = 0; k < 4; ++k)
                    frame.clear_color[k] = f32(colour[k]) / 255.0f;
                RenderContext render_context(*default_allocator());
                render_context.set_packet_allocator(packets);
                render_context.begin_commands(0x100, GPU_ALL);
                render_context.set_render_target(0, &frame, 0, 0);
                render_context.clear(CLEAR_SURFACE);
                render_context.end_commands();
                // Recorded after the clear, so that the captured pixels have this run's colour.
                capture->capture(render_context, 0x200, context);
                RenderContext *list = &render_context;
                b.device->dispatch(1, &list, 0);
            }

            ASSERT_TRUE(capture->frame_ready(0));
            // Room for 4 x 2 pixels of four bytes. No expected colour contains 0xee, so a pixel
            // the read left unwritten would show.
            std::vector<u8> pixels(4 * 2 * 4, 0xee);
            const StreamCaptureRead read = capture->read_frame(0, pixels.data(), u32(pixels.size()));
            EXPECT_TRUE(read.read);
            EXPECT_EQ(read.frame, c.frame);
            std::vector<u8> expected = run_colour(c.runs);
            // Run 5's 80, 105, 205, 250 becomes 205, 105, 80, 250; green and alpha keep their
            // places.
            if (c.bgra)
                std::swap(expected[0], expected[2]);
            for (u32 p = 0; p < 8; ++p)
                EXPECT_EQ(std::vector<u8>(pixels.begin() + 4 * p, pixels.begin() + 4 * p + 4), expected) << p;

            RenderResourceContext *releasing = b.device->new_resource_context();
            // The release is recorded and executed while the capture's generator and the device
            // both still exist.
            capture->destroy(releasing);
            b.device->execute_resource_contexts(1, &releasing, 0);
            b.device->release_resource_context(releasing);
        }
        // The generator's scope has closed, and the name must no longer find a capture; the next
        // case registers "movie" again.
        EXPECT_EQ(find_stream_capture(IdString32("movie").id), nullptr);
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }
}

} // namespace stream_capture_device_test
} // namespace ironfern::test
