// The world's walks over hand-made event buffers: state-machine events reach live units only, physics contacts
// reach both actors (the second mirrored), triggers reach levels before units, wakes put units on the physics list,
// particle requests draw lines and go unanswered without physics or a field; unknown tags are skipped, a short or
// overrunning record ends the walk, and every buffer is empty afterwards.
#include "animation/animation_state_machine_set.h"
#include "particles/particle_world.h"
#include "support/inert_physics_world.h"
#include "scene/line_object.h"
#include "world_frame_fixture.h"

#include <cstring>
#include <map>

namespace ironfern::test {
namespace {

// Writes one record the way the walks read it: payload size, tag, then the payload, with no
// padding between records. A 76-byte contact takes 84 bytes, so the next header starts at offset
// 84.
void append_record(Array<u8> &buffer, u32 tag, const std::vector<u8> &payload)
{
    const u32 header[2] = {u32(payload.size()), tag};
    // The old size is the new record's offset, so it is taken before the resize; the data pointer
    // is fetched afterwards because growing may move the storage.
    const u32 at = buffer.size();
    buffer.resize(at + 8 + u32(payload.size()));
    std::memcpy(buffer.data() + at, header, 8);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty())
        std::memcpy(buffer.data() + at + 8, payload.data(), payload.size());
}

// Grows the payload with zeros when the value would not fit and never shrinks it, so a payload can
// be built up from empty. Copying bytes also allows offsets that are not aligned for T.
template <class T> void put(std::vector<u8> &bytes, u32 offset, const T &value)
{
    if (bytes.size() < offset + sizeof(T))
        bytes.resize(offset + sizeof(T));
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// A reference names object id in its first 8 bytes.
void put_reference(std::vector<u8> &bytes, u32 offset, u64 id)
{
    // The second half is derived from the id too: id 1 gives 4, id 2 gives 7. A mirrored contact
    // that swapped only the first 8 bytes of its references would then fail the payload
    // comparison.
    put(bytes, offset, id);
    put(bytes, offset + 8, id * 3 + 1);
}

// Actors and movers by id; one whose unit no longer has its handle is gone, as the physics world would have
// released it with the unit.
class TablePhysicsWorld : public test::InertPhysicsWorld {
public:
    explicit TablePhysicsWorld(Allocator &allocator) : InertPhysicsWorld(allocator) {}
    // Looks the id up in the table the test filled and refuses a missing id or a unit that is
    // gone; out is written only on success.
    bool resolve_actor(const u8 *reference, PhysicsEventActor &out) const override
    {
        u64 id;
        std::memcpy(&id, reference, 8);
        auto found = actors.find(id);
        if (found == actors.end() || !alive(found->second.unit))
            return false;
        out = found->second;
        return true;
    }
    bool resolve_mover(const u8 *reference, PhysicsEventMover &out) const override
    {
        u64 id;
        std::memcpy(&id, reference, 8);
        auto found = movers.find(id);
        if (found == movers.end() || !alive(found->second.unit))
            return false;
        out = found->second;
        return true;
    }
    static bool alive(Unit *unit)
    {
        // An entry without a unit counts as alive, so mover 6 and actor 9 in the tests below do
        // resolve. Otherwise the handle has to lead back to this very unit.
        return !unit || unit_manager()->lookup(unit->handle) == unit;
    }
    std::map<u64, PhysicsEventActor> actors;
    std::map<u64, PhysicsEventMover> movers;
};

class WorldEventBridgesTest : public WorldFrameTest {
protected:
    // Flow recording is on before any test body runs, so records starts empty and fills only from
    // what the test dispatches or causes.
    WorldEventBridgesTest() { record_flow(world); }

    // A contact payload of 76 bytes: reference a at 0, reference b at 16, one vector at 44,
    // another at 60 and the phase at 72. The vectors have no zero component, so a missed sign
    // change in the mirrored copy is visible.
    std::vector<u8> contact(u64 a, u64 b, u32 phase) const
    {
        std::vector<u8> p(76, 0);
        put_reference(p, 0, a);
        put_reference(p, 16, b);
        put(p, 44, Vector3{1, 2, 3});
        put(p, 60, Vector3{-4, 5, 6});
        put(p, 72, phase);
        return p;
    }
    // A line count followed by 24 bytes per line, its two end points. lines({1, 2}) makes 4 + 48 =
    // 52 bytes; x tells the lines apart later.
    std::vector<u8> lines(std::initializer_list<f32> xs) const
    {
        std::vector<u8> p;
        put(p, 0, u32(xs.size()));
        u32 at = 4;
        for (f32 x : xs) {
            put(p, at, Vector3{x, 0, 0});
            put(p, at + 12, Vector3{x, 1, 0});
            at += 24;
        }
        return p;
    }
    // Returns the lines drawn so far in order, by their starting x, and checks the colour of each
    // on the way. Permanent lines accumulate over calls within a test.
    std::vector<f32> permanent_line_xs() const
    {
        std::vector<f32> out;
        for (const Line &line : world->permanent_lines()->lines) {
            out.push_back(line.from.x);
            EXPECT_EQ(line.colour, 0xffffff00u);
        }
        return out;
    }

    // Declared before physics_world, which takes it by reference in its initialiser and must be
    // destroyed first.
    ProxyAllocator buffers{"world_event_bridges_test", *default_allocator(), 1};
    TablePhysicsWorld physics_world{buffers};
};

TEST_F(WorldEventBridgesTest, AContactReachesBothActorsTheSecondMirrored)
{
    const UnitResource *r = resource(tree_unit(2, true), 0x22);
    Unit *a = spawn(r);
    Unit *b = spawn(r);
    // The first group of slots is indexed by the contact's phase, the second by the trigger's
    // kind; -1 means no slot. Phase 1 on actor 1 thus hands over 0x00050001.
    physics_world.actors[1] = {a, nullptr, {-1, 0x00050001, -1}, {-1, -1}};
    physics_world.actors[2] = {b, nullptr, {-1, 0x00060002, -1}, {-1, -1}};
    physics_world.actors[3] = {b, nullptr, {-1, -1, -1}, {-1, -1}};
    Array<u8> &events = physics_world.events();
    append_record(events, PhysicsWorld::CONTACT_TAG, contact(1, 2, 1));
    append_record(events, PhysicsWorld::CONTACT_TAG, contact(1, 2, 0)); // no slot for phase 0
    append_record(events, PhysicsWorld::CONTACT_TAG, contact(3, 1, 1)); // only B (actor 1) has a slot
    append_record(events, PhysicsWorld::CONTACT_TAG, contact(1, 2, 7)); // no such phase
    world->dispatch_physics_events(physics_world);

    // Two records from the first contact, none from the second, one from the third through its B
    // side, none from the fourth.
    ASSERT_EQ(records.size(), 3u);
    const std::vector<u8> original = contact(1, 2, 1);
    EXPECT_EQ(records[0].target, a);
    EXPECT_EQ(records[0].value, 0x00050001u);
    EXPECT_EQ(records[0].payload, original);
    EXPECT_EQ(records[1].target, b);
    EXPECT_EQ(records[1].value, 0x00060002u);
    // The expected mirror has the references swapped by the argument order and both vectors
    // negated; the phase stays 1. The receiver thus always finds itself as the first actor.
    std::vector<u8> mirrored = contact(2, 1, 1);
    put(mirrored, 44, Vector3{-1, -2, -3});
    put(mirrored, 60, Vector3{4, -5, -6});
    EXPECT_EQ(records[1].payload, mirrored);
    EXPECT_EQ(records[2].target, a);
    EXPECT_EQ(physics_world.events().size(), 0u);
}

TEST_F(WorldEventBridgesTest, TriggersReachTheLevelFirstWakesQueueAndMoversNeedTheirSlots)
{
    const UnitResource *r = resource(tree_unit(2, true), 0x22);
    Unit *unit = spawn(r);
    // Gives a distinct address for the recorder to report; no Level is ever constructed there.
    alignas(8) static char level_storage[8];
    Level *level = reinterpret_cast<Level *>(level_storage);
    // Actor 1 has both a unit and a level, so its trigger shows that the level takes precedence.
    physics_world.actors[1] = {unit, level, {-1, -1, -1}, {11, 12}};
    physics_world.actors[2] = {unit, nullptr, {-1, -1, -1}, {21, -1}};
    // The two numbers are separate slots: a mover contact hands over 51, a contact between two
    // movers 52.
    physics_world.movers[5] = {unit, 51, 52};
    physics_world.movers[6] = {nullptr, 61, 62};
    // A trigger payload holds the actor's reference at 0 and the kind at 32. Kind 1 picks the
    // second trigger slot, which gives 12 for actor 1.
    auto trigger = [](u64 actor, u32 kind) {
        std::vector<u8> p(36, 0);
        put_reference(p, 0, actor);
        put(p, 32, kind);
        return p;
    };
    std::vector<u8> wake(16, 0), mover(72, 0), pair(32, 0), pair_reversed(32, 0);
    put_reference(wake, 0, 2);
    put_reference(mover, 0, 5);
    put_reference(pair, 0, 5);
    put_reference(pair, 16, 6);
    put_reference(pair_reversed, 0, 6);
    put_reference(pair_reversed, 16, 5);
    Array<u8> &events = physics_world.events();
    append_record(events, PhysicsWorld::TRIGGER_TAG, trigger(1, 1)); // the level
    append_record(events, PhysicsWorld::TRIGGER_TAG, trigger(2, 0)); // no level: the unit
    append_record(events, PhysicsWorld::TRIGGER_TAG, trigger(2, 1)); // slot not set
    append_record(events, PhysicsWorld::TRIGGER_TAG, trigger(9, 0)); // unresolved
    append_record(events, 0x12345678u, {1, 2, 3});                    // unknown: skipped
    append_record(events, PhysicsWorld::WAKE_TAG, wake);
    append_record(events, PhysicsWorld::MOVER_TAG, mover);
    append_record(events, PhysicsWorld::MOVER_TO_MOVER_TAG, pair);
    append_record(events, PhysicsWorld::MOVER_TO_MOVER_TAG, pair_reversed); // mover 6 has no unit
    world->dispatch_physics_events(physics_world);

    // The level's trigger, the unit's trigger, the mover contact and the first pair. A pair is
    // reported to its first mover only: the reversed one, led by mover 6, yields nothing although
    // mover 5 is in it.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].kind, 'l');
    EXPECT_EQ(records[0].target, level);
    EXPECT_EQ(records[0].value, 12u);
    EXPECT_EQ(records[1].kind, 'p');
    EXPECT_EQ(records[1].value, 21u);
    EXPECT_EQ(records[2].value, 51u);
    EXPECT_EQ(records[3].value, 52u);
    // The wake leaves no flow record; its effect is that actor 2's unit joins the physics list.
    EXPECT_TRUE(on_list(unit, Unit::PHYSICS_LIST));
}

TEST_F(WorldEventBridgesTest, AShortOrOverrunningRecordEndsTheWalk)
{
    const UnitResource *r = resource(tree_unit(2, true), 0x22);
    Unit *a = spawn(r);
    // Every phase has a slot, so an empty record list can only mean that the walk stopped, not
    // that the contact went unheard.
    physics_world.actors[1] = {a, nullptr, {7, 7, 7}, {-1, -1}};
    struct Case {
        const char *what;
        std::vector<u8> first; // the record before the good one
        u32 tag;
    };
    // Each payload is shorter than its tag needs: 72 of 76 bytes for a contact, 32 of 36 for a
    // trigger, 8 of 16 for a wake, 16 of 32 for a pair and 68 of 72 for a mover contact.
    const Case cases[] = {
        {"contact shorter than its phase", std::vector<u8>(72, 0), PhysicsWorld::CONTACT_TAG},
        {"trigger shorter than its kind", std::vector<u8>(32, 0), PhysicsWorld::TRIGGER_TAG},
        {"wake shorter than a reference", std::vector<u8>(8, 0), PhysicsWorld::WAKE_TAG},
        {"pair of movers with one reference", std::vector<u8>(16, 0), PhysicsWorld::MOVER_TO_MOVER_TAG},
        {"mover contact without its contact fields", std::vector<u8>(68, 0), PhysicsWorld::MOVER_TAG},
    };
    for (const Case &c : cases) {
        records.clear();
        Array<u8> &events = physics_world.events();
        append_record(events, c.tag, c.first);
        // A good contact behind the short record; it must be dropped along with it. The buffer
        // must still end up empty, or leftovers would reach the next case.
        append_record(events, PhysicsWorld::CONTACT_TAG, contact(1, 1, 0));
        world->dispatch_physics_events(physics_world);
        EXPECT_TRUE(records.empty()) << c.what;
        EXPECT_EQ(physics_world.events().size(), 0u) << c.what;
    }
    // A size that runs past the buffer: the good record before it is handled, nothing after.
    records.clear();
    Array<u8> &events = physics_world.events();
    append_record(events, PhysicsWorld::CONTACT_TAG, contact(1, 1, 0));
    append_record(events, PhysicsWorld::CONTACT_TAG, contact(1, 1, 0));
    // Added to the second payload's offset, 92, in 32 bits, this size wraps round to 76, which
    // lies inside the 168-byte buffer. It therefore has to be held against the bytes that remain,
    // not against a wrapped end.
    const u32 huge = 0xfffffff0u;
    // The second record begins after the first one's 8 + 76 bytes, so this overwrites its size
    // field and leaves its tag alone.
    std::memcpy(events.data() + 8 + 76, &huge, 4);
    world->dispatch_physics_events(physics_world);
    EXPECT_EQ(records.size(), 2u); // A and, mirrored, A again
}

TEST_F(WorldEventBridgesTest, EventsOfAUnitDestroyedByAnEarlierEventRunNothing)
{
    const UnitResource *r = resource(tree_unit(2, true), 0x22);
    Unit *first = spawn(r);
    Unit *second = spawn(r);
    // Destroyed once; its memory is not read after that (it is freed).
    bool second_destroyed = false;
    // The first event to reach another unit destroys second while its own event is still queued.
    // The flag keeps the later event of first from destroying it again.
    on_unit_event = [this, second, &second_destroyed](Unit &unit, u32) {
        if (&unit != second && !second_destroyed) {
            second_destroyed = true;
            world->destroy_unit(second);
        }
    };

    // State machines: the pairs are taken before anything runs.
    Array<u8> &animation = world->animation_state_machines()->event_buffer();
    // A state-machine record holds the event id at 0 and the unit's pointer at 8. The doomed
    // unit's event sits in the middle, so the last one also shows that dropping it does not end
    // the walk.
    for (Unit *u : {first, second, first}) {
        std::vector<u8> p(16, 0);
        put(p, 0, u32(0xe1));
        put(p, 8, u);
        append_record(animation, AnimationStateMachineSet::EVENT_TAG, p);
    }
    world->dispatch_state_machine_events();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, first);
    EXPECT_EQ(records[1].target, first);
    EXPECT_EQ(records[0].kind, 'u');
    EXPECT_EQ(records[0].value, 0xe1u);
    EXPECT_EQ(world->animation_state_machines()->event_buffer().size(), 0u);

    // Physics: B's side of a contact after A's event destroyed B's unit.
    Unit *third = spawn(r);
    Unit *fourth = spawn(r);
    // Replaces the callback above. A's side runs first and destroys B's unit before B's side is
    // handed over.
    on_unit_event = [this, fourth](Unit &unit, u32) {
        if (&unit != fourth && !fourth->destroying)
            world->destroy_unit(fourth);
    };
    // Both actors have a slot for each phase, so the single record below is down to the destroyed
    // unit and not to an unset slot.
    physics_world.actors[1] = {third, nullptr, {1, 1, 1}, {-1, -1}};
    physics_world.actors[2] = {fourth, nullptr, {2, 2, 2}, {-1, -1}};
    records.clear();
    append_record(physics_world.events(), PhysicsWorld::CONTACT_TAG, contact(1, 2, 2));
    world->dispatch_physics_events(physics_world);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, third);
}

