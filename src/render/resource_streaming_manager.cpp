/*
 * Decides how many mip levels of each streamed texture should be on the GPU, from how large the
 * meshes using it appear on screen and from a memory budget. A row links meshes to materials and
 * materials to texture indices. Through a frame record_visibility collects screen extents in the
 * rows; apply_visibility turns them into target levels in the streamer; update then adds up the
 * memory, lowers targets if the budget is exceeded and counts down the timers. apply_visibility
 * has to come before update, which reads the timers it refreshes. m_lock guards the rows, the free
 * list and the touched flags.
 */
#include "render/resource_streaming_manager.h"

#include "foundation/id_string.h"
#include "foundation/text_format.h"
#include "render/render_interface.h"
#include "render/texture_streamer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ironfern {
namespace resource_streaming_manager_detail {

// Reports a value too large for 32 bits as the maximum instead of letting it wrap: 5 GiB gives
// 4294967295, where a plain cast would give 1 GiB.
u32 saturated(u64 value)
{
    return value > 0xffffffffull ? 0xffffffffu : u32(value);
}

// Removes the first occurrence of value (the last element takes its place).
void remove_first(Array<u32> &list, u32 value)
{
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i] != value)
            continue;
        list[i] = list.back();
        list.pop_back();
        return;
    }
}

// Only ever grows. New elements of trivially destructible types are set to zero bytes, which is
// what makes a new MeshSeen start as not visible and a new touched flag start as unset.
template <class T> void grow_to(Array<T> &array, u32 n)
{
    if (array.size() < n) {
        const u32 old = array.size();
        array.resize(n);
        if constexpr (std::is_trivially_destructible_v<T>)
            std::memset(static_cast<void *>(array.data() + old), 0, u64(n - old) * sizeof(T));
    }
}

// How many times mip 0 of size texels can be halved (size >> j for j = 0, 1, ...) and still cover s pixels, counted
// up to limit: the number of j with f32(size >> j) >= s, which holds for a first run of j only.
u32 halvings_covering(u32 size, f32 s, u32 limit)
{
    // Sizes a float holds exactly: (size >> j) >= s exactly when size >= ceil(s) << j, which counts in closed form.
    if (size < (1u << 24)) {
        // Written as a negation so that a NaN also ends here and never reaches the integer
        // conversion below.
        if (!(s <= f32(size)))
            return 0;
        // Every size covers an extent of zero or less, so only the limit applies.
        if (s <= 0.0f)
            return limit;
        // Truncates and then adds one if something was cut off, which gives ceil(s). As s is at
        // most size, so is the result, and the difference of bit widths below cannot be negative.
        u32 a = u32(s);
        if (f32(a) < s)
            ++a;
        // d is the largest shift that could still fit, and the comparison settles whether it does.
        // For size 1024 and s 300, d is 11 - 9 = 2 and 300 << 2 = 1200 is too large, so the count
        // is 2 (1024 and 512 cover 300, 256 does not). For s 256, 256 << 2 = 1024 fits and the
        // count is 3.
        const u32 d = u32(std::bit_width(size) - std::bit_width(a));
        const u32 count = d + (u64(a) << d <= size ? 1u : 0u);
        return count < limit ? count : limit;
    }
    // From 2^24 on, the conversion to float may round, so the sizes are compared one by one just
    // as the definition says.
    u32 count = 0;
    for (u32 w = size; count < limit && f32(w) >= s; w >>= 1)
        ++count;
    return count;
}

// Carries a flag change to the callback as plain bytes. It holds a bare pointer, so the manager
// must still exist when the callback runs.
struct FlagCommand {
    ResourceStreamingManager *manager;
    u8 which; // 0 automatic, 1 override pool size
    u8 value;
};

} // namespace resource_streaming_manager_detail

