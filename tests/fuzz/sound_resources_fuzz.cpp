// The "sonella_master" and "sonella_bank" resources. The first byte chooses the reader (even: master, odd: bank),
// the rest is the resource's bytes, loaded through the type's load callback as the loader thread does. Whatever the
// load keeps is read the way the sound system reads it: every table, node, child, condition, modulation chain and
// curve of a master, every record, format and resident data byte of a bank, which the address sanitizer watches.
// An accepted master is then played: a sound system over a recording output, with a bank of resident sounds under
// the ids the seeds use (0 and 0x1234), triggers each of its events, sets parameters, pauses, resumes and updates
// while the recorded voices play their data, so every node type, action and sustain phase runs on hostile data.
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "fuzz_target.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"
#include "sound/sonella_system.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_master_resource.h"
#include "sound/sound_parameters.h"
#include "support/recording_audio_output.h"
#include "writers/bundle_writer.h"
#include "writers/sound_bank_writer.h"

#include <cfloat>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace sound_resources_fuzz {

using namespace ironfern;

// Loads a master or a bank through a checked allocator and exercises what the load keeps. A bank
// is just read, while a master is read and then played by a sound system over a recording device,
// with sounds from a small bundle on disk. That bundle is written on first use and kept for the
// life of the process. During playback the recorded voices are moved forward by hand before each
// timed update. Reading a master also changes its random nodes, so it has to run before playback
// for that state to be played.
constexpr const char *NAME = "sound_resources";

// A store to a volatile has to happen, so the compiler cannot drop the sums that the reads feed.
volatile f32 g_sink;

void read_master(const SoundMasterResource &m)
{
    f32 sum = 0.0f;
    // Parameter 7 appears twice, with 1 and FLT_MAX, so look-ups meet a duplicate and an extreme
    // value. The literal 4 passed below is this array's length and must change with it.
    const SoundParameterValue parameters[] = {{SOUND_DISTANCE_PARAMETER, 3.0f}, {7, 1.0f}, {7, FLT_MAX}, {8, -2.0f}};
    for (u32 b = 0; b < m.bus_count(); ++b)
        sum += m.bus(b).volume + f32(m.find_bus(m.bus(b).name));
    for (u32 c = 0; c < m.curve_count(); ++c)
        sum += evaluate_curve(m.curve_points(c), m.curve(c).point_count, 0.5f);
    // Apart from the SOUND_NONE tests on intro and outro, indexes are followed without a check
    // here. The load has to have refused bad ones.
    for (u32 n = 0; n < m.node_count(); ++n) {
        switch (m.node_type(n)) {
        case SOUND_NODE_SOUND: {
            const SoundNodeSound &sound = m.node<SoundNodeSound>(n);
            const u32 curve = sound.attenuation_curve;
            sum += attenuation(m.curve_points(curve), m.curve(curve).point_count, 2.0f, sound.maximum_distance);
            sum += m.bus(sound.bus).pitch;
            const SoundModulationResult result = modulate(m, sound.first_modulation, parameters, 4);
            sum += result.gain + result.ratio;
            break;
        }
        case SOUND_NODE_RANDOM: {
            SoundNodeRandom &random = m.node<SoundNodeRandom>(n);
            for (u32 c = 0; c < random.child_count; ++c)
                sum += f32(m.node_type(m.random_child(n, c).node));
            // One past the last child: with three children the valid indexes are 0 to 2 and this
            // stores 3. Playback then meets a last choice that matches no child.
            random.last_chosen = random.child_count;
            break;
        }
        case SOUND_NODE_DELAY: sum += m.node<SoundNodeDelay>(n).delay; break;
        case SOUND_NODE_SWITCH:
            for (u32 c = 0; c < m.node<SoundNodeSwitch>(n).child_count; ++c) {
                const SoundSwitchChild &child = m.switch_child(n, c);
                sum += f32(m.node_type(child.node));
                sum += switch_condition_holds(m.switch_conditions(n), child.condition, parameters, 4) ? 1.0f : 0.0f;
            }
            break;
        case SOUND_NODE_SUSTAIN: {
            const SoundNodeSustain &sustain = m.node<SoundNodeSustain>(n);
            // The loop is followed without a SOUND_NONE test, so a sustain node must have one;
            // intro and outro are optional.
            sum += f32(m.node_type(sustain.loop));
            if (sustain.intro != SOUND_NONE)
                sum += f32(m.node_type(sustain.intro));
            if (sustain.outro != SOUND_NONE)
                sum += f32(m.node_type(sustain.outro));
            break;
        }
        // A node type added to the format needs its own case above, or masters that use it fail
        // here.
        default: fuzz::fuzz_fail(NAME, "a node of unknown type was accepted");
        }
    }
    for (u32 e = 0; e < m.event_count(); ++e) {
        // Checks that the name is found, not that it leads back to index e, so two events sharing
        // a name would pass.
        if (m.find_event(m.event_name(e)) == SOUND_NONE)
            fuzz::fuzz_fail(NAME, "an accepted event table does not find its own event");
        for (u32 a = 0; a < m.event(e).action_count; ++a)
            sum += f32(m.node_type(m.event_action(e, a).node));
    }
    for (u32 e = 0; e < m.environment_count(); ++e) {
        if (m.find_environment(m.environment_name(e)) == SOUND_NONE)
            fuzz::fuzz_fail(NAME, "an accepted environment table does not find its own environment");
        sum += m.environment(e).decay_time;
    }
    g_sink = sum;
}