TEST_F(WorldEventBridgesTest, RecordsAppendedDuringTheWalkWaitForTheNextDispatch)
{
    const UnitResource *r = resource(tree_unit(2, true), 0x22);
    Unit *a = spawn(r);
    physics_world.actors[1] = {a, nullptr, {5, 5, 5}, {-1, -1}};
    u32 appended = 0;
    on_unit_event = [&](Unit &, u32) {
        // Enough to move the physics world's storage, were the walk reading it.
        if (appended++ == 0)
            for (int i = 0; i < 64; ++i)
                append_record(physics_world.events(), PhysicsWorld::CONTACT_TAG, contact(1, 9, 0));
    };
    append_record(physics_world.events(), PhysicsWorld::CONTACT_TAG, contact(1, 9, 0));
    // Actor 9 resolves but has neither unit nor slots, so a contact between 1 and 9 yields exactly
    // one record, from A's side.
    physics_world.actors[9] = {nullptr, nullptr, {-1, -1, -1}, {-1, -1}};
    world->dispatch_physics_events(physics_world);
    EXPECT_EQ(records.size(), 1u);
    // The 64 appended contacts are still there, at 84 bytes each: the walk neither handled them
    // nor cleared them away with the ones it took.
    EXPECT_EQ(physics_world.events().size(), 64u * (8 + 76));
    world->dispatch_physics_events(physics_world);
    // The one from the first dispatch plus the 64 that waited.
    EXPECT_EQ(records.size(), 65u);
    EXPECT_EQ(physics_world.events().size(), 0u);
}

