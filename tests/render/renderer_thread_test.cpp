/*
 * Drives the renderer loop through a real command ring and checks what comes out the other end.
 * The test thread acts as the poster, while the loop on the renderer thread hands commands to an
 * executor that logs them and verifies their payload. Sizes and payload bytes derive from a serial
 * number that poster and executor count separately, so a lost, repeated or swapped command shows
 * up as a mismatch. A gate command parks the renderer so that a test can arrange the ring's
 * contents first. The log is plain unsynchronised data, so tests stop or join the thread before
 * reading it.
 */
#include "render/renderer_thread.h"

#include "foundation/event.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "os/thread.h"
#include "render/render_command.h"
#include "render/render_command_post.h"
#include "render/render_command_ring.h"
#include "support/wait_until.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

// A command kind whose execution holds the renderer thread until the test opens the gate.
constexpr u32 GATE = 40;

// The product wraps at 32 bits before the shift, and the remainder 0 to 271 is added to 9, the
// header plus one payload byte. Serial 1 gives 10368889 % 272 = 249, so 258 bytes; serial 2 gives
// 252.
u32 size_of_serial(u32 serial)
{
    // 9 to 280 bytes, spread by a multiplicative hash so neighbours differ.
    return 9 + (serial * 2654435761u >> 8) % 272;
}

// Keeps the low eight bits of the sum. Both factors are odd, so neighbouring serials differ at
// every byte, and so does a payload shifted by fewer than 256 bytes. Serials 256 apart share a
// pattern.
char pattern_byte(u32 serial, u32 i) { return char(serial * 131 + i * 7); }

// The render interface's members that the loop works over, with an executor that checks and records what it runs.
class RendererThreadTest : public test::ThreadingTest {
protected:
    // One log entry per command, in execution order. The serial is the executor's own count, 0 for
    // stop and gate commands, and size includes the header.
    struct Executed {
        u32 kind;
        u32 serial;
        u32 size;
        bool poster_returned;
    };

    RendererThreadTest()
    {
        m_receive_buffer = static_cast<char *>(m_allocator.allocate(RENDER_RECEIVE_BUFFER_SIZE, 4).pointer);
    }

    ~RendererThreadTest() override { m_allocator.deallocate(m_receive_buffer); }

    // Returns void because ASSERT_NE needs it. An id of 0 means the thread did not start.
    void start()
    {
        m_thread_id = start_renderer_thread(m_registry, renderer_main, this);
        ASSERT_NE(m_thread_id, 0u);
    }

    // The executor counts the commands it runs; the nth must carry pattern_byte(n, i) at payload byte i.
    bool post_serial(u32 kind, u32 serial, u32 size)
    {
        // Size counts the header too, so it must be at least RENDER_COMMAND_HEADER_SIZE; a smaller
        // value would wrap to a huge payload length.
        std::vector<char> payload(size - RENDER_COMMAND_HEADER_SIZE);
        for (u32 i = 0; i < payload.size(); ++i)
            payload[i] = pattern_byte(serial, i);
        return post_render_command(m_ring, kind, payload.data(), u32(payload.size()));
    }

    static void renderer_main(void *context)
    {
        RendererThreadTest &self = *static_cast<RendererThreadTest *>(context);
        run_renderer_loop(self.m_ring, self.m_receive_buffer, self.m_stop, self.m_pool, execute, context);
    }

    // Runs on the renderer thread, called by the loop with the fixture as context.
    static void execute(void *context, const char *command)
    {
        RendererThreadTest &self = *static_cast<RendererThreadTest *>(context);
        const RenderCommandHeader header = read_render_command_header(command);
        // GATE lies within the registered range, so it is excluded by name; otherwise it would use
        // up a serial and every later payload check would be off by one.
        const bool data = header.kind >= FIRST_REGISTERED_RENDER_COMMAND && header.kind != GATE;
        const u32 serial = data ? ++self.m_serial : 0;
        // Logged before the command acts, so a gate entry is already in place when the test sees
        // m_gate_reached.
        self.m_executed.push_back({header.kind, serial, header.size, self.m_poster_returned.load()});
        if (header.kind == RENDER_COMMAND_STOP) {
            self.m_stop = 1;
        } else if (header.kind == GATE) {
            self.m_gate_reached.set();
            self.m_gate.wait();
        } else if (data) {
            for (u32 i = 0; i < header.size - RENDER_COMMAND_HEADER_SIZE; ++i)
                if (command[RENDER_COMMAND_HEADER_SIZE + i] != pattern_byte(serial, i)) {
                    ++self.m_damaged;
                    // One bad byte is enough: m_damaged counts commands, not bytes.
                    break;
                }
        }
    }

