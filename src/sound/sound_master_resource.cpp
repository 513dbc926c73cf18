/*
 * Checks the raw bytes of a master sound resource once at load, so that they can then be used in
 * place, and looks up buses, events and environments by name. The check first maps the words that
 * change at run time, then walks the tables in order: curves, nodes with their modulation chains,
 * the node graph, events and environments. Each stage reads only through offsets that it or an
 * earlier stage has bounded, so the order matters. One MasterCheck carries the data, the map and
 * the first fault through all of them. The binary search behind the event and environment lookups
 * relies on the sort order proven here.
 */
#include "sound/sound_master_resource.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/stream_reader.h"

#include <cstddef>
#include <cstring>

namespace ironfern {
namespace sound_master_detail {

// Bounds-checked reads of the raw bytes; the first fault is kept for the message.
// A random node's last chosen index is rewritten in place on every choice, so no word the check reads may be one of
// those indices: a crafted file could otherwise turn a count or an offset checked at load into any value later.
// `run_time_words` marks them (one bit per word) and `word` notes every read that lands on one.
struct MasterCheck {
    const u8 *data;
    u64 size;
    const char *fault = nullptr;
    const u8 *run_time_words = nullptr;
    bool read_run_time_word = false;

    // Returns false so that a caller can record the fault and leave in one statement. Later faults
    // do not replace the first.
    bool fail(const char *why)
    {
        if (!fault)
            fault = why;
        return false;
    }
    // Whether [offset, offset + bytes) lies inside the data and the offset is 4-aligned.
    bool inside(u64 offset, u64 bytes, const char *why)
    {
        // The offset is compared first so that `size - offset` cannot wrap. An empty range at the
        // very end of the data passes, as a table with no entries needs.
        if (offset > size || bytes > size - offset || (offset & 3) != 0)
            return fail(why);
        return true;
    }
    // Does no bounds check: the caller must have passed the offset through `inside` or an equal
    // test. Landing on a marked word only sets a flag, which check_master turns into a refusal at
    // the end. Offset 44 is word 11, so its mark is bit 3 of map byte 1.
    u32 word(u64 offset)
    {
        if (run_time_words && (run_time_words[offset >> 5] >> ((offset >> 2) & 7) & 1) != 0)
            read_run_time_word = true;
        u32 value;
        std::memcpy(&value, data + offset, 4);
        return value;
    }
    f32 real(u64 offset) const
    {
        f32 value;
        std::memcpy(&value, data + offset, 4);
        return value;
    }
};

// The limits that indices found in nodes and events are compared with, filled in by check_layout
// as it passes each table.
struct NodeCounts {
    u32 buses, curves, nodes;
    u64 modulation_table;
    u64 modulation_records;
};

// The caller has already bounded the count word at `table`. Each entry is a point count and an
// offset from the table's own start, not from the start of the data.
bool check_curves(MasterCheck &c, u64 table, const char *empty_message)
{
    const u32 count = c.word(table);
    if (!c.inside(table + 4, 8ull * count, "the curve table runs past the data"))
        return false;
    for (u32 i = 0; i < count; ++i) {
        const u32 points = c.word(table + 4 + 8ull * i);
        const u32 offset = c.word(table + 8 + 8ull * i);
        if (points == 0)
            return c.fail(empty_message);
        if (!c.inside(table + offset, 8ull * points, "curve points run past the data"))
            return false;
    }
    return true;
}

// A condition is a count followed by group offsets, and each group is a count followed by 16-byte
// terms. Both the condition and its groups are offsets from `area`. With the area at 100 and a
// condition of 8, the group count is at 108 and the group offsets start at 112. SOUND_NONE means
// the child has no condition.
bool check_condition_area(MasterCheck &c, u64 area, u32 condition)
{
    if (condition == SOUND_NONE)
        return true;
    if (!c.inside(area + condition, 4, "a switch condition lies outside the data"))
        return false;
    const u32 groups = c.word(area + condition);
    if (!c.inside(area + condition + 4, 4ull * groups, "a switch condition's groups run past the data"))
        return false;
    for (u32 g = 0; g < groups; ++g) {
        const u64 group = area + c.word(area + condition + 4 + 4ull * g);
        if (!c.inside(group, 4, "a switch condition group lies outside the data"))
            return false;
        if (!c.inside(group + 4, 16ull * c.word(group), "a switch condition group's terms run past the data"))
            return false;
    }
    return true;
}

// Follows a chain from `first`; `marks` holds 1 on records of the chain being walked and 2 on records whose chain
// is known to end.
bool check_modulation_chain(MasterCheck &c, const NodeCounts &n, u8 *marks, u32 first)
{
    u32 index = first;
    while (index != SOUND_NONE) {
        if (index >= n.modulation_records)
            return c.fail("a modulation index is out of range");
        // Chains may share a tail. A record marked 2 has already been followed to its end, so the
        // walk stops there and no record is checked twice.
        if (marks[index] == 2)
            break;
        if (marks[index] == 1)
            return c.fail("a modulation chain loops");
        marks[index] = 1;
        const u64 record = n.modulation_table + 28ull * index;
        const u32 points = c.word(record + 16);
        if (points == 0)
            return c.fail("a modulation has an empty curve");
        if (!c.inside(n.modulation_table + c.word(record + 20), 8ull * points, "modulation points run past the data"))
            return false;
        index = c.word(record);
    }
    // The records just walked must turn from 1 to 2 before another chain starts, or a shared tail
    // would be taken for a loop: after 4 to 7, a chain from 5 to 7 would be refused.
    for (index = first; index != SOUND_NONE && marks[index] == 1; index = c.word(n.modulation_table + 28ull * index))
        marks[index] = 2;
    return true;
}

// The result is not bounded here; check_node does that before the node is read. The sum is 64-bit,
// so it cannot wrap.
u64 node_position(MasterCheck &c, u64 table, u32 index) { return table + c.word(table + 4 + 4ull * index); }

// `optional` lets SOUND_NONE through, which a sustain node may hold for its intro and outro but
// not for its loop.
bool node_index_ok(MasterCheck &c, const NodeCounts &n, u32 index, bool optional)
{
    if (optional && index == SOUND_NONE)
        return true;
    return index < n.nodes || c.fail("a node names a child node out of range");
}

// Bounds the type word first, then the fixed part for that type, then any variable part whose
// count lies in the fixed part. Once every node has passed, the graph walk can read types, counts
// and children without further checks.
bool check_node(MasterCheck &c, const NodeCounts &n, u64 node, u8 *modulation_marks)
{
    if (!c.inside(node, 4, "a node lies outside the data"))
        return false;
    switch (c.word(node)) {
    case SOUND_NODE_SOUND: {
        if (!c.inside(node, sizeof(SoundNodeSound), "a sound node runs past the data"))
            return false;
        if (c.word(node + 44) >= n.curves)
            return c.fail("a sound node's attenuation curve is out of range");
        if (c.word(node + 64) >= n.buses)
            return c.fail("a sound node's bus is out of range");
        const u32 first = c.word(node + 68);
        if (first != SOUND_NONE && n.modulation_records == 0)
            return c.fail("a modulation index is out of range");
        return check_modulation_chain(c, n, modulation_marks, first);
    }
    case SOUND_NODE_RANDOM: {
        if (!c.inside(node, sizeof(SoundNodeRandom), "a random node runs past the data"))
            return false;
        const u32 count = c.word(node + 8);
        if (!c.inside(node + sizeof(SoundNodeRandom), 8ull * count, "a random node's children run past the data"))
            return false;
        for (u32 i = 0; i < count; ++i)
            if (!node_index_ok(c, n, c.word(node + sizeof(SoundNodeRandom) + 8ull * i), false))
                return false;
        return true;
    }
    case SOUND_NODE_DELAY: return c.inside(node, sizeof(SoundNodeDelay), "a delay node runs past the data");
    case SOUND_NODE_SWITCH: {
        if (!c.inside(node, 12, "a switch node runs past the data"))
            return false;
        const u32 count = c.word(node + 8);
        if (!c.inside(node + 12, 8ull * count, "a switch node's children run past the data"))
            return false;
        // Conditions are offsets from the end of the child list: with two children the area starts
        // 28 bytes into the node.
        const u64 area = node + 12 + 8ull * count;
        for (u32 i = 0; i < count; ++i) {
            if (!node_index_ok(c, n, c.word(node + 12 + 8ull * i), false))
                return false;
            if (!check_condition_area(c, area, c.word(node + 16 + 8ull * i)))
                return false;
        }
        return true;
    }
    case SOUND_NODE_SUSTAIN:
        if (!c.inside(node, sizeof(SoundNodeSustain), "a sustain node runs past the data"))
            return false;
        return node_index_ok(c, n, c.word(node + 8), true) && node_index_ok(c, n, c.word(node + 12), false) &&
               node_index_ok(c, n, c.word(node + 16), true);
    default: return c.fail("a node has an unknown type");
    }
}

// A sustain node counts 3 even when its intro or outro is SOUND_NONE; the walk skips those.
u32 child_count(MasterCheck &c, u64 node)
{
    switch (c.word(node)) {
    case SOUND_NODE_RANDOM:
    case SOUND_NODE_SWITCH: return c.word(node + 8);
    case SOUND_NODE_SUSTAIN: return 3;
    default: return 0;
    }
}

u32 child(MasterCheck &c, u64 node, u32 k)
{
    switch (c.word(node)) {
    case SOUND_NODE_RANDOM: return c.word(node + sizeof(SoundNodeRandom) + 8ull * k);
    case SOUND_NODE_SWITCH: return c.word(node + 12 + 8ull * k);
    default: return c.word(node + 8 + 4ull * k); // sustain: intro, loop, outro
    }
}

// Depth-first walk from every node; a child met again while its own walk is open closes a cycle.
bool check_node_graph(MasterCheck &c, u64 table, u32 nodes, u8 *marks, u32 *stack_nodes, u32 *stack_children)
{
    // The walk keeps its own stack instead of recursing, so a long chain of nodes in the data
    // cannot exhaust the thread's stack.
    for (u32 root = 0; root < nodes; ++root) {
        if (marks[root])
            continue;
        u32 depth = 0;
        stack_nodes[0] = root;
        stack_children[0] = 0;
        marks[root] = 1;
        depth = 1;
        while (depth) {
            const u32 top = stack_nodes[depth - 1];
            const u64 node = node_position(c, table, top);
            if (stack_children[depth - 1] == child_count(c, node)) {
                marks[top] = 2;
                --depth;
                continue;
            }
            // The child counter advances before the child is entered, so the walk resumes with the
            // next child when it returns to this node.
            const u32 next = child(c, node, stack_children[depth - 1]++);
            // SOUND_NONE has to be tested before `marks` is indexed. A child marked 2 is shared
            // with a finished walk, which is allowed.
            if (next == SOUND_NONE || marks[next] == 2)
                continue;
            if (marks[next] == 1)
                return c.fail("the node graph has a cycle");
            // A node is pushed only as its mark turns from 0 to 1, hence at most once, so one
            // stack slot per node is enough.
            marks[next] = 1;
            stack_nodes[depth] = next;
            stack_children[depth] = 0;
            ++depth;
        }
    }
    return true;
}

// Serves both the event and the environment table. Names must not decrease, since find_sorted
// halves the range by comparing them; equal names pass, so 5, 5, 9 is accepted and 9, 5 is not.
bool check_sorted_names(MasterCheck &c, u64 table, u64 record_bytes, const char *kind_unsorted,
                        const char *kind_outside)
{
    const u32 count = c.word(table);
    if (!c.inside(table + 4, 8ull * count, kind_outside))
        return false;
    for (u32 i = 0; i < count; ++i) {
        if (i > 0 && c.word(table + 4 + 8ull * i) < c.word(table + 4 + 8ull * (i - 1)))
            return c.fail(kind_unsorted);
        if (!c.inside(table + c.word(table + 8 + 8ull * i), record_bytes, kind_outside))
            return false;
    }
    return true;
}

// Needs the final node count, since each action names a node. Event offsets start at the table,
// but action offsets start at the event itself, after its 16-byte fixed part.
bool check_events(MasterCheck &c, const NodeCounts &n, u64 table)
{
    if (!check_sorted_names(c, table, sizeof(SoundEvent), "the event table is not sorted by name",
                            "an event lies outside the data"))
        return false;
    const u32 count = c.word(table);
    for (u32 i = 0; i < count; ++i) {
        const u64 event = table + c.word(table + 8 + 8ull * i);
        const u32 actions = c.word(event + 12);
        if (!c.inside(event + 16, 4ull * actions, "an event's actions run past the data"))
            return false;
        for (u32 a = 0; a < actions; ++a) {
            const u64 action = event + c.word(event + 16 + 4ull * a);
            if (!c.inside(action, sizeof(SoundEventAction), "an event action lies outside the data"))
                return false;
            if (c.word(action + 8) >= n.nodes)
                return c.fail("an event action names a node out of range");
        }
    }
    return true;
}

bool check_layout(MasterCheck &c, Allocator &scratch)
{
    if (!c.inside(0, SoundMasterResource::HEADER_SIZE, "shorter than its header"))
        return false;
    // The five tables that begin with a count. The modulation table, at header byte 24, has none
    // and is bounded separately below.
    for (u32 t = 1; t < 6; ++t)
        if (!c.inside(c.word(4ull * t), 4, "a table lies outside the data"))
            return false;
    NodeCounts n{};
    const u64 buses = c.word(4);
    n.buses = c.word(buses);
    if (!c.inside(buses + 4, 20ull * n.buses, "the bus table runs past the data"))
        return false;
    const u64 curves = c.word(8);
    n.curves = c.word(curves);
    if (!check_curves(c, curves, "a curve has no points"))
        return false;
    const u64 nodes = c.word(12);
    n.nodes = c.word(nodes);
    if (!c.inside(nodes + 4, 4ull * n.nodes, "the node table runs past the data"))
        return false;
    n.modulation_table = c.word(24);
    if (n.modulation_table > c.size || (n.modulation_table & 3) != 0)
        return c.fail("the modulation table lies outside the data");
    // With no stored count, as many whole 28-byte records as fit before the end of the data are
    // taken as the limit: 100 bytes left give 3. An index below it can be read without another
    // bounds check.
    n.modulation_records = (c.size - n.modulation_table) / 28;

    // Marks: one byte per modulation record and per node; the walk's stack: two words per node.
    const u64 mark_bytes = n.modulation_records + n.nodes;
    // The extra bytes keep both requests above zero when there are no nodes or modulation records.
    MemoryBlock marks_block = scratch.allocate(mark_bytes + 1, 4);
    MemoryBlock stack_block = scratch.allocate(8ull * n.nodes + 8, 4);
    bool ok = marks_block.pointer && stack_block.pointer;
    if (!ok)
        c.fail("no memory to check it");
    if (ok) {
        u8 *modulation_marks = static_cast<u8 *>(marks_block.pointer);
        u8 *node_marks = modulation_marks + n.modulation_records;
        std::memset(modulation_marks, 0, mark_bytes);
        // All nodes share one set of modulation marks, so a chain reached from several sounds is
        // followed once. Every node has to pass before the graph walk, which reads them unchecked.
        for (u32 i = 0; i < n.nodes && ok; ++i)
            ok = check_node(c, n, node_position(c, nodes, i), modulation_marks);
        if (ok) {
            std::memset(node_marks, 0, n.nodes);
            u32 *stack = static_cast<u32 *>(stack_block.pointer);
            // The block is split in half: node indices first, then the next child to visit at each
            // depth.
            ok = check_node_graph(c, nodes, n.nodes, node_marks, stack, stack + n.nodes);
        }
    }
    // Reached on failure too, including when only one of the two allocations succeeded.
    if (marks_block.pointer)
        scratch.deallocate(marks_block.pointer);
    if (stack_block.pointer)
        scratch.deallocate(stack_block.pointer);
    if (!ok)
        return false;
    if (!check_events(c, n, c.word(16)))
        return false;
    return check_sorted_names(c, c.word(20), sizeof(SoundEnvironment), "the environment table is not sorted by name",
                              "an environment lies outside the data");
}

// Marks the last chosen index of every random node in `map`, which has a bit for each word of the data. Anything out
// of bounds is left to the layout check, which refuses it.
void mark_run_time_words(MasterCheck &c, u8 *map)
{
    if (!c.inside(0, SoundMasterResource::HEADER_SIZE, "shorter than its header"))
        return;
    const u64 nodes = c.word(12);
    if (!c.inside(nodes, 4, "a table lies outside the data"))
        return;
    const u32 count = c.word(nodes);
    if (!c.inside(nodes + 4, 4ull * count, "the node table runs past the data"))
        return;
    for (u32 i = 0; i < count; ++i) {
        const u64 node = node_position(c, nodes, i);
        // Tests bounds and alignment by hand, because a bad node is merely skipped here. The
        // offset is compared with the size before the subtraction, which could otherwise wrap.
        if (node <= c.size && sizeof(SoundNodeRandom) <= c.size - node && (node & 3) == 0 &&
            c.word(node) == SOUND_NODE_RANDOM) {
            const u64 word = (node + offsetof(SoundNodeRandom, last_chosen)) >> 2;
            map[word >> 3] |= u8(1u << (word & 7));
        }
    }
}

// The map must be complete before the layout check starts, since a node late in the table may mark
// a word that is read early.
bool check_master(MasterCheck &c, Allocator &scratch)
{
    // One bit per 4-byte word makes one map byte per 32 bytes of data, rounded up: 100 bytes are
    // 25 words and take 4 map bytes.
    MemoryBlock map = scratch.allocate(c.size / 32 + 1, 4);
    if (!map.pointer)
        return c.fail("no memory to check it");
    std::memset(map.pointer, 0, c.size / 32 + 1);
    mark_run_time_words(c, static_cast<u8 *>(map.pointer));
    // Marking may have recorded a fault of its own. It is cleared so that the layout check, which
    // meets the same problem again, reports the first one in its own order.
    c.fault = nullptr;
    c.run_time_words = static_cast<const u8 *>(map.pointer);
    bool ok = check_layout(c, scratch);
    scratch.deallocate(map.pointer);
    // The map is freed, so `word` must no longer consult it.
    c.run_time_words = nullptr;
    // Asked only after the layout passed; otherwise the fault that stopped it is the one to
    // report.
    if (ok && c.read_run_time_word)
        ok = c.fail("a random node's last chosen index lies over other data");
    return ok;
}

} // namespace sound_master_detail

// A linear scan, since nothing checks the order of bus names; of several buses with the same name
// the first is found.
u32 SoundMasterResource::find_bus(u32 name) const
{
    const u32 count = bus_count();
    for (u32 i = 0; i < count; ++i)
        if (bus(i).name == name)
            return i;
    return SOUND_NONE;
}

namespace sound_master_detail {

// Searches the half-open range [low, high) and gives the entry's index, or SOUND_NONE, also for an
// empty table. Among 3, 7, 9, 12 a search for 7 tries 9, drops the upper half, and then hits 7 at
// index 1. With duplicate names, whichever the halving meets first is returned.
u32 find_sorted(const u8 *data, u64 table, u32 name)
{
    u32 low = 0;
    u32 high = *reinterpret_cast<const u32 *>(data + table);
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        const u32 key = *reinterpret_cast<const u32 *>(data + table + 4 + 8ull * middle);
        if (key == name)
            return middle;
        if (key < name)
            low = middle + 1;
        else
            high = middle;
    }
    return SOUND_NONE;
}

} // namespace sound_master_detail

