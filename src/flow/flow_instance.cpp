#include "flow/flow_instance.h"

#include "flow/flow_value.h"
#include "foundation/id_string.h"
#include "foundation/log.h"

#include <cstddef>

namespace ironfern {
namespace flow_instance_detail {

const FlowInstance *g_current_callback_context = nullptr;
FlowParentCheck g_parent_check = nullptr;
u32 g_nesting = 0;
u32 g_pull_nesting = 0;
// Nodes run or refused since the outermost evaluation began (both nestings at 0), and whether it has reported a cut:
// one report per outermost evaluation, however many branches a fanned-out graph cuts.
u32 g_node_runs = 0;
bool g_cut_reported = false;

enum class Operation : u32 { Trigger, Event, SetVariable, SetNested };
const char *const OPERATION_TEXT[] = {"trigger", "event callback", "set variable", "set nested"};

[[gnu::noinline, gnu::cold]] void log_unknown_type(u32 type, Operation operation)
{
    log_error("Flow", format_message("Function descriptor for node type: `#ID[%08x]` not found when calling %s", type,
                                     OPERATION_TEXT[u32(operation)]));
}

inline const flow_node_registry_detail::DispatchMemo *descriptor_of(const u8 *node, Operation operation)
{
    const u32 type = flow_read_u32(node);
    const flow_node_registry_detail::DispatchMemo *descriptor = dispatch_flow_node_callbacks(type);
    if (!descriptor) [[unlikely]]
        log_unknown_type(type, operation);
    return descriptor;
}

// Nodes with fewer slots than this are run with a slots array in the evaluating frame.
inline constexpr u32 SMALL_SLOTS = 8;

// The slots array over base: n data pointers (null for unconnected slots) and the static block (null when empty).
// Answers n.
inline u32 build_slots(const u8 *node, u8 *base, void **slots, const u8 **out_output_events)
{
    const u32 packed = flow_read_u32(node + 8), count = packed & 0xffu, block = packed >> 8;
    const u8 *offsets = node + 12;
    for (u32 i = 0; i < count; ++i) {
        const u32 offset = flow_read_u32(offsets + 4 * i);
        slots[i] = offset == FLOW_UNCONNECTED ? nullptr : base + offset;
    }
    const u8 *static_block = offsets + 4 * count;
    slots[count] = block ? const_cast<u8 *>(static_block) : nullptr;
    if (out_output_events)
        *out_output_events = static_block + block;
    return count;
}

[[gnu::noinline, gnu::cold]] void log_too_deep(u32 reference, bool pulled)
{
    log_error("Flow", format_message(pulled ? "Flow inputs nest deeper than %u: node %u is not evaluated"
                                            : "Flow events nest deeper than %u: the event to node %u is dropped",
                                     pulled ? FLOW_MAX_PULL_NESTING : FLOW_MAX_NESTING, reference & 0xffffu));
}

[[gnu::noinline, gnu::cold]] void log_too_many_runs(u32 reference)
{
    log_error("Flow", format_message("A flow evaluation reached %u nodes: node %u and all after it are not run",
                                     FLOW_MAX_NODE_RUNS, reference & 0xffffu));
}

// One report per outermost evaluation, however many branches it cuts.
[[gnu::noinline, gnu::cold]] void report_cut(u32 reference, bool pulled, bool within_runs)
{
    if (g_cut_reported)
        return;
    g_cut_reported = true;
    if (within_runs)
        log_too_deep(reference, pulled);
    else
        log_too_many_runs(reference);
}

// Takes one level of nesting of the reference's kind and answers the count to give it back to; null when refused past
// its limit: event chains (an input event) and
// data pulls (FLOW_PULLED) are counted apart, so a long pulled chain does not eat into the events' depth.
inline u32 *enter_nesting(u32 reference)
{
    const bool pulled = (reference >> 16) == FLOW_PULLED;
    const u32 events = g_nesting, pulls = g_pull_nesting;
    // Every attempt counts, a refused one too: past the depth a fanned-out cycle keeps knocking.
    u32 runs = g_node_runs + 1;
    if ((events | pulls) == 0) {
        runs = 1;
        g_cut_reported = false;
    }
    g_node_runs = runs;
    const bool within_runs = runs <= FLOW_MAX_NODE_RUNS;
    if (within_runs) [[likely]] {
        if (pulled) {
            if (pulls < FLOW_MAX_PULL_NESTING) [[likely]] {
                g_pull_nesting = pulls + 1;
                return &g_pull_nesting;
            }
        } else if (events < FLOW_MAX_NESTING) [[likely]] {
            g_nesting = events + 1;
            return &g_nesting;
        }
    }
    report_cut(reference, pulled, within_runs);
    return nullptr;
}

// Gives back the level an entered reference took.
inline void leave_nesting(u32 reference) { --((reference >> 16) == FLOW_PULLED ? g_pull_nesting : g_nesting); }

// enter_nesting and leave_nesting around a scope.
struct NestingScope {
    u32 reference;
    bool held;
    explicit NestingScope(u32 r) : reference(r), held(enter_nesting(r) != nullptr) {}
    ~NestingScope()
    {
        if (held)
            leave_nesting(reference);
    }
    bool entered() const { return held; }
    NestingScope(const NestingScope &) = delete;
    NestingScope &operator=(const NestingScope &) = delete;
};

bool has_node(const FlowInstance &instance, u32 index)
{
    return instance.resource && index < instance.resource->node_count();
}

// The lower bound of id in a table of count entries of entry_size bytes sorted by their first word.
u32 lower_bound(const u8 *table, u32 count, u32 entry_size, u32 id)
{
    u32 low = 0, high = count;
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        if (flow_read_u32(table + u64(middle) * entry_size) < id)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

FlowDataHeader header_of(const u8 *data)
{
    FlowDataHeader header;
    std::memcpy(&header, data, sizeof header);
    return header;
}

// Whether [offset, offset + bytes) of an instance's data lies inside its own flow's template past the header.
bool in_template(const FlowResource &resource, u32 offset, u32 bytes)
{
    return offset >= FlowResource::PARENT_LINK_SIZE && u64(offset) + bytes <= resource.instance_template_size();
}

// Entry i of a table of 12-byte push or pull entries at a resource offset, when it lies inside the resource.
bool transfer_entry(const FlowResource &resource, u32 table, u32 i, u32 out[3])
{
    const u64 at = u64(table) + 12ull * i;
    if (at + 12 > resource.checked_size())
        return false;
    std::memcpy(out, resource.bytes() + at, 12);
    return true;
}

// A trigger callback over a slots array built in this frame: kept out of the evaluating frame, which then holds no
// array and saves few registers on the way to a value or action routine.
[[gnu::noinline]] void run_slots_trigger(FlowInstance &instance, const u8 *node, u32 reference,
                                         FlowTriggerFunction callback, u32 count)
{
    void *slots[SMALL_SLOTS + 1];
    FlowNodeContext context{flow_read_u32(node), u16(reference), u16(reference >> 16), nullptr};
    build_slots(node, instance.instance_data, slots, &context.output_events);
    callback(&instance, &context, slots, count);
}

// FlowInstance::call_trigger, with the slots array in a frame of its own when the node has few slots; a value or
// action node type's routine reads the slot offsets in the record instead. data_size is the instance data's.
inline void run_trigger(FlowInstance &instance, const u8 *node, u32 reference, u64 data_size)
{
    const auto *descriptor = descriptor_of(node, Operation::Trigger);
    if (!descriptor)
        return;
    // A remembered value routine comes with its type's trigger.
    const u32 packed = flow_read_u32(node + 8), count = packed & 0xffu;
    if (const FlowValueFunction value = descriptor->value) {
        value(instance.instance_data, data_size, node + 12, count);
        return;
    }
    // So does an action routine, which reads the offsets too.
    if (const FlowActionFunction action = descriptor->action) {
        const FlowNodeContext context{flow_read_u32(node), u16(reference), u16(reference >> 16),
                                      node + 12 + 4 * count + (packed >> 8)};
        action(&instance, &context, node + 12, count);
        return;
    }
    const FlowTriggerFunction callback = descriptor->trigger;
    if (!callback)
        return;
    // A full array of 64 entries in every frame of a deep evaluation pushed its stack out of the first-level cache:
    // nodes with more slots are run from a frame of their own.
    if (count >= SMALL_SLOTS) {
        instance.call_trigger(node, reference);
        return;
    }
    run_slots_trigger(instance, node, reference, callback, count);
}

} // namespace flow_instance_detail

namespace fid = flow_instance_detail;

[[gnu::noinline]] void FlowInstance::call_trigger(const u8 *node, u32 reference)
{
    const auto *descriptor = fid::descriptor_of(node, fid::Operation::Trigger);
    const FlowTriggerFunction callback = descriptor ? descriptor->trigger : nullptr;
    if (!callback)
        return;
    void *slots[FLOW_MAX_SLOTS + 1];
    FlowNodeContext context{flow_read_u32(node), u16(reference), u16(reference >> 16), nullptr};
    const u32 count = fid::build_slots(node, instance_data, slots, &context.output_events);
    callback(this, &context, slots, count);
}

void FlowInstance::call_event(const u8 *node, u32 reference)
{
    const auto *descriptor = fid::descriptor_of(node, fid::Operation::Event);
    const FlowTriggerFunction callback = descriptor ? descriptor->event : nullptr;
    if (!callback)
        return;
    void *slots[FLOW_MAX_SLOTS + 1];
    FlowNodeContext context{flow_read_u32(node), u16(reference), u16(reference >> 16), nullptr};
    const u32 count = fid::build_slots(node, instance_data, slots, &context.output_events);
    callback(this, &context, slots, count);
}

void FlowInstance::call_set_variable(const u8 *node, u32 type, const void *value)
{
    const auto *descriptor = fid::descriptor_of(node, fid::Operation::SetVariable);
    const FlowSetVariableFunction callback = descriptor ? descriptor->set_variable : nullptr;
    if (!callback)
        return;
    // A set-variable callback is not told the slot count: the first eight entries read null past the node's slots
    // (and its static block, whose pointer is no slot of the instance data), never stack garbage. The callbacks read
    // slots 0 to 6 at most; zeroing all 64 entries on every variable set showed in the cost of spawning units with
    // flows.
    void *slots[FLOW_MAX_SLOTS + 1];
    for (u32 i = 0; i < FLOW_SET_VARIABLE_SLOTS; ++i)
        slots[i] = nullptr;
    // A node without slots (compiled data may give one none) gets a null slot 0, not its static block, which may be
    // shorter than the value.
    if (fid::build_slots(node, instance_data, slots, nullptr) == 0)
        slots[0] = nullptr;
    callback(this, slots, type, value);
}

void FlowInstance::call_set_nested(FlowInstance *parent, FlowInstance *child, const u8 *node)
{
    // Nested updates are rare (a sub-flow asking its parent): they look the type up in the table itself.
    const u32 type = flow_read_u32(node);
    const FlowNodeDescriptor *descriptor = find_flow_node_descriptor(type);
    if (!descriptor)
        fid::log_unknown_type(type, fid::Operation::SetNested);
    const FlowSetNestedFunction callback = descriptor ? descriptor->set_nested : nullptr;
    if (!callback)
        return;
    void *slots[FLOW_MAX_SLOTS + 1];
    fid::build_slots(node, child->instance_data, slots, nullptr);
    callback(parent, child, slots);
}

namespace flow_instance_detail {

// FlowInstance::evaluate_node, also run in place by the loop over an output event list: a node fired by an event
// then costs one call frame, not two.
[[gnu::always_inline]] inline void evaluate(FlowInstance &instance, u32 reference)
{
    const FlowResource *flow = instance.resource;
    if (!flow || (reference & 0xffffu) >= flow->node_count())
        return;
    u32 *nesting = enter_nesting(reference);
    if (!nesting)
        return;
    const u8 *node = flow->node(reference & 0xffffu);
    if (const u32 inputs = flow_read_u32(node + 4))
        instance.pull_inputs(flow->bytes() + inputs);
    run_trigger(instance, node, reference, flow->instance_template_size());
    --*nesting;
}

// An action node with no inputs to pull, its type remembered by dispatch and the limits not reached, taken whole
// here: reached by an input event (the most common evaluation: output lists and outside triggers), or pulled (an
// outside read of its results). The reference's kind is fixed per instantiation, so the level given back after the
// routine is known without keeping anything across its call, and the frame saves no registers. False, with nothing
// changed, for any other node: evaluate then accounts for it as before.
template <bool PULLED> [[gnu::always_inline]] inline bool run_action_of(FlowInstance &instance, u32 reference)
{
    namespace r = flow_node_registry_detail;
    const FlowResource *flow = instance.resource;
    if (!flow || (reference & 0xffffu) >= flow->node_count())
        return false;
    const u8 *node = flow->node(reference & 0xffffu);
    const u32 type = flow_read_u32(node);
    const r::DispatchMemo &memo = r::g_dispatch_memo.entries[type & (r::DISPATCH_MEMO_SIZE - 1)];
    const FlowActionFunction action = memo.action;
    // A remembered action excludes a value routine: each is kept only while the type's trigger is its adaptor.
    if (memo.type != type || !action || flow_read_u32(node + 4) != 0)
        return false;
    u32 &depth = PULLED ? g_pull_nesting : g_nesting;
    const u32 level = depth;
    const bool outermost = (g_nesting | g_pull_nesting) == 0;
    const u32 runs = outermost ? 1 : g_node_runs + 1;
    if (runs > FLOW_MAX_NODE_RUNS || level >= (PULLED ? FLOW_MAX_PULL_NESTING : FLOW_MAX_NESTING)) [[unlikely]]
        return false;
    if (outermost)
        g_cut_reported = false;
    g_node_runs = runs;
    depth = level + 1;
    const u32 packed = flow_read_u32(node + 8), count = packed & 0xffu;
    const FlowNodeContext context{type, u16(reference), u16(reference >> 16), node + 12 + 4 * count + (packed >> 8)};
    action(&instance, &context, node + 12, count);
    --(PULLED ? g_pull_nesting : g_nesting);
    return true;
}

[[gnu::always_inline]] inline bool run_action(FlowInstance &instance, u32 reference)
{
    if ((reference >> 16) == FLOW_PULLED)
        return run_action_of<true>(instance, reference);
    return run_action_of<false>(instance, reference);
}

[[gnu::noinline]] void evaluate_other(FlowInstance &instance, u32 reference)
{
    evaluate(instance, reference);
}

} // namespace flow_instance_detail

void FlowInstance::evaluate_node(u32 reference)
{
    if (!fid::run_action(*this, reference))
        fid::evaluate_other(*this, reference);
}

void FlowInstance::pull_inputs(const u8 *list)
{
    const u32 count = flow_read_u32(list);
    if (count != 1) {
        for (u32 i = 0; i < count; ++i)
            evaluate_node(flow_read_u32(list + 4 + 4 * i));
        return;
    }
    // A node reading one other node leads straight to it: a pulled chain (each node reading the one before it) is
    // walked down in this loop and run back up from the array, rather than two call frames per node. Scopes are
    // entered and left in the order evaluating each node in turn would use, so depth limits, run counts and reports
    // are the same. Input lists are checked at load to name nodes of the flow, so their references are not bounded
    // again here.
    constexpr u32 CHAIN = 32;
    u32 node_offsets[CHAIN], references[CHAIN];
    const FlowResource *flow = resource;
    const u8 *bytes = flow->bytes();
    const u8 *table = bytes + flow->word(FlowResource::NODE_TABLE);
    // The references' bits in common: their high halves are FLOW_PULLED in common when every link is a pull.
    u32 at = flow_read_u32(list + 4), length = 0, common = ~0u;
    const u8 *deeper = nullptr;
    for (;;) {
        const u32 node_offset = flow_read_u32(table + 4 * (at & 0xffffu));
        node_offsets[length] = node_offset;
        references[length++] = at;
        common &= at;
        const u32 inputs = flow_read_u32(bytes + node_offset + 4);
        if (!inputs)
            break;
        const u8 *next = bytes + inputs;
        if (flow_read_u32(next) != 1 || length == CHAIN) {
            deeper = next;
            break;
        }
        at = flow_read_u32(next + 4);
    }
    // Entering a chain of pulls at once is entering each link in turn when none of them would be refused;
    // otherwise (or when a link is an event's) the links are entered one by one up to the refused one, which
    // reports the cut.
    u32 entered = length;
    const bool outermost = (fid::g_nesting | fid::g_pull_nesting) == 0;
    const u32 runs = (outermost ? 0 : fid::g_node_runs) + length;
    const bool pulls = (common >> 16) == FLOW_PULLED;
    if (pulls && runs <= FLOW_MAX_NODE_RUNS &&
        fid::g_pull_nesting + length <= FLOW_MAX_PULL_NESTING) [[likely]] {
        if (outermost)
            fid::g_cut_reported = false;
        fid::g_node_runs = runs;
        fid::g_pull_nesting += length;
    } else {
        for (entered = 0; entered < length && fid::enter_nesting(references[entered]); ++entered) {
        }
        if (entered < length)
            deeper = nullptr;
    }
    if (deeper)
        pull_inputs(deeper);
    const u64 data_size = flow->instance_template_size();
    if (pulls) {
        // A value routine reads and writes only its slots: between other callbacks the depth stays in a register
        // and the data pointer is not read again, rather than a store and a load of each per node.
        u32 depth = fid::g_pull_nesting;
        u8 *data = instance_data;
        while (entered > 0) {
            --entered;
            const u8 *node = bytes + node_offsets[entered];
            const auto *descriptor = fid::descriptor_of(node, fid::Operation::Trigger);
            if (descriptor && descriptor->value) [[likely]] {
                descriptor->value(data, data_size, node + 12, flow_read_u32(node + 8) & 0xffu);
            } else if (descriptor) {
                fid::g_pull_nesting = depth;
                fid::run_trigger(*this, node, references[entered], data_size);
                depth = fid::g_pull_nesting;
                data = instance_data;
            }
            --depth;
        }
        fid::g_pull_nesting = depth;
        return;
    }
    while (entered > 0) {
        --entered;
        fid::run_trigger(*this, bytes + node_offsets[entered], references[entered], data_size);
        fid::leave_nesting(references[entered]);
    }
}

u8 *FlowInstance::get_output(u32 id, u32 *out_type)
{
    if (out_type)
        *out_type = FLOW_VALUE_NONE;
    if (!resource)
        return nullptr;
    const u32 count = resource->word(FlowResource::OUTPUT_COUNT);
    const u8 *table = resource->bytes() + resource->word(FlowResource::OUTPUTS);
    const u32 at = fid::lower_bound(table, count, FlowResource::OUTPUT_ENTRY_SIZE, id);
    if (at == count)
        return nullptr;
    const u8 *entry = table + u64(at) * FlowResource::OUTPUT_ENTRY_SIZE;
    if (flow_read_u32(entry) != id)
        return nullptr;
    const u32 owner = flow_read_u32(entry + 12);
    if (owner != 0xffffffffu)
        evaluate_node((owner & 0xffffu) | (FLOW_PULLED << 16));
    if (out_type)
        *out_type = flow_read_u32(entry + 8);
    return instance_data + flow_read_u32(entry + 4);
}

void FlowInstance::trigger_event(u32 id)
{
    if (!resource)
        return;
    const u32 count = resource->word(FlowResource::EXTERNAL_COUNT);
    const u8 *table = resource->bytes() + resource->word(FlowResource::EXTERNALS);
    for (u32 i = fid::lower_bound(table, count, FlowResource::EXTERNAL_ENTRY_SIZE, id);
         i < count && flow_read_u32(table + 8ull * i) == id; ++i)
        node_event(flow_read_u32(table + 8ull * i + 4));
}

void FlowInstance::set_variable(u32 id, u32 type, const void *value)
{
    if (!resource)
        return;
    const u32 count = resource->word(FlowResource::EXTERNAL_COUNT);
    const u8 *table = resource->bytes() + resource->word(FlowResource::EXTERNALS);
    for (u32 i = fid::lower_bound(table, count, FlowResource::EXTERNAL_ENTRY_SIZE, id);
         i < count && flow_read_u32(table + 8ull * i) == id; ++i)
        set_node_variable(flow_read_u32(table + 8ull * i + 4) & 0xffffu, type, value);
}

void FlowInstance::node_event(u32 reference)
{
    if (!fid::has_node(*this, reference & 0xffffu))
        return;
    const fid::NestingScope scope(reference);
    if (scope.entered())
        call_event(resource->node(reference & 0xffffu), reference);
}

void FlowInstance::set_node_variable(u32 node, u32 type, const void *value)
{
    if (fid::has_node(*this, node))
        call_set_variable(resource->node(node), type, value);
}

void FlowInstance::trigger_event(const FlowInstance &instance, u32 id)
{
    FlowInstance copy = instance;
    copy.trigger_event(id);
}

void FlowInstance::set_variable(const FlowInstance &instance, u32 id, u32 type, const void *value)
{
    FlowInstance copy = instance;
    copy.set_variable(id, type, value);
}

void *FlowInstance::get_output(const FlowInstance &instance, u32 id, u32 *out_type)
{
    FlowInstance copy = instance;
    return copy.get_output(id, out_type);
}

void FlowInstance::set_node_variable(const FlowInstance &instance, u32 node, u32 type, const void *value)
{
    FlowInstance copy = instance;
    copy.set_node_variable(node, type, value);
}

void FlowInstance::node_event(const FlowInstance &instance, u32 reference)
{
    FlowInstance copy = instance;
    copy.node_event(reference);
}

void FlowInstance::fire_output_list(const u8 *lists, u32 k)
{
    if (!resource || !lists)
        return;
    // The lists are bounded by the checked data: a node type may name more lists than its record holds.
    const u8 *begin = resource->bytes(), *end = begin + resource->checked_size();
    if (lists < begin || lists > end)
        return;
    const u8 *list = lists;
    for (u32 i = 0; i < k; ++i) {
        if (end - list < 4)
            return;
        const u32 count = flow_read_u32(list);
        if (u64(end - list - 4) / 4 < count)
            return;
        list += 4 + 4ull * count;
    }
    if (end - list < 4)
        return;
    const u32 count = flow_read_u32(list);
    if (count == 0 || u64(end - list - 4) / 4 < count)
        return;
    for (u32 i = 0; i < count; ++i) {
        const u32 reference = flow_read_u32(list + 4 + 4 * i);
        if (!fid::run_action(*this, reference))
            fid::evaluate(*this, reference);
    }
}

void FlowInstance::refresh_outputs()
{
    if (!resource)
        return;
    const u32 offset = resource->word(FlowResource::REFRESH_LIST);
    if (!offset)
        return;
    // Bounded by the checked data, as the output lists are: a read past it was found by fuzzing.
    const u8 *begin = resource->bytes(), *end = begin + resource->checked_size();
    if (offset > u64(end - begin) || end - (begin + offset) < 4)
        return;
    const u8 *list = begin + offset;
    const u32 count = flow_read_u32(list);
    if (u64(end - list - 4) / 4 < count)
        return;
    for (u32 i = 0; i < count; ++i)
        evaluate_node(flow_read_u32(list + 4 + 4 * i));
}

bool FlowInstance::parent_instance(FlowInstance &out) const
{
    if (!resource || !instance_data)
        return false;
    const FlowDataHeader header = fid::header_of(instance_data);
    if (!header.parent_resource || !header.parent_data)
        return false;
    out = FlowInstance{};
    out.resource = header.parent_resource;
    out.instance_data = header.parent_data;
    out.context = header.context;
    out.unit = header.unit;
    out.unit_handle = unit_handle;
    out.entity = entity;
    out.source_resource = source_resource;
    out.source_data = source_data;
    if (header.parent_owner != 0 && (!fid::g_parent_check || !fid::g_parent_check(out, *this, header.parent_owner))) {
        out = FlowInstance{};
        return false;
    }
    return true;
}

void FlowInstance::refresh_from_parent()
{
    // Most flows that ask are top-level ones (every unit's spawned event asks): they read one word and go.
    if (!resource || !instance_data)
        return;
    const FlowResource *parent_resource = nullptr;
    std::memcpy(&parent_resource, instance_data + offsetof(FlowDataHeader, parent_resource), sizeof parent_resource);
    if (!parent_resource)
        return;
    FlowInstance parent;
    if (!parent_instance(parent))
        return;
    const u32 node = fid::header_of(instance_data).node_index;
    if (fid::has_node(parent, node))
        call_set_nested(&parent, this, parent.resource->node(node));
}

void FlowInstance::pull_values(FlowInstance *other, const FlowSubflowInterface *interface)
{
    if (!resource || !other || !interface)
        return;
    for (u32 i = 0; i < interface->pull_count; ++i) {
        u32 entry[3];
        if (!fid::transfer_entry(*resource, interface->pulls, i, entry))
            return;
        u32 type = 0;
        const u8 *value = other->get_output(entry[0], &type);
        if (value && fid::in_template(*resource, entry[1], flow_value_size(type)))
            copy_flow_value(type, entry[2], value, instance_data + entry[1]);
    }
}

void FlowInstance::push_values(FlowInstance *other, const FlowSubflowInterface *interface)
{
    if (!resource || !other || !interface)
        return;
    for (u32 i = 0; i < interface->push_count; ++i) {
        u32 entry[3];
        if (!fid::transfer_entry(*resource, interface->pushes, i, entry))
            return;
        if (entry[1] == FLOW_UNCONNECTED)
            continue;
        u32 type = 0;
        u8 *value = other->get_output(entry[0], &type);
        if (value && fid::in_template(*resource, entry[1], flow_value_size(type)))
            copy_flow_value(type, entry[2], instance_data + entry[1], value);
    }
}

FlowInstance FlowInstance::child_instance(const u8 *subflow_block) const
{
    FlowInstance child = *this;
    u64 pointer = 0;
    u32 offset = 0;
    std::memcpy(&pointer, subflow_block + 8, 8);
    std::memcpy(&offset, subflow_block + 16, 4);
    child.resource = reinterpret_cast<const FlowResource *>(pointer);
    child.instance_data = child.resource ? instance_data + offset : nullptr;
    return child;
}

FlowInstance FlowInstance::subflow_instance(u32 i) const
{
    if (!resource || i >= resource->subflow_count())
        return FlowInstance{};
    return child_instance(resource->subflow_block(i));
}

void FlowInstance::set_variable_and_trigger(u32 id, u32 type, const void *value)
{
    if (!resource)
        return;
    const u32 count = resource->word(FlowResource::EXTERNAL_COUNT);
    const u8 *table = resource->bytes() + resource->word(FlowResource::EXTERNALS);
    const u32 first = fid::lower_bound(table, count, FlowResource::EXTERNAL_ENTRY_SIZE, id);
    u32 end = first;
    while (end < count && flow_read_u32(table + 8ull * end) == id)
        set_node_variable(flow_read_u32(table + 8ull * end++ + 4) & 0xffffu, type, value);
    // Every subject is set before the first event runs.
    for (u32 i = first; i < end; ++i)
        node_event(flow_read_u32(table + 8ull * i + 4));
}

bool FlowRepeatedNode::resolve(FlowInstance &instance, u32 reference)
{
    namespace r = flow_node_registry_detail;
    m_action = nullptr;
    const FlowResource *flow = instance.resource;
    // Outside an evaluation each run would begin one of its own: that is left to evaluate_node.
    if (!flow || (reference & 0xffffu) >= flow->node_count() || (reference >> 16) == FLOW_PULLED ||
        (fid::g_nesting | fid::g_pull_nesting) == 0 || fid::g_nesting >= FLOW_MAX_NESTING)
        return false;
    const u8 *node = flow->node(reference & 0xffffu);
    const u32 type = flow_read_u32(node);
    const r::DispatchMemo *memo = dispatch_flow_node_callbacks(type);
    if (!memo || !memo->action || flow_read_u32(node + 4) != 0)
        return false;
    const u32 packed = flow_read_u32(node + 8);
    m_instance = &instance;
    m_action = memo->action;
    m_offsets = node + 12;
    m_count = packed & 0xffu;
    m_reference = reference;
    m_generation = r::g_generation;
    // Every run returns the depth as it found it, so each sees the one the first saw.
    m_level = fid::g_nesting;
    m_context = FlowNodeContext{type, u16(reference), u16(reference >> 16), node + 12 + 4 * m_count + (packed >> 8)};
    return true;
}

[[gnu::noinline]] void FlowRepeatedNode::run_changed()
{
    FlowInstance &instance = *m_instance;
    if (m_generation != flow_node_table_generation() && resolve(instance, m_reference))
        run();
    else
        instance.evaluate_node(m_reference);
}

bool flow_node_runs_spent()
{
    return (fid::g_nesting != 0 || fid::g_pull_nesting != 0) && fid::g_node_runs > FLOW_MAX_NODE_RUNS;
}

void set_flow_parent_check(FlowParentCheck check) { fid::g_parent_check = check; }

const FlowInstance *current_flow_callback_context() { return fid::g_current_callback_context; }

void set_current_flow_callback_context(const FlowInstance *instance) { fid::g_current_callback_context = instance; }

} // namespace ironfern
