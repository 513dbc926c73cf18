// The world's walks over event buffers of arbitrary bytes: byte 0 picks the physics events (even) or the particle
// requests (odd), the rest is the buffer. Actor and mover references resolve by their first 8 bytes to one of two
// live units, a level, an object without a unit, or nothing; whatever reaches a flow action is read in full for its
// kind, and a unit may be destroyed by an event. No read may leave a record, and the physics buffer must be empty
// after its walk.
#include "checked_allocator.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "fuzz_target.h"
#include "particles/particle_world.h"
#include "support/inert_physics_world.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "scene/line_object.h"
#include "scene/unit_manager.h"
#include "world/unit.h"
#include "world/world.h"
#include "writers/unit_resource_writer.h"

#include <cstring>
#include <vector>

namespace world_event_bridges_fuzz {

using namespace ironfern;

// Shared by the resolver and the flow callbacks: the resolver hands out units from here, and the
// unit callback clears units[1] once it has destroyed that unit.
struct Targets {
    Unit *units[2];
    // Only an address for a Level pointer. No Level is built here, so the level callback leaves
    // its Level argument unnamed and must not touch it.
    alignas(8) char level[8];
    u32 checksum = 0;
    bool destroy_next = false;
};

class FuzzPhysicsWorld : public test::InertPhysicsWorld {
public:
    FuzzPhysicsWorld(Allocator &allocator, Targets &targets) : InertPhysicsWorld(allocator), m_targets(&targets) {}
    bool resolve_actor(const u8 *reference, PhysicsEventActor &out) const override
    {
        // Copied instead of cast, because a reference inside arbitrary event bytes may be
        // unaligned.
        u64 id;
        std::memcpy(&id, reference, 8);
        // 0 resolves to nothing, 1 and 2 to a unit, 3 to the level, 4 to an actor with neither. An
        // id of 7 gives 2, so units[1].
        const u32 pick = u32(id % 5);
        if (pick == 0 || !live(pick))
            return false;
        out.unit = pick <= 2 ? m_targets->units[pick - 1] : nullptr;
        out.level = pick == 3 ? reinterpret_cast<Level *>(m_targets->level) : nullptr;
        // Bits 8 to 10 switch the three contact slots on, and the slots switched on share the
        // value in bits 16 to 31. An id of 0x10100 picks units[1] with contact slots 1, -1, -1.
        for (u32 i = 0; i < 3; ++i)
            out.contact_slots[i] = (id >> (8 + i)) & 1 ? i32(id >> 16 & 0xffff) : -1;
        // The same scheme with bits 11 and 12 as switches and bits 32 to 47 as the value.
        for (u32 i = 0; i < 2; ++i)
            out.trigger_slots[i] = (id >> (11 + i)) & 1 ? i32(id >> 32 & 0xffff) : -1;
        return true;
    }
    bool resolve_mover(const u8 *reference, PhysicsEventMover &out) const override
    {
        // A mover is decoded as an actor, and its first two contact slots become the mover slots.
        // The level is dropped, so picks 3 and 4 succeed with a null unit.
        PhysicsEventActor actor;
        if (!resolve_actor(reference, actor))
            return false;
        out.unit = actor.unit;
        out.mover_slot = actor.contact_slots[0];
        out.mover_to_mover_slot = actor.contact_slots[1];
        return true;
    }
    bool particle_raycast(const Vector3 &, const Vector3 &, u32 filter, ParticleRaycastHit &out) override
    {
        // An odd filter reports a hit with a value-initialized result, an even one a miss.
        out = {};
        return filter & 1;
    }

private:
    // A unit destroyed by an event takes its actors with it.
    bool live(u32 pick) const
    {
        if (pick > 2)
            return true;
        Unit *unit = m_targets->units[pick - 1];
        // The null test comes first: units[1] is null after its destruction, and reading a handle
        // through a dead unit would itself be an invalid access.
        return unit && unit_manager()->lookup(unit->handle) == unit;
    }
    Targets *m_targets;
};

// How many payload bytes read_all touches for each kind. A number above the record's real payload
// would make the harness itself read out of bounds.
u32 payload_size(u32 kind)
{
    switch (kind) {
    case PhysicsWorld::CONTACT_TAG: return 76;
    case PhysicsWorld::TRIGGER_TAG: return 36;
    case PhysicsWorld::MOVER_TAG: return 72;
    case PhysicsWorld::MOVER_TO_MOVER_TAG: return 32;
    default: return 16;
    }
}

void read_all(Targets &t, const PhysicsFlowCallbackRecord &record)
{
    const u8 *p = static_cast<const u8 *>(record.payload);
    for (u32 i = 0; i < payload_size(record.kind); ++i)
        t.checksum += p[i];
}

} // namespace world_event_bridges_fuzz