void read_bank(const SoundBankResource &bank)
{
    u32 sum = 0;
    for (u32 s = 0; s < bank.sound_count(); ++s) {
        const SoundBankEntry &entry = bank.entry(s);
        const SoundWaveFormat format = bank.format(s);
        // One to eight channels pass; zero or nine fail, as does a zero sample rate or block size.
        if (format.channels < 1 || format.channels > 8 || !format.sample_rate || !format.block_align)
            fuzz::fuzz_fail(NAME, "a sound with a bad format was kept");
        const SoundRecordHeader &header = bank.header(s);
        // Streamed sounds are skipped, and so is empty data, where data_size - 1 would wrap
        // around. Touching the first and last byte covers both ends: for 1600 bytes, offsets 0 and
        // 1599.
        if (entry.stream_size == 0 && header.data_size)
            sum += bank.audio(s)[0] + bank.audio(s)[header.data_size - 1];
        sum += header.frame_count;
    }
    g_sink = f32(sum);
}

// The folder of the bank's bundle, removed as the process ends.
struct BankFolder {
    std::string path;
    ~BankFolder()
    {
        // The overload taking an error code reports a failed removal through it instead of
        // throwing out of a destructor.
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};

// A bundle holding one bank of tenth-second tones under the seeds' sound ids, written once per process.
const std::string &bank_directory()
{
    static BankFolder folder;
    // A reference into the static folder, so assigning it also gives the destructor its path. A
    // non-empty path doubles as the mark that the bundle was already written.
    std::string &directory = folder.path;
    if (!directory.empty())
        return directory;
    // The process id keeps fuzzers running side by side out of one another's folders.
    directory = (std::filesystem::temp_directory_path() / ("ironfern_sound_fuzz_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(directory);
    std::vector<test::SoundBankSoundDescription> sounds;
    for (const u64 id : {u64(0), u64(0x1234)}) {
        test::SoundBankSoundDescription sound;
        sound.sound_id = id;
        sound.format = test::pcm_sound_format(1, 8000, 16);
        // 800 frames at 8000 per second last a tenth of a second; at two bytes per mono 16-bit
        // frame that makes the 1600 bytes below.
        sound.frame_count = 800;
        sound.data.assign(1600, 1);
        sounds.push_back(sound);
    }
    test::BundleWriter writer;
    // The resource id 1 and the two file names must match what play_master opens, loads and
    // unloads.
    writer.resource(SoundBankResource::RESOURCE_TYPE, 1, test::write_sound_bank(sounds).bank);
    test::write_whole_file(directory + "/bank", writer.bundle());
    test::write_whole_file(directory + "/bank.stream", writer.stream_file());
    return directory;
}

// What the device would have played of every started voice after dt.
void advance(test::RecordingAudioOutput &device, f32 dt)
{
    for (const auto &voice : device.voices) {
        // The block size is a divisor below, so a voice with zero there has to be skipped.
        if (voice->destroyed || !voice->started || voice->buffers.empty() || !voice->format.block_align)
            continue;
        // Counted in frames: a step of 0.1 at 8000 per second adds 800, which is one whole tone of
        // the bank.
        voice->state.samples_played += u64(dt * f32(voice->format.sample_rate));
        u64 frames = 0;
        bool looping = false;
        for (const AudioBuffer &b : voice->buffers) {
            frames += b.size / voice->format.block_align;
            looping = looping || b.loop_count != 0;
        }
        // One looping buffer keeps the whole voice queued. Otherwise the queue drops to zero at
        // once when the total is reached, not buffer by buffer.
        if (!looping && voice->state.samples_played >= frames)
            voice->state.buffers_queued = 0;
    }
}

void play_master(Allocator &allocator, void *loaded)
{
    const SoundMasterResource master(loaded);
    // Threads, pool and jobs draw on the default allocator through this proxy; the bank and the
    // sound system use the caller's allocator.
    ProxyAllocator threads_allocator("sound_play_threads", *default_allocator(), 1);
    ThreadRegistry threads(threads_allocator, "main");
    ThreadPool pool(threads_allocator, 1, threads, 0);
    JobManager jobs(threads_allocator, pool);
    DiskFileSystem files(bank_directory().c_str());
    BundleReader bundle(files, "bank", "bank.stream");
    bundle.read_index();
    ResourceLoader loader(threads, nullptr);
    ResourceManager resources(loader);
    ResourceTypeRecord *record = resources.register_type(SoundBankResource::RESOURCE_TYPE);
    // The callback and allocator have to be in the record before load() asks for a resource of
    // this type.
    record->load = load_sound_bank_resource;
    record->allocator = &allocator;
    resources.load(SoundBankResource::RESOURCE_TYPE, 1, &bundle);
    resources.flush();
    {
        // Declared before the system, so it is destroyed after it. The scope ends both before the
        // bank is unloaded.
        test::RecordingAudioOutput device;
        SonellaSystem system(allocator, jobs, resources, master, &device);
        const u32 world = system.create_world();
        const u32 near = system.create_source(world);
        const u32 far = system.create_source(world);
        system.set_source_pose(far, {{20.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}});
        // Caps the work: a master with 40 events gets 16 of them triggered, twice each.
        const u32 events = master.event_count() < 16 ? master.event_count() : 16;
        u32 first = SOUND_REFUSED;
        for (u32 round = 0; round < 2; ++round)
            for (u32 e = 0; e < events; ++e) {
                // The parity swaps the source between rounds: event 0 plays near and then far,
                // event 1 far and then near.
                const u32 id = system.trigger_event(master.event_name(e), (e + round) & 1 ? far : near, nullptr);
                system.set_parameter(id, 7, f32(e));
                system.set_parameter(id, 8, 0.0f);
                // Keeps the first id that was not refused. If there is none, pause and resume
                // below run with SOUND_REFUSED.
                if (first == SOUND_REFUSED)
                    first = id;
            }
        for (u32 step = 0; step < 12; ++step) {
            if (step == 3)
                system.pause(first, 0.2f);
            if (step == 6)
                system.resume(first, 0.1f);
            // A master without events has no name at index 0 to trigger.
            if (step == 8 && events)
                system.trigger_event(master.event_name(0), near, nullptr);
            // Voices move first, so the update sees those that ran out during this step.
            advance(device, 0.1f);
            system.update(0.1f);
        }
        system.stop_all(world);
        system.update(0.1f);
    }
    resources.unload(SoundBankResource::RESOURCE_TYPE, 1, &bundle);
}

} // namespace sound_resources_fuzz

IRONFERN_FUZZ_TARGET(sound_resources)
{
    using namespace ironfern;
    using namespace sound_resources_fuzz;
    // Byte 0 is the selector, so an input of one byte is still tried, as an empty resource.
    if (size < 1)
        return;
    const bool bank = data[0] & 1;
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        // The stream and reader are gone before the result is used, so what was loaded must not
        // depend on them.
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data + 1, size - 1), allocator);
        StreamReader reader(allocator, memory);
        loaded = bank ? load_sound_bank_resource(nullptr, IdString64("fuzz").id, reader, allocator, nullptr)
                      : load_sound_master_resource(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    if (!loaded)
        return;
    if (bank)
        read_bank(SoundBankResource(loaded));
    else {
        read_master(SoundMasterResource(loaded));
        play_master(allocator, loaded);
    }
    // A single call frees the result of either reader, so a load must return one block from this
    // allocator.
    allocator.deallocate(loaded);
}
