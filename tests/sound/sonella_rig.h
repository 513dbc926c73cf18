// A sound system over a recording output device, with a master the test describes and banks it loads through a
// real resource manager, plus a stand-in for the device's playback: advance() moves every started voice on by the
// frames a time step plays and empties a voice whose data has all played. Main thread.
#pragma once

#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "sound/sonella_system.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_master_resource.h"
#include "sound/sound_world.h"
#include "support/recording_audio_output.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "writers/bundle_writer.h"
#include "writers/sound_bank_writer.h"
#include "writers/sound_master_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ironfern::test {

using MasterNode = SoundMasterDescription::Node;
using MasterEvent = SoundMasterDescription::Event;
using MasterAction = SoundMasterDescription::Action;

// Resident 16-bit mono PCM: `frames` frames at `rate`, every sample 1000.
inline SoundBankSoundDescription pcm_sound(u64 id, u32 rate, u32 frames)
{
    SoundBankSoundDescription sound;
    sound.sound_id = id;
    sound.format = pcm_sound_format(1, rate, 16);
    sound.frame_count = frames;
    // Two bytes for each frame, as the sound is mono with 16-bit samples.
    sound.data.resize(frames * 2u);
    for (u32 i = 0; i < frames; ++i) {
        // The low byte comes first: 0x03e8 is 1000. A constant sample other than 0 keeps the data
        // from being silence.
        sound.data[2 * i] = 0xe8;
        sound.data[2 * i + 1] = 0x03;
    }
    return sound;
}

inline MasterNode sound_node(u64 sound, bool loop = false)
{
    MasterNode node;
    node.type = SOUND_NODE_SOUND;
    node.sound_id = sound;
    node.loop = loop ? 1 : 0;
    return node;
}

inline MasterAction play(u32 node, f32 delay = 0.0f)
{
    MasterAction action;
    action.type = SOUND_ACTION_PLAY;
    action.node = node;
    action.delay = delay;
    return action;
}

// The default limit of 256 is as many events as the system can play at once, so it does not get in
// the way. Tests of stealing pass a limit of 1 and a mode: 0 gives up the oldest instance, 1 one
// that is farther away than the new source.
inline MasterEvent event(const char *name, std::vector<MasterAction> actions, u32 instance_limit = 256,
                         u32 steal_mode = 0)
{
    MasterEvent e;
    e.name = IdString32(name).id;
    e.actions = std::move(actions);
    e.instance_limit = instance_limit;
    e.steal_mode = steal_mode;
    return e;
}

// One bus "master" and a straight fall-off; tests add nodes and events.
inline SoundMasterDescription base_master()
{
    SoundMasterDescription master;
    master.buses.push_back({IdString32("master").id});
    // The curve falls from 1 at 0 to 0 at 1. It is the curve at index 0, as the bus above is the
    // bus at index 0.
    master.curves.push_back({{{0.0f, 1.0f}, {1.0f, 0.0f}}});
    return master;
}

