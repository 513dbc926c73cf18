// A world for the animation, story and sound nodes: "units/walker" parts (bones root, arm, hand; a blender; the
// state machine "machines/walker" with event "jump", variables speed and lean and constraint target "aim"; the
// simple animation "wave" over a three-second clip), the clips "anims/wave" and "anims/stride" loaded, a sound
// system over a recording output whose master plays "tone" (0.1 s, once), and levels read from descriptions.
// The node-type table holds the probes and the group under test. Main thread.
#pragma once

#include "animation/animation_resource.h"
#include "animation/animation_state_machine_resource.h"
#include "animation/bones_resource.h"
#include "flow/flow_instance.h"
#include "flow_nodes/animation_nodes.h"
#include "flow_node_test_flows.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/physics_sdk.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"
#include "scene/unit_manager.h"
#include "sound/sonella_system.h"
#include "sound/sonella_world_interface.h"
#include "sound/sound_bank_resource.h"
#include "support/flow_node_rig.h"
#include "support/log_lines.h"
#include "support/recording_audio_output.h"
#include "support/temp_directory.h"
#include "support/unit_resource_fixture.h"
#include "world/level.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"
#include "writers/animation_writer.h"
#include "writers/bundle_writer.h"
#include "writers/level_writer.h"
#include "writers/sound_bank_writer.h"
#include "writers/sound_master_writer.h"
#include "writers/state_machine_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace ironfern::test {

inline const IdString64 WALKER_BONES("units/walker_bones");
inline const IdString64 WAVE("anims/wave");
inline const IdString64 STRIDE("anims/stride");
inline const IdString64 WALKER_MACHINE("machines/walker");
inline const IdString64 SOUNDS("sounds");

// Builds a clip for three bones with two keys for bone 1, at the start and at the end. Both carry
// the same position, x = 5, so the bone holds still and clips made here differ just in length.
inline std::vector<u8> clip_of(f32 length)
{
    AnimationClipDesc clip = animation_clip(3, length);
    clip.position_keys = {{1, 0.0f, {5.0f, 0.0f, 0.0f}}, {1, length, {5.0f, 0.0f, 0.0f}}};
    return write_animation_clip(clip);
}

