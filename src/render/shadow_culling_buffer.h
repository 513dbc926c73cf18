// The culling outputs of several shadow views at once, laid out in one byte buffer that only grows. Every shadow view
// is culled against three stores of shadow casters and also draws the render world's always-drawn shadow casters:
//
//   source 0  the render world's shadow-caster set
//   source 1  the particle world's shadow casters   (particle worlds have no render side yet: always empty)
//   source 2  the view's APEX renderables           (no platform this engine builds for has them: always empty)
//
// With live counts c0, c1, c2, D always-drawn shadow casters and x' = x rounded up to four, a view takes P = c0' + c1'
// + c2' + D' entries and V views F = P V. From the buffer's data rounded up to 16 bytes lie six u32 arrays of F
// entries, in the order of the CullingResult fields (mask, indices, rect_min_x, rect_min_y, rect_max_x, rect_max_y);
// view v owns entries v P to v P + P - 1 of each: source 0 first, source 1 after c0', source 2 after c0' + c1', then
// room for the always-drawn casters. Every slice starts on a multiple of four entries, as the four-lane kernels want.
//
// Renderer thread (the shadow modifiers), between frames' culling: nothing may still read the results it refills.
#pragma once

#include "foundation/array.h"

namespace ironfern {

struct CullingResult;
struct ResourceGeneratorContext;

// Sizes buffer to extra + 16 + 24 F bytes (by the array's growth rule, so it keeps its memory from run to run), lays
// out the arrays and fills results[3 v + s] for view v and source s: nothing pending, the six arrays at the source's
// entries of the view, the source's store (null when absent) and its live count. Returns the buffer's data + 24 F +
// 16: extra bytes of the caller's, past the culling area. Without a render world every source counts zero.
void *prepare_culling_results(Array<u8> &buffer, const ResourceGeneratorContext &context, u32 view_count,
                              CullingResult *results, u32 extra);

} // namespace ironfern
