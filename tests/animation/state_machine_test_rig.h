// A resource manager holding clips and one state machine resource (loaded through its loader), a two-bone unit
// graph and a blender, for tests of state machines and their modifiers.
#pragma once

#include "animation/animation_blender.h"
#include "animation/animation_resource.h"
#include "animation/animation_state_machine.h"
#include "animation/animation_state_machine_resource.h"
#include "blender_test_rig.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "support/temp_directory.h"
#include "writers/animation_writer.h"
#include "writers/bundle_writer.h"
#include "writers/state_machine_writer.h"

#include <cstring>
#include <map>
#include <memory>

namespace ironfern::test {

inline constexpr u64 MACHINE_NAME = 0x5a5a;

// The constructor writes, loads and flushes the resources; start() then makes the machine. step()
// and playing() dereference that machine, so they need start() first.
struct StateMachineRig {
    // clips: name -> clip; the machine is loaded under MACHINE_NAME.
    StateMachineRig(const StateMachineDesc &machine, const std::map<u64, AnimationClipDesc> &clips, u32 bone_count = 2)
        : bones(bones_words(bone_count)), graph(bone_count)
    {
        resources->register_type(AnimationResource::RESOURCE_TYPE);
        ResourceTypeRecord *record = resources->register_type(STATE_MACHINE_RESOURCE_TYPE);
        record->load = animation_state_machine_load;
        record->unload = animation_state_machine_unload;
        BundleWriter writer;
        for (const auto &[name, clip] : clips) {
            writer.resource(AnimationResource::RESOURCE_TYPE, name, write_animation_clip(clip));
            // Remembered in load order, the machine after its clips, so that the destructor can
            // unload exactly what was loaded.
            names.push_back({AnimationResource::RESOURCE_TYPE, name});
        }
        writer.resource(STATE_MACHINE_RESOURCE_TYPE, MACHINE_NAME, write_state_machine(machine));
        names.push_back({STATE_MACHINE_RESOURCE_TYPE, MACHINE_NAME});
        EXPECT_TRUE(write_whole_file(directory / "animation", writer.bundle()));
        EXPECT_TRUE(write_whole_file(directory / "animation.stream", writer.stream_file()));
        // Opens the two files just written, by names relative to the temporary directory that
        // file_system is rooted in.
        bundle = std::make_unique<BundleReader>(file_system, "animation", "animation.stream");
        EXPECT_NE(bundle->read_index(), nullptr);
        for (auto [type, name] : names)
            resources->load(type, name, bundle.get());
        // Finishes the loads requested above, so resource() and clip() can answer as soon as the
        // constructor returns.
        resources->flush();
        for (u32 i = 0; i < bone_count; ++i)
            graph.graph.world[i] = Matrix4x4::identity();
        blender = std::make_unique<AnimationBlender>(jobs.players, as_bones(bones), nullptr);
    }
    ~StateMachineRig()
    {
        // The machine refers to the blender and to the resources, and the blender plays clips the
        // resources hold, so both go before the unloading. The manager follows while the bundle
        // and the loader, declared before it, still exist.
        machine.reset();
        blender.reset();
        for (auto [type, name] : names)
            resources->unload(type, name, bundle.get());
        resources.reset();
    }

    const AnimationStateMachineResource *resource()
    {
        return static_cast<const AnimationStateMachineResource *>(
            resources->get(STATE_MACHINE_RESOURCE_TYPE, MACHINE_NAME));
    }
    const AnimationResource *clip(u64 name)
    {
        return static_cast<const AnimationResource *>(resources->get(AnimationResource::RESOURCE_TYPE, name));
    }
    AnimationStateMachine &start()
    {
        // On a second call the new machine is built before the assignment destroys the old one, so
        // both share the blender for a moment, and references from the earlier call dangle.
        machine = std::make_unique<AnimationStateMachine>(resources.get(), resource(), *blender, unit, &graph.graph,
                                                          as_bones(bones));
        return *machine;
    }
    // One frame: the machine's update, then the blender's advance and the clip players' step. Answers the event
    // ids of the records.
    std::vector<u32> step(f32 dt)
    {
        Array<u8> out(*default_allocator());
        machine->update(dt, out);
        blender->advance(dt);
        jobs.players.update(nullptr);
        std::vector<u32> events;
        // Records lie back to back in the buffer, which is new for each step, so the answer holds
        // this step's events alone. The bound skips a tail shorter than one record, and an empty
        // buffer gives no events.
        for (u32 at = 0; at + sizeof(AnimationEventRecord) <= out.size(); at += sizeof(AnimationEventRecord)) {
            AnimationEventRecord r;
            std::memcpy(&r, out.data() + at, sizeof r);
            EXPECT_EQ(r.tag, AnimationEventRecord::TAG);
            EXPECT_EQ(r.payload_size, 16u);
            EXPECT_EQ(r.unit, u64(reinterpret_cast<uintptr_t>(unit)));
            events.push_back(r.event);
        }
        return events;
    }
    const BlendAnimation *playing(u32 layer)
    {
        // The machine gives the layer's animation as a handle, which the blender resolves to the
        // animation itself.
        return blender->find(machine->playback(layer).animation);
    }

    // Comes first because the loader and the blender are built on its threads and players and must
    // be destroyed before it.
    BlenderJobs jobs;
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{jobs.threads, nullptr};
    std::unique_ptr<ResourceManager> resources = std::make_unique<ResourceManager>(loader);
    std::vector<std::pair<u64, u64>> names;
    std::vector<u32> bones;
    NamedGraph graph;
    std::unique_ptr<AnimationBlender> blender;
    // A made-up address that identifies the unit in event records. No object lives there, so it
    // may be compared but not dereferenced.
    Unit *unit = reinterpret_cast<Unit *>(uintptr_t(0x7e57));
    std::unique_ptr<AnimationStateMachine> machine;
};

inline AnimationClipDesc clip_with_events(f32 length, std::vector<AnimationEventDesc> events = {})
{
    // Two bones, to match the rig's default bone count.
    AnimationClipDesc d = animation_clip(2, length);
    d.events = std::move(events);
    return d;
}

// A clip state playing one clip, looping, with speed 1.
inline StateMachineStateDesc clip_state(u64 clip)
{
    // Looping and the speed come from the description's own defaults; just the kind and the clip
    // are set here.
    StateMachineStateDesc s;
    s.kind = STATE_CLIP;
    s.clips = {clip};
    return s;
}

} // namespace ironfern::test