// Sets up a whole world for each test and takes it down by hand where order matters. Types are
// registered before the bundle is loaded, and resources are loaded before the sound system and the
// world are made; the destructor removes the world before the things it was built from. Tests
// spawn units, load levels and start flows through the helpers, and the resources those create are
// noted in unit_resources and level_blocks for release.
class AnimationNodesTest : public ::testing::Test {
protected:
    AnimationNodesTest()
    {
        create_unit_manager();
        register_animation_nodes();
        manager->register_type(BonesResource::RESOURCE_TYPE);
        manager->register_type(AnimationResource::RESOURCE_TYPE)->load = load_animation_resource;
        ResourceTypeRecord *machines = manager->register_type(STATE_MACHINE_RESOURCE_TYPE);
        machines->load = animation_state_machine_load;
        machines->unload = animation_state_machine_unload;
        manager->register_type(SoundBankResource::RESOURCE_TYPE)->load = load_sound_bank_resource;

        // The last three words are the bone names in the order the clips index them, which is also
        // the node order of walker.
        const u32 bones[] = {3, 0, IdString32("root").id, IdString32("arm").id, IdString32("hand").id};
        StateMachineStateDesc wave;
        wave.clips = {WAVE.id};
        wave.clip_weights = {1.0f};
        StateMachineDesc machine;
        machine.layers = {{{wave}, 0}};
        machine.event_names = {IdString32("jump").id};
        // Names and defaults are parallel lists: speed starts at 1.0 and lean at 0.5. The target
        // aim gets its position by index in the same way.
        machine.variable_names = {IdString32("speed").id, IdString32("lean").id};
        machine.variable_defaults = {1.0f, 0.5f};
        machine.constraint_target_names = {IdString32("aim").id};
        machine.constraint_target_positions = {{1.0f, 2.0f, 3.0f}};
        SoundBankSoundDescription tone;
        tone.sound_id = 0x70e;
        // One channel at 1000 Hz with 16 bits takes 2 bytes a frame, so 100 frames need the 200
        // bytes below and last 0.1 s.
        tone.format = pcm_sound_format(1, 1000, 16);
        tone.frame_count = 100;
        tone.data.assign(200, 0x10);
        const SoundBankBytes bank = write_sound_bank({tone});
        BundleWriter writer;
        writer.resource(BonesResource::RESOURCE_TYPE, WALKER_BONES.id,
                        std::vector<u8>(reinterpret_cast<const u8 *>(bones), reinterpret_cast<const u8 *>(bones + 5)))
            .resource(AnimationResource::RESOURCE_TYPE, WAVE.id, clip_of(1.0f))
            .resource(AnimationResource::RESOURCE_TYPE, STRIDE.id, clip_of(2.0f))
            .resource(STATE_MACHINE_RESOURCE_TYPE, WALKER_MACHINE.id, write_state_machine(machine))
            .resource(SoundBankResource::RESOURCE_TYPE, SOUNDS.id, bank.bank, bank.stream);
        EXPECT_TRUE(write_whole_file(directory / "content", writer.bundle()));
        EXPECT_TRUE(write_whole_file(directory / "content.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "content", "content.stream");
        EXPECT_NE(bundle->read_index(), nullptr);
        for (auto [type, name] : loaded())
            manager->load(type, name, bundle.get());
        // The sound system and the world are built on these resources, so pending loads are
        // finished first.
        manager->flush();

        SoundMasterDescription master;
        master.buses.push_back({IdString32("master").id});
        master.curves.push_back({{{0.0f, 1.0f}, {1.0f, 0.0f}}});
        SoundMasterDescription::Node node;
        node.type = SOUND_NODE_SOUND;
        // The same id as the bank's sound; this is what ties the event tone to the samples.
        node.sound_id = 0x70e;
        master.nodes.push_back(node);
        SoundMasterDescription::Event event;
        event.name = IdString32("tone").id;
        event.actions.push_back({});
        master.events.push_back(event);
        master_bytes = write_sound_master(master);
        // The master resource gets a raw pointer into master_bytes. That vector is a member
        // declared before sound, so it outlives the system; do not change it while the system
        // exists.
        sound = std::make_unique<SonellaSystem>(*default_allocator(), job_manager, *manager,
                                                SoundMasterResource(master_bytes.data()), &device);
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics,
                                                     sound.get(), nullptr, nullptr, WorldConfig{}, nullptr, nullptr,
                                                     nullptr);
        // Flows started without a context of their own run in this one and reach the world through
        // it.
        context.world = world;
    }
    ~AnimationNodesTest() override
    {
        // Runs from the last level down, so removing one leaves the indices still to come valid.
        for (u32 i = world->level_count(); i-- > 0;)
            world->destroy_level(world->level(i));
        // Goes before the level blocks and unit resources its levels and units were made from.
        default_allocator()->make_delete(world);
        for (void *block : level_blocks)
            LevelResource::unload(block, resource_allocator, nullptr);
        for (UnitResource *resource : unit_resources)
            resource_allocator.make_delete(resource);
        // After the world, which was given a pointer to it, and before the sound bank it plays
        // from is unloaded.
        sound.reset();
        for (auto [type, name] : loaded())
            manager->unload(type, name, bundle.get());
        destroy_unit_manager();
    }
    // Used for both loading and unloading, so the two stay matched; a resource added to the bundle
    // must be listed here to be loaded.
    static std::vector<std::pair<u64, u64>> loaded()
    {
        return {{BonesResource::RESOURCE_TYPE, WALKER_BONES.id},
                {AnimationResource::RESOURCE_TYPE, WAVE.id},
                {AnimationResource::RESOURCE_TYPE, STRIDE.id},
                {STATE_MACHINE_RESOURCE_TYPE, WALKER_MACHINE.id},
                {SoundBankResource::RESOURCE_TYPE, SOUNDS.id}};
    }

    // Three nodes root, arm, hand, with the blender and state machine, and the simple animation "wave" (a
    // three-second clip mapping bone i to node i).
    static UnitResourceDesc walker(bool animated = true)
    {
        UnitResourceDesc unit = scene_graph_only_unit();
        const char *const names[] = {"root", "arm", "hand"};
        unit.nodes.resize(3);
        for (u32 i = 0; i < 3; ++i) {
            unit.nodes[i] = UnitNodeDesc{};
            unit.nodes[i].name = IdString32(names[i]).id;
            if (i > 0) {
                // Links each node to the one before it: arm to node 0, hand to node 1. The root
                // keeps the default link.
                unit.nodes[i].link_kind = 1;
                unit.nodes[i].parent = u16(i - 1);
            }
        }
        if (animated) {
            unit.has_bones = 1;
            unit.bones_resource = WALKER_BONES.id;
            unit.state_machine = "machines/walker";
            unit.simple_animation_data = clip_of(3.0f);
            unit.simple_animation_groups = {{IdString32("wave").id, {0, 1, 2}}};
        }
        return unit;
    }

    // Reads a unit resource from freshly written bytes. The bytes are local, so the read must be
    // complete before returning. The fixture owns the result and frees it after the world is gone.
    UnitResource *unit_resource(const UnitResourceDesc &desc)
    {
        const std::vector<u8> bytes = write_unit_resource(desc).bytes;
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            resource_allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), resource_allocator);
        StreamReader reader(resource_allocator, stream);
        UnitResource *unit = resource_allocator.make_new<UnitResource>(resource_allocator);
        const char *error = nullptr;
        EXPECT_TRUE(unit->read(reader, error)) << (error ? error : "");
        unit->name = 0x5eed;
        unit_resources.push_back(unit);
        return unit;
    }
    // Writes and reads a new resource on each call, so two spawned units share no resource even
    // for equal descriptions.
    Unit *spawn(const UnitResourceDesc &desc = walker())
    {
        return world->spawn_unit_from_resource(unit_resource(desc), IdString64(), Matrix4x4::identity(), 0, nullptr,
                                               true, IdString64());
    }

    // A level with a level unit (so that its flows have an owner), loaded in the world.
    Level *level(LevelDesc desc)
    {
        desc.level_unit = write_unit_resource(scene_graph_only_unit()).bytes;
        const std::vector<u8> bytes = write_level(desc).bytes;
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            resource_allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), resource_allocator);
        StreamReader reader(resource_allocator, stream);
        // The name grows with the number of blocks held: 0x1e7e1 for the first level, 0x1e7e2 for
        // the second.
        void *block = LevelResource::load(0x1e7e1 + level_blocks.size(), reader, resource_allocator, nullptr);
        EXPECT_NE(block, nullptr);
        level_blocks.push_back(block);
        // The count already includes this block, so the last argument is 1 for the first level.
        return world->load_level(block, Matrix4x4::identity(), level_blocks.size());
    }

    // A flow run in the given context (the world's when none): its instance belongs to the unit, when given.
    FlowInstance &run(const FlowDesc &desc, Unit *owner = nullptr, FlowCallbackContext *in = nullptr)
    {
        // The caller gets a reference to the instance held in the rig's flow, not a copy, so
        // events sent through it act on that flow.
        FlowNodeRig::Flow &flow = rig.load(desc, in ? in : &context);
        if (owner) {
            flow.instance.unit = owner;
            flow.instance.unit_handle = owner->handle;
        }
        return flow.instance;
    }

    // The device plays dt of every started voice; a voice whose data has all played runs dry.
    void play_sound(f32 dt)
    {
        for (const auto &voice : device.voices) {
            if (voice->destroyed || !voice->started || voice->buffers.empty())
                continue;
            // Adding 0.5 rounds to whole samples. For the tone at 1000 Hz and ratio 1, a dt of 0.1
            // gives 100; its 200 bytes at 2 a frame make 100 frames, so that one step reaches the
            // end.
            voice->state.samples_played += u64(f64(dt) * voice->format.sample_rate * voice->frequency_ratio + 0.5);
            u64 frames = 0;
            for (const AudioBuffer &b : voice->buffers)
                frames += b.size / voice->format.block_align;
            if (voice->state.samples_played >= frames)
                voice->state.buffers_queued = 0;
        }
        // Comes after the voices have moved on, so the system can see a dry voice in the same
        // step.
        sound->update(dt);
    }

    // Members are built in this order and destroyed in reverse, and several take earlier ones: the
    // pool needs the registry, file_system the directory's path, and the manager the loader.
    FlowNodeRig rig;
    ProxyAllocator thread_allocator{"animation_nodes_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    PhysicsSdk physics{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    ProxyAllocator resource_allocator{"animation_nodes_test_resources", *default_allocator(), 1};
    std::vector<UnitResource *> unit_resources;
    std::vector<void *> level_blocks;
    RecordingAudioOutput device;
    std::vector<u8> master_bytes;
    std::unique_ptr<SonellaSystem> sound;
    FlowCallbackContext context;
    World *world = nullptr;
};

// Writes an id value into the flow's instance template, which must already reach offset plus the
// size of FlowId64, since nothing grows it here.
inline void put_id64(FlowDesc &flow, u32 offset, u64 id)
{
    const FlowId64 value{1, 0, id};
    std::memcpy(flow.instance_template.data() + offset, &value, sizeof value);
}
// T must be trivially copyable, as its bytes are copied whole. Useful offsets start at 40, past
// the header, and need no alignment because memcpy does the write.
template <class T> void put(FlowDesc &flow, u32 offset, const T &value)
{
    std::memcpy(flow.instance_template.data() + offset, &value, sizeof value);
}

} // namespace ironfern::test
