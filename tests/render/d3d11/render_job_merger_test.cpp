// The render-job merger on sort entries and job records built in memory, over an initialised device on the CPU
// stand-in: which slots end up holding what, the instance buffer read back after its update ran, the rebuilt jobs'
// constants, and the device's two pass queries.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - dispatch_draws_a_merged_run_once_and_jobs_that_cannot_merge_as_they_are: reads the draw log.
#include "render_job_merger_fixture.h"
#include "on_each_device.h"

#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "platform/d3d11/cpu_device_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ironfern::render_job_merger_test {

using test::MergerBench;

// An entry of a case: a mergeable job of shader 1 unless said otherwise.
struct In {
    char what; // 'M' mergeable job, 'P' plain job, 'Z' mergeable without constants, 'S' 24-byte stride pass,
               // 'R' mergeable key on a resource update, 'C' a command stream without bit 19
    u64 high;
    i64 batch = 0;
    u32 pass = 1;
    // Read only for 'S', where it makes two otherwise equal sort keys differ.
    u32 depth = 0;
};

// Builds the entry for one letter, with constants filled from the seed so that each job can be
// recognised in the merged buffer. A letter without a case of its own is treated as 'M'.
RenderContextEntry make_entry(MergerBench &b, const In &in, u32 seed)
{
    switch (in.what) {
    case 'P': return b.job(MergerBench::key(in.high, in.pass, false), b.SHADER, in.batch, seed);
    case 'Z': return b.job(MergerBench::key(in.high, in.pass, true), b.SHADER, in.batch, seed, 0);
    case 'S': return b.job(MergerBench::key(in.high, in.pass, true, in.depth), b.ODD_STRIDE_SHADER, in.batch, seed);
    // The key and packet are those of a mergeable job and only the flags differ, so this entry
    // shows that the mergeable bit alone does not make an entry a job.
    case 'R': {
        RenderContextEntry e = b.job(MergerBench::key(in.high, in.pass, true), b.SHADER, in.batch, seed);
        e.flags = ENTRY_RESOURCE_UPDATE | QUEUE_GRAPHICS;
        return e;
    }
    // Borrows only the packet of a job; shader 0 is there to fill the argument.
    case 'C':
        return {MergerBench::key(in.high, 0, false), b.job(0, 0, 0, seed).packet,
                ENTRY_COMMAND_STREAM | QUEUE_GRAPHICS};
    default: return b.job(MergerBench::key(in.high, in.pass, true), b.SHADER, in.batch, seed);
    }
}

class RenderJobMergerOnEachDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(RenderJobMergerOnEachDevice);

