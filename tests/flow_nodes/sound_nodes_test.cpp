// The sound nodes on a world's sound interface: where PlaySoundEvent plays (the default source, a unit's node, the
// unit's root for a node it lacks, a position), its stop, its "finished" output delivered once through a deferred
// node event only when connected and only while the flow's owner lives, and the parameter setters refusing ids
// that name no playing event.
#include "animation_nodes_fixture.h"

#include <cmath>

namespace ironfern {
namespace sound_nodes_test {

using namespace test;
namespace types = animation_node_types;

// U in a slot list leaves that input unconnected. The lists run event, unit, node, position,
// playing id, so {48, U, U, 84, 96} plays at a position and names no unit or node.
constexpr u32 U = FLOW_WRITER_UNCONNECTED;

// PlaySoundEvent: event 48, unit 64, node 68, position 84, playing id 96. connected: the output events that reach
// the probe.
FlowDesc play_flow(std::vector<u32> slots, const char *event = "tone", std::vector<u32> connected = {0, 1, 2})
{
    // Three output events: 0 fires on play, 1 on stop and 2 when the sound has finished.
    FlowDesc flow = one_node_flow(types::PLAY_SOUND_EVENT, slots, 3, 256, {}, connected);
    put_id64(flow, 48, IdString64(event).id);
    // The slot starts at -1, the value that stands for no playing event, so an id read later was
    // written by the node.
    put<f32>(flow, 96, -1.0f);
    return flow;
}

class SoundNodesTest : public AnimationNodesTest {
protected:
    const PlayingEvent &record(const FlowInstance &flow) { return sound->playing_record(playing(flow)); }
    // The slot holds the id as a float. A negative float has no defined conversion to u32, so this
    // is for slots that hold an id.
    static u32 playing(const FlowInstance &flow) { return u32(value_at<f32>(flow, 96)); }
    void finish_sounds()
    {
        // Ten steps of 0.05 make 0.5 in all. The tone has to end, and its deferred event has to be
        // delivered, within one call of this helper.
        for (u32 i = 0; i < 10; ++i)
            play_sound(0.05f);
    }
};

TEST_F(SoundNodesTest, PlaysOnTheDefaultSourceAUnitsNodeItsRootOrAPosition)
{
    SonellaWorldInterface &interface = *world->sound_world();
    ASSERT_FALSE(interface.disabled());
    FlowInstance &plain = run(play_flow({48, U, U, U, 96}));
    plain.evaluate_node(flow_reference(0, 0));
    ASSERT_TRUE(sound->is_playing(playing(plain)));
    EXPECT_EQ(record(plain).source, interface.default_source());

    Unit *unit = spawn();
    // The unit's "hand" is node 2. It has no "tail", so that sound must be bound to node 0, the
    // root.
    for (const auto &[node, index] : {std::pair<const char *, i32>{"hand", 2}, {"tail", 0}}) {
        FlowDesc desc = play_flow({48, 64, 68, U, 96});
        put<u32>(desc, 64, unit->handle);
        put_id64(desc, 68, IdString64(node).id);
        FlowInstance &on_unit = run(desc, unit);
        on_unit.evaluate_node(flow_reference(0, 0));
        ASSERT_TRUE(sound->is_playing(playing(on_unit))) << node;
        const u32 source = record(on_unit).source;
        // Source, node index and unit must match in one and the same binding. A match on the
        // source alone would also accept a sound hung on the wrong node.
        bool bound = false;
        for (u32 b = 0; b < interface.binding_count(); ++b)
            bound = bound || (interface.binding(b).source == i32(source) && interface.binding(b).node == index &&
                              interface.binding(b).unit == unit->handle);
        EXPECT_TRUE(bound) << node;
    }

    FlowDesc placed = play_flow({48, U, U, 84, 96});
    put(placed, 84, Vector3{4.0f, 5.0f, 6.0f});
    FlowInstance &at = run(placed);
    at.evaluate_node(flow_reference(0, 0));
    ASSERT_TRUE(sound->is_playing(playing(at)));
    const Matrix4x4 *pose = sound->source_pose(record(at).source);
    ASSERT_NE(pose, nullptr);
    // Elements 12 and 14 are the x and z of the translation, so the position (4, 5, 6) must show
    // up as 4 and 6.
    EXPECT_EQ(pose->m[12], 4.0f);
    EXPECT_EQ(pose->m[14], 6.0f);
    // The rig collects calls across flows: one play output each for the default source, hand, tail
    // and the position.
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 0, 0, 0}));

    // The handle is copied first, because the unit pointer must not be read after the destroy.
    const UnitHandle stale = unit->handle;
    world->destroy_unit(unit);
    rig.calls.clear();
    FlowDesc gone = play_flow({48, 64, U, U, 96});
    put<u32>(gone, 64, stale);
    FlowInstance &dead = run(gone);
    dead.evaluate_node(flow_reference(0, 0));
    EXPECT_TRUE(fired(rig).empty()) << "a stale unit fires nothing";
    EXPECT_EQ(value_at<f32>(dead, 96), -1.0f);
}

