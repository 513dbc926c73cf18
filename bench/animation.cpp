// Clip sampling and two-clip blending in bones per second, next to a scalar reference (support/scalar_clip_reference.h)
// that runs the same characters:
//   - the engine's pieces on one thread: sample_clip for each of a character's two clips, then copy_pose and
//     blend_into_average;
//   - the engine's systems over a JobManager of 1 and of 8 threads: AnimationPlayer::update samples every clip in its
//     job, AnimationBlenderSystem::update blends them in its own;
//   - the reference, character by character on one thread, and split the same way over the same job manager.
// Every character plays two of eight clips (64 bones, 2 s, compressed keys at 30 per second per channel) at its own
// time, advancing 1/60 s a frame. Before any timing the engine and the reference must agree on every bone of every
// clip at 200 times between keys, and the 8-thread systems must give the 1-thread poses bit for bit; otherwise the
// program says where they differ and prints no figure.
// Output bones are the bones of blended poses; sampled bones count both clips (twice as many). Each figure is the
// median of interleaved repetitions, so a change of load shifts the engine and the reference alike.
#include "animation/animation_blender.h"
#include "animation/animation_blender_system.h"
#include "animation/animation_player.h"
#include "animation/animation_pose.h"
#include "animation/animation_resource.h"
#include "animation/clip_decoder.h"
#include "animation/pose_operations.h"
#include "animation/sample_clip.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "scene/scene_graph.h"
#include "support/clip_agreement.h"
#include "support/malloc_allocator.h"
#include "support/scalar_clip_reference.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench_animation {

using namespace ironfern;
using bench_support::ReferenceBone;

constexpr u32 BONES = 64;
constexpr u32 CLIPS = 8;
constexpr u32 CHARACTERS = 512;
constexpr u32 FRAMES = 30;
constexpr u32 REPETITIONS = 7;
constexpr f32 DT = 1.0f / 60.0f;
constexpr JobSplit SPLIT = {20, 10, 1};

std::vector<std::vector<u8>> g_clips;

const AnimationResource &clip(u32 i)
{
    return *reinterpret_cast<const AnimationResource *>(g_clips[i].data());
}

// The two clips, start time and blend weight of character c: the same in every path.
u32 first_clip(u32 c) { return c % CLIPS; }
u32 second_clip(u32 c) { return (c + 1 + (c / CLIPS) % (CLIPS - 1)) % CLIPS; }
f64 start_time(u32 c) { return std::fmod(f64(c) * 0.0137, 2.0); }
f32 weight(u32 c) { return 0.25f + 0.125f * f32(c % 5); }

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The calling thread's processor time: for work on one thread of a loaded machine it leaves out the waits for a
// processor, which would otherwise fall on whichever of the engine and the reference ran at a bad moment.
double thread_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// ---------------------------------------------------------------------------------------------------------------
// The engine's pieces, one character at a time.
// ---------------------------------------------------------------------------------------------------------------

struct DirectCharacter {
    DirectCharacter(Allocator &allocator, u32 c)
        : allocator(allocator), out(allocator, BONES, 0, nullptr), w(weight(c)), time(start_time(c))
    {
        const u32 clips[2] = {first_clip(c), second_clip(c)};
        for (u32 k = 0; k < 2; ++k) {
            resource[k] = &clip(clips[k]);
            decoder[k] = ClipDecoder::create(allocator, BONES, 0);
            stream[k] = decoder[k]->reset(resource[k]->sections().key_data);
            pose[k] = std::make_unique<AnimationPose>(allocator, BONES, 0, nullptr);
        }
    }
    ~DirectCharacter()
    {
        for (ClipDecoder *d : decoder)
            ClipDecoder::destroy(allocator, d);
    }