    std::vector<u32> executed_kinds() const
    {
        std::vector<u32> kinds;
        for (const Executed &e : m_executed)
            kinds.push_back(e.kind);
        return kinds;
    }

    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    RenderCommandRing m_ring{m_locked, RenderCommandRing::RENDER_INTERFACE_CAPACITY,
                             RenderCommandRing::RENDER_INTERFACE_NAME};
    char *m_receive_buffer = nullptr;
    u8 m_stop = 0;
    u32 m_thread_id = 0;
    // Written by the renderer thread only; read after it was joined or while it waits at the gate.
    std::vector<Executed> m_executed;
    u32 m_serial = 0;
    u32 m_damaged = 0;
    std::atomic<bool> m_poster_returned{false};
    Event m_gate{true, false, "gate"};
    Event m_gate_reached{true, false, "gate reached"};
};

TEST_F(RendererThreadTest, AMillionCommandsOfRandomSizesArriveInOrderAndIntact)
{
    constexpr u32 N = 1000000;
    // Room for the N data commands plus the final stop, so the log does not reallocate during the
    // run.
    m_executed.reserve(N + 1);
    start();
    EXPECT_STREQ(m_registry.thread_name(m_thread_id), RENDERER_THREAD_NAME);
    for (u32 serial = 1; serial <= N; ++serial)
        ASSERT_TRUE(post_serial(FIRST_REGISTERED_RENDER_COMMAND, serial, size_of_serial(serial)));
    stop_renderer_thread(m_ring, m_registry, m_thread_id);
    EXPECT_FALSE(m_registry.is_registered(m_thread_id));

    ASSERT_EQ(m_executed.size(), N + 1);
    // Entry i holds serial i + 1. Mismatches are summed so that one early loss gives a single
    // failure rather than up to a million; swapped commands of equal size are caught by the
    // payload check instead.
    u32 out_of_order = 0;
    for (u32 i = 0; i < N; ++i)
        out_of_order += m_executed[i].size != size_of_serial(i + 1);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(m_executed.back().kind, RENDER_COMMAND_STOP);
    EXPECT_EQ(m_damaged, 0u);
    EXPECT_TRUE(errors().empty());
}

TEST_F(RendererThreadTest, AFullRingMakesThePosterWaitUntilItIsEmpty)
{
    start();
    ASSERT_TRUE(post_serial(GATE, 0, 16));
    m_gate_reached.wait();

    // Fill the ring behind the renderer's back, as the poster it is.
    u32 queued = 0;
    // Uses try_push because a normal post would block on the full ring while the renderer is held
    // at the gate. Serials start at 1 to match the executor's count.
    for (;;) {
        const u32 serial = queued + 1;
        std::vector<char> command(size_of_serial(serial));
        write_render_command_header(command.data(), {FIRST_REGISTERED_RENDER_COMMAND, u32(command.size())});
        for (u32 i = 0; i < command.size() - RENDER_COMMAND_HEADER_SIZE; ++i)
            command[RENDER_COMMAND_HEADER_SIZE + i] = pattern_byte(serial, i);
        if (!m_ring.try_push(command.data()))
            break;
        ++queued;
    }
    ASSERT_GT(queued, 1000u);

    std::thread poster([&] {
        // Reuses the serial that was just refused. 280 is the largest size size_of_serial can
        // give, so this command cannot fit where the refused one did not.
        post_serial(FIRST_REGISTERED_RENDER_COMMAND, queued + 1, 280);
        m_poster_returned.store(true);
    });
    // The gate may open only once the poster is blocked; opened earlier, the ring could drain
    // first and the post would succeed without ever waiting.
    ASSERT_TRUE(test::wait_until([&] { return event_waiting_threads(m_ring.empty_event().handle()) == 1; }));
    m_gate.set();
    poster.join();
    stop_renderer_thread(m_ring, m_registry, m_thread_id);

    // The gate at index 0, the queued commands at 1 to queued, the blocked post at queued + 1 and
    // the stop last.
    ASSERT_EQ(m_executed.size(), queued + 3u);
    // Until the last queued command was taken the ring was not empty, so the post cannot have returned.
    for (u32 i = 1; i < queued; ++i)
        ASSERT_FALSE(m_executed[i].poster_returned) << "command " << i << " of " << queued;
    for (u32 i = 1; i <= queued; ++i)
        ASSERT_EQ(m_executed[i].size, size_of_serial(i));
    EXPECT_EQ(m_executed[queued + 1].size, 280u);
    EXPECT_EQ(m_damaged, 0u);
}