// Just the position varies; the two axes are fixed, so a test of distance depends on nothing else.
inline SoundPose pose_at(f32 x, f32 y, f32 z)
{
    return {{x, y, z}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
}

// The members are made in the order declared and later ones hold references to earlier ones, so
// the order must be kept. Banks may be loaded before or after start, but system is null until
// start has run, and trigger, step and expect_consistent need it.
struct SonellaRig {
    ProxyAllocator thread_allocator{"sonella_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager jobs{thread_allocator, pool};
    TempDirectory directory;
    DiskFileSystem files{directory.path().c_str()};
    ProxyAllocator bank_allocator{"sonella_test_banks", *default_allocator(), 1};
    // The loader and the manager sit behind pointers so that the destructor can take them down in
    // its own order, before the bundles.
    std::unique_ptr<ResourceLoader> loader = std::make_unique<ResourceLoader>(threads, nullptr);
    std::unique_ptr<ResourceManager> resources = std::make_unique<ResourceManager>(*loader);
    // Readers are held by pointer because loaded_banks and the manager are given their addresses,
    // which must survive the growth of this vector.
    std::vector<std::unique_ptr<BundleReader>> bundles;
    std::vector<std::pair<u64, BundleReader *>> loaded_banks;
    RecordingAudioOutput device;
    // Kept for the system and the streams that tests hand to it, so that the count of live blocks
    // at the end speaks for them alone.
    TestAllocator allocator{"sonella_test"};
    // The system reads its master in place from these bytes, so they have to outlive it.
    std::vector<u8> master_bytes;
    std::unique_ptr<SonellaSystem> system;
    u32 world = SOUND_REFUSED;
    u32 source = SOUND_REFUSED;

    SonellaRig()
    {
        // The type needs its load function and allocator before the first load_bank asks the
        // manager for a bank.
        ResourceTypeRecord *record = resources->register_type(SoundBankResource::RESOURCE_TYPE);
        record->load = load_sound_bank_resource;
        record->allocator = &bank_allocator;
    }
    ~SonellaRig()
    {
        // The order matters: the system uses the manager and the banks, the unloads need both the
        // manager and the bundle readers, and the manager refers to the loader. After that nothing
        // of the system may be left in its allocator.
        system.reset();
        for (const auto &[name, bundle] : loaded_banks)
            resources->unload(SoundBankResource::RESOURCE_TYPE, name, bundle);
        resources.reset();
        loader.reset();
        bundles.clear();
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }

    // The bank takes the real way in: it is written to a bundle and a stream file on disk, then
    // read back through the manager. A failed assertion leaves this function but not the calling
    // test.
    void load_bank(const char *name, const std::vector<SoundBankSoundDescription> &sounds)
    {
        const SoundBankBytes bytes = write_sound_bank(sounds);
        const u64 id = IdString64(name).id;
        const BundleWriter writer =
            BundleWriter().resource(SoundBankResource::RESOURCE_TYPE, id, bytes.bank, bytes.stream);
        const std::string file = std::string("bundle_") + name;
        ASSERT_TRUE(write_whole_file(directory / file, writer.bundle()));
        ASSERT_TRUE(write_whole_file(directory / (file + ".stream"), writer.stream_file()));
        // The reader gets bare file names, because its file system is rooted in the same temporary
        // directory the files were written to.
        bundles.push_back(std::make_unique<BundleReader>(files, file.c_str(), (file + ".stream").c_str()));
        ASSERT_NE(bundles.back()->read_index(), nullptr);
        resources->load(SoundBankResource::RESOURCE_TYPE, id, bundles.back().get());
        // The load has to be complete before the question below makes sense.
        resources->flush();
        ASSERT_TRUE(resources->is_loaded(SoundBankResource::RESOURCE_TYPE, id));
        // The destructor unloads by the same pair of name and bundle.
        loaded_banks.push_back({id, bundles.back().get()});
    }

    // Makes the system with one world and one source in it.
    void start(const SoundMasterDescription &master, bool with_output = true)
    {
        master_bytes = write_sound_master(master);
        // The check has an allocator of its own, which keeps its work out of the counts of the
        // system's allocator.
        TestAllocator scratch("sonella_check");
        ASSERT_TRUE(check_sound_master_resource(master_bytes.data(), master_bytes.size(), "test master", scratch));
        // With both rates refused the system finds no output and runs without one.
        if (!with_output)
            device.refused_rates = {44100, 48000};
        system = std::make_unique<SonellaSystem>(allocator, jobs, *resources, SoundMasterResource(master_bytes.data()),
                                                 &device);
        world = system->create_world();
        source = system->create_source(world);
    }

    // SOUND_REFUSED as the source means the rig's own source. A test that passes on the result of
    // a failed create_source would therefore trigger there.
    u32 trigger(const char *event_name, u32 on_source = SOUND_REFUSED, StreamSource *stream = nullptr)
    {
        return system->trigger_event(IdString32(event_name).id, on_source == SOUND_REFUSED ? source : on_source,
                                     stream);
    }

    // The device's playback over dt, then the system's update.
    void step(f32 dt)
    {
        // Playback goes first, so a voice that runs dry in this step is seen as empty by the
        // update of the same step.
        advance(dt);
        system->update(dt);
    }

    void advance(f32 dt)
    {
        for (const auto &voice : device.voices) {
            if (voice->destroyed || !voice->started || voice->buffers.empty())
                continue;
            // The count is rounded to whole frames: 0.125 s at 1000 Hz adds 125, and 0.05 s at
            // 11025 Hz adds 551 for 551.25.
            voice->state.samples_played += u64(f64(dt) * voice->format.sample_rate * voice->frequency_ratio + 0.5);
            u64 frames = 0;
            // One looping buffer is enough to keep the voice from running dry.
            bool looping = false;
            for (const AudioBuffer &b : voice->buffers) {
                frames += b.size / voice->format.block_align;
                looping = looping || b.loop_count != 0;
            }
            // Both sides count from the start of the voice, over all the buffers it was given. A
            // sound of 100 frames at 1000 Hz is emptied by the second step of 0.05 s. The queue
            // goes to 0 in one go and is not lowered buffer by buffer.
            if (!looping && voice->state.samples_played >= frames)
                voice->state.buffers_queued = 0;
        }
    }

    // The slot must hold a voice already; an event can have a slot before its voice exists.
    RecordedVoice &recorded(u32 slot) { return device.voice(system->voice_slot(slot).voice->device_voice); }

    // The voice's level to the device's outputs: the sum of its master send matrix.
    static f32 level(const RecordedVoice &voice)
    {
        // A gain applied to the whole voice scales each entry alike, so the ratio of two sums
        // gives the change in that gain.
        f32 sum = 0.0f;
        for (f32 v : voice.matrix[AUDIO_SEND_MASTER])
            sum += v;
        return sum;
    }

    u32 live_device_voices() const
    {
        u32 n = 0;
        for (const auto &voice : device.voices)
            n += voice->destroyed ? 0 : 1;
        return n;
    }

    // Every pool agrees with the playing records: each live voice and action belongs to a playing event whose
    // counts match, and the playing count is the number of records in use.
    void expect_consistent() const
    {
        u32 in_use = 0;
        // An id of 0 marks a record that is free.
        for (u32 i = 0; i < SOUND_MAX_PLAYING; ++i) {
            const PlayingEvent &record = system->playing_record(i);
            if (record.id == 0)
                continue;
            ++in_use;
            i32 voices = 0, actions = 0;
            // Both counts are taken afresh from the pools, whose slots in use are the first
            // voice_count and action_count ones, and then held against what the record says.
            for (u32 v = 0; v < system->voice_count(); ++v)
                voices += system->voice_slot(v).playing_id == record.id ? 1 : 0;
            for (u32 a = 0; a < system->action_count(); ++a)
                actions += system->action_slot(a).context.playing_id == record.id ? 1 : 0;
            EXPECT_EQ(record.live_voices, voices) << "event " << record.id;
            EXPECT_EQ(record.live_actions, actions) << "event " << record.id;
            // An event with neither a voice nor an action left should have ended and given its
            // record back.
            EXPECT_TRUE(record.live_voices > 0 || record.live_actions > 0) << "event " << record.id;
        }
        EXPECT_EQ(system->playing_count(), in_use);
        // The opposite direction: no voice may be left behind by an event that has ended.
        for (u32 v = 0; v < system->voice_count(); ++v)
            EXPECT_TRUE(system->is_playing(system->voice_slot(v).playing_id));
        // Slots without a voice are left out, as they have nothing on the device. A voice lost by
        // the system but still live on the device would make the left side larger.
        EXPECT_EQ(live_device_voices(), [&] {
            u32 n = 0;
            for (u32 v = 0; v < system->voice_count(); ++v)
                n += system->voice_slot(v).voice ? 1 : 0;
            return n;
        }());
    }
};

} // namespace ironfern::test