    void frame(bool blend)
    {
        time += DT;
        for (u32 k = 0; k < 2; ++k) {
            AnimationPose &p = *pose[k];
            const ClipSampleInput in = {time,
                                        resource[k]->length(),
                                        BONES,
                                        stream[k],
                                        nullptr,
                                        resource[k]->sections().key_data,
                                        p.rotations(),
                                        p.positions(),
                                        p.scales(),
                                        &p.curves(),
                                        decoder[k],
                                        0.0f,
                                        0,
                                        1};
            ClipSampleOutput result;
            sample_clip(in, result);
            stream[k] = result.stream;
            if (k == 1)
                time = result.time;
        }
        if (blend) {
            PoseView target = out.view();
            copy_pose(target, pose[0]->view(), BONES);
            blend_into_average(target, 1.0f - w, pose[1]->view(), w, BONES);
        }
    }

    Allocator &allocator;
    const AnimationResource *resource[2];
    ClipDecoder *decoder[2];
    const u8 *stream[2];
    std::unique_ptr<AnimationPose> pose[2];
    AnimationPose out;
    f32 w;
    f64 time;
};

// ---------------------------------------------------------------------------------------------------------------
// The reference, one character at a time, alone or as the kernel of a job over characters.
// ---------------------------------------------------------------------------------------------------------------

struct ReferenceCharacter {
    explicit ReferenceCharacter(u32 c)
        : reference{bench_support::ScalarClipReference(clip(first_clip(c)).bytes()),
                    bench_support::ScalarClipReference(clip(second_clip(c)).bytes())},
          w(weight(c)), time(start_time(c))
    {
        for (auto &s : sampled)
            s.resize(BONES);
        out.resize(BONES);
    }

    void frame(bool blend)
    {
        time += DT;
        if (time > reference[0].length())
            time -= reference[0].length();
        for (u32 k = 0; k < 2; ++k)
            reference[k].sample(f32(time), sampled[k].data());
        if (blend)
            bench_support::reference_blend(sampled[0].data(), sampled[1].data(), w, BONES, out.data());
    }

    bench_support::ScalarClipReference reference[2];
    std::vector<ReferenceBone> sampled[2];
    std::vector<ReferenceBone> out;
    f32 w;
    f64 time;
};

struct ReferenceJob {
    ReferenceJob() : decl("reference_animation_job") { decl.set_kernel(kernel); }

    static void kernel(JobDecl *slice)
    {
        const bool blend = *slice->at<u8>(1, 0) != 0;
        for (u32 i = 0; i < slice->item_count; ++i)
            slice->at<ReferenceCharacter>(0, i)->frame(blend);
    }

    void frame(JobManager &jobs, std::vector<ReferenceCharacter> &characters, bool blend)
    {
        u8 flag = blend;
        decl.clear();
        decl.set_parameter(0, {characters.data(), sizeof(ReferenceCharacter)}, 0);
        decl.set_parameter(1, {&flag, 0}, 0);
        decl.set_item_count(u32(characters.size()));
        jobs.wait(jobs.run(decl, SPLIT));
    }

    JobDecl decl;
};

// ---------------------------------------------------------------------------------------------------------------
// The engine's systems: a player and a blender system over one job manager, a blender and scene graph a character.
// ---------------------------------------------------------------------------------------------------------------

struct Threads {
    Threads(ThreadRegistry &registry, u32 count)
        : pool(*default_allocator(), count - 1, registry, 0), jobs(*default_allocator(), pool)
    {}
    ThreadPool pool;
    JobManager jobs;
};

std::vector<u32> g_bones_words;

struct Systems {
    explicit Systems(JobManager &jobs) : players(jobs), blenders(jobs, players)
    {
        const BonesResource &bones = *reinterpret_cast<const BonesResource *>(g_bones_words.data());
        for (u32 c = 0; c < CHARACTERS; ++c) {
            graphs.push_back(std::make_unique<SceneGraph>(BONES));
            SceneGraph &g = *graphs.back();
            for (u32 i = 0; i < BONES; ++i) {
                g.local[i] = LocalTransform::identity();
                g.links[i] = 0;
                g.names[i] = IdString32::from_id(100 + i);
            }
            AnimationBlender *b = blenders.create(g, bones, nullptr);
            const AnimationResource *clips[2] = {&clip(first_clip(c)), &clip(second_clip(c))};
            const f32 weights[2] = {1.0f - weight(c), weight(c)}, ratios[2] = {1.0f, 1.0f};
            const u32 id = b->crossfade_blend(2, clips, weights, ratios, 0, 0.0f, true, 0, nullptr, 0);
            b->set_time(id, start_time(c), false);
            for (u32 k = 0; k < 2; ++k)
                handles.push_back(b->find(id)->players[k]);
        }
        players.update();
    }

