/*
 * Links a flow to the flows nested in it and lays out their instance data in one buffer.
 * Resolution stores each child's pointer in the parent's static block, layout copies the
 * children's templates and stores their offsets beside those pointers, and binding follows both to
 * complete the headers of one instance. They must run in that order, since each step relies on
 * what the earlier ones left in the blocks. The blocks belong to the resource and are shared by
 * its instances; the headers belong to a single instance's data.
 */
#include "flow/flow_resource.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/checked_resource_load.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"

namespace ironfern {
namespace flow_resource_detail {

FlowSubflowPrefix read_prefix(const u8 *block)
{
    FlowSubflowPrefix prefix;
    // Copied field by field: the stored prefix is 20 bytes at no promised 8-byte alignment, while
    // the struct is padded to 24, so one whole copy could read past the block.
    std::memcpy(&prefix.name, block, 8);
    std::memcpy(&prefix.resource, block + 8, 8);
    std::memcpy(&prefix.data_offset, block + 16, 4);
    return prefix;
}

// ancestors[0..depth] are the flows above the sub-flows being resolved, resource itself last.
u32 resolve(const FlowResource &resource, FlowResource::Lookup lookup, void *user, const FlowResource **ancestors,
            u32 depth)
{
    u64 total = 0;
    for (u32 i = 0; i < resource.subflow_count(); ++i) {
        u8 *block = resource.subflow_block(i);
        const FlowSubflowPrefix prefix = read_prefix(block);
        const FlowResource *child = nullptr;
        // At depth 15 a child still goes into ancestors[16], the last element; at 16 nothing is
        // looked up, so the array cannot overflow.
        if (depth >= FLOW_MAX_SUBFLOW_DEPTH) {
            log_error("Flow", format_message("Sub-flow `%s` is not used: sub-flows nest deeper than %u",
                                             format_id64(IdString64::from_id(prefix.name)), FLOW_MAX_SUBFLOW_DEPTH));
        } else {
            child = lookup(user, prefix.name);
            if (!child)
                log_error("Flow", format_message("Sub-flow `%s` is not loaded: its node stays inert",
                                                 format_id64(IdString64::from_id(prefix.name))));
            // Only the current path is compared, so one flow may appear twice as a sibling but
            // never beneath itself.
            for (u32 a = 0; child && a <= depth; ++a) {
                if (ancestors[a] != child)
                    continue;
                log_error("Flow", format_message("Sub-flow `%s` includes itself: its node stays inert",
                                                 format_id64(IdString64::from_id(prefix.name))));
                child = nullptr;
            }
        }
        // Null is written too, replacing whatever the resource bytes held there.
        const u64 pointer = reinterpret_cast<u64>(child);
        std::memcpy(block + 8, &pointer, 8);
        if (child) {
            ancestors[depth + 1] = child;
            total += u64(resolve(*child, lookup, user, ancestors, depth + 1)) + child->instance_template_size();
        }
    }
    // Saturates, so an oversized sum cannot wrap round to a small one.
    return total > 0xffffffffull ? 0xffffffffu : u32(total);
}

} // namespace flow_resource_detail

namespace frd = flow_resource_detail;

const FlowResource *FlowResource::find(ResourceManager &manager, u64 name)
{
    return static_cast<const FlowResource *>(manager.get(RESOURCE_TYPE, name));
}

u32 FlowResource::resolve_subflows(const FlowResource &resource, Lookup lookup, void *user)
{
    const FlowResource *ancestors[FLOW_MAX_SUBFLOW_DEPTH + 1] = {&resource};
    return frd::resolve(resource, lookup, user, ancestors, 0);
}

u32 FlowResource::resolve_subflows(const FlowResource &resource, ResourceManager &manager)
{
    // The lambda captures nothing, as it must to become a plain function pointer; the manager
    // travels through user.
    return resolve_subflows(
        resource,
        [](void *user, u64 name) {
            return static_cast<const FlowResource *>(static_cast<ResourceManager *>(user)->get(RESOURCE_TYPE, name));
        },
        &manager);
}

const FlowResource *FlowResource::subflow_resource(u32 i) const
{
    return reinterpret_cast<const FlowResource *>(frd::read_prefix(subflow_block(i)).resource);
}

u32 FlowResource::subflow_data_offset(u32 i) const { return frd::read_prefix(subflow_block(i)).data_offset; }

void FlowResource::layout_subflow_data(const FlowResource &resource, u8 *&cursor, u8 *base)
{
    for (u32 i = 0; i < resource.subflow_count(); ++i) {
        const FlowResource *child = resource.subflow_resource(i);
        if (!child)
            continue;
        u8 *data = cursor;
        std::memcpy(data, child->instance_template(), child->instance_template_size());
        // Relative to the direct parent's data, not the whole buffer. With the cursor at base +
        // 100, a 64-byte child gets 100, its own 48-byte child gets 64, and the next sibling gets
        // 212.
        const u32 offset = u32(data - base);
        std::memcpy(resource.subflow_block(i) + 16, &offset, 4);
        cursor += child->instance_template_size();
        layout_subflow_data(*child, cursor, data);
        // Must follow the template copy, which fills these same first 40 bytes.
        const FlowDataHeader header{&resource, nullptr, nullptr, nullptr, resource.subflow_node(i), 0};
        std::memcpy(data, &header, sizeof header);
    }
}

void FlowResource::bind_subflow_data(const FlowResource &resource, u8 *data, FlowCallbackContext *context, Unit *unit)
{
    for (u32 i = 0; i < resource.subflow_count(); ++i) {
        const FlowResource *child = resource.subflow_resource(i);
        if (!child)
            continue;
        u8 *child_data = data + resource.subflow_data_offset(i);
        FlowDataHeader header;
        // Read, changed and written back so that the parent resource and node index from layout
        // survive.
        std::memcpy(&header, child_data, sizeof header);
        header.parent_data = data;
        header.context = context;
        header.unit = unit;
        std::memcpy(child_data, &header, sizeof header);
        bind_subflow_data(*child, child_data, context, unit);
    }
}

void *load_flow_resource(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    // The check also records the node count and data size in header words of the loaded block, which is ours.
    return load_checked_in_place("Flow", "Flow", name, reader, allocator, [](const void *data, u64 size, const char *n) {
        return validate_flow_resource(static_cast<u8 *>(const_cast<void *>(data)), size, n);
    });
}

} // namespace ironfern