TEST_P(RenderJobMergerOnEachDevice, slots_after_merging_hold_the_update_the_instanced_jobs_and_what_could_not_merge)
{
    struct Case {
        const char *what;
        std::vector<In> in;
        std::vector<std::string> out; // per slot: its chain of U (buffer update), Jn (job of n instances, /p when its
                                      // pass is not 1), K (the entry handed in), or - (empty)
        u32 groups;
        u32 warnings;
    };
    // The update takes the first slot of the first group, so that group has one packet more than
    // its jobs need. With three batch keys in three slots, four packets must fit: U, J1, then
    // J1>J1 chained in the last slot. When four equal jobs stand in a later group they become J4
    // and leave three empty slots. An entry that cannot merge keeps its slot and splits the run
    // around it, which is why one 'Z' between two 'M' entries gives two groups.
    const Case cases[] = {
        {"no entry with bit 19", {{'P', 1}, {'C', 2}, {'P', 3}}, {"K", "K", "K"}, 0, 0},
        {"n jobs of one batch key behind a first group",
         {{'M', 1, 7}, {'M', 2, 5}, {'M', 2, 5}, {'M', 2, 5}, {'M', 2, 5}},
         {"U>J1", "J4", "-", "-", "-"},
         2,
         0},
        {"n batch keys in the first group: the last is chained behind the last slot",
         {{'M', 1, 3}, {'M', 1, -1}, {'M', 1, 2}},
         {"U", "J1", "J1>J1"},
         1,
         0},
        {"a plain entry between two runs splits them",
         {{'M', 1, 1}, {'M', 1, 1}, {'P', 1, 1}, {'M', 1, 1}, {'M', 1, 1}},
         {"U", "J2", "K", "J2", "-"},
         2,
         0},
        {"a mergeable run at the very end",
         {{'P', 0}, {'M', 1, 4}, {'M', 1, 4}, {'M', 1, 4}},
         {"K", "U", "J3", "-"},
         1,
         0},
        {"jobs without constants, odd strides and non-jobs keep their slots",
         {{'M', 1, 1}, {'Z', 1, 1}, {'M', 1, 1}, {'S', 1, 1}, {'S', 1, 1, 1, 5}, {'R', 1, 1}},
         {"U>J1", "K", "J1", "K", "K", "K"},
         2,
         1},
        {"two passes of one batch key stay two jobs, each under its own key",
         {{'M', 1, 6, 1}, {'M', 1, 6, 2}},
         {"U>J1", "J1/2"},
         1,
         0},
        {"groups opened and closed around entries that cannot merge",
         {{'Z', 1, 1}, {'M', 1, 1}, {'M', 1, 1}, {'P', 2}, {'M', 2, 1}, {'Z', 2, 1}, {'M', 3, 2}, {'M', 3, 2}},
         {"K", "U", "J2", "K", "J1", "K", "J2", "-"},
         3,
         0},
        {"two passes, more slots than jobs",
         {{'M', 1, 6, 2}, {'M', 1, 6, 1}, {'M', 1, 6, 1}},
         {"U", "J2", "J1/2"},
         1,
         0},
    };
    for (const Case &c : cases) {
        // A new bench for each case, so that the message count and the buffer size start fresh and
        // belong to this case alone.
        MergerBench b;
        std::vector<RenderContextEntry> handed;
        Array<RenderContextEntry> sorted(b.memory);
        for (u32 i = 0; i < c.in.size(); ++i) {
            // merge rewrites the sorted array in place, so a second copy of the entries is kept;
            // describe recognises an untouched entry by finding its packet in that copy. Seeds
            // start at 1, which makes every constant at least 1000 and distinct from zeroed
            // memory.
            handed.push_back(make_entry(b, c.in[i], i + 1));
            sorted.push_back(handed.back());
        }
        RenderJobMerger &merger = *b.device.merger();
        merger.merge(sorted);
        EXPECT_EQ(b.describe(sorted, handed), c.out) << c.what;
        EXPECT_EQ(merger.groups().size(), c.groups) << c.what;
        EXPECT_EQ(merger.tasks_run() != 0, c.groups != 0) << c.what << ": tasks run only when something merges";
        if (c.groups == 0) {
            EXPECT_EQ(merger.buffer().size, 0u) << c.what << ": no buffer update";
        }
        EXPECT_EQ(b.bench.messages_in("RenderJobMerger").size(), c.warnings) << c.what;
        // Every slot keeps its flags.
        for (u32 i = 0; i < sorted.size(); ++i) {
            // The slot that starts with the update is the exception, since it no longer stands for
            // the job handed in there. Emptied slots are checked too.
            if (c.out[i][0] != 'U') {
                EXPECT_EQ(sorted[i].flags, handed[i].flags) << c.what << " slot " << i;
            }
        }
        // Comes after the last look at the groups and the buffer, as in the other tests that call
        // merge themselves.
        merger.end_dispatch();
    }
}