    void frame(bool blend)
    {
        if (blend) {
            blenders.update(DT);
        } else {
            for (u32 h : handles)
                players.advance(h, DT);
        }
        players.update();
    }

    AnimationPlayer players;
    AnimationBlenderSystem blenders;
    std::vector<std::unique_ptr<SceneGraph>> graphs;
    std::vector<u32> handles;
};

// ---------------------------------------------------------------------------------------------------------------
// Checks and timing.
// ---------------------------------------------------------------------------------------------------------------

bool engine_agrees_with_reference()
{
    for (u32 i = 0; i < CLIPS; ++i) {
        const bench_support::Disagreement d =
            bench_support::compare_with_reference(g_clips[i], g_clips[(i + 1) % CLIPS], 200);
        if (d.found) {
            std::printf("clip %u: the engine and the reference differ first at bone %u, time %.6f (%s, off by %g); "
                        "no figures\n",
                        i, d.bone, d.time, d.what.c_str(), d.error);
            return false;
        }
    }
    std::printf("agreement: the engine and the reference agree within 1e-5 on every bone of %u clips at 200 times "
                "each, sampled and blended\n",
                CLIPS);
    return true;
}

bool same_poses(Systems &a, Systems &b)
{
    for (u32 i = 0; i < a.blenders.count(); ++i) {
        const AnimationPose &p = a.blenders.blender(i)->accumulator, &q = b.blenders.blender(i)->accumulator;
        if (std::memcmp(p.positions(), q.positions(), BONES * sizeof(Vector3)) ||
            std::memcmp(p.rotations(), q.rotations(), BONES * sizeof(Quaternion)) ||
            std::memcmp(p.scales(), q.scales(), BONES * sizeof(Vector3)))
            return false;
    }
    return true;
}

