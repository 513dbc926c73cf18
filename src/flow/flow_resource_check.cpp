#include "flow/flow_resource.h"

#include "flow/flow_value.h"
#include "foundation/array.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"

#include <algorithm>

namespace ironfern {
namespace flow_resource_check_detail {

constexpr u32 NO_NODES = 0xffffffffu;

// One pass over a flow's bytes. Every read is bounded by `size` before it is made; `reason` holds the first fault.
struct FlowCheck {
    u8 *data;
    u64 size;
    const char *reason = nullptr;
    // The highest node index any reference names, NO_NODES for none.
    u32 highest = NO_NODES;
    u32 template_size = 0;

    bool fail(const char *why)
    {
        if (!reason)
            reason = why;
        return false;
    }
    u32 word(u64 offset) const { return flow_read_u32(data + offset); }
    bool fits(u64 offset, u64 bytes) const { return offset <= size && bytes <= size - offset; }

    void note(u32 reference)
    {
        const u32 index = reference & 0xffffu;
        if (highest == NO_NODES || index > highest)
            highest = index;
    }

    // {u32 count, u32 reference[count]} at offset.
    bool reference_list(u64 offset, const char *what)
    {
        if (!fits(offset, 4))
            return fail(what);
        const u32 count = word(offset);
        if (!fits(offset + 4, 4ull * count))
            return fail(what);
        for (u32 i = 0; i < count; ++i)
            note(word(offset + 4 + 4ull * i));
        return true;
    }

    // count u32 node indices at offset.
    bool index_list(u32 offset, u32 count, const char *what)
    {
        if (count && !fits(offset, 4ull * count))
            return fail(what);
        for (u32 i = 0; i < count; ++i)
            note(word(offset + 4ull * i));
        return true;
    }

    bool slot_in_template(u32 offset, u32 bytes)
    {
        return offset >= FlowResource::PARENT_LINK_SIZE && u64(offset) + bytes <= template_size;
    }

    bool header()
    {
        if (size < FlowResource::HEADER_SIZE)
            return fail("the header is truncated");
        if (size > 0xffffffffull)
            return fail("larger than 4 GB");
        template_size = word(FlowResource::TEMPLATE_SIZE);
        if (!fits(word(FlowResource::TEMPLATE), template_size))
            return fail("the instance-data template lies past the end");
        if (template_size < FlowResource::PARENT_LINK_SIZE)
            return fail("the instance-data template cannot hold its 40-byte header");
        return true;
    }

    bool externals()
    {
        const u32 count = word(FlowResource::EXTERNAL_COUNT), at = word(FlowResource::EXTERNALS);
        if (count && !fits(at, u64(count) * FlowResource::EXTERNAL_ENTRY_SIZE))
            return fail("the external table lies past the end");
        for (u32 i = 0; i < count; ++i) {
            const u64 entry = at + u64(i) * FlowResource::EXTERNAL_ENTRY_SIZE;
            if (i && word(entry) < word(entry - FlowResource::EXTERNAL_ENTRY_SIZE))
                return fail("the external table is not sorted");
            note(word(entry + 4));
        }
        return true;
    }

    bool outputs()
    {
        const u32 count = word(FlowResource::OUTPUT_COUNT), at = word(FlowResource::OUTPUTS);
        if (count && !fits(at, u64(count) * FlowResource::OUTPUT_ENTRY_SIZE))
            return fail("the output table lies past the end");
        for (u32 i = 0; i < count; ++i) {
            const u64 entry = at + u64(i) * FlowResource::OUTPUT_ENTRY_SIZE;
            if (i && word(entry) < word(entry - FlowResource::OUTPUT_ENTRY_SIZE))
                return fail("the output table is not sorted");
            if (!slot_in_template(word(entry + 4), flow_value_size(word(entry + 8))))
                return fail("a named output lies outside the instance-data template");
            if (word(entry + 12) != 0xffffffffu)
                note(word(entry + 12));
        }
        return true;
    }