TEST_P(RenderJobMergerOnEachDevice, the_instance_buffer_holds_every_instance_at_its_slot_and_rebuilt_jobs_point_at_it)
{
    MergerBench b;
    // Group 1: batch key 2 (seeds 1, 2, 3) and batch key 1 (seeds 4, 5), interleaved; group 2: the 32-byte pass.
    const In in[] = {{'M', 1, 2}, {'M', 1, 1}, {'M', 1, 2}, {'M', 1, 1}, {'M', 1, 2}, {'M', 2, 9, 2}, {'M', 2, 9, 2}};
    std::vector<RenderContextEntry> handed;
    Array<RenderContextEntry> sorted(b.memory);
    for (u32 i = 0; i < 7; ++i) {
        handed.push_back(make_entry(b, in[i], i + 1));
        sorted.push_back(handed.back());
    }
    // Copied before the merge, both to prove afterwards that the recorded jobs were not written
    // and to serve as the base of the expected rebuilt payloads.
    std::vector<std::vector<u8>> originals;
    for (const RenderContextEntry &e : handed)
        originals.push_back(MergerBench::payload_bytes(e.packet));

    RenderJobMerger &merger = *b.device.merger();
    merger.merge(sorted);
    // Five jobs with two batch keys leave U, J2, J3 and two empty slots; the second group needs no
    // room for an update and starts directly with its job. The check is fatal because the slots
    // are indexed by these positions below.
    ASSERT_EQ(b.describe(sorted, handed), (std::vector<std::string>{"U", "J2", "J3", "-", "-", "J2/2", "-"}));
    // Batch key 1 first: element 0 (seeds 2 and 4 at bytes 0 and 96), then element 12 (seeds 1, 3 and 5 at 192, 288
    // and 384), then the second group's 32-byte slots from element 30.
    EXPECT_EQ(merger.buffer().size, 544u);
    // merge only prepares the update; the instance data reaches the buffer when the packet is
    // executed. Running it alone keeps the draws out of this test. The size is five instances of
    // 96 bytes and two of 32, 480 + 64 = 544.
    b.execute_update(sorted[0]);
    const std::vector<u8> buffer = b.merged_buffer_bytes();
    ASSERT_EQ(buffer.size(), 544u);

    struct Slot {
        u32 seed, offset;
        bool wide; // the 96-byte pass: matrix, vector and scalar; else the scalar alone at 0
    };
    // Ordered by buffer offset, not by seed: jobs are grouped by batch key, and within one key
    // they keep the order they were handed in, so seeds 2 and 4 come before 1, 3 and 5.
    const Slot slots[] = {{2, 0, true},   {4, 96, true},   {1, 192, true}, {3, 288, true},
                          {5, 384, true}, {6, 480, false}, {7, 512, false}};
    for (const Slot &s : slots) {
        const f32 *at = reinterpret_cast<const f32 *>(buffer.data() + s.offset);
        if (s.wide) {
            // Source float r * 4 + c must land at c * 4 + r. For seed 2, row 1 and column 0, the
            // value 2004 (source float 4) is expected at float 1.
            for (u32 r = 0; r < 4; ++r)
                for (u32 c = 0; c < 4; ++c)
                    EXPECT_EQ(at[c * 4 + r], MergerBench::constant(s.seed, r * 4 + c))
                        << "seed " << s.seed << ": the matrix arrives transposed";
            // Floats 16 to 19 are the vector and 20 the scalar, both copied unchanged. Floats 21
            // to 23 only fill the stride up to 96 bytes and are not checked.
            for (u32 i = 16; i < 21; ++i)
                EXPECT_EQ(at[i], MergerBench::constant(s.seed, i)) << "seed " << s.seed << " float " << i;
        } else {
            // The narrow pass maps source byte 80, which is float 20, to the start of its 32-byte
            // slot.
            EXPECT_EQ(at[0], MergerBench::constant(s.seed, 20)) << "seed " << s.seed;
        }
    }

    struct Job {
        // The representative is the seed of the run's first job, whose payload the rebuilt job
        // copies. Seeds count from 1, hence the minus one when it is used as an index.
        u32 slot, representative, instances;
        f32 first_element;
        u32 float_offsets; // how many first-element offsets the pass lists
    };
    // First elements count 16-byte units: the run at byte 192 starts at element 12 and the one at
    // byte 480 at element 30.
    for (const Job &j : {Job{1, 2, 2, 0.0f, 2}, Job{2, 1, 3, 12.0f, 2}, Job{5, 6, 2, 30.0f, 1}}) {
        const std::vector<u8> payload = MergerBench::payload_bytes(sorted[j.slot].packet);
        // Starting from the whole original payload and patching only the fields that may change
        // makes the comparison catch a stray write anywhere else.
        std::vector<u8> expected = originals[j.representative - 1];
        DrawRecord record;
        std::memcpy(&record, payload.data(), sizeof record);
        EXPECT_EQ(record.instance_count, j.instances) << "slot " << j.slot;
        std::memcpy(expected.data() + offsetof(DrawRecord, instance_count), &j.instances, 4);
        const u32 handle = merger.buffer().handle;
        std::memcpy(expected.data() + MergerBench::CONSTANTS + 96, &handle, 4);
        // The wide pass lists offsets 100 and 104 and the narrow one only 100, so the loop patches
        // two floats or one.
        for (u32 k = 0; k < j.float_offsets; ++k)
            std::memcpy(expected.data() + MergerBench::CONSTANTS + 100 + 4 * k, &j.first_element, 4);
        EXPECT_EQ(payload, expected) << "slot " << j.slot << ": only the count, handle and first element change";
        EXPECT_EQ(sorted[j.slot].sort_key, handed[j.representative - 1].sort_key) << "slot " << j.slot;
    }
    for (u32 i = 0; i < 7; ++i)
        EXPECT_EQ(MergerBench::payload_bytes(handed[i].packet), originals[i])
            << "the recorded job " << i << " is read only";
    merger.end_dispatch();
}

