// Levels placed in a world from outside data: byte 0 chooses how the level loads (bit 0: select set "A", bit 1:
// ignore set "B", bit 2: spawn the background units too, bit 3: a world with a simulation, where the triggers become
// actors and two frames run), the rest is one "level" resource stream. A level the
// loader takes is placed twice (once at a rotated, scaled pose), loaded, asked about every unit index, volume, story
// and particle effect, and destroyed with its world; nothing may read outside the block, and every block must come
// back. Its stories play on the world's storyteller. The world has no resource manager, so record units and nested
// levels are refused while the level unit and the volume units (embedded in the block) spawn, and so do the
// entities of the level's entity data. Bit 4 gives the world a sound system (a recording output and a master with
// the event "ambience"): the level's sound-scape block is checked and added as a group of the world's scape, which
// runs two frames around a listener before the level goes.
#include "checked_allocator.h"
#include "entity/entity_manager.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "fuzz_target.h"
#include "physics/physics_sdk.h"
#include "physics/simulated_physics_sdk.h"
#include "render/render_world_proxy.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"
#include "scene/unit_manager.h"
#include "sound/sonella_system.h"
#include "sound/sonella_world_interface.h"
#include "support/recording_audio_output.h"
#include "world/level.h"
#include "world/storyteller.h"
#include "world/world.h"
#include "writers/sound_master_writer.h"

#include <cstring>
#include <memory>

namespace level_load_fuzz {

using namespace ironfern;

volatile u32 g_sink;

const std::vector<u8> &ambience_master()
{
    static const std::vector<u8> bytes = [] {
        test::SoundMasterDescription master;
        master.buses.push_back({IdString32("master").id});
        master.curves.push_back({{{0.0f, 1.0f}, {1.0f, 0.0f}}});
        test::SoundMasterDescription::Node node;
        node.type = SOUND_NODE_SOUND;
        node.sound_id = 0x1234;
        node.loop = 1;
        master.nodes.push_back(node);
        test::SoundMasterDescription::Event event;
        event.name = IdString32("ambience").id;
        event.actions.push_back({});
        master.events.push_back(event);
        return test::write_sound_master(master);
    }();
    return bytes;
}

void ask_everything(Level &level, Allocator &allocator)
{
    u32 sum = 0;
    for (u32 i = 0; i <= level.unit_count(); ++i)
        sum += level.unit_index(level.unit_by_index(i)) + 1;
    sum += level.unit_index(level.level_unit()) + 1;
    const LevelHeader &h = LevelResource::header(level.resource());
    // The world's storyteller plays each story, runs it forward and back through its ends in every loop mode, and
    // applies it: every channel and track is read.
    Storyteller *storyteller = level.world().storyteller();
    for (u32 k = 0; k <= 8; ++k) {
        const i32 id = level.play_story_at(k);
        sum += u32(id);
        if (id >= 0 && storyteller)
            storyteller->set_loop_mode(u32(id), k % 3);
    }
    for (u32 frame = 0; storyteller && frame < 6; ++frame) {
        storyteller->update(frame == 3 ? -4.0f : 2.5f);
        storyteller->apply();
    }
    for (u32 i = 0; i <= level.particle_effect_count(); ++i)
        for (u32 operation = 0; operation < 4; ++operation)
            sum += level.control_particle_effect(i, operation);
    Array<const LevelVolumeRecord *> volumes(allocator);
    const u8 *block = static_cast<const u8 *>(level.resource());
    // Every volume's name, from the records themselves.
    const u8 *record = block + h.volumes;
    for (u32 v = 0; v < h.volume_count && v < 16; ++v) {
        const auto *volume = reinterpret_cast<const LevelVolumeRecord *>(record);
        LevelResource::find_volumes(block, volume->name, volumes);
        record += LEVEL_VOLUME_RECORD_SIZE + u64(volume->point_count) * 8 + u64(volume->triangle_count) * 16;
    }
    for (const LevelVolumeRecord *volume : volumes) {
        u32 seed = sum;
        Vector3 point{0, 0, 0};
        if (Level::random_point_inside_volume(*volume, level.pose(), seed, point))
            sum += Level::is_point_in_volume(*volume, point, level);
        sum += Level::is_point_in_volume(*volume, {0.5f, -0.25f, 0.5f}, level);
    }
    g_sink = sum;
}

} // namespace level_load_fuzz

IRONFERN_FUZZ_TARGET(level_load)
{
    using namespace ironfern;
    if (size < 1)
        return;
    const u8 mode = data[0];
    fuzz::CheckedAllocator allocator("level_load");
    void *block = nullptr;
    {
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data + 1, size - 1), allocator);
        StreamReader reader(allocator, stream);
        block = LevelResource::load(IdString64("fuzz").id, reader, allocator, nullptr);
    }
    if (!block)
        return;

    const bool own_manager = unit_manager() == nullptr;
    if (own_manager)
        create_unit_manager();
    const bool own_entities = entity_manager() == nullptr;
    if (own_entities)
        create_entity_manager();
    {
        ProxyAllocator thread_allocator("level_load_threads", *default_allocator(), 1);
        ThreadRegistry threads(thread_allocator, "main");
        ThreadPool pool(thread_allocator, 1, threads, 0);
        JobManager jobs(thread_allocator, pool);
        PhysicsSdk physics_off(jobs, PhysicsSdkConfig{});
        std::unique_ptr<SimulatedPhysicsSdk> simulation;
        if (mode & 8)
            simulation = std::make_unique<SimulatedPhysicsSdk>(jobs, PhysicsSdkConfig{});
        PhysicsSdk &physics = simulation ? static_cast<PhysicsSdk &>(*simulation) : physics_off;
        RenderWorldProxy proxy;
        ResourceLoader loader(threads, nullptr);
        ResourceManager resources(loader);
        test::RecordingAudioOutput device;
        std::vector<u8> master = level_load_fuzz::ambience_master(); // the system writes into its master
        std::unique_ptr<SonellaSystem> sound;
        if (mode & 16)
            sound = std::make_unique<SonellaSystem>(allocator, jobs, resources, SoundMasterResource(master.data()),
                                                    &device);
        World *world = default_allocator()->make_new<World>(nullptr, jobs, proxy, nullptr, &physics, sound.get(),
                                                            nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
        HashSet<u32> selected(allocator), ignored(allocator);
        selected.insert(IdString32("A").id);
        ignored.insert(IdString32("B").id);
        const Matrix4x4 placed = {{0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, 10, 20, 30, 1}};
        Level *first = world->load_level_with_object_sets(block, Matrix4x4::identity(), 1,
                                                          (mode & 1) ? &selected : nullptr,
                                                          (mode & 1) ? &ignored : nullptr);
        Level *second = world->load_level(block, placed, 2);
        if (mode & 4)
            first->spawn_background_units((mode & 2) ? &selected : nullptr, &ignored);
        level_load_fuzz::ask_everything(*first, allocator);
        level_load_fuzz::ask_everything(*second, allocator);
        if (sound) {
            world->sound_world()->set_listener(0, Matrix4x4::identity());
            first->set_sound_scape_item_state(1, 2);
            second->set_sound_scape_item_state(0xffffffffu, 0);
        }
        if (simulation || sound)
            for (int frame = 0; frame < 2; ++frame) {
                world->update(1.0f / 60, 1.0f / 60);
                if (sound)
                    sound->update(1.0f / 60);
            }
        world->destroy_level(first);
        default_allocator()->make_delete(world);
    }
    if (own_entities)
        destroy_entity_manager();
    if (own_manager)
        destroy_unit_manager();
    LevelResource::unload(block, allocator, nullptr);
}
