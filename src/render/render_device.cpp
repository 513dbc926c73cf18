/*
 * Recycles render contexts under a lock, pairs each resource context with a tag of the tagged
 * heap, and keeps one alias row per swap chain that maps a shared render target description to
 * that chain's own instance. Adding a chain stores its back buffer under the proxy, then makes
 * instances of the registered relative targets; registering a target later fills in the rows
 * already in use. Lookups go through the current row unless a row is named, so a chain has to be
 * selected first. Rows stay sorted by key address, which the binary search relies on.
 */
#include "render/render_device.h"

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "render/render_handle_pool.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"

#include <cstring>

namespace ironfern {

RenderDevice::RenderDevice()
    : m_device_allocator(&m_allocator), m_allocator("RenderDevice", *default_allocator(), 1),
      m_entry_sort(m_allocator),
      m_all_contexts(m_allocator), m_free_contexts(m_allocator), m_alias_rows(m_allocator), m_registered(m_allocator)
{
    m_handle_pool = m_allocator.make_new<RenderHandlePool>(m_allocator);
    // Serves only as a key: its address stands for the back buffer in every alias row, so it has
    // to outlive the rows' use.
    m_back_buffer_proxy = m_allocator.make_new<RenderResource>(u32(HANDLE_BACK_BUFFER));
}

RenderDevice::~RenderDevice()
{
    m_allocator.make_delete(m_handle_pool);
    m_allocator.make_delete(m_back_buffer_proxy);
    // The free list holds a subset of these same pointers, so deleting through this list alone
    // frees each context once.
    for (RenderContext *context : m_all_contexts)
        m_allocator.make_delete(context);
    m_registered.set_capacity(0);
    // Instances still mapped belong to the device; back buffers belong to whoever made the swap chain.
    for (AliasRow &r : m_alias_rows)
        for (AliasPair &pair : r)
            if (pair.instance->type() == HANDLE_RELATIVE_RENDER_TARGET)
                m_allocator.make_delete(pair.instance);
    m_alias_rows.set_capacity(0);
    m_free_contexts.set_capacity(0);
    m_all_contexts.set_capacity(0);
}

bool RenderDevice::set_stereo_mode(u32)
{
    return false;
}
ShaderVariableInfo RenderDevice::shader_variable_info(u32)
{
    return {0, nullptr};
}
void RenderDevice::write_shader_constants(void *, void *) {}
u32 RenderDevice::insert_gpu_fence()
{
    return 0;
}
// Answers true so that a caller polling the default fence 0 does not wait forever.
bool RenderDevice::gpu_fence_done(u32)
{
    return true;
}
void RenderDevice::on_select_swap_chain(i32) {}

void RenderDevice::set_frame_packet_allocator(Allocator *allocator)
{
    ScopedCriticalSection lock(m_lock);
    m_frame_packet_allocator = allocator;
}

RenderContext *RenderDevice::new_render_context()
{
    ScopedCriticalSection lock(m_lock);
    RenderContext *context = nullptr;
    if (!m_free_contexts.empty()) {
        context = m_free_contexts.back();
        m_free_contexts.pop_back();
    } else {
        context = m_allocator.make_new<RenderContext>(m_allocator);
        if (!context) {
            log_error("RenderDevice", "no memory for a render context");
            return nullptr;
        }
        m_all_contexts.push_back(context);
    }
    // Set on every hand-out, because a recycled context would otherwise go on using the allocator
    // of the frame it last served.
    context->set_packet_allocator(m_frame_packet_allocator);
    return context;
}

void RenderDevice::release_render_context(RenderContext *context)
{
    if (!context)
        return;
    ScopedCriticalSection lock(m_lock);
    // Reset before it joins the free list, since the next caller gets it as it is. Release a
    // context once per hand-out: listed twice, it would go to two callers.
    context->reset();
    m_free_contexts.push_back(context);
}

RenderResourceContext *RenderDevice::new_resource_context()
{
    if (!m_tagged_heap) {
        log_error("RenderDevice", "no tagged heap to record resource packets in");
        return nullptr;
    }
    // Made before the tag is taken, so that failing here leaves no tag or allocator to give back.
    auto *context = m_allocator.make_new<RenderResourceContext>(*m_handle_pool, *this, m_allocator);
    if (!context) {
        log_error("RenderDevice", "no memory for a resource context");
        return nullptr;
    }
    u64 tag = m_tagged_heap->new_tag();
    context->set_packet_allocator(m_tagged_heap->acquire_allocator(tag));
    return context;
}

void RenderDevice::release_resource_context(RenderResourceContext *context)
{
    if (!context)
        return;
    // Fetched first, because the pointer is read out of the context that the next line deletes.
    // Likewise the heap and the tag are read from the allocator before it is handed back.
    TaggedHeapAllocator *packets = context->packet_allocator();
    m_allocator.make_delete(context);
    if (packets) {
        TaggedHeap &heap = packets->owner();
        u64 tag = packets->tag();
        heap.free_tag(tag);
        heap.release_tag(tag);
        heap.release_allocator(packets);
    }
}

void RenderDevice::gather_and_sort(RenderContext **contexts, u32 count, Array<RenderContextEntry> &out)
{
    // The scratch lives for this call only and comes from the output's allocator, so no device
    // state is touched.
    RenderEntrySort sort(out.allocator());
    sort.gather_and_sort(contexts, count, out);
}

void RenderDevice::radix_sort(Array<RenderContextEntry> &entries)
{
    RenderEntrySort sort(entries.allocator());
    sort.sort(entries);
}

void RenderDevice::gather_and_sort_entries(RenderContext **contexts, u32 count, Array<RenderContextEntry> &out)
{
    m_entry_sort.gather_and_sort(contexts, count, out);
}

RenderDevice::AliasRow *RenderDevice::row(i32 index)
{
    if (index < 0 || u32(index) >= m_alias_rows.size())
        return nullptr;
    return &m_alias_rows[u32(index)];
}

// Answers the first position whose key address is not below the key, or the row's size when all
// are below. With keys 0x10, 0x20, 0x30, looking for 0x20 gives 1 and 0x40 gives 3, so callers
// check both the bound and the key. Addresses are compared as integers because C++ leaves the
// order of unrelated pointers unspecified.
u32 RenderDevice::lower_bound(const AliasRow &row, const RenderResource *key)
{
    u32 lo = 0, hi = row.size();
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (reinterpret_cast<uintptr_t>(row[mid].key) < reinterpret_cast<uintptr_t>(key))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void RenderDevice::insert_pair(AliasRow &row, RenderResource *key, RenderResource *instance)
{
    u32 at = lower_bound(row, key);
    if (at < row.size() && row[at].key == key) {
        // A key occurs once per row, so a second insert swaps the instance. The one it replaces is
        // not deleted here.
        row[at].instance = instance;
        return;
    }
    row.push_back({key, instance});
    // Shifts from the end so nothing is overwritten before it is copied: inserting at 1 into three
    // pairs moves 2 to 3, then 1 to 2.
    for (u32 i = row.size() - 1; i > at; --i)
        row[i] = row[i - 1];
    row[at] = {key, instance};
}

RenderResource *RenderDevice::resolve_render_target(RenderResource *description, i32 row_index)
{
    if (!description)
        return nullptr;
    u32 type = description->type();
    if (type != HANDLE_RELATIVE_RENDER_TARGET && type != HANDLE_BACK_BUFFER)
        return description;
    // Before any chain is selected the current row is 0xffffffff, which becomes -1 here and finds
    // no row, so the answer is null.
    AliasRow *r = row(row_index == -1 ? i32(m_current_row) : row_index);
    if (!r)
        return nullptr;
    u32 at = lower_bound(*r, description);
    return at < r->size() && (*r)[at].key == description ? (*r)[at].instance : nullptr;
}

RenderResource *RenderDevice::resolve_render_target_handle(u32 *handle_word, i32 row_index)
{
    // The cast holds only for a word that sits at the very start of its resource.
    return resolve_render_target(reinterpret_cast<RenderResource *>(handle_word), row_index);
}

void RenderDevice::select_swap_chain(i32 index)
{
    // The hook runs before the row changes, so current_row() still gives the previous chain inside
    // it.
    on_select_swap_chain(index);
    m_current_row = u32(index);
}

bool RenderDevice::is_registered(RenderResource *description, u32 *position)
{
    for (u32 i = 0; i < m_registered.size(); ++i) {
        if (m_registered[i] == description) {
            if (position)
                *position = i;
            return true;
        }
    }
    return false;
}

// The result is not a success flag: true means newly registered and not a relative target. A
// duplicate answers false, and so does a relative target, whose instances are made here.
bool RenderDevice::register_render_target(RenderResource *description, RenderResourceContext *context)
{
    if (is_registered(description, nullptr))
        return false;
    m_registered.push_back(description);
    if (description->type() != HANDLE_RELATIVE_RENDER_TARGET)
        return true;
    for (u32 i = 0; i < m_alias_rows.size(); ++i)
        if (!m_alias_rows[i].empty())
            make_target_instance(description, context, i32(i));
    return false;
}

bool RenderDevice::unregister_render_target(RenderResource *description, RenderResourceContext *context)
{
    u32 at = 0;
    if (!is_registered(description, &at))
        return false;
    // Closes the gap in order, so the remaining targets keep their registration order when a later
    // chain makes its instances.
    for (u32 i = at + 1; i < m_registered.size(); ++i)
        m_registered[i - 1] = m_registered[i];
    m_registered.pop_back();
    if (description->type() != HANDLE_RELATIVE_RENDER_TARGET)
        return true;
    for (u32 i = 0; i < m_alias_rows.size(); ++i)
        remove_target_instance(description, context, i32(i));
    return false;
}

void RenderDevice::make_target_instance(RenderResource *description, RenderResourceContext *context, i32 row_index)
{
    // A chain of parents that loops back on itself would recurse without end; no real configuration is this deep.
    static thread_local u32 depth = 0;
    if (!description || description->type() != HANDLE_RELATIVE_RENDER_TARGET || depth > 64)
        return;
    AliasRow *r = row(row_index);
    if (!r || resolve_render_target(description, row_index))
        return;
    // The parent's instance has to be in the row before this target's size is worked out, so
    // missing parents are made first, registered or not.
    if (description->follows && !resolve_render_target(description->follows, row_index)) {
        ++depth;
        make_target_instance(description->follows, context, row_index);
        --depth;
        // A loop of parents may have made this target meanwhile. If A follows B and B follows A,
        // the call at depth 65 gives up, depth 64 makes A, depth 63 makes B, and depth 62 finds A
        // already there. Without this check it would make a second A and lose the first.
        if (resolve_render_target(description, row_index))
            return;
    }
    auto *instance = m_allocator.make_new<RenderResource>(*description);
    if (!instance) {
        log_error("RenderDevice", "no memory for a render target instance");
        return;
    }
    // Marks the copy as belonging to this row, which swap_chain_targets() checks; the description
    // itself stays unchanged.
    instance->alias_map = row_index;
    RenderResource::resolve_relative_size(*instance, *this);
    if (context)
        context->allocate(instance);
    insert_pair(*row(row_index), description, instance);
}

void RenderDevice::remove_target_instance(RenderResource *description, RenderResourceContext *context, i32 row_index)
{
    if (!description || description->type() != HANDLE_RELATIVE_RENDER_TARGET)
        return;
    AliasRow *r = row(row_index);
    if (!r)
        return;
    u32 at = lower_bound(*r, description);
    if (at >= r->size() || (*r)[at].key != description)
        return;
    remove_pair(*r, at, context);
}

void RenderDevice::remove_pair(AliasRow &row, u32 at, RenderResourceContext *context)
{
    RenderResource *instance = row[at].instance;
    // Recorded while the instance still exists. Without a context no release is recorded, but the
    // pair and the instance go all the same.
    if (context)
        context->release(instance);
    m_allocator.make_delete(instance);
    for (u32 i = at + 1; i < row.size(); ++i)
        row[i - 1] = row[i];
    row.pop_back();
}

void RenderDevice::add_swap_chain_aliases(i32 index, RenderResource *back_buffer)
{
    if (index < 0 || !back_buffer)
        return;
    // Growing can move the rows, so pointers from row() must not be kept across this call.
    if (u32(index) >= m_alias_rows.size())
        m_alias_rows.resize(u32(index) + 1);
    back_buffer->alias_map = index;
    // Goes in before the targets, which may follow the proxy. On a row already in use only the
    // back buffer is replaced; targets that have an instance keep it and its size, so remove the
    // row's aliases first to have them made anew.
    insert_pair(m_alias_rows[u32(index)], m_back_buffer_proxy, back_buffer);
    RenderResourceContext *context = new_resource_context();
    for (u32 i = 0; i < m_registered.size(); ++i)
        make_target_instance(m_registered[i], context, index);
    if (context) {
        // Executed before the release, which frees the packets recorded in it.
        execute_resource_contexts(1, &context, 0);
        release_resource_context(context);
    }
}

void RenderDevice::remove_swap_chain_aliases(i32 index)
{
    AliasRow *r = row(index);
    if (!r)
        return;
    RenderResourceContext *context = new_resource_context();
    for (u32 i = 0; i < m_registered.size(); ++i)
        remove_target_instance(m_registered[i], context, index);
    // Parents made for a registered child but never registered themselves go with the row too.
    for (u32 i = r->size(); i-- > 0;)
        if ((*r)[i].instance->type() == HANDLE_RELATIVE_RENDER_TARGET)
            remove_pair(*r, i, context);
    if (context) {
        execute_resource_contexts(1, &context, 0);
        release_resource_context(context);
    }
    // Drops the back buffer's pair without deleting the buffer. The emptied row stays in place, so
    // other chains keep their indices.
    r->set_capacity(0);
}

void RenderDevice::swap_chain_targets(i32 index, Array<RenderResource *> &out)
{
    AliasRow *r = row(index);
    if (!r)
        return;
    for (AliasPair &pair : *r)
        if (pair.instance->alias_map == index)
            out.push_back(pair.instance);
}

void RenderDevice::swap_chain_alias_pairs(i32 index, Array<RenderResource *> &keys,
                                          Array<RenderResource *> &instances)
{
    AliasRow *r = row(index);
    if (!r)
        return;
    for (AliasPair &pair : *r) {
        keys.push_back(pair.key);
        instances.push_back(pair.instance);
    }
}

void RenderDevice::unbound_registered_targets(Array<RenderResource *> &out)
{
    // Looks at the descriptions, not their instances: a relative target registered with -1 is
    // listed even when every chain has its own copy.
    for (RenderResource *d : m_registered)
        if (d->alias_map == -1)
            out.push_back(d);
}

} // namespace ironfern