// Goes through the device's dispatch instead of calling merge directly, so it covers the merger's
// place in the frame: nine recorded jobs must end in four draws.
TEST(RenderJobMerger, dispatch_draws_a_merged_run_once_and_jobs_that_cannot_merge_as_they_are)
{
    MergerBench b;
    RenderContext *context = b.device.new_render_context();
    ASSERT_NE(context, nullptr);
    // Six equal jobs that can merge, followed by one without constants and two with a 24-byte
    // stride, which must each be drawn alone.
    for (u32 i = 0; i < 6; ++i)
        context->entries().push_back(make_entry(b, {'M', 1, 3}, i + 1));
    context->entries().push_back(make_entry(b, {'Z', 1, 3}, 7));
    context->entries().push_back(make_entry(b, {'S', 2, 3}, 8));
    context->entries().push_back(make_entry(b, {'S', 2, 3}, 9));
    // Cleared right before the dispatch so that the log holds only draws made by it.
    cpu_context_of(b.device.immediate_context())->clear_logs();
    b.device.dispatch(1, &context, 0);
    b.device.release_render_context(context);

    const CpuDrawLog &draws = cpu_context_of(b.device.immediate_context())->draw_log();
    std::vector<u32> instances;
    for (std::size_t i = 0; i < draws.size(); ++i) {
        instances.push_back(draws[i].counts.instance_count);
        // Every job asks for 30 vertices, and merging may change the instance count only.
        EXPECT_EQ(draws[i].counts.vertex_or_index_count, 30u) << "draw " << i;
    }
    EXPECT_EQ(instances, (std::vector<u32>{6, 1, 1, 1}));
}

