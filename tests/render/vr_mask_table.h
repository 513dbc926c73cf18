// The vr_mask's 20 left-half triangles as its definition lists them, for tests that check the mask's vertex data:
// vertex k (0 to 119) is vertex k % 3 of triangle (k / 3) % 20, with x negated from vertex 60 on.
#pragma once

#include "foundation/types.h"

namespace ironfern::test {

inline constexpr f32 VR_MASK_LEFT_HALF[20][3][2] = {
    {{-1, -1}, {-0.63f, -1}, {-0.76f, -0.9f}},          {{-1, -1}, {-0.76f, -0.9f}, {-0.868f, -0.754f}},
    {{-1, -1}, {-0.868f, -0.754f}, {-0.94f, -0.6f}},    {{-1, -1}, {-0.94f, -0.6f}, {-1, -0.41f}},
    {{0, -1}, {0, -0.6f}, {-0.09f, -0.78f}},            {{0, -1}, {-0.09f, -0.78f}, {-0.19f, -0.91f}},
    {{0, -1}, {-0.19f, -0.91f}, {-0.32f, -1}},          {{0, -0.01f}, {0, 0.6f}, {-0.087f, 0.256f}},
    {{0, -0.01f}, {-0.087f, 0.256f}, {-0.105f, -0.01f}}, {{0, -0.01f}, {-0.105f, -0.01f}, {-0.084f, -0.272f}},
    {{0, -0.01f}, {-0.084f, -0.272f}, {0, -0.61f}},     {{0, 1}, {-0.344f, 1}, {-0.26f, 0.95f}},
    {{0, 1}, {-0.26f, 0.95f}, {-0.187f, 0.89f}},        {{0, 1}, {-0.187f, 0.89f}, {-0.07f, 0.736f}},
    {{0, 1}, {-0.07f, 0.736f}, {0, 0.576f}},            {{-1, 1}, {-1, 0.4f}, {-0.96f, 0.536f}},
    {{-1, 1}, {-0.96f, 0.536f}, {-0.91f, 0.666f}},      {{-1, 1}, {-0.91f, 0.666f}, {-0.81f, 0.83f}},
    {{-1, 1}, {-0.81f, 0.83f}, {-0.729f, 0.92f}},       {{-1, 1}, {-0.729f, 0.92f}, {-0.612f, 1}},
};

// The (x, y) of mask vertex k.
inline void vr_mask_vertex(u32 k, f32 &x, f32 &y)
{
    const f32 *v = VR_MASK_LEFT_HALF[(k / 3) % 20][k % 3];
    x = k < 60 ? v[0] : -v[0];
    y = v[1];
}

} // namespace ironfern::test