// Both the render interface and the streamer may be null. Without a streamer the rows are still
// kept but no levels are chosen; without an interface, flag changes apply at once.
ResourceStreamingManager::ResourceStreamingManager(Allocator &owner, RenderInterface *render_interface,
                                                   TextureStreamer *streamer, u64 budget)
    : m_allocator("resource_streaming_manager", owner, 1), m_streamer(streamer), m_render_interface(render_interface),
      m_budget(budget), m_rows(m_allocator), m_free_rows(m_allocator), m_touched(m_allocator),
      m_order(m_allocator)
{
}

ResourceStreamingManager::~ResourceStreamingManager() = default;

// --- Rows and usage -----------------------------------------------------------------------------------------------

u32 ResourceStreamingManager::allocate_row()
{
    Guard guard(m_lock);
    // The row released last is handed out first. release_row has already emptied it, so it needs
    // no reset here.
    if (!m_free_rows.empty()) {
        const u32 row = m_free_rows.back();
        m_free_rows.pop_back();
        return row;
    }
    m_rows.resize(m_rows.size() + 1);
    return m_rows.size() - 1;
}

void ResourceStreamingManager::release_row(u32 row)
{
    Guard guard(m_lock);
    if (row >= m_rows.size())
        return;
    // A second release of the same row is ignored. Listing it twice would let allocate_row give
    // one row to two owners.
    for (u32 free_row : m_free_rows)
        if (free_row == row)
            return;
    StreamingRow &r = m_rows[row];
    r.textures_by_material.resize(0);
    r.materials_by_mesh.resize(0);
    r.meshes.resize(0);
    r.visible_meshes.resize(0);
    // Visible meshes are kept per row, not per swap chain. A flag left set would let this swap
    // chain's apply_visibility consume meshes that the row's next owner reports for another one.
    for (Array<u8> &touched : m_touched)
        if (row < touched.size())
            touched[row] = 0;
    m_free_rows.push_back(row);
}

// Appends to what the material already has, so calling it again for the same material adds to the
// old textures; remove_user drops them.
void ResourceStreamingManager::add_users(u32 row, u32 material, const u32 *texture_handles, u32 count)
{
    Guard guard(m_lock);
    if (row >= m_rows.size())
        return;
    Array<Array<u32>> &by_material = m_rows[row].textures_by_material;
    for (u32 i = 0; i < count; ++i) {
        // The low 24 bits of a handle are the index, and all ones there means no texture. The list
        // grows only once a real index is found.
        const u32 index = texture_handles[i] & 0xffffff;
        if (index == 0xffffff)
            continue;
        if (material >= by_material.size())
            by_material.resize(material + 1);
        by_material[material].push_back(index);
    }
}

void ResourceStreamingManager::remove_user(u32 row, u32 material)
{
    Guard guard(m_lock);
    if (row >= m_rows.size() || material >= m_rows[row].textures_by_material.size())
        return;
    // Empties the list but keeps its place, since the position in the outer array is the
    // material's number. Meshes that still name the material then simply find no textures.
    m_rows[row].textures_by_material[material].clear();
}

void ResourceStreamingManager::register_mesh(u32 row, u32 mesh, const u32 *materials, u32 count)
{
    Guard guard(m_lock);
    if (row >= m_rows.size())
        return;
    Array<Array<u32>> &by_mesh = m_rows[row].materials_by_mesh;
    // With a count of 0 nothing is grown, and the loop below does not index by_mesh either.
    if (count && mesh >= by_mesh.size())
        by_mesh.resize(mesh + 1);
    for (u32 i = 0; i < count; ++i)
        by_mesh[mesh].push_back(materials[i]);
}

void ResourceStreamingManager::unregister_mesh(u32 row, u32 mesh, const u32 *materials, u32 count)
{
    Guard guard(m_lock);
    if (row >= m_rows.size() || mesh >= m_rows[row].materials_by_mesh.size())
        return;
    // Takes out one entry for each material passed, matching the one entry that register_mesh
    // added. If two parts of a mesh share a material, removing one part leaves the other's entry
    // in place.
    for (u32 i = 0; i < count; ++i)
        resource_streaming_manager_detail::remove_first(m_rows[row].materials_by_mesh[mesh], materials[i]);
}