TEST_F(WorldEventBridgesTest, ParticleRequestsDrawLinesAndGoUnansweredWithoutPhysicsOrAField)
{
    TempAllocator scratch;
    Array<u8> requests(scratch);
    std::vector<u8> raycast(44, 0), grid(12, 0), field(44 + 32, 0), field_overrun(44, 0);
    put(raycast, 16, Vector3{0, 10, 0});
    put(raycast, 28, Vector3{0, -10, 0});
    put(field, 12, u32(77));
    // Two positions, matching the 32 bytes after the 44-byte head, so 16 bytes each.
    put(field, 40, u32(2));
    // At 16 bytes per position this count comes to 2^32 bytes, which is 0 in 32 bits and would
    // seem to fit; the bound must hold without that wrap.
    put(field_overrun, 40, u32(0x10000000)); // far more positions than the record holds
    append_record(requests, ParticleWorld::DEBUG_LINES_TAG, lines({1, 2}));
    append_record(requests, ParticleWorld::RAYCAST_TAG, raycast);
    append_record(requests, ParticleWorld::HEIGHT_GRID_TAG, grid);
    append_record(requests, ParticleWorld::FIELD_SAMPLES_TAG, field);
    append_record(requests, 0xabcdef01u, {9, 9});
    append_record(requests, ParticleWorld::DEBUG_LINES_TAG, lines({3}));
    append_record(requests, ParticleWorld::FIELD_SAMPLES_TAG, field_overrun);
    append_record(requests, ParticleWorld::DEBUG_LINES_TAG, lines({4}));
    world->process_particle_requests(requests.data(), requests.size());
    EXPECT_EQ(permanent_line_xs(), std::vector<f32>({1, 2, 3}));
    EXPECT_EQ(world->particle_world()->answers_delivered, 0u);

    // A line count past the record ends the walk too.
    requests.clear();
    std::vector<u8> lying = lines({5});
    put(lying, 0, u32(2));
    append_record(requests, ParticleWorld::DEBUG_LINES_TAG, lying);
    append_record(requests, ParticleWorld::DEBUG_LINES_TAG, lines({6}));
    world->process_particle_requests(requests.data(), requests.size());
    EXPECT_EQ(permanent_line_xs(), std::vector<f32>({1, 2, 3}));
}

} // namespace
} // namespace ironfern::test
