/*
 * Carves one byte buffer into aligned slices for culling output and points each view's three
 * results at them. Sizes are worked out from the live counts, then the buffer is resized, and only
 * then are addresses taken from it. The results hold raw pointers into the buffer, so a later
 * resize that moves its memory leaves them stale.
 */
#include "render/shadow_culling_buffer.h"

#include "render/culling_result.h"
#include "render/render_world.h"
#include "render/resource_generator_context.h"

#include <cstdint>

namespace ironfern {

namespace shadow_culling_buffer_detail {

// Adding 3 and clearing the low two bits keeps 0 at 0, takes 1 to 4, keeps 4 and takes 5 to 8.
u64 round_to_four(u64 n) { return (n + 3) & ~u64(3); }

} // namespace shadow_culling_buffer_detail

void *prepare_culling_results(Array<u8> &buffer, const ResourceGeneratorContext &context, u32 view_count,
                              CullingResult *results, u32 extra)
{
    using shadow_culling_buffer_detail::round_to_four;
    // Culling only reads the stores; the results name them without const because the same type serves every caller.
    CullableSoA *stores[3] = {};
    u32 counts[3] = {};
    u32 always_drawn = 0;
    if (RenderWorld *world = context.render_world) {
        stores[0] = const_cast<CullableSoA *>(&world->shadow_caster_set().store());
        counts[0] = stores[0]->live_count();
        always_drawn = world->always_drawn_shadow_casters().size();
    }
    const u64 per_view =
        round_to_four(counts[0]) + round_to_four(counts[1]) + round_to_four(counts[2]) + round_to_four(always_drawn);
    const u64 entries = per_view * view_count;
    // Six arrays of four-byte entries cost 24 bytes per entry; the 16 spare bytes cover the up to
    // 15 lost when the start is aligned.
    buffer.resize(u32(u64(extra) + 16 + 24 * entries));

    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(buffer.data()) + 15) & ~std::uintptr_t(15);
    u32 *arrays[6];
    for (u32 k = 0; k < 6; ++k)
        arrays[k] = reinterpret_cast<u32 *>(start) + k * entries;
    for (u32 v = 0; v < view_count; ++v) {
        u64 offset = v * per_view;
        for (u32 s = 0; s < 3; ++s) {
            CullingResult &r = results[3 * v + s];
            r.pending = nullptr;
            r.mask = arrays[0] + offset;
            r.indices = arrays[1] + offset;
            r.rect_min_x = reinterpret_cast<f32 *>(arrays[2] + offset);
            r.rect_min_y = reinterpret_cast<f32 *>(arrays[3] + offset);
            r.rect_max_x = reinterpret_cast<f32 *>(arrays[4] + offset);
            r.rect_max_y = reinterpret_cast<f32 *>(arrays[5] + offset);
            r.store = stores[s];
            r.count = counts[s];
            // After source 2 the offset stands at the room for the always-drawn casters, which no
            // result describes.
            offset += round_to_four(counts[s]);
        }
    }
    return buffer.data() + 24 * entries + 16;
}

} // namespace ironfern
