// The abstract render device and what every device shares: the render-context pool, resource contexts on tags of
// the render interface's tagged heap, the handle pool, gathering and radix-sorting sort entries, and the alias maps
// that give each swap chain its own instance of every relative render target and its back buffer.
// The render interface owns the device; it calls it on the renderer thread, the render-context pool and resource
// contexts also from other threads. The device lock guards the context pool and the frame packet allocator; the
// alias maps are renderer-thread only. Failures: no memory for a context answers null and is logged.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "foundation/proxy_allocator.h"
#include "os/critical_section.h"
#include "render/render_context.h"
#include "render/render_device_settings.h"
#include "render/render_entry_sort.h"

namespace ironfern {

class RenderHandlePool;
class RenderResourceContext;
class RenderVariableTable;
class TaggedHeap;
class TaggedHeapAllocator;
class Window;
struct RenderResource;

struct ShaderVariableInfo {
    u32 count;
    const u64 *values;
};

class RenderDevice {
public:
    RenderDevice();
    virtual ~RenderDevice();
    RenderDevice(const RenderDevice &) = delete;
    RenderDevice &operator=(const RenderDevice &) = delete;

    virtual bool initialize(const RenderDeviceSettings &settings) = 0;
    virtual void shutdown() = 0;
    virtual void present(i32 swap_chain) = 0;
    virtual bool set_stereo_mode(u32 mode);
    virtual i32 create_swap_chain(Window *window, bool fullscreen) = 0;
    virtual void destroy_swap_chain(i32 swap_chain) = 0;
    virtual i32 find_swap_chain(Window *window) = 0;
    virtual void resize_swap_chain(Window *window, u32 width, u32 height) = 0;
    virtual void change_display_mode(Window *window) = 0;
    virtual void set_fullscreen(Window *window, bool fullscreen, u32 output) = 0;
    virtual void resize_window(Window *window, u32 width, u32 height) = 0;
    virtual void set_vsync(i32 swap_chain, bool vsync) = 0;
    virtual void read_back(RenderResource *resource, void *destination, u32 length, u32 flag, u32 zero0, u32 zero1,
                           u32 gpu_mask) = 0;
    virtual void allocate_and_read_back(RenderResource *target, Allocator &allocator, void **result, u32 zero,
                                        u32 mip_level, u32 array_slice, u32 word) = 0;
    // Any thread. Null when no memory could be had.
    virtual RenderContext *new_render_context();
    virtual void release_render_context(RenderContext *context);
    // The option word is not read.
    virtual void execute_resource_contexts(u32 count, RenderResourceContext **contexts, u32 options) = 0;
    virtual void dispatch(u32 count, RenderContext **contexts, u32 options) = 0;
    // Any thread. Null when no memory or tag could be had.
    virtual RenderResourceContext *new_resource_context();
    virtual void release_resource_context(RenderResourceContext *context);
    virtual void export_settings(RenderVariableTable &caps, RenderVariableTable &settings,
                                 RenderVariableTable &third) = 0;
    virtual ShaderVariableInfo shader_variable_info(u32 word);
    virtual void write_shader_constants(void *first, void *second);
    virtual u32 insert_gpu_fence();
    virtual bool gpu_fence_done(u32 fence);
    virtual void on_select_swap_chain(i32 swap_chain);
    // Frame pacing (renderer thread): a query the GPU passes once the frame presented so far is done, null when the
    // device has none; the wait polls it until then and lets go of it. A device that cannot tell waits for nothing.
    virtual void *issue_frame_query() { return nullptr; }
    virtual void wait_frame_query(void * /*query*/) {}
    // Whether the swap chain's last present reported it hidden; a hidden chain gets no world views drawn.
    virtual bool swap_chain_occluded(i32 /*swap_chain*/) const { return false; }

    // Set by the render interface right after construction.
    void set_tagged_heap(TaggedHeap *heap) { m_tagged_heap = heap; }
    // Once per frame; contexts handed out from now on allocate their packets from it.
    void set_frame_packet_allocator(Allocator *allocator);

    // Empties out, appends the entries of every context in order and sorts them stably by key.
    static void gather_and_sort(RenderContext **contexts, u32 count, Array<RenderContextEntry> &out);
    // Stable ascending sort by the 64-bit key.
    static void radix_sort(Array<RenderContextEntry> &entries);
    // Renderer thread: gather_and_sort with scratch the device keeps from one dispatch to the next.
    void gather_and_sort_entries(RenderContext **contexts, u32 count, Array<RenderContextEntry> &out);

    // A relative target or the back-buffer proxy: its instance in the row (the current row for -1), null when the
    // row or the pair does not exist; anything else unchanged.
    RenderResource *resolve_render_target(RenderResource *description, i32 row = -1);
    RenderResource *resolve_render_target_handle(u32 *handle_word, i32 row = -1);
    void select_swap_chain(i32 index);
    bool register_render_target(RenderResource *description, RenderResourceContext *context);
    bool unregister_render_target(RenderResource *description, RenderResourceContext *context);
    void add_swap_chain_aliases(i32 index, RenderResource *back_buffer);
    void remove_swap_chain_aliases(i32 index);
    void swap_chain_targets(i32 index, Array<RenderResource *> &out);
    // The {key, instance} pairs of a swap chain's alias row, in row order; nothing for a row that does not exist.
    void swap_chain_alias_pairs(i32 index, Array<RenderResource *> &keys, Array<RenderResource *> &instances);
    void unbound_registered_targets(Array<RenderResource *> &out);

    u32 stereo_mode() const { return m_stereo_mode; }
    RenderHandlePool &handle_pool() { return *m_handle_pool; }
    Allocator &allocator() { return *m_device_allocator; }
    RenderResource *back_buffer_proxy() const { return m_back_buffer_proxy; }
    i32 current_row() const { return i32(m_current_row); }

protected:
    u32 m_stereo_mode = 1;

private:
    struct AliasPair {
        RenderResource *key;
        RenderResource *instance;
    };
    using AliasRow = Array<AliasPair>;

    AliasRow *row(i32 index);
    static u32 lower_bound(const AliasRow &row, const RenderResource *key);
    static void insert_pair(AliasRow &row, RenderResource *key, RenderResource *instance);
    void make_target_instance(RenderResource *description, RenderResourceContext *context, i32 row_index);
    void remove_target_instance(RenderResource *description, RenderResourceContext *context, i32 row_index);
    void remove_pair(AliasRow &row, u32 at, RenderResourceContext *context);
    bool is_registered(RenderResource *description, u32 *position);

    RenderHandlePool *m_handle_pool = nullptr;
    Allocator *m_device_allocator;
    ProxyAllocator m_allocator;
    RenderEntrySort m_entry_sort; // scratch grown by the largest dispatch so far
    TaggedHeap *m_tagged_heap = nullptr;
    Allocator *m_frame_packet_allocator = nullptr;
    RenderResource *m_back_buffer_proxy = nullptr;
    Array<RenderContext *> m_all_contexts;
    Array<RenderContext *> m_free_contexts;
    CriticalSection m_lock;
    Array<AliasRow> m_alias_rows; // indexed by swap-chain index; each sorted by key address
    u32 m_current_row = 0xffffffff;
    Array<RenderResource *> m_registered;
};

} // namespace ironfern
