// Decides which mip level each streamable texture should have, and has the texture streamer carry it out. Per
// render world (a row) it learns which textures each material uses and which materials each mesh object uses; the
// render pass reports the on-screen bounds of every visible mesh; at each present the level that the largest
// on-screen use needs becomes the texture's target. Textures unseen for SEEN_TIME frame steps return to their base,
// and while the streamed memory exceeds the texture pool budget levels are lowered, the least recently and least
// prominently seen first. Sizes and totals are 64-bit bytes.
//
// Threads: allocate_row and the two flag commands on the main thread (the flags are posted to the renderer);
// add_users, remove_user, register_mesh, unregister_mesh and record_visibility from the render world's jobs and
// the render pass on any thread (they take the manager's lock); release_row, apply_visibility, update,
// pending_work, statistics and debug_text on the renderer thread. Rows are only touched under the lock, so a row
// allocated on the main thread never moves rows under a reader.
// Failure: nothing is reported; indices past an array grow it where an operation writes and are skipped where it
// reads, and removing what a list does not hold changes nothing.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "foundation/spin_flag.h"

namespace ironfern {

class RenderInterface;
class TextureStreamer;

class ResourceStreamingManager {
public:
    // Counts as the streaming report shows them; byte counts saturate at 0xffffffff.
    struct Statistics {
        u32 budget;
        u32 total;
        u32 frame_total;
        u32 base_memory;
        u32 staging_size;
        u32 reading_bytes;
        u32 queued_or_opening;
        u32 reading;
        u32 ready;
        u32 resident;
    };

    // streamer may be null: nothing streams, rows and reports still work. budget in bytes.
    ResourceStreamingManager(Allocator &owner, RenderInterface *render_interface, TextureStreamer *streamer,
                             u64 budget);
    virtual ~ResourceStreamingManager();
    ResourceStreamingManager(const ResourceStreamingManager &) = delete;
    ResourceStreamingManager &operator=(const ResourceStreamingManager &) = delete;

    u32 allocate_row();
    void release_row(u32 row);

    // texture_handles: render handles, those with index 0xffffff skipped. Virtual, like the frame hooks below,
    // for managers that only watch the render world's calls.
    virtual void add_users(u32 row, u32 material, const u32 *texture_handles, u32 count);
    virtual void remove_user(u32 row, u32 material);
    void register_mesh(u32 row, u32 mesh, const u32 *materials, u32 count);
    void unregister_mesh(u32 row, u32 mesh, const u32 *materials, u32 count);

    // Bounds of a visible mesh in normalized device coordinates.
    void record_visibility(u32 swap_chain, u32 row, f32 min_x, f32 min_y, f32 max_x, f32 max_y, u32 mesh);
    // The same for a view's visible meshes at once, under one taking of the lock.
    struct VisibilityReport {
        f32 min_x;
        f32 min_y;
        f32 max_x;
        f32 max_y;
        u32 mesh;
    };
    void record_visibility(u32 swap_chain, u32 row, const VisibilityReport *reports, u32 count);
    // Once per present of swap_chain, with its back buffer's size.
    void apply_visibility(u32 swap_chain, u32 width, u32 height);

    // The frame step (before the streamer's): totals, then with automatic streaming the budget and the timers.
    virtual void update(f32 time_step);
    // Slots the streamer still has work for: queued, opening, reading or ready.
    virtual u32 pending_work();
    // The present's hook: apply_visibility.
    virtual void update_view(u32 swap_chain, u32 width, u32 height) { apply_visibility(swap_chain, width, height); }

    Statistics statistics();
    // The "streamer_stats" report: "\n\n", then a block per streamed texture.
    void debug_text(Array<char> &text);

    void set_automatic_streaming(bool on);
    void override_texture_pool_size(bool on);
    bool automatic() const { return m_automatic != 0; }
    bool pool_size_overridden() const { return m_override_pool_size != 0; }
    // For the posted flag commands and tests: sets the flags at once (renderer thread).
    void set_flags_now(bool automatic, bool override_pool_size);

    TextureStreamer *texture_streamer() const { return m_streamer; }
    u64 budget() const { return m_budget; }
    u64 total() const { return m_total; }
    u64 frame_total() const { return m_frame_total; }

private:
    // A mesh's extents (half the width and height of its projected bounds in normalized device coordinates), x * y
    // of the extents kept, and whether it was drawn this frame: kept together, as every report and every use of
    // one reads them all.
    struct MeshSeen {
        f32 x;
        f32 y;
        f32 area;
        u32 visible;
    };
    // One render world. Kept by mesh and by material, so that folding in a frame's reports costs what the visible
    // meshes use, whatever else the world holds.
    struct StreamingRow {
        explicit StreamingRow(Allocator &allocator)
            : textures_by_material(allocator), materials_by_mesh(allocator), meshes(allocator), visible_meshes(allocator)
        {
        }
        Array<Array<u32>> textures_by_material; // 24-bit texture indices, one entry per use
        Array<Array<u32>> materials_by_mesh;
        Array<MeshSeen> meshes;
        Array<u32> visible_meshes; // meshes with visible = 1, in report order
    };

    // Lowers levels while the streamed memory passes the budget.
    void budget_step();
    // Queued slots whose target equals their level back to resident, then the seen timers.
    void settle_and_count_down(f32 time_step);
    void post_flags(u8 which, u8 value);
    struct Guard {
        explicit Guard(SpinFlag &flag) : m_flag(flag) { flag.enter(); }
        ~Guard() { m_flag.leave(); }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        SpinFlag &m_flag;
    };

    ProxyAllocator m_allocator;
    TextureStreamer *m_streamer;
    RenderInterface *m_render_interface;
    u64 m_budget;
    u64 m_total = 0;
    u64 m_frame_total = 0;
    Array<StreamingRow> m_rows;
    Array<u32> m_free_rows;
    Array<Array<u8>> m_touched; // by swap chain, then row
    // Held for a few stores or one array's growth at a time: the render pass takes it once per visible mesh, so it
    // is a spin flag rather than a critical section.
    SpinFlag m_lock;
    u8 m_automatic = 1;
    u8 m_override_pool_size = 0;
    Array<u32> m_order; // scratch of the budget step
};

} // namespace ironfern
