// A world's queued flow events: a min-heap of timed events ordered by due world time and a ring of immediate ones,
// fired at fixed points of the frame through an action the world supplies (the flow runtime's node event). Events
// keep a copy of the flow instance and the handle of the unit whose flow queued them: an event fires only
// while that handle still resolves to the same unit, so events of a unit that died (or whose handle was reused) are
// dropped silently. The world owns one by value, its storage on the world's allocator. Main thread only. Firing may
// queue and remove events: each event is copied out before it fires. A flush that fires more than a million events
// (a zero-delay loop in content) warns once and goes on.
//
//     events.queue(time, 0.5f, instance, node);  ...  events.update_timers(time);   // fires what is due, then flushes
#pragma once

#include "flow/flow_instance.h"
#include "foundation/array.h"

namespace ironfern {

class Level;

struct QueuedFlowEvent {
    f32 due_time;
    u32 unit_handle; // 0 for level and world flows
    // The node reference: node index in the low half, input event in the high half.
    u32 node;
    FlowInstance instance;
};

// What firing an event does: (user, instance, node reference).
using FlowNodeEventAction = void (*)(void *user, const FlowInstance &instance, u32 node);

class WorldFlowEvents {
public:
    static constexpr u32 FIRST_RING_SLOTS = 16;
    static constexpr u64 FLUSH_WARNING_COUNT = 1000000;

    explicit WorldFlowEvents(Allocator &allocator);
    WorldFlowEvents(const WorldFlowEvents &) = delete;
    WorldFlowEvents &operator=(const WorldFlowEvents &) = delete;

    void set_action(FlowNodeEventAction action, void *user)
    {
        m_action = action;
        m_user = user;
    }

    // due = time + delay. A positive delay goes on the heap; 0, negative or NaN on the ring.
    void queue(f32 time, f32 delay, const FlowInstance &instance, u32 node);
    // Fires every timed event whose due time is strictly below time, earliest first, then flushes the ring.
    void update_timers(f32 time);
    // Fires ring events in queue order until the ring is empty, those queued meanwhile included.
    void flush_immediate();
    // Drops every event queued by the unit's flow.
    void remove_unit(const Unit *unit);
    // Drops every event whose callback context belongs to the level; true when a timed one went.
    bool remove_level(const Level *level);
    // Drops every event of a flow whose instance data lies in [begin, end): a top flow's block with its sub-flows'.
    void remove_data(const u8 *begin, const u8 *end);

    u32 timed_count() const { return m_timed.size(); }
    u32 immediate_count() const { return m_count; }
    u32 ring_slots() const { return m_ring.size(); }
    const QueuedFlowEvent &timed_event(u32 i) const { return m_timed[i]; }
    // Frees both queues' storage; events still queued are dropped without firing.
    void free_storage();

private:
    void fire(const QueuedFlowEvent &event);
    void sift_up(u32 i);
    void sift_down(u32 i);
    void rebuild_heap();
    QueuedFlowEvent pop_front();
    void grow_ring();
    template <class Match> bool remove_timed_if(Match match);
    template <class Match> void remove_immediate_if(Match match);

    Array<QueuedFlowEvent> m_timed;
    Array<QueuedFlowEvent> m_ring;
    i32 m_head = 0;
    u32 m_count = 0;
    FlowNodeEventAction m_action = nullptr;
    void *m_user = nullptr;
};

} // namespace ironfern