// --- Visibility ---------------------------------------------------------------------------------------------------

void ResourceStreamingManager::record_visibility(u32 swap_chain, u32 row, f32 min_x, f32 min_y, f32 max_x,
                                                 f32 max_y, u32 mesh)
{
    const VisibilityReport report{min_x, min_y, max_x, max_y, mesh};
    record_visibility(swap_chain, row, &report, 1);
}

// Merges a batch of screen rectangles into the row. The coordinates span 2 across the whole
// screen, so half the difference is the fraction covered: from -0.5 to 0.5 gives 0.5, which
// apply_visibility turns into 960 pixels at a width of 1920.
void ResourceStreamingManager::record_visibility(u32 swap_chain, u32 row, const VisibilityReport *reports, u32 count)
{
    using namespace resource_streaming_manager_detail;
    if (!m_automatic)
        return;
    Guard guard(m_lock);
    if (row >= m_rows.size() || swap_chain == 0xffffffffu)
        return;
    StreamingRow &r = m_rows[row];
    // Stays false if all reports carry the mesh number for none; the row is then not marked as
    // touched.
    bool any = false;
    for (u32 i = 0; i < count; ++i) {
        const VisibilityReport &report = reports[i];
        const u32 mesh = report.mesh;
        if (mesh == 0xffffffffu)
            continue;
        any = true;
        grow_to(r.meshes, mesh + 1);
        MeshSeen &seen = r.meshes[mesh];
        const f32 x = (report.max_x - report.min_x) * 0.5f, y = (report.max_y - report.min_y) * 0.5f, g = x * y;
        // A set visible flag also means that the mesh is already in visible_meshes, so it is
        // listed once however many reports name it. The extents and the area are replaced together
        // and so come from the same report.
        if (seen.visible) {
            // The largest use this frame counts.
            if (g > seen.area)
                seen = {x, y, g, 1};
            continue;
        }
        seen = {x, y, g, 1};
        r.visible_meshes.push_back(mesh);
    }
    if (!any)
        return;
    // Marks the row for this swap chain, so that its apply_visibility visits only rows with
    // something to apply.
    if (swap_chain >= m_touched.size())
        m_touched.resize(swap_chain + 1);
    grow_to(m_touched[swap_chain], row + 1);
    m_touched[swap_chain][row] = 1;
}

