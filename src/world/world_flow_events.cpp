// The heap is the textbook binary min-heap on due_time, with the taking-off done as "hole to a leaf, then the last
// event up" (Floyd's bottom-up variant): fewer comparisons for the deep heaps timers make. Equal due times carry no
// order. The ring is an IndexRing-shaped array whose slot count doubles (at least 16) when it is full.
#include "world/world_flow_events.h"

#include "foundation/log.h"
#include "scene/unit_manager.h"
#include "world/unit.h"

namespace ironfern {

WorldFlowEvents::WorldFlowEvents(Allocator &allocator) : m_timed(allocator), m_ring(allocator) {}

void WorldFlowEvents::free_storage()
{
    m_timed.set_capacity(0);
    m_ring.set_capacity(0);
    m_head = 0;
    m_count = 0;
}

void WorldFlowEvents::queue(f32 time, f32 delay, const FlowInstance &instance, u32 node)
{
    QueuedFlowEvent event;
    event.due_time = time + delay;
    event.unit_handle = instance.unit ? instance.unit->handle : 0;
    event.node = node;
    event.instance = instance;
    if (delay > 0.0f) {
        m_timed.push_back(event);
        sift_up(m_timed.size() - 1);
        return;
    }
    if (m_count == m_ring.size())
        grow_ring();
    const u32 slots = m_ring.size();
    m_ring[(u32(m_head) + m_count) % slots] = event;
    ++m_count;
}

void WorldFlowEvents::grow_ring()
{
    const u32 old_slots = m_ring.size();
    const u32 slots = old_slots * 2 > FIRST_RING_SLOTS ? old_slots * 2 : FIRST_RING_SLOTS;
    Array<QueuedFlowEvent> grown(m_ring.allocator());
    grown.resize(slots);
    for (u32 i = 0; i < m_count; ++i)
        grown[i] = m_ring[(u32(m_head) + i) % old_slots];
    m_ring.swap(grown);
    m_head = 0;
}

void WorldFlowEvents::sift_up(u32 i)
{
    // Through a local pointer: events hold pointers, so every event written could otherwise alias the array's own.
    QueuedFlowEvent *heap = m_timed.data();
    const QueuedFlowEvent moving = heap[i];
    while (i > 0) {
        const u32 parent = (i - 1) / 2;
        // An equal due time stops the move.
        if (!(moving.due_time < heap[parent].due_time))
            break;
        heap[i] = heap[parent];
        i = parent;
    }
    heap[i] = moving;
}

void WorldFlowEvents::sift_down(u32 i)
{
    QueuedFlowEvent *heap = m_timed.data();
    const u32 n = m_timed.size();
    const QueuedFlowEvent moving = heap[i];
    for (;;) {
        u32 child = 2 * i + 1;
        if (child >= n)
            break;
        if (child + 1 < n && heap[child + 1].due_time < heap[child].due_time)
            ++child;
        if (!(heap[child].due_time < moving.due_time))
            break;
        heap[i] = heap[child];
        i = child;
    }
    heap[i] = moving;
}

void WorldFlowEvents::rebuild_heap()
{
    for (u32 i = m_timed.size() / 2; i-- > 0;)
        sift_down(i);
}

QueuedFlowEvent WorldFlowEvents::pop_front()
{
    QueuedFlowEvent *heap = m_timed.data();
    const QueuedFlowEvent front = heap[0];
    const u32 last = m_timed.size() - 1;
    // The hole at the front goes down to a leaf, filled each time from the child with the smaller due time (the
    // second when both are equal); the last event then fills the hole and moves up.
    u32 hole = 0;
    for (;;) {
        const u32 child = 2 * hole + 1;
        if (child >= last)
            break;
        u32 pick = child;
        if (child + 1 < last && !(heap[child].due_time < heap[child + 1].due_time))
            pick = child + 1;
        heap[hole] = heap[pick];
        hole = pick;
    }
    if (hole != last) {
        heap[hole] = heap[last];
        m_timed.pop_back();
        sift_up(hole);
    } else {
        m_timed.pop_back();
    }
    return front;
}

void WorldFlowEvents::fire(const QueuedFlowEvent &event)
{
    // Handle 0 resolves to nothing, which equals the null unit of level and world flows: those always fire.
    UnitManager *units = unit_manager();
    const Unit *alive = units ? units->lookup(event.unit_handle) : nullptr;
    if (alive != event.instance.unit)
        return;
    if (m_action)
        m_action(m_user, event.instance, event.node);
}

void WorldFlowEvents::update_timers(f32 time)
{
    while (m_timed.size() != 0 && time > m_timed[0].due_time) {
        // A copy: the event's flow may queue or remove events, moving the heap's storage.
        const QueuedFlowEvent event = pop_front();
        fire(event);
    }
    flush_immediate();
}

void WorldFlowEvents::flush_immediate()
{
    u64 fired = 0;
    while (m_count != 0) {
        const QueuedFlowEvent event = m_ring[u32(m_head)];
        m_head = i32((u32(m_head) + 1) % m_ring.size());
        --m_count;
        if (++fired == FLUSH_WARNING_COUNT + 1)
            log_warning("Flow", "More than a million immediate flow events fired in one flush: a flow graph may be "
                                "queueing zero-delay events in a loop");
        fire(event);
    }
}

template <class Match> bool WorldFlowEvents::remove_timed_if(Match match)
{
    bool removed = false;
    for (u32 i = 0; i < m_timed.size();) {
        if (!match(m_timed[i])) {
            ++i;
            continue;
        }
        m_timed[i] = m_timed.back();
        m_timed.pop_back();
        removed = true;
    }
    return removed;
}

template <class Match> void WorldFlowEvents::remove_immediate_if(Match match)
{
    const u32 slots = m_ring.size();
    for (u32 k = 0; k < m_count;) {
        const u32 at = (u32(m_head) + k) % slots;
        if (!match(m_ring[at])) {
            ++k;
            continue;
        }
        // The ring's last event takes the place and is examined in turn.
        m_ring[at] = m_ring[(u32(m_head) + m_count - 1) % slots];
        --m_count;
    }
}

void WorldFlowEvents::remove_unit(const Unit *unit)
{
    if (!unit)
        return;
    auto of_unit = [unit](const QueuedFlowEvent &event) { return event.instance.unit == unit; };
    if (remove_timed_if(of_unit))
        rebuild_heap();
    remove_immediate_if(of_unit);
}

bool WorldFlowEvents::remove_level(const Level *level)
{
    if (!level)
        return false;
    auto of_level = [level](const QueuedFlowEvent &event) {
        const FlowCallbackContext *context = event.instance.context;
        return context && context->level == level;
    };
    const bool removed = remove_timed_if(of_level);
    if (removed)
        rebuild_heap();
    remove_immediate_if(of_level);
    return removed;
}

void WorldFlowEvents::remove_data(const u8 *begin, const u8 *end)
{
    auto in_block = [begin, end](const QueuedFlowEvent &event) {
        return event.instance.instance_data >= begin && event.instance.instance_data < end;
    };
    if (remove_timed_if(in_block))
        rebuild_heap();
    remove_immediate_if(in_block);
}

} // namespace ironfern