TEST_F(SoundNodesTest, StopStopsThePlayingIdAndFiresEvenAfterAFailedPlay)
{
    FlowInstance &flow = run(play_flow({48, U, U, U, 96}));
    flow.evaluate_node(flow_reference(0, 0));
    const u32 id = playing(flow);
    ASSERT_TRUE(sound->is_playing(id));
    flow.evaluate_node(flow_reference(0, 1));
    // The id is checked after one more short step, which leaves room for a stop that takes effect
    // in an update.
    play_sound(0.01f);
    EXPECT_FALSE(sound->is_playing(id));
    EXPECT_EQ(value_at<f32>(flow, 96), -1.0f);

    // "hum" starts nothing, yet play and stop both fire. The expected list is 0, 1 from the first
    // flow, then 0, 1 from this one.
    FlowInstance &unknown = run(play_flow({48, U, U, U, 96}, "hum"));
    unknown.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(value_at<f32>(unknown, 96), -1.0f);
    unknown.evaluate_node(flow_reference(0, 1));
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 1, 0, 1}));
}

TEST_F(SoundNodesTest, FinishedFiresOnceWhenConnectedAndNeverAfterTheOwnerDied)
{
    Unit *owner = spawn();
    FlowInstance &connected = run(play_flow({48, U, U, U, 96}), owner);
    connected.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(fired(rig), std::vector<u32>{0});
    finish_sounds();
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 2}));
    // A second full wait would show an event that is delivered again.
    finish_sounds();
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 2})) << "once";

    rig.calls.clear();
    FlowInstance &unconnected = run(play_flow({48, U, U, U, 96}, "tone", {0}), owner);
    unconnected.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(record(unconnected).callback.function, nullptr) << "no callback without a target";
    finish_sounds();
    EXPECT_EQ(fired(rig), std::vector<u32>{0});

    rig.calls.clear();
    FlowInstance &orphan = run(play_flow({48, U, U, U, 96}), owner);
    orphan.evaluate_node(flow_reference(0, 0));
    // The owner goes after the play and before the tone ends, so the finished event comes due for
    // a flow whose owner is already dead.
    world->destroy_unit(owner);
    finish_sounds();
    EXPECT_EQ(fired(rig), std::vector<u32>{0});
}

TEST_F(SoundNodesTest, ParameterSettersReachOnlyIdsThatCanNamePlayingEvents)
{
    FlowInstance &flow = run(play_flow({48, U, U, U, 96}));
    flow.evaluate_node(flow_reference(0, 0));
    const f32 id = value_at<f32>(flow, 96);
    ASSERT_TRUE(sound->is_playing(u32(id)));
    rig.calls.clear();
    for (u32 type : {types::SET_SOUND_PARAMETER, types::SET_SOUND_PARAMETER_VALUE}) {
        // Only the first value names an event. NaN, -1 and 1e30 have no defined conversion to u32,
        // and 2147483648 is one past the largest i32.
        for (f32 value : {id, -1.0f, std::nanf(""), 2147483648.0f, 1e30f}) {
            FlowDesc desc = one_node_flow(type, {48, 52, 68}, 0, 128);
            put<f32>(desc, 48, value);
            // Offset 52 holds a float for one node type and a 64-bit name id for the other. The id
            // ends at byte 59, clear of the slot at 68.
            if (type == types::SET_SOUND_PARAMETER)
                put<f32>(desc, 52, 0.5f);
            else
                put_id64(desc, 52, IdString64("wet").id);
            put<u32>(desc, 68, IdString32("mix").id);
            run(desc).evaluate_node(flow_reference(0, 0));
            // The same setter again with its third input unconnected, which must be tolerated as
            // well.
            FlowDesc partial = desc;
            partial.nodes[0].slots[2] = U;
            run(partial).evaluate_node(flow_reference(0, 0));
        }
    }
    // Two types, five values and two slot patterns make 20 evaluations, none of which may stop the
    // tone or fire an output.
    EXPECT_TRUE(sound->is_playing(u32(id)));
    EXPECT_TRUE(fired(rig).empty());
}

} // namespace sound_nodes_test
} // namespace ironfern