TEST_P(RenderJobMergerOnEachDevice, eight_workers_give_what_the_renderer_thread_alone_gives)
{
    MergerBench b;
    std::vector<RenderContextEntry> handed;
    // 48 groups of 1 to 95 jobs with up to 7 batch keys each, two passes, and plain entries between some of them.
    for (u32 g = 0; g < 48; ++g) {
        // The sizes vary widely, for example 1 job for g = 0 and 38 for g = 1, so the work splits
        // unevenly between tasks. The batch key and the pass change from job to job, which leaves
        // real sorting to do in the larger groups.
        for (u32 k = 0; k < 1 + (g * 37) % 95; ++k)
            handed.push_back(
                make_entry(b, {'M', g + 1, i64((k * 13 + g) % 7), 1 + (k + g) % 2}, u32(handed.size() + 1)));
        if (g % 5 == 0)
            handed.push_back(make_entry(b, {'P', g + 1}, u32(handed.size() + 1)));
    }
    // Allocator, registry, pool and merger are declared in the order they depend on each other, so
    // they are destroyed in reverse: the merger goes before the pool it runs on, and the pool
    // before its registry.
    ProxyAllocator thread_allocator{"merger_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 8, threads, 0};
    RenderJobMerger parallel(b.device, b.memory, &pool);

    std::vector<std::vector<std::string>> slots;
    std::vector<std::vector<u8>> buffers;
    // Both mergers get the same recorded packets one after the other. That works because merge
    // reads the packets without writing them and each round fills its own sorted array.
    for (RenderJobMerger *merger : {b.device.merger(), &parallel}) {
        Array<RenderContextEntry> sorted(b.memory);
        for (const RenderContextEntry &e : handed)
            sorted.push_back(e);
        merger->merge(sorted);
        slots.push_back(b.describe(sorted, handed));
        // Slot 0 holds the update because the first entry handed in is mergeable.
        b.execute_update(sorted[0]);
        buffers.push_back(b.merged_buffer_bytes(*merger));
        merger->end_dispatch();
    }
    EXPECT_EQ(slots[0], slots[1]);
    EXPECT_EQ(buffers[0], buffers[1]);
    // A buffer that cannot be found reads back as empty, so two failures would compare equal
    // without this check.
    EXPECT_FALSE(buffers[1].empty());
}

TEST_P(RenderJobMergerOnEachDevice,
       a_large_group_orders_batch_keys_as_signed_then_by_pass_and_keeps_each_keys_jobs_in_order)
{
    MergerBench b;
    // Keys that differ in every byte, in the sign and only in the pass; 600 jobs take several update tasks.
    const i64 batch_keys[] = {INT64_MAX, -1, 256, 0, INT64_MIN, 255, i64(1) << 40, -257, 1, i64(1) << 56};
    // Since 7 and 10 share no factor, every block of ten jobs visits each batch key once, and the
    // pass alternates from block to block. Each key therefore gets 60 jobs, 30 in each pass, which
    // makes 20 runs.
    constexpr u32 JOBS = 600;
    std::vector<RenderContextEntry> handed;
    struct Job {
        i64 batch;
        u32 pass, seed;
    };
    std::vector<Job> expected;
    for (u32 j = 0; j < JOBS; ++j) {
        const Job job{batch_keys[(j * 7) % 10], 1 + (j / 10) % 2, j + 1};
        handed.push_back(make_entry(b, {'M', 1, job.batch, job.pass}, job.seed));
        expected.push_back(job);
    }
    // The reference order, computed independently of the merger. It has to be stable because jobs
    // with equal key and pass keep the order they were handed in, and signed because negative keys
    // come before 0.
    std::stable_sort(expected.begin(), expected.end(), [](const Job &x, const Job &y) {
        return x.batch != y.batch ? x.batch < y.batch : x.pass < y.pass;
    });
    // The slots: the update, one job per batch key and pass, then empty slots; each job's first element is the
    // running offset of the instances before it (96 bytes in pass 1, 32 in pass 2) over 16.
    std::vector<std::string> slots{"U"};
    // One entry per rebuilt job, whereas offsets has one per instance; both are indexed separately
    // below.
    std::vector<f32> first_elements;
    std::vector<u32> offsets;
    u32 offset = 0;
    for (u32 k = 0; k < JOBS; ++k) {
        const Job &job = expected[k];
        // A new run begins where the key or the pass changes. The test for k == 0 comes first so
        // that expected[k - 1] is never read before the start.
        if (k == 0 || job.batch != expected[k - 1].batch || job.pass != expected[k - 1].pass) {
            u32 n = 0;
            while (k + n < JOBS && expected[k + n].batch == job.batch && expected[k + n].pass == job.pass)
                ++n;
            slots.push_back("J" + std::to_string(n) + (job.pass == 2 ? "/2" : ""));
            // The division is exact because both strides are multiples of 16. After the first run
            // of 30 instances of 96 bytes the offset is 2880, so the second job starts at element
            // 180.
            first_elements.push_back(f32(offset / 16));
        }
        offsets.push_back(offset);
        offset += job.pass == 1 ? 96 : 32;
    }
    // One update and 20 jobs fill 21 slots; the other 579 must be empty.
    slots.resize(JOBS, "-");

    ProxyAllocator thread_allocator{"merger_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 8, threads, 0};
    RenderJobMerger parallel(b.device, b.memory, &pool);
    for (RenderJobMerger *merger : {b.device.merger(), &parallel}) {
        const char *who = merger == &parallel ? "with workers" : "alone";
        Array<RenderContextEntry> sorted(b.memory);
        for (const RenderContextEntry &e : handed)
            sorted.push_back(e);
        merger->merge(sorted);
        // Fatal on a mismatch, because the loop below reads a rebuilt job from each slot that this
        // check confirms.
        ASSERT_EQ(b.describe(sorted, handed), slots) << who;
        for (u32 s = 0; s < first_elements.size(); ++s) {
            f32 first;
            // Byte 100 of the constants is the first offset listed by both passes. Slot 0 is the
            // update, so job s sits in slot s + 1.
            std::memcpy(&first, sorted[s + 1].packet->payload() + MergerBench::CONSTANTS + 100, 4);
            EXPECT_EQ(first, first_elements[s]) << who << " slot " << s + 1;
        }
        ASSERT_EQ(merger->buffer().size, offset) << who;
        b.execute_update(sorted[0]);
        const std::vector<u8> buffer = b.merged_buffer_bytes(*merger);
        ASSERT_EQ(buffer.size(), offset) << who;
        for (u32 k = 0; k < JOBS; ++k) {
            const f32 *at = reinterpret_cast<const f32 *>(buffer.data() + offsets[k]);
            const u32 seed = expected[k].seed;
            // Three samples identify a wide instance: float 0, float 1, which holds source float 4
            // because the matrix is transposed, and the scalar at float 20. A narrow instance
            // holds only that scalar.
            if (expected[k].pass == 1) {
                EXPECT_EQ(at[0], MergerBench::constant(seed, 0)) << who << " instance " << k;
                EXPECT_EQ(at[1], MergerBench::constant(seed, 4)) << who << " instance " << k;
                EXPECT_EQ(at[20], MergerBench::constant(seed, 20)) << who << " instance " << k;
            } else {
                EXPECT_EQ(at[0], MergerBench::constant(seed, 20)) << who << " instance " << k;
            }
        }
        merger->end_dispatch();
    }
}

TEST_P(RenderJobMergerOnEachDevice,
       groups_sorted_in_zero_one_two_or_nine_passes_lay_out_their_instances_in_stable_key_order)
{
    MergerBench b;
    // Per group: its job count and each job's batch key and pass. The sorts of neighbouring groups end in different
    // tables, and the update tasks (256 jobs each) start inside a group.
    struct Group {
        const char *name;
        u32 jobs;
        // Plain function pointers, so the lambdas in the table must not capture anything.
        i64 (*batch)(u32);
        u32 (*pass)(u32);
    };
    // The columns choose which bytes of the keys differ within a group. Keys -1 and 0 differ in
    // all eight bytes and, with the pass, in nine places, while equal keys differ in none. The
    // counts add up to 612, so tasks of 256 jobs begin at jobs 256 and 512, inside the third and
    // the eighth group.
    const Group groups[] = {
        {"one byte differs", 100, [](u32 j) { return i64(j % 5); }, [](u32) { return 1u; }},
        {"two bytes differ", 100, [](u32 j) { return i64((j % 3) * 256 + j % 4); }, [](u32) { return 1u; }},
        {"sign and pass differ", 80, [](u32 j) { return i64(j % 2) - 1; }, [](u32 j) { return 1 + (j / 3) % 2; }},
        {"all equal", 70, [](u32) { return i64(7); }, [](u32) { return 1u; }},
        {"few jobs", 10, [](u32 j) { return i64(9 - j % 4); }, [](u32) { return 1u; }},
        {"few jobs, pass differs", 12, [](u32 j) { return i64(3 - j % 2); }, [](u32 j) { return 2 - (j / 3) % 2; }},
        {"one byte, after a small group", 90, [](u32 j) { return i64(200 - j % 6); }, [](u32) { return 1u; }},
        {"only the second byte differs", 72, [](u32 j) { return i64((2 - j % 3) * 256 + 5); }, [](u32) { return 1u; }},
        {"runs of every length from 1 to 12 jobs",
         78,
         [](u32 j) {
             // Finds the run that job j belongs to when run t has t + 1 jobs: job 0 gives 0, jobs
             // 1 and 2 give 1, jobs 3 to 5 give 2. With 78 jobs, 12 * 13 / 2, the last run is
             // exactly 12 long.
             i64 t = 0;
             while ((t + 1) * (t + 2) / 2 <= i64(j))
                 ++t;
             return t;
         },
         [](u32) { return 1u; }},
    };
    struct Job {
        i64 batch;
        u32 pass, seed;
    };
    std::vector<RenderContextEntry> handed;
    std::vector<Job> expected;
    std::vector<std::string> expected_group;
    for (u32 g = 0; g < std::size(groups); ++g) {
        std::vector<Job> jobs;
        for (u32 j = 0; j < groups[g].jobs; ++j) {
            // The seed counts through all groups, so an instance that ends up in a neighbouring
            // group's range is noticed as well.
            const Job job{groups[g].batch(j), groups[g].pass(j), u32(handed.size() + 1)};
            handed.push_back(make_entry(b, {'M', g + 1, job.batch, job.pass}, job.seed));
            jobs.push_back(job);
        }
        // Sorted within the group only. The groups are appended in their order of appearance,
        // because jobs never move from one group to another.
        std::stable_sort(jobs.begin(), jobs.end(), [](const Job &x, const Job &y) {
            return x.batch != y.batch ? x.batch < y.batch : x.pass < y.pass;
        });
        expected.insert(expected.end(), jobs.begin(), jobs.end());
        // Repeats the group's name for each of its instances so that a failure can say which case
        // it belongs to.
        expected_group.insert(expected_group.end(), jobs.size(), groups[g].name);
    }

    Array<RenderContextEntry> sorted(b.memory);
    for (const RenderContextEntry &e : handed)
        sorted.push_back(e);
    b.device.merger()->merge(sorted);
    b.execute_update(sorted[0]);
    const std::vector<u8> buffer = b.merged_buffer_bytes();
    u32 offset = 0;
    for (u32 k = 0; k < expected.size(); ++k) {
        // Checked before the copy, and fatal, so that a buffer that came out too small is not read
        // past its end.
        ASSERT_LE(offset + 4, buffer.size()) << expected_group[k];
        f32 first;
        std::memcpy(&first, buffer.data() + offset, 4);
        // The first float tells the instance apart in either layout: the matrix corner, source
        // float 0, in pass 1 and the scalar, source float 20, in pass 2.
        EXPECT_EQ(first, MergerBench::constant(expected[k].seed, expected[k].pass == 1 ? 0 : 20))
            << expected_group[k] << ", instance " << k;
        offset += expected[k].pass == 1 ? 96 : 32;
    }
    // After the last instance the running offset must equal the size, which rules out gaps or
    // extra slots at the end.
    EXPECT_EQ(buffer.size(), offset);
    b.device.merger()->end_dispatch();
}

TEST_P(RenderJobMergerOnEachDevice,
       a_job_whose_constants_end_early_gets_the_copies_that_fit_and_its_neighbours_all_of_theirs)
{
    MergerBench b;
    // One batch key; the wide pass copies a matrix (source 0), a vector (64) and a scalar (80). The payload ends 128
    // bytes past the usual constants: constants 48 bytes later leave room for the matrix and the vector, 64 bytes
    // later for the matrix alone.
    struct Job {
        u32 constants;
        u32 fits; // copies that fit: 3 all, 2 matrix and vector, 1 the matrix
    };
    const Job jobs[] = {{96, 3}, {144, 2}, {160, 1}, {96, 3}, {160, 1}, {96, 3}};
    std::vector<RenderContextEntry> handed;
    Array<RenderContextEntry> sorted(b.memory);
    for (u32 i = 0; i < std::size(jobs); ++i) {
        // The bench writes the floats at byte 96 whatever offset is passed, so a later offset
        // makes the job's constants begin partway through them. Of the 224 payload bytes, 80
        // remain after 144 and 64 after 160.
        handed.push_back(b.job(MergerBench::key(1, 1, true), b.SHADER, 4, i + 1, jobs[i].constants));
        sorted.push_back(handed.back());
    }
    b.device.merger()->merge(sorted);
    // A short job still joins the run; only the copies that do not fit are left out.
    ASSERT_EQ(b.describe(sorted, handed), (std::vector<std::string>{"U", "J6", "-", "-", "-", "-"}));
    b.execute_update(sorted[0]);
    const std::vector<u8> buffer = b.merged_buffer_bytes();
    // Each instance keeps its full 96-byte slot, however few copies fit, so its neighbours do not
    // shift.
    ASSERT_EQ(buffer.size(), 6u * 96);
    for (u32 i = 0; i < std::size(jobs); ++i) {
        const f32 *at = reinterpret_cast<const f32 *>(buffer.data() + 96 * i);
        // Offset 144 gives float 12 and offset 160 gives float 16, whose matrix then ends exactly
        // at float 31, the last one written.
        const u32 first = (jobs[i].constants - MergerBench::CONSTANTS) / 4; // the float the job's constants start at
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = 0; c < 4; ++c)
                EXPECT_EQ(at[c * 4 + r], MergerBench::constant(i + 1, first + r * 4 + c)) << "job " << i;
        // Parts whose copy did not fit are left unchecked: the test fixes no value for them.
        if (jobs[i].fits >= 2) {
            for (u32 k = 16; k < 20; ++k)
                EXPECT_EQ(at[k], MergerBench::constant(i + 1, first + k)) << "job " << i << " float " << k;
        }
        if (jobs[i].fits == 3) {
            EXPECT_EQ(at[20], MergerBench::constant(i + 1, first + 20)) << "job " << i;
        }
    }
    b.device.merger()->end_dispatch();
}

TEST_P(RenderJobMergerOnEachDevice, without_packet_memory_every_group_keeps_its_entries_as_handed_in)
{
    MergerBench b;
    const In in[] = {{'M', 1, 2}, {'M', 1, 1}, {'M', 1, 2}, {'P', 2}, {'M', 3, 5}, {'Z', 3, 5}, {'M', 3, 5}};
    std::vector<RenderContextEntry> handed;
    Array<RenderContextEntry> sorted(b.memory);
    for (u32 i = 0; i < std::size(in); ++i) {
        handed.push_back(make_entry(b, in[i], i + 1));
        sorted.push_back(handed.back());
    }
    // Group contexts get no packet memory: no group can record its rebuilt jobs.
    b.device.set_frame_packet_allocator(nullptr);
    RenderJobMerger &merger = *b.device.merger();
    merger.merge(sorted);
    // Restored directly after the merge, before any check, so the device has its packet allocator
    // again for the rest of the test and for shutdown.
    b.device.set_frame_packet_allocator(b.packets.get());
    EXPECT_TRUE(merger.groups().empty());
    EXPECT_EQ(merger.buffer().size, 0u);
    // The plain entry and the job without constants split the seven entries into three groups:
    // slots 0 to 2, slot 4 and slot 6.
    EXPECT_EQ(b.bench.messages_in("RenderJobMerger").size(), 3u) << "one error per group";
    ASSERT_EQ(sorted.size(), handed.size());
    for (u32 i = 0; i < handed.size(); ++i) {
        EXPECT_EQ(sorted[i].sort_key, handed[i].sort_key) << "slot " << i;
        EXPECT_EQ(sorted[i].packet, handed[i].packet) << "slot " << i;
        EXPECT_EQ(sorted[i].flags, handed[i].flags) << "slot " << i;
    }
    merger.end_dispatch();
}

TEST_P(RenderJobMergerOnEachDevice,
       the_device_makes_the_merger_with_an_empty_dynamic_float4_buffer_and_shutdown_frees_both)
{
    MergerBench b;
    ASSERT_NE(b.device.merger(), nullptr);
    // Copied out now because the merger, and the buffer description in it, are gone after the
    // shutdown below.
    const u32 handle = b.device.merger()->buffer().handle;
    RawBufferRecord *record = b.device.resource_manager().raw_buffer(handle);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(b.device.merger()->buffer().element_format, 1u);
    EXPECT_EQ(b.device.merger()->buffer().updatable, 2u);
    // The bench's destructor shuts the device down once more, so shutdown has to cope with being
    // called twice.
    b.device.shutdown();
    EXPECT_EQ(b.device.merger(), nullptr);
    EXPECT_EQ(b.device.resource_manager().raw_buffer(handle), nullptr);
}

TEST_P(RenderJobMergerOnEachDevice, the_device_reads_the_pass_a_key_selects_and_writes_only_inside_the_job)
{
    MergerBench b;
    struct Case {
        u32 shader;
        u64 key;
        u32 count, stride;
    };
    // With key mode 0 the pass is the number in the low three bits, counted from 1, and the
    // mergeable bit does not disturb it. With key mode 1 the low bits are ignored, so key 2
    // selects no pass there. Where no pass is found, count and stride are both 0.
    const Case cases[] = {
        {b.SHADER, 1, 3, 96},
        {b.SHADER, 2 | SORT_KEY_MERGEABLE, 1, 32},
        {b.SHADER, 0, 0, 0},                          // no pass
        {b.SHADER, 3, 0, 0},                          // past the passes
        {b.HIGH_KEY_SHADER, u64(2) << 52 | 1, 1, 48}, // key mode 1 reads bits 52-54
        {b.HIGH_KEY_SHADER, 2, 0, 0},
        {0x0a000077, 1, 0, 0}, // unknown shader
    };
    for (const Case &c : cases) {
        const ShaderInstanceInfo info = b.device.shader_variable_info(c.shader, c.key);
        EXPECT_EQ(info.variable_count, c.count) << std::hex << c.shader << " " << c.key;
        EXPECT_EQ(info.stride, c.stride) << std::hex << c.shader << " " << c.key;
        // The pointer must be null exactly when the count is 0, so a caller may test either one.
        EXPECT_EQ(info.variables != nullptr, c.count != 0) << std::hex << c.shader << " " << c.key;
    }

    // The high-key shader's pass 2 writes its handle at 120 and floats at 0, 124 and (past the list end) 4; with 128
    // bytes of constants, 124 is the last that fits and the one at 126 would not.
    RenderContextEntry e = b.job(u64(2) << 52, b.HIGH_KEY_SHADER, 0, 1);
    std::vector<u8> before = MergerBench::payload_bytes(e.packet);
    char *payload = e.packet->payload();
    b.device.write_shader_constants({b.HIGH_KEY_SHADER, e.sort_key, payload, MergerBench::PAYLOAD, 0x07000005, 7});
    // Three writes are expected. The offset 4 stands behind the end marker, so the float there
    // must keep its old value, which the comparison of the whole payload confirms.
    std::vector<u8> expected = before;
    const u32 handle = 0x07000005;
    const f32 seven = 7.0f;
    std::memcpy(expected.data() + MergerBench::CONSTANTS + 120, &handle, 4);
    std::memcpy(expected.data() + MergerBench::CONSTANTS + 0, &seven, 4);
    std::memcpy(expected.data() + MergerBench::CONSTANTS + 124, &seven, 4);
    EXPECT_EQ(MergerBench::payload_bytes(e.packet), expected);

    // Without constants of its own the job's header is not written.
    RenderContextEntry z = b.job(u64(2) << 52, b.HIGH_KEY_SHADER, 0, 1, 0);
    // This job's constants offset is 0. Taken as a position, it would put the float for offset 0
    // onto the start of the DrawRecord, so the payload must stay as it was.
    before = MergerBench::payload_bytes(z.packet);
    b.device.write_shader_constants({b.HIGH_KEY_SHADER, z.sort_key, z.packet->payload(), MergerBench::PAYLOAD, 1, 7});
    EXPECT_EQ(MergerBench::payload_bytes(z.packet), before);
}

} // namespace ironfern::render_job_merger_test