// Consumes what was reported for this swap chain, so a second call without new reports changes
// nothing. The size passed in is what turns the stored screen fractions into pixels.
void ResourceStreamingManager::apply_visibility(u32 swap_chain, u32 width, u32 height)
{
    using namespace resource_streaming_manager_detail;
    if (!m_automatic)
        return;
    Guard guard(m_lock);
    if (swap_chain >= m_touched.size())
        return;
    Array<u8> &touched = m_touched[swap_chain];
    const f32 w = f32(width), h = f32(height);
    // A touched list reaches only as far as the highest row reported for its swap chain, so it can
    // be shorter than the row array.
    for (u32 row = 0; row < touched.size() && row < m_rows.size(); ++row) {
        if (!touched[row])
            continue;
        StreamingRow &r = m_rows[row];
        for (u32 mesh : r.visible_meshes) {
            MeshSeen &seen = r.meshes[mesh];
            // Reset before any of the skips below. A mesh whose flag stayed set after the list is
            // cleared would not be listed again by later reports.
            seen.visible = 0;
            if (!m_streamer || mesh >= r.materials_by_mesh.size())
                continue;
            const f32 sx = w * seen.x, sy = h * seen.y;
            const f32 area = seen.area;
            // A material's textures mostly share one size: the level of the last size is kept.
            u32 last_width = 0, last_height = 0, last_total = 0, last_halvings = 0;
            bool have_last = false;
            for (u32 material : r.materials_by_mesh[mesh]) {
                if (material >= r.textures_by_material.size())
                    continue;
                for (u32 texture : r.textures_by_material[material]) {
                    const u32 slot = m_streamer->slot_of_texture_index(texture);
                    // The texture is not one that the streamer manages.
                    if (slot == TextureStreamer::NONE)
                        continue;
                    TextureStreamer::SlotView &view = m_streamer->view(slot);
                    // A slot not in use is in no list.
                    const u32 state = view.state;
                    // A slot in one of the loading states keeps its target, timer and priority
                    // until it is queued or resident again.
                    if (state != TextureStreamer::QUEUED && state != TextureStreamer::RESIDENT)
                        continue;
                    // The largest level whose mip 0 is still no smaller on screen than the mesh, plus one.
                    const u32 n = view.total;
                    // The total is compared too, because it is the limit given to
                    // halvings_covering.
                    if (!have_last || view.width != last_width || view.height != last_height || n != last_total) {
                        last_width = view.width, last_height = view.height, last_total = n;
                        last_halvings =
                            std::min(halvings_covering(view.width, sx, n), halvings_covering(view.height, sy, n));
                        have_last = true;
                    }
                    const u32 halvings = last_halvings;
                    // For a 1024 by 1024 texture with 11 levels on a mesh 300 pixels wide and
                    // high, halvings is 2 and the level is 10, one below full, whose largest mip
                    // is 512. If even mip 0 is too small, halvings is 0 and the 12 is clamped to
                    // 11. Using the smaller count of the two axes lets the more demanding one
                    // decide.
                    const u32 level = std::clamp(n - halvings + 1, view.base, n);
                    view.timer = TextureStreamer::SEEN_TIME;
                    // Targets are only raised here, so of several meshes sharing a texture the one
                    // needing the most detail wins. Lowering is left to budget_step and
                    // settle_and_count_down.
                    if (level > view.target)
                        view.target = level;
                    view.priority = std::max(view.priority, area);
                    // The slot is queued even if its target is already loaded;
                    // settle_and_count_down finds that case and moves it back to resident.
                    if (state == TextureStreamer::RESIDENT)
                        m_streamer->move_to(slot, TextureStreamer::QUEUED);
                }
            }
        }
        r.visible_meshes.clear();
        touched[row] = 0;
    }
}

// --- Frame step ---------------------------------------------------------------------------------------------------

void ResourceStreamingManager::update(f32 time_step)
{
    if (!m_streamer)
        return;
    TextureStreamer &s = *m_streamer;
    u64 total = 0;
    for (u32 slot = 0, count = s.slot_count(); slot < count; ++slot) {
        if (!s.in_use(slot))
            continue;
        const TextureStreamer::SlotView &view = s.view(slot);
        // A resident slot counts with what is loaded, any other with the level it is heading for,
        // so the sum covers memory that is already promised.
        const u32 level = view.state == TextureStreamer::RESIDENT ? s.current(slot) : view.target;
        // At or below the base nothing is streamed, and the mip table need not be read.
        if (level > view.base)
            total += s.streamed_memory(slot, level);
    }
    // m_frame_total keeps the demand before the budget is applied, while budget_step may lower
    // m_total. With automatic streaming off both are still measured, but no level is changed.
    m_total = m_frame_total = total;
    if (!m_automatic)
        return;
    budget_step();
    // The budget step's last part and the timers look at each slot alone: one pass does both, in that order.
    settle_and_count_down(time_step);
}

