// A world's sound interface over the recording output: what a disabled one answers, sources shared by a unit node,
// sources released once silent, and what a unit's death does to the sounds that follow it.
#include "sound/sonella_world_interface.h"

#include "scene/scene_graph.h"
#include "scene/unit_manager.h"
#include "sound/sound_scape.h"
#include "sound/stream_source.h"

#include "sonella_rig.h"

#include <gtest/gtest.h>

namespace ironfern::sonella_world_interface_test {
namespace {

using test::SonellaRig;

// The same id names a sound in the bank and in the master's node, so start() has to pass each
// constant to both.
constexpr u64 TONE = 0x1000;
constexpr u64 LOOP = 0x2000;

// Reports its own destruction through the caller's flag, which shows who still owns the stream
// after a call. The flag must outlive the stream, because the destructor writes through the
// pointer.
class KeptStream final : public StreamSource {
public:
    explicit KeptStream(bool &destroyed) : m_destroyed(&destroyed) {}
    ~KeptStream() override { *m_destroyed = true; }
    StreamChunk next_chunk() override { return {nullptr, true}; }
    void push(const void *, u32) override {}
    const void *format() override { return nullptr; }
    bool decodes() override { return false; }
    bool reads_file() override { return false; }
    Allocator *owner_allocator() override { return nullptr; }
    void set_callback(void *, StreamSourceCallback, uintptr_t) override {}
    void set_user_value(uintptr_t) override {}
    uintptr_t user_value() override { return 0; }

private:
    bool *m_destroyed;
};

// "tone" a 0.1 s one-shot, "hum" a loop that stops with its owner, "drone" a loop that does not.
void start(SonellaRig &rig)
{
    // 100 frames at 1000 Hz last 0.1 s, the length that the frame steps of 0.05 s below are
    // counted against.
    rig.load_bank("sounds", {test::pcm_sound(TONE, 1000, 100), test::pcm_sound(LOOP, 1000, 100)});
    test::SoundMasterDescription master = test::base_master();
    // Push order matters: play(0) and play(1) pick a node by its position in this list.
    master.nodes.push_back(test::sound_node(TONE));
    master.nodes.push_back(test::sound_node(LOOP, true));
    // "hum" and "drone" play the same loop and differ only in this flag, so any difference after
    // the owner's death comes from it.
    test::MasterAction owned = test::play(1);
    owned.stop_with_owner = 1;
    master.events.push_back(test::event("tone", {test::play(0)}));
    master.events.push_back(test::event("hum", {owned}));
    master.events.push_back(test::event("drone", {test::play(1)}));
    rig.start(master);
}

u32 event(const char *name)
{
    return IdString32(name).id;
}

// The translation sits in elements 12 to 14, which is why the tests read x back from m[12] and y
// from m[13].
Matrix4x4 at(f32 x, f32 y, f32 z)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

// One frame: the world's update, then the device and the system.
void frame(SonellaRig &rig, SonellaWorldInterface &sound, f32 dt)
{
    // The interface goes first, so it acts on what the system found in the previous frame.
    // Swapping the two calls would shift the release counts checked below.
    sound.update(dt);
    rig.step(dt);
}

// Destroys the unit manager only if it created it, so one that already existed survives the test.
struct UnitManagerScope {
    bool made = false;
    UnitManagerScope()
    {
        if (!unit_manager()) {
            create_unit_manager();
            made = true;
        }
    }
    ~UnitManagerScope()
    {
        if (made)
            destroy_unit_manager();
    }
};

// A stand-in unit: only its handle and scene graph matter to the sound side.
Unit *fake_unit(u64 n)
{
    // The address is made up and must never be dereferenced. Numbers from 1 up give distinct
    // non-null pointers, for example 0x1000 for unit 1.
    return reinterpret_cast<Unit *>(uintptr_t(0x1000 * n));
}

TEST(SonellaWorldInterface, ADisabledInterfaceTakesEveryCallAndLeavesAStreamWithTheCaller)
{
    SonellaRig rig;
    start(rig);
    SceneGraph graph(2);
    graph.world[0] = graph.world[1] = Matrix4x4::identity();
    struct Case {
        SonellaSystem *system;
        bool no_sound;
        const char *why;
    };
    // In the second case the system is real and knows "tone", so the refusals there can only come
    // from the flag.
    for (const Case &c : {Case{nullptr, false, "no sound system"}, Case{rig.system.get(), true, "no-sound flag"}}) {
        SonellaWorldInterface sound(c.system, c.no_sound);
        EXPECT_TRUE(sound.disabled()) << c.why;
        EXPECT_EQ(sound.sound_scape(), nullptr) << c.why;
        bool destroyed = false;
        KeptStream *stream = new KeptStream(destroyed);
        // A refused trigger does not take over the stream, so the test still owns it and deletes
        // it once the flag has been checked.
        EXPECT_EQ(sound.trigger_event(event("tone"), 0, stream), SOUND_REFUSED) << c.why;
        EXPECT_FALSE(destroyed) << c.why;
        delete stream;
        // start() defines no event called "nothing", yet a disabled interface says it has it.
        EXPECT_TRUE(sound.has_event(event("nothing"))) << c.why;
        EXPECT_FALSE(sound.is_playing(1)) << c.why;
        EXPECT_EQ(sound.default_source(), SOUND_REFUSED) << c.why;
        EXPECT_EQ(sound.create_source_at_pose(at(1, 2, 3)), SOUND_REFUSED) << c.why;
        EXPECT_EQ(sound.source_for_unit(1, graph, 0), SOUND_REFUSED) << c.why;
        EXPECT_EQ(sound.create_persistent_source(), SOUND_REFUSED) << c.why;
        // These calls return nothing to compare. They have to be harmless and leave no binding
        // behind.
        sound.set_listener(0, at(0, 0, 0));
        sound.release_source(0);
        sound.update(0.1f);
        EXPECT_EQ(sound.binding_count(), 0u) << c.why;
    }
}

TEST(SonellaWorldInterface, PoseSourcesGoOnceSilentAndTheDefaultSourceStays)
{
    SonellaRig rig;
    start(rig);
    SonellaWorldInterface sound(rig.system.get(), false);
    ASSERT_FALSE(sound.disabled());
    ASSERT_NE(sound.sound_scape(), nullptr);
    const u32 fixed = sound.default_source();
    ASSERT_NE(fixed, SOUND_REFUSED);
    const u32 placed = sound.create_source_at_pose(at(4, 5, 6));
    ASSERT_NE(placed, SOUND_REFUSED);
    ASSERT_NE(rig.system->source_pose(placed), nullptr);
    EXPECT_EQ(rig.system->source_pose(placed)->m[13], 5.0f);
    const u32 a = sound.trigger_event(event("tone"), placed, nullptr);
    const u32 b = sound.trigger_event(event("tone"), fixed, nullptr);
    ASSERT_NE(a, SOUND_REFUSED);
    ASSERT_NE(b, SOUND_REFUSED);
    // Half of the tone's 0.1 s has passed. Both sources are playing but the count is 1, so the
    // default source is not counted as a binding.
    frame(rig, sound, 0.05f);
    EXPECT_EQ(sound.binding_count(), 1u) << "still playing";
    // The limit of four frames makes a tone that never ends fail the assertion below instead of
    // hanging the test.
    for (u32 i = 0; i < 4 && rig.system->is_playing(a); ++i)
        frame(rig, sound, 0.05f);
    ASSERT_FALSE(sound.is_playing(a));
    // The system's update that ended the sound still counted the source as playing; the next one finds it silent,
    // and the interface's update after that releases it.
    frame(rig, sound, 0.05f);
    EXPECT_EQ(sound.binding_count(), 1u);
    sound.update(0.05f);
    EXPECT_EQ(sound.binding_count(), 0u);
    EXPECT_FALSE(rig.system->source_in_use(placed));
    EXPECT_TRUE(rig.system->source_in_use(fixed)) << "the default source is never released";

    // A persistent source stays silent until released; releasing another kind of source changes nothing.
    const u32 kept = sound.create_persistent_source();
    // Nothing plays on this source, yet it survives both updates and goes only on an explicit
    // release.
    sound.update(0.05f);
    sound.update(0.05f);
    EXPECT_TRUE(rig.system->source_in_use(kept));
    sound.release_source(fixed);
    EXPECT_TRUE(rig.system->source_in_use(fixed));
    sound.release_source(kept);
    EXPECT_FALSE(rig.system->source_in_use(kept));
    EXPECT_EQ(sound.binding_count(), 0u);
}

TEST(SonellaWorldInterface, UnitNodesShareSourcesAndADeadUnitsSoundsStopOrPlayOnWhereItWas)
{
    // Declared first so that it is destroyed last, after the interface and the rig.
    UnitManagerScope units;
    SonellaRig rig;
    start(rig);
    SonellaWorldInterface sound(rig.system.get(), false);
    SceneGraph graph(2);
    graph.world[0] = at(1, 0, 0);
    graph.world[1] = at(2, 0, 0);
    const UnitHandle unit = unit_manager()->allocate_handle(fake_unit(1));

    const u32 first = sound.source_for_unit(unit, graph, 1);
    const u32 again = sound.source_for_unit(unit, graph, 1);
    const u32 other = sound.source_for_unit(unit, graph, 0);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    // The graph has nodes 0 and 1, so 2 is the first index out of range. The refusal adds no
    // binding, and the count stays at two.
    EXPECT_EQ(sound.source_for_unit(unit, graph, 2), SOUND_REFUSED) << "no such node";
    EXPECT_EQ(sound.binding_count(), 2u);

    const u32 hum = sound.trigger_event(event("hum"), first, nullptr);
    const u32 drone = sound.trigger_event(event("drone"), first, nullptr);
    ASSERT_NE(hum, SOUND_REFUSED);
    ASSERT_NE(drone, SOUND_REFUSED);
    frame(rig, sound, 0.05f);
    // The source follows its node while the unit lives.
    graph.world[1] = at(7, 0, 0);
    // The second update copies the moved node's pose to the source and drops the source of node 0,
    // on which nothing was ever played.
    frame(rig, sound, 0.05f);
    EXPECT_EQ(sound.binding_count(), 1u) << "the silent node's source went";
    ASSERT_NE(rig.system->source_pose(first), nullptr);
    EXPECT_EQ(rig.system->source_pose(first)->m[12], 7.0f);

    unit_manager()->free_handle(unit);
    graph.world[1] = at(99, 0, 0); // what a freed graph might hold: never read again
    // No frame runs between this call and the two checks after it, so "hum" has to stop within the
    // call itself.
    sound.release_dead_unit_sources();
    EXPECT_FALSE(rig.system->is_playing(hum)) << "stops with its owner";
    EXPECT_TRUE(rig.system->is_playing(drone));
    frame(rig, sound, 0.05f);
    EXPECT_TRUE(rig.system->is_playing(drone));
    // An x of 99 here would mean the graph was read after the unit's handle was freed.
    EXPECT_EQ(rig.system->source_pose(first)->m[12], 7.0f) << "plays on at the last pose";
    EXPECT_EQ(sound.binding_count(), 1u);
    // Release again takes two steps: the system's update in this frame finds the source silent,
    // and the interface's next update removes the binding.
    sound.stop(drone);
    frame(rig, sound, 0.05f);
    sound.update(0.05f);
    EXPECT_EQ(sound.binding_count(), 0u) << "the binding goes when its sounds end";
    EXPECT_FALSE(rig.system->source_in_use(first));
}

} // namespace
} // namespace ironfern::sonella_world_interface_test