u32 SoundMasterResource::find_event(u32 name) const { return sound_master_detail::find_sorted(m_data, table(4), name); }

u32 SoundMasterResource::find_environment(u32 name) const
{
    return sound_master_detail::find_sorted(m_data, table(5), name);
}

bool check_sound_master_resource(const void *data, u64 size, const char *name, Allocator &scratch)
{
    // Null data counts as size 0, which fails as shorter than its header, so a null pointer is
    // never read.
    sound_master_detail::MasterCheck check{static_cast<const u8 *>(data), data ? size : 0};
    if (sound_master_detail::check_master(check, scratch))
        return true;
    log_error("Sonella",
              format_message("Master sound `%s` refused: %s", name ? name : "?", check.fault ? check.fault : "?"));
    return false;
}

void *load_sound_master_resource(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    const u64 size = reader.size();
    const char *shown = format_id64(IdString64::from_id(name));
    if (size > 0xffffffffull) {
        log_error("Sonella", format_message("Master sound `%s` refused: larger than 4 GB", shown));
        return nullptr;
    }
    MemoryBlock block = allocator.allocate(size ? size : 1, 16);
    if (!block.pointer)
        return nullptr;
    reader.read_bytes(block.pointer, u32(size));
    // A short read goes back to the resource loader, which reports and discards it.
    if (reader.failed())
        return block.pointer;
    // The resource's allocator also supplies the scratch memory, which the check gives back before
    // it returns. Unlike a bank, which only loses its bad sounds, a master is refused whole on its
    // first fault.
    if (check_sound_master_resource(block.pointer, size, shown, allocator))
        return block.pointer;
    allocator.deallocate(block.pointer);
    return nullptr;
}

} // namespace ironfern