IRONFERN_FUZZ_TARGET(world_event_bridges)
{
    using namespace ironfern;
    using namespace world_event_bridges_fuzz;
    // Without a first byte there is nothing to choose the walk; one byte alone runs it on an empty
    // buffer.
    if (size < 1)
        return;
    const bool particles = data[0] & 1;

    fuzz::CheckedAllocator allocator("world_event_bridges");
    test::UnitResourceDesc desc;
    desc.leading_word = 0xdeadbeef;
    desc.nodes.resize(2);
    desc.nodes[1].link_kind = 1;
    // The units spawn from a resource that went through the real reader, not from a hand-filled
    // object.
    const std::vector<u8> bytes = test::write_unit_resource(desc).bytes;
    UnitResource *resource = allocator.make_new<UnitResource>(allocator);
    {
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
        StreamReader reader(allocator, stream);
        const char *error = nullptr;
        FUZZ_CHECK("world_event_bridges", resource->read(reader, error));
    }

    // A manager that already exists is used and left in place; only one created here is destroyed,
    // after the world and its units are gone.
    const bool own_manager = unit_manager() == nullptr;
    if (own_manager)
        create_unit_manager();
    {
        ProxyAllocator thread_allocator("world_event_bridges_threads", *default_allocator(), 1);
        ThreadRegistry threads(thread_allocator, "main");
        ThreadPool pool(thread_allocator, 1, threads, 0);
        JobManager jobs(thread_allocator, pool);
        RenderWorldProxy proxy;
        // Deleted by hand at the end of this block, while the job manager and proxy it was given
        // still exist.
        World *world = default_allocator()->make_new<World>(nullptr, jobs, proxy, nullptr, nullptr, nullptr, nullptr,
                                                            nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
        Targets targets;
        for (Unit *&unit : targets.units)
            unit = world->spawn_unit_from_resource(resource, IdString64(), Matrix4x4::identity(), 0, nullptr, false,
                                                   IdString64());
        // Starts from the world's current actions, so the entries not replaced below keep their
        // values.
        WorldFlowActions actions = world->flow_actions();
        actions.user = &targets;
        actions.unit_physics_event = [](void *user, Unit &unit, u32 slot, const PhysicsFlowCallbackRecord &record) {
            Targets &t = *static_cast<Targets *>(user);
            // The payload is read before the destruction below can change any state.
            read_all(t, record);
            // Odd slots destroy the second unit once, so later events of it must find it gone.
            if ((slot & 1) && t.units[1] && &unit != t.units[1]) {
                // The condition spares the unit whose event is being handled. Clearing the pointer
                // afterwards prevents a second destruction and makes resolve_actor refuse pick 2.
                unit.world().destroy_unit(t.units[1]);
                t.units[1] = nullptr;
            }
        };
        actions.level_physics_event = [](void *user, Level &, u32, const PhysicsFlowCallbackRecord &record) {
            read_all(*static_cast<Targets *>(user), record);
        };
        world->set_flow_actions(actions);

        const u8 *buffer = data + 1;
        const u32 buffer_size = u32(size - 1);
        if (particles) {
            world->process_particle_requests(buffer, buffer_size);
            // Each permanent line must be paid for by at least 24 buffer bytes: 100 bytes allow
            // four lines at most. Widening first keeps the product from wrapping.
            FUZZ_CHECK("world_event_bridges",
                       u64(world->permanent_lines()->lines.size()) * 24 <= u64(buffer_size));
        } else {
            FuzzPhysicsWorld physics_world(thread_allocator, targets);
            Array<u8> &events = physics_world.events();
            events.resize(buffer_size);
            // An empty array may have a null data pointer, which memcpy must not get even for zero
            // bytes.
            if (buffer_size)
                std::memcpy(events.data(), buffer, buffer_size);
            world->dispatch_physics_events(physics_world);
            FUZZ_CHECK("world_event_bridges", physics_world.events().size() == 0);
        }
        default_allocator()->make_delete(world);
    }
    if (own_manager)
        destroy_unit_manager();
    // Both units were spawned from this resource, so it goes only after the world.
    allocator.make_delete(resource);
}