    bool lists()
    {
        const u32 refresh = word(FlowResource::REFRESH_LIST);
        if (refresh && !reference_list(refresh, "the output refresh list lies past the end"))
            return false;
        if (!index_list(word(FlowResource::SUBFLOWS), word(FlowResource::SUBFLOW_COUNT),
                        "the sub-flow list lies past the end"))
            return false;
        for (u32 kind = 0; kind < FlowResource::LISTENER_KINDS; ++kind)
            if (!index_list(word(FlowResource::LISTENER_LISTS + 4 * kind),
                            word(FlowResource::LISTENER_COUNTS + 4 * kind), "an input-listener list lies past the end"))
                return false;
        return true;
    }

    // The record offset of node i; the node table must hold it.
    bool record_offset(u32 i, u32 &out)
    {
        if (!fits(word(FlowResource::NODE_TABLE), 4ull * (u64(i) + 1)))
            return fail("a node reference lies past the node table");
        out = word(word(FlowResource::NODE_TABLE) + 4ull * i);
        return true;
    }

    // Type, input list, packed word, slots and static block of node i.
    bool record(u32 i)
    {
        u32 at = 0;
        if (!record_offset(i, at))
            return false;
        if (!fits(at, 12))
            return fail("a node record lies past the end");
        const u32 inputs = word(u64(at) + 4);
        if (inputs && !reference_list(inputs, "a node's input list lies past the end"))
            return false;
        const u32 packed = word(u64(at) + 8), slots = packed & 0xffu, block = packed >> 8;
        if (slots > FLOW_MAX_SLOTS)
            return fail("a node has more than 63 slots");
        if (!fits(u64(at) + 12, 4ull * slots + block))
            return fail("a node's slots or static block lie past the end");
        for (u32 s = 0; s < slots; ++s) {
            const u32 offset = word(u64(at) + 12 + 4ull * s);
            if (offset != FLOW_UNCONNECTED && !slot_in_template(offset, 4))
                return fail("a node slot lies outside the instance-data template");
        }
        return true;
    }

