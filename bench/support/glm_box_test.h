// The scalar anchor the culling benchmarks measure the engine's box test against: an object as plain glm structures,
// its eight box corners projected through view-projection × pose, "outside" when every corner lies beyond one clip
// plane, and the corners' rectangle in normalised device coordinates (the whole screen when a corner is behind).
#pragma once

#include "foundation/types.h"

#include <glm/common.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace bench_support {

struct AosObject {
    glm::mat4 pose;
    glm::vec3 min, max;
    glm::vec3 centre;
    ironfern::f32 radius;
};

struct GlmBoxTest {
    bool outside;
    glm::vec2 lo, hi;
    // The rectangle's size on a unit screen, clamped to it.
    glm::vec2 size() const
    {
        return glm::clamp(hi * 0.5f + 0.5f, 0.0f, 1.0f) - glm::clamp(lo * 0.5f + 0.5f, 0.0f, 1.0f);
    }
};

inline GlmBoxTest glm_box_test(const glm::mat4 &view_projection, const AosObject &o)
{
    const glm::mat4 m = view_projection * o.pose;
    bool all[6] = {true, true, true, true, true, true}, behind = false;
    glm::vec2 lo(3.4028235e38f), hi(-3.4028235e38f);
    for (ironfern::u32 corner = 0; corner < 8; ++corner) {
        const glm::vec4 p(corner & 1 ? o.max.x : o.min.x, corner & 2 ? o.max.y : o.min.y,
                          corner & 4 ? o.max.z : o.min.z, 1.0f);
        const glm::vec4 c = m * p;
        all[0] = all[0] && c.z <= 0;
        all[1] = all[1] && c.z >= c.w;
        all[2] = all[2] && c.x >= c.w;
        all[3] = all[3] && c.x <= -c.w;
        all[4] = all[4] && c.y >= c.w;
        all[5] = all[5] && c.y <= -c.w;
        behind = behind || c.z <= 0;
        const ironfern::f32 w = c.w > 1e-4f ? c.w : 1e-4f;
        const glm::vec2 ndc(c.x / w, c.y / w);
        lo = glm::min(lo, ndc);
        hi = glm::max(hi, ndc);
    }
    if (behind)
        lo = glm::vec2(-1.0f), hi = glm::vec2(1.0f);
    return {all[0] || all[1] || all[2] || all[3] || all[4] || all[5], lo, hi};
}

} // namespace bench_support