// Lowers targets until the planned memory fits the budget or nothing can go lower. It only plans:
// the slots it changes end up queued with a smaller target, and m_total becomes the sum expected
// once they are loaded.
void ResourceStreamingManager::budget_step()
{
    TextureStreamer &s = *m_streamer;
    if (m_total > m_budget && !m_override_pool_size) {
        m_order.clear();
        for (u32 slot = 0; slot < s.slot_count(); ++slot)
            if (s.in_use(slot))
                m_order.push_back(slot);
        // Timers count down from SEEN_TIME, so the slots seen longest ago come first and lose
        // detail first. Among equals the one with the smaller screen area goes first.
        std::sort(m_order.begin(), m_order.end(), [&s](u32 a, u32 b) {
            if (s.seen_timer(a) != s.seen_timer(b))
                return s.seen_timer(a) < s.seen_timer(b);
            return s.priority(a) < s.priority(b);
        });
        u64 t = m_total;
        bool fits = false;
        // Each change lowers a level or moves a resident slot to the queue, so a pass without change comes.
        for (bool changed = true; changed && !fits;) {
            changed = false;
            // A pass takes at most one step from each slot, which spreads the loss. A queued slot
            // with base 5 and target 8 goes to 7, 6 and 5 in three passes and is skipped from then
            // on.
            for (u32 slot : m_order) {
                const u32 state = s.state(slot);
                const u32 base = s.base(slot);
                if (state == TextureStreamer::QUEUED) {
                    const u32 target = s.target(slot);
                    if (target <= base)
                        continue;
                    t -= s.streamed_memory(slot, target);
                    s.set_target(slot, target - 1);
                    t += s.streamed_memory(slot, target - 1);
                    changed = true;
                } else if (state == TextureStreamer::RESIDENT) {
                    const u32 current = s.current(slot);
                    if (current <= base)
                        continue;
                    // current was read before the move and is used for the memory sums below. From
                    // the next pass on, this slot takes the queued branch.
                    s.move_to(slot, TextureStreamer::QUEUED);
                    // Not seen in the last frame: straight to the base.
                    const u32 target = s.seen_timer(slot) < TextureStreamer::SEEN_TIME ? base : current - 1;
                    // apply_visibility sets the timer to exactly SEEN_TIME and the countdown runs
                    // after this step, so a lower timer means that the texture was not seen since
                    // the last update. A seen one loses a single level: from 9 to 8.
                    s.set_target(slot, target);
                    t -= s.streamed_memory(slot, current);
                    t += s.streamed_memory(slot, target);
                    changed = true;
                } else {
                    // Slots that are being loaded are left alone, but their memory stays in the
                    // sum. The result can therefore remain above the budget when the loop ends.
                    continue;
                }
                // Tested after each single change, so the slots later in the order keep their
                // detail as soon as the sum fits.
                if (t <= m_budget) {
                    fits = true;
                    break;
                }
            }
        }
        m_total = t;
    }
}

// Has to follow budget_step: that step compares timers with SEEN_TIME before they are lowered
// here, and the targets it reduced may turn out to match what is already loaded.
void ResourceStreamingManager::settle_and_count_down(f32 time_step)
{
    TextureStreamer &s = *m_streamer;
    for (u32 slot = 0, count = s.slot_count(); slot < count; ++slot) {
        if (!s.in_use(slot))
            continue;
        TextureStreamer::SlotView &view = s.view(slot);
        const u32 current = s.current(slot);
        // A queued slot whose target is already on the GPU has nothing to load.
        if (view.state == TextureStreamer::QUEUED && view.target == current)
            s.move_to(slot, TextureStreamer::RESIDENT);
        // Held at zero, so the exact comparison below is reliable.
        view.timer = std::max(view.timer - time_step, 0.0f);
        // A texture not seen for the whole period goes back to its base level. One that is already
        // queued for the base is left out, or it would be queued again on each update while it
        // waits.
        if (view.timer == 0.0f && current != view.base &&
            !(view.state == TextureStreamer::QUEUED && view.target == view.base)) {
            view.target = view.base;
            s.move_to(slot, TextureStreamer::QUEUED);
        }
    }
}

u32 ResourceStreamingManager::pending_work()
{
    return m_streamer ? m_streamer->pending_count() : 0;
}

// --- Reports ------------------------------------------------------------------------------------------------------

