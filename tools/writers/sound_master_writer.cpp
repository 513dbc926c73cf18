/*
 * Serialises a sound master into one byte buffer: a header of table offsets, then buses, curves,
 * nodes, events, environments and modulations. Data goes out front to back through a small append
 * buffer; where an offset is needed before its target exists, a zero word is written and patched
 * later. The header's offsets count from the start of the resource, while those inside a table
 * count from that table, or from a smaller block within it, so each patch must subtract the right
 * base. Events and environments are ordered by name first, and both the entry list and the bodies
 * follow that order.
 */
#include "writers/sound_master_writer.h"

#include <algorithm>
#include <cstring>

namespace ironfern::test {
namespace sound_master_writer_detail {

// Append-only buffer whose size() is the offset the next write will get, which is what the
// patching relies on.
struct Bytes {
    std::vector<u8> data;

    u32 size() const { return u32(data.size()); }
    void u(u32 value) { raw(&value, 4); }
    void f(f32 value) { raw(&value, 4); }
    void raw(const void *p, size_t n)
    {
        const u8 *b = static_cast<const u8 *>(p);
        data.insert(data.end(), b, b + n);
    }
    // Overwrites a word already appended; at must come from an earlier size().
    void patch(u32 at, u32 value) { std::memcpy(data.data() + at, &value, 4); }
};

// Appends one condition to the area shared by a switch node's children and returns its start in
// offset. Group offsets count from the start of the area, not of the condition. With one group of
// one term in an empty area, the count is at 0, the group offset (8) at 4, the term count at 8 and
// the term at 12, 28 bytes in all; a second condition of that shape starts at 28 and its group
// offset is 36.
void write_condition(Bytes &area, const SoundMasterDescription::Condition &condition, u32 &offset)
{
    offset = area.size();
    area.u(u32(condition.groups.size()));
    const u32 offsets = area.size();
    for (size_t g = 0; g < condition.groups.size(); ++g)
        area.u(0);
    for (size_t g = 0; g < condition.groups.size(); ++g) {
        area.patch(offsets + u32(4 * g), area.size());
        area.u(u32(condition.groups[g].size()));
        for (const SoundMasterDescription::Term &term : condition.groups[g]) {
            // A term takes four words, 16 bytes, the third of them 0.
            area.u(term.parameter);
            area.u(term.comparison);
            area.u(0);
            area.f(term.value);
        }
    }
}

// Each node starts with its type and a zero word; the rest depends on the type, so nodes differ in
// length and are reached through the offset list in write_sound_master.
void write_node(Bytes &out, const SoundMasterDescription::Node &node)
{
    out.u(node.type);
    out.u(0);
    switch (node.type) {
    case SOUND_NODE_SOUND:
        out.u(node.loop);
        out.u(0);
        // The 64-bit id goes out as two words, low half first.
        out.u(u32(node.sound_id));
        out.u(u32(node.sound_id >> 32));
        for (f32 v : {node.volume_min, node.volume_max, node.pitch_min, node.pitch_max, node.reverb_send})
            out.f(v);
        out.u(node.attenuation_curve);
        for (f32 v : {node.maximum_distance, node.spread, node.focus, node.centre_share})
            out.f(v);
        out.u(node.bus);
        out.u(node.first_modulation);
        break;
    case SOUND_NODE_RANDOM: {
        // The sum is stored ahead of the children, so it is worked out in a pass of its own:
        // weights 1 and 3 store 4.
        f32 total = 0.0f;
        for (const auto &child : node.random_children)
            total += child.weight;
        out.u(u32(node.random_children.size()));
        out.u(node.mode);
        out.f(total);
        out.u(node.last_chosen);
        for (const auto &child : node.random_children) {
            out.u(child.node);
            out.f(child.weight);
        }
        break;
    }
    case SOUND_NODE_DELAY: out.f(node.delay); break;
    case SOUND_NODE_SWITCH: {
        // Conditions are built in a separate buffer because the child table, which comes first,
        // needs their offsets. The offsets count from the end of that table, where the area is
        // appended.
        Bytes area;
        std::vector<u32> conditions;
        for (const auto &child : node.switch_children) {
            // Stays SOUND_NONE for a child without a condition, which tells it apart from a
            // condition at offset 0.
            u32 offset = SOUND_NONE;
            if (child.conditional)
                write_condition(area, child.condition, offset);
            conditions.push_back(offset);
        }
        out.u(u32(node.switch_children.size()));
        for (size_t i = 0; i < node.switch_children.size(); ++i) {
            out.u(node.switch_children[i].node);
            out.u(conditions[i]);
        }
        out.raw(area.data.data(), area.data.size());
        break;
    }
    case SOUND_NODE_SUSTAIN:
        out.u(node.intro);
        out.u(node.loop_child);
        out.u(node.outro);
        for (f32 v : node.sustain_times)
            out.f(v);
        break;
    // An unknown type leaves just the two leading words, so a bad node can still be written.
    default: break;
    }
}

// Returns pointers into items, which must outlive the result and not be resized meanwhile. Items
// with equal names keep their order in the description.
template <class T> std::vector<const T *> sorted_by_name(const std::vector<T> &items)
{
    std::vector<const T *> sorted;
    for (const T &item : items)
        sorted.push_back(&item);
    std::stable_sort(sorted.begin(), sorted.end(), [](const T *a, const T *b) { return a->name < b->name; });
    return sorted;
}

} // namespace sound_master_writer_detail

std::vector<u8> write_sound_master(const SoundMasterDescription &master)
{
    namespace d = sound_master_writer_detail;
    d::Bytes out;
    // Seven header words: the first stays 0 and the other six are patched with a table offset as
    // each table begins.
    for (int i = 0; i < 7; ++i)
        out.u(0);

    out.patch(SOUND_MASTER_BUS_TABLE_OFFSET, out.size());
    out.u(u32(master.buses.size()));
    for (const auto &bus : master.buses) {
        out.u(bus.name);
        out.f(bus.volume);
        out.f(bus.pitch);
        out.f(bus.reverb_volume);
        out.u(bus.parent);
    }

    // Point offsets count from the curve table's start. For a single curve, the count takes 4
    // bytes and the record 8, so its points are at 12.
    const u32 curves = out.size();
    out.patch(SOUND_MASTER_CURVE_TABLE_OFFSET, curves);
    out.u(u32(master.curves.size()));
    const u32 curve_records = out.size();
    for (size_t i = 0; i < master.curves.size(); ++i) {
        out.u(u32(master.curves[i].points.size()));
        out.u(0);
    }
    for (size_t i = 0; i < master.curves.size(); ++i) {
        // The + 4 skips the record's point count to reach its offset word.
        out.patch(curve_records + u32(8 * i + 4), out.size() - curves);
        for (const SoundCurvePoint &point : master.curves[i].points) {
            out.f(point.x);
            out.f(point.y);
        }
    }

    const u32 nodes = out.size();
    out.patch(SOUND_MASTER_NODE_TABLE_OFFSET, nodes);
    out.u(u32(master.nodes.size()));
    const u32 node_offsets = out.size();
    for (size_t i = 0; i < master.nodes.size(); ++i)
        out.u(0);
    for (size_t i = 0; i < master.nodes.size(); ++i) {
        // Relative to the node table: with two nodes, the first starts at 4 + 2 * 4 = 12.
        out.patch(node_offsets + u32(4 * i), out.size() - nodes);
        d::write_node(out, master.nodes[i]);
    }

    // Two levels of offsets: entries point to event bodies from the table's start, and each body
    // points to its actions from its own start.
    const u32 events = out.size();
    out.patch(SOUND_MASTER_EVENT_TABLE_OFFSET, events);
    const auto sorted_events = d::sorted_by_name(master.events);
    out.u(u32(sorted_events.size()));
    const u32 event_entries = out.size();
    for (const auto *event : sorted_events) {
        out.u(event->name);
        out.u(0);
    }
    for (size_t i = 0; i < sorted_events.size(); ++i) {
        const auto &event = *sorted_events[i];
        const u32 start = out.size();
        out.patch(event_entries + u32(8 * i + 4), start - events);
        out.u(event.instance_limit);
        out.u(event.steal_mode);
        out.f(event.maximum_distance);
        out.u(u32(event.actions.size()));
        const u32 action_offsets = out.size();
        for (size_t a = 0; a < event.actions.size(); ++a)
            out.u(0);
        for (size_t a = 0; a < event.actions.size(); ++a) {
            const auto &action = event.actions[a];
            // Four fixed words and the offset list come first, so with two actions the offsets are
            // 16 + 8 = 24 and, 20 bytes later, 44.
            out.patch(action_offsets + u32(4 * a), out.size() - start);
            out.u(action.type);
            out.f(action.delay);
            out.u(action.node);
            out.u(action.argument);
            out.u(action.stop_with_owner);
        }
    }

    const u32 environments = out.size();
    out.patch(SOUND_MASTER_ENVIRONMENT_TABLE_OFFSET, environments);
    const auto sorted_environments = d::sorted_by_name(master.environments);
    out.u(u32(sorted_environments.size()));
    const u32 environment_entries = out.size();
    for (const auto *environment : sorted_environments) {
        out.u(environment->name);
        out.u(0);
    }
    for (size_t i = 0; i < sorted_environments.size(); ++i) {
        out.patch(environment_entries + u32(8 * i + 4), out.size() - environments);
        // Copied as it lies in memory, so the layout of SoundEnvironment is the file layout here.
        out.raw(&sorted_environments[i]->parameters, sizeof(SoundEnvironment));
    }

    const u32 modulations = out.size();
    out.patch(SOUND_MASTER_MODULATION_TABLE_OFFSET, modulations);
    // This table has no leading count. All records come first, 28 bytes each, then all points, 8
    // bytes each. Offsets count from the table's start: two modulations with 3 and 2 points get 56
    // and 56 + 24 = 80. A change to the record's seven words must change the 28 too.
    std::vector<u32> point_offsets;
    u32 points_at = u32(28 * master.modulations.size());
    for (const auto &modulation : master.modulations) {
        point_offsets.push_back(points_at);
        points_at += u32(8 * modulation.points.size());
    }
    for (size_t i = 0; i < master.modulations.size(); ++i) {
        const auto &modulation = master.modulations[i];
        out.u(modulation.next);
        out.u(modulation.parameter);
        out.u(modulation.target);
        out.f(modulation.range);
        out.u(u32(modulation.points.size()));
        out.u(point_offsets[i]);
        out.u(modulation.reads_distance ? 1u : 0u);
    }
    // Must follow the same order as the offset pass above, or records would point at each other's
    // points.
    for (const auto &modulation : master.modulations)
        for (const SoundCurvePoint &point : modulation.points) {
            out.f(point.x);
            out.f(point.y);
        }
    return out.data;
}

} // namespace ironfern::test