TEST_F(RendererThreadTest, TheStopCommandEndsTheLoopAndDropsWhatIsQueuedBehindIt)
{
    start();
    ASSERT_TRUE(post_serial(GATE, 0, 16));
    m_gate_reached.wait();
    // Posted while the renderer is held, so the three data commands are certain to sit behind the
    // stop when the loop reaches it.
    ASSERT_TRUE(post_render_command(m_ring, RENDER_COMMAND_STOP, nullptr, 8));
    for (u32 serial = 1; serial <= 3; ++serial)
        ASSERT_TRUE(post_serial(FIRST_REGISTERED_RENDER_COMMAND, serial, 64));
    m_gate.set();
    m_ring.empty_event().wait();
    // Joins directly, since the stop command was already posted by hand.
    m_registry.join(m_thread_id);

    EXPECT_EQ(executed_kinds(), (std::vector<u32>{GATE, RENDER_COMMAND_STOP}));
    EXPECT_FALSE(m_registry.is_registered(m_thread_id));
    EXPECT_EQ(m_ring.count(), 0u);
    EXPECT_EQ(m_ring.write_offset(), 0u);
    EXPECT_EQ(m_ring.read_offset(), 0u);
    EXPECT_FALSE(m_ring.has_data_event().wait_timeout(0));
}

TEST_F(RendererThreadTest, AnOversizedCommandIsRefusedAndTheLargestArrivesWhole)
{
    start();
    // The limit is 2056 bytes with the header, so this asks for 2057; the kind is 28 + 3 = 31, as
    // the error text shows.
    EXPECT_FALSE(post_serial(FIRST_REGISTERED_RENDER_COMMAND + 3, 1, MAX_RENDER_COMMAND_SIZE + 1));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].category, "RenderInterface");
    EXPECT_NE(errors()[0].text.find("Render command 31 of 2057 bytes"), std::string::npos) << errors()[0].text;
    EXPECT_EQ(m_ring.count(), 0u);

    // Serial 1 again: the refused command never reached the executor, so its count is still 0.
    ASSERT_TRUE(post_serial(FIRST_REGISTERED_RENDER_COMMAND, 1, MAX_RENDER_COMMAND_SIZE));
    ASSERT_TRUE(post_serial(FIRST_REGISTERED_RENDER_COMMAND, 2, 9));
    stop_renderer_thread(m_ring, m_registry, m_thread_id);
    ASSERT_EQ(m_executed.size(), 3u);
    EXPECT_EQ(m_executed[0].size, MAX_RENDER_COMMAND_SIZE);
    EXPECT_EQ(m_executed[1].size, 9u);
    EXPECT_EQ(m_damaged, 0u);
}

TEST_F(RendererThreadTest, OnASmallRingEveryCommandUpToCapacityLessEightIsPosted)
{
    // No renderer runs here; the test thread both posts and takes.
    RenderCommandRing ring(m_locked, 64, "small ring");
    // Empty at offset 28: a 56-byte command fits neither side of the positions, yet the post must not spin.
    ASSERT_TRUE(post_render_command(ring, 30, nullptr, 20));
    char destination[MAX_RENDER_COMMAND_SIZE];
    ASSERT_TRUE(ring.try_take(destination));
    // 49 payload bytes and the 8-byte header make 57, one over the limit of 64 - 8 = 56.
    EXPECT_FALSE(post_render_command(ring, 30, nullptr, 49));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].text.find("Render command 30 of 57 bytes"), std::string::npos) << errors()[0].text;
    // Exactly 56 bytes. From offset 28 there are 36 bytes to the end and 28 before it, so the post
    // succeeds only if the empty ring's positions go back to the start.
    ASSERT_TRUE(post_render_command(ring, 30, nullptr, 48));
    ASSERT_TRUE(ring.try_take(destination));
    EXPECT_EQ(read_render_command_header(destination).size, 56u);
}

TEST_F(RendererThreadTest, AnIdleRendererRunsThePoolsTasks)
{
    struct Probe {
        std::atomic<u32> thread{0};
        Event ran{true, false, "task ran"};
    } probe;
    ThreadPoolTask task{[](void *data) {
                            Probe &p = *static_cast<Probe *>(data);
                            // Stored before the event is set, so the test reads the final id once
                            // its wait returns.
                            p.thread.store(current_thread_id());
                            p.ran.set();
                        },
                        &probe, "probe"};
    // Queued before the thread starts, so the task is already pending when the loop first finds no
    // command.
    m_pool.add_tasks(&task, 1, 0);
    start();
    probe.ran.wait();
    EXPECT_EQ(probe.thread.load(), m_thread_id);
    // The probe lives on this stack frame, so the renderer has to be finished before the test
    // returns.
    stop_renderer_thread(m_ring, m_registry, m_thread_id);
    EXPECT_EQ(executed_kinds(), (std::vector<u32>{RENDER_COMMAND_STOP}));
}

TEST_F(RendererThreadTest, StoppingARendererThatNeverStartedReturns)
{
    ASSERT_TRUE(post_serial(FIRST_REGISTERED_RENDER_COMMAND, 1, 32));
    // 0 is the id of a thread that failed to start. Nobody will take the queued command, so the
    // stop must empty the ring itself instead of waiting for a renderer.
    stop_renderer_thread(m_ring, m_registry, 0);
    EXPECT_EQ(m_ring.count(), 0u);
}

} // namespace
} // namespace ironfern