    bool subflow_nodes()
    {
        const u32 count = word(FlowResource::SUBFLOW_COUNT), at = word(FlowResource::SUBFLOWS);
        for (u32 i = 0; i < count; ++i) {
            u32 record_at = 0;
            if (!record_offset(word(at + 4ull * i), record_at))
                return false;
            const u32 packed = word(u64(record_at) + 8);
            if ((packed & 0xffu) != 0 || (packed >> 8) < FLOW_SUBFLOW_PREFIX_SIZE)
                return fail("a sub-flow node has slots or a static block too small for its sub-flow");
        }
        return true;
    }
};

// Whether the input lists of the count nodes (already checked) lead from a node back to itself, which would pull
// for ever. Depth first without recursion: colour 1 while a node's inputs are being visited, 2 when done.
bool inputs_cycle(const FlowCheck &check, u32 count, Allocator &scratch)
{
    Array<u8> colour(scratch);
    colour.resize(count);
    for (u8 &c : colour)
        c = 0;
    struct Visit {
        u32 node, next;
    };
    Array<Visit> stack(scratch);
    const u32 table = check.word(FlowResource::NODE_TABLE);
    auto inputs_of = [&](u32 node) { return check.word(u64(check.word(u64(table) + 4ull * node)) + 4); };
    for (u32 root = 0; root < count; ++root) {
        if (colour[root])
            continue;
        colour[root] = 1;
        stack.push_back({root, 0});
        while (stack.size()) {
            Visit &top = stack[stack.size() - 1];
            const u32 list = inputs_of(top.node);
            const u32 length = list ? check.word(list) : 0;
            if (top.next == length) {
                colour[top.node] = 2;
                stack.pop_back();
                continue;
            }
            const u32 input = check.word(u64(list) + 4 + 4ull * top.next++) & 0xffffu;
            if (colour[input] == 1)
                return true;
            if (colour[input] == 0) {
                colour[input] = 1;
                stack.push_back({input, 0});
            }
        }
    }
    return false;
}

} // namespace flow_resource_check_detail

namespace flow_resource_check_detail {

// One whole check; answers the node count through out_count, or the fault through out_reason.
bool check_pass(u8 *data, u64 size, u32 &out_count, const char *&out_reason)
{
    namespace d = flow_resource_check_detail;
    d::FlowCheck check{data, size};
    bool ok = check.header() && check.externals() && check.outputs() && check.lists();

    // The node table has no count of its own: it runs until the next structure of the data begins, which may be
    // the first node record or input list it leads to. Every reference must then name a node of the table.
    TempAllocator2048 scratch;
    Array<u32> starts(scratch);
    u32 count = 0;
    if (ok) {
        const u32 table = check.word(FlowResource::NODE_TABLE);
        const u32 fixed[] = {check.word(FlowResource::EXTERNALS), check.word(FlowResource::OUTPUTS),
                             check.word(FlowResource::REFRESH_LIST), check.word(FlowResource::SUBFLOWS),
                             check.word(FlowResource::TEMPLATE)};
        for (u32 offset : fixed)
            starts.push_back(offset);
        for (u32 kind = 0; kind < FlowResource::LISTENER_KINDS; ++kind)
            starts.push_back(check.word(FlowResource::LISTENER_LISTS + 4 * kind));
        u64 bound = size;
        for (u32 offset : starts)
            if (offset >= table && offset < bound)
                bound = offset;
        while (ok && count < 0x10000u && u64(table) + 4ull * (count + 1) <= bound) {
            const u32 at = check.word(u64(table) + 4ull * count);
            ok = check.record(count);
            if (!ok)
                break;
            const u32 inputs = check.word(u64(at) + 4);
            for (u32 start : {at, inputs})
                if (start >= table && start < bound)
                    bound = start;
            starts.push_back(at);
            if (inputs)
                starts.push_back(inputs);
            ++count;
        }
    }

    // Output event lists follow each static block, as many as the node type has: a node's lists run up to the
    // next structure of the data.
    if (ok) {
        std::sort(starts.begin(), starts.end());
        for (u32 i = 0; i < count && ok; ++i) {
            const u32 at = check.word(check.word(FlowResource::NODE_TABLE) + 4ull * i);
            const u32 packed = check.word(u64(at) + 8);
            u64 cursor = u64(at) + 12 + 4ull * (packed & 0xffu) + (packed >> 8);
            const u32 *next = std::upper_bound(starts.begin(), starts.end(), at);
            // Offsets of empty tables are not checked and may lie anywhere, past the end too.
            const u64 end = next == starts.end() || *next > size ? size : *next;
            while (ok && cursor + 4 <= end) {
                const u32 references = check.word(cursor);
                if (cursor + 4 + 4ull * references > end) {
                    ok = check.fail("a node's output event list lies past its record");
                    break;
                }
                for (u32 r = 0; r < references; ++r)
                    check.note(check.word(cursor + 4 + 4ull * r));
                cursor += 4 + 4ull * references;
            }
        }
    }
    if (ok && check.highest != d::NO_NODES && check.highest >= count)
        ok = check.fail("a node reference lies past the node table");
    if (ok && d::inputs_cycle(check, count, scratch))
        ok = check.fail("nodes read each other's outputs in a cycle");
    ok = ok && check.subflow_nodes();
    out_count = count;
    out_reason = check.reason;
    return ok;
}

} // namespace flow_resource_check_detail

bool validate_flow_resource(u8 *data, u64 size, const char *name)
{
    namespace d = flow_resource_check_detail;
    u32 count = 0;
    const char *reason = nullptr;
    bool ok = d::check_pass(data, size, count, reason);
    if (ok) {
        const u32 checked_size = u32(size);
        std::memcpy(data + FlowResource::CHECKED_SIZE, &checked_size, 4);
        std::memcpy(data + FlowResource::NODE_COUNT, &count, 4);
        // The two words are the data's as well: a table, record or list laid over them has changed under the
        // check, and what the runtime reads must be what was checked.
        u32 again = 0;
        if (!d::check_pass(data, size, again, reason) || again != count) {
            ok = false;
            if (!reason)
                reason = "a table, record or list overlaps the header words the runtime writes";
        }
    }
    if (!ok) {
        log_error("Flow", format_message("Flow `%s` refused: %s", name ? name : "?", reason));
        return false;
    }
    return true;
}

} // namespace ironfern