ResourceStreamingManager::Statistics ResourceStreamingManager::statistics()
{
    using namespace resource_streaming_manager_detail;
    Statistics stats{};
    stats.budget = saturated(m_budget);
    stats.total = saturated(m_total);
    stats.frame_total = saturated(m_frame_total);
    if (!m_streamer)
        return stats;
    TextureStreamer &s = *m_streamer;
    // Added up in 64 bits and cut to 32 only at the end, so the sum cannot wrap on the way.
    u64 base = 0;
    for (u32 slot = 0; slot < s.slot_count(); ++slot)
        if (s.in_use(slot))
            base += s.base_memory(slot);
    stats.base_memory = saturated(base);
    stats.staging_size = saturated(s.staging_size());
    stats.reading_bytes = saturated(s.reading_bytes());
    stats.queued_or_opening = s.list_count(TextureStreamer::QUEUED) + s.list_count(TextureStreamer::OPENING);
    stats.reading = s.list_count(TextureStreamer::READING);
    stats.ready = s.list_count(TextureStreamer::READY);
    stats.resident = s.list_count(TextureStreamer::RESIDENT);
    return stats;
}

void ResourceStreamingManager::debug_text(Array<char> &text)
{
    text.append_cstring("\n\n");
    if (!m_streamer)
        return;
    TextureStreamer &s = *m_streamer;
    for (u32 slot = 0; slot < s.slot_count(); ++slot) {
        if (!s.in_use(slot))
            continue;
        text.append_cstring(format_id64(IdString64::from_id(s.resource_name(slot))));
        text.append_cstring("\n");
        text.pad_to_column(4).append_format("total mips: %u\n", s.total(slot));
        // The base is the floor of all level choices in this class: apply_visibility clamps to it,
        // and the budget and the timers do not go below it.
        text.pad_to_column(4).append_format("resident mips: %u\n", s.base(slot));
        text.pad_to_column(4).append_format("current mip: %u\n", s.current(slot));
        text.pad_to_column(4).append_format("resident texture mem: %s\n", format_byte_size(s.base_memory(slot)));
        text.pad_to_column(4).append_format("streamable texture mem: %s\n\n",
                                            format_byte_size(s.streamed_memory(slot, s.current(slot))));
    }
}

// --- Flags --------------------------------------------------------------------------------------------------------

void ResourceStreamingManager::set_flags_now(bool automatic, bool override_pool_size)
{
    // Written directly, without the callback that post_flags uses, so the new values hold as soon
    // as this returns.
    m_automatic = automatic ? 1 : 0;
    m_override_pool_size = override_pool_size ? 1 : 0;
}

// Hands the change to the render interface, to be made when it runs the callback; the flag may
// still have its old value when this returns.
void ResourceStreamingManager::post_flags(u8 which, u8 value)
{
    using namespace resource_streaming_manager_detail;
    const FlagCommand command{this, which, value};
    // The lambda captures nothing, so all it needs has to be in the command's bytes. It copies
    // them out first, which asks no alignment of the data pointer.
    const auto apply = [](void *data) {
        FlagCommand c;
        std::memcpy(static_cast<void *>(&c), data, sizeof c);
        if (c.which == 0)
            c.manager->m_automatic = c.value;
        else
            c.manager->m_override_pool_size = c.value;
    };
    // Without an interface, or if it does not take the callback, the change is made here at once
    // so that it is not lost. The copy is needed because apply takes a pointer to data that is not
    // const.
    if (!m_render_interface || !m_render_interface->run_callback(apply, &command, sizeof command)) {
        FlagCommand copy = command;
        apply(&copy);
    }
}

// While this is off, visibility reports are dropped and update only measures memory, so targets
// and timers stay where they were.
void ResourceStreamingManager::set_automatic_streaming(bool on)
{
    post_flags(0, on ? 1 : 0);
}

// While this is on, budget_step lowers nothing however far the total exceeds the budget. Textures
// that are no longer seen still fall back to their base when their timers run out.
void ResourceStreamingManager::override_texture_pool_size(bool on)
{
    post_flags(1, on ? 1 : 0);
}

} // namespace ironfern