struct Measure {
    std::string name;
    std::function<void()> frame;
    std::vector<double> seconds = {};
    std::vector<double> thread_seconds = {};
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void run()
{
    bench_support::MallocAllocator malloc_allocator;
    ProxyAllocator thread_allocator("bench_animation_threads", *default_allocator(), 1);
    ThreadRegistry registry(thread_allocator, "main");
    Threads one(registry, 1), eight(registry, 8);

    // Bit for bit: the same frames on 1 and on 8 threads.
    {
        Systems a(one.jobs), b(eight.jobs);
        for (u32 f = 0; f < 20; ++f) {
            a.frame(true);
            b.frame(true);
        }
        if (!same_poses(a, b)) {
            std::printf("the 8-thread systems gave other poses than the 1-thread systems; no figures\n");
            std::exit(1);
        }
        std::printf("determinism: 8 threads give the 1-thread poses bit for bit after 20 frames of %u characters\n",
                    CHARACTERS);
    }

    std::vector<std::unique_ptr<DirectCharacter>> direct;
    std::vector<ReferenceCharacter> reference;
    for (u32 c = 0; c < CHARACTERS; ++c) {
        direct.push_back(std::make_unique<DirectCharacter>(malloc_allocator, c));
        reference.emplace_back(c);
    }
    Systems systems1(one.jobs), systems8(eight.jobs);
    ReferenceJob reference_job;

    std::vector<Measure> measures;
    for (bool blend : {false, true}) {
        const std::string what = blend ? "sample+blend" : "sample";
        measures.push_back({"engine pieces/1/" + what, [&, blend] {
                                for (auto &d : direct)
                                    d->frame(blend);
                            }});
        measures.push_back({"reference/1/" + what, [&, blend] {
                                for (ReferenceCharacter &r : reference)
                                    r.frame(blend);
                            }});
        measures.push_back({"engine systems/1/" + what, [&, blend] { systems1.frame(blend); }});
        measures.push_back(
            {"reference job/1/" + what, [&, blend] { reference_job.frame(one.jobs, reference, blend); }});
        measures.push_back({"engine systems/8/" + what, [&, blend] { systems8.frame(blend); }});
        measures.push_back(
            {"reference job/8/" + what, [&, blend] { reference_job.frame(eight.jobs, reference, blend); }});
    }
    for (u32 r = 0; r < REPETITIONS; ++r) {
        // Interleaved, in a different order each repetition.
        for (u32 k = 0; k < measures.size(); ++k) {
            Measure &m = measures[(k + r * 5) % measures.size()];
            m.frame(); // one frame unmeasured: the pose and decoder of every character in the cache once
            const double started = now(), started_thread = thread_seconds();
            for (u32 f = 0; f < FRAMES; ++f)
                m.frame();
            m.seconds.push_back(now() - started);
            m.thread_seconds.push_back(thread_seconds() - started_thread);
        }
    }

    auto figure = [&](const std::string &name) {
        for (Measure &m : measures)
            if (m.name == name)
                return f64(FRAMES) * CHARACTERS * BONES / median(m.seconds); // output bones per second
        return 0.0;
    };
    std::printf("\n%-34s %16s %16s\n", "path/threads/work", "output bones/s", "sampled bones/s");
    for (Measure &m : measures) {
        const double output = figure(m.name);
        std::printf("%-34s %16s %16.0f\n", m.name.c_str(),
                    m.name.find("sample+blend") != std::string::npos ? std::to_string(u64(output)).c_str() : "-",
                    2.0 * output);
    }
    auto thread_figure = [&](const std::string &name) {
        for (Measure &m : measures)
            if (m.name == name)
                return f64(FRAMES) * CHARACTERS * BONES / median(m.thread_seconds);
        return 0.0;
    };
    std::printf("\none thread, engine pieces / reference, by processor time (output bones/s):\n");
    for (const char *what : {"sample", "sample+blend"}) {
        const double engine = thread_figure(std::string("engine pieces/1/") + what);
        const double reference = thread_figure(std::string("reference/1/") + what);
        std::printf("  %-13s engine %.0f   reference %.0f   ratio %.2fx\n", what, engine, reference, engine / reference);
    }
    std::printf("\none thread, engine / reference, by wall time:\n");
    for (const char *what : {"sample", "sample+blend"}) {
        std::printf("  %-13s pieces %.2fx   systems %.2fx\n", what,
                    figure(std::string("engine pieces/1/") + what) / figure(std::string("reference/1/") + what),
                    figure(std::string("engine systems/1/") + what) / figure(std::string("reference job/1/") + what));
    }
    std::printf("eight threads, speed-up over one:\n");
    for (const char *what : {"sample", "sample+blend"}) {
        std::printf("  %-13s engine systems %.2fx   reference job %.2fx\n", what,
                    figure(std::string("engine systems/8/") + what) / figure(std::string("engine systems/1/") + what),
                    figure(std::string("reference job/8/") + what) / figure(std::string("reference job/1/") + what));
    }
}

} // namespace bench_animation

int main()
{
    using namespace bench_animation;
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    ironfern::memory_startup();
    g_bones_words = {BONES, 0};
    for (u32 i = 0; i < BONES; ++i)
        g_bones_words.push_back(100 + i);
    for (u32 i = 0; i < CLIPS; ++i)
        g_clips.push_back(bench_support::make_measured_clip({BONES, 2.0f, 30.0f, i + 1}));
    if (!engine_agrees_with_reference())
        return 1;
    run();
    std::fflush(stdout);
    std::_Exit(0);
}
