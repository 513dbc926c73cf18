/*
 * Finds the first table entry at least as hot as the given temperature and blends it with the
 * entry before it, returning an end entry unblended when there is no such pair.
 */
#include "render/colour_temperature.h"

namespace ironfern {

namespace colour_temperature_detail {

struct Entry {
    f32 kelvin;
    f32 r, g, b;
};

// The search stops at the first row that is hot enough, so rows must stay in ascending kelvin for
// the blend to use true neighbours.
constexpr Entry TABLE[] = {
    {0, 0, 0, 0},           {1000, 1, 0.007f, 0},       {1500, 1, 0.126f, 0},       {2000, 1, 0.234f, 0.01f},
    {2500, 1, 0.349f, 0.067f}, {3000, 1, 0.454f, 0.151f}, {3500, 1, 0.549f, 0.254f}, {4000, 1, 0.635f, 0.37f},
    {4500, 1, 0.71f, 0.493f},  {5000, 1, 0.778f, 0.62f},  {5500, 1, 0.837f, 0.746f}, {6000, 1, 0.89f, 0.869f},
    {6500, 1, 0.937f, 0.988f}, {7000, 0.907f, 0.888f, 1}, {7500, 0.827f, 0.839f, 1}, {8000, 0.762f, 0.8f, 1},
    {8500, 0.711f, 0.766f, 1}, {9000, 0.668f, 0.738f, 1}, {9500, 0.632f, 0.714f, 1}, {10000, 0.602f, 0.693f, 1},
    {12000, 0.518f, 0.632f, 1}, {14000, 0.468f, 0.593f, 1}, {16000, 0.435f, 0.567f, 1}, {18000, 0.411f, 0.547f, 1},
    {20000, 0.394f, 0.533f, 1},
};
constexpr u32 COUNT = sizeof TABLE / sizeof TABLE[0];

} // namespace colour_temperature_detail

Vector3 colour_temperature_to_rgb(f32 kelvin)
{
    namespace d = colour_temperature_detail;
    u32 i = 0;
    // A temperature that is not a number finds no entry at least as hot: it reads as the hottest.
    while (i < d::COUNT && !(d::TABLE[i].kelvin >= kelvin))
        ++i;
    if (i == d::COUNT)
        return {d::TABLE[d::COUNT - 1].r, d::TABLE[d::COUNT - 1].g, d::TABLE[d::COUNT - 1].b};
    // There is no row before the first, and i - 1 below would wrap.
    if (i == 0)
        return {d::TABLE[0].r, d::TABLE[0].g, d::TABLE[0].b};
    const d::Entry &a = d::TABLE[i - 1], &b = d::TABLE[i];
    // For 1250 K the search stops at the 1500 K row, so t = (1250 - 1000) / 500 = 0.5 and green is
    // the mean of 0.007 and 0.126, 0.0665.
    const f32 t = (kelvin - a.kelvin) / (b.kelvin - a.kelvin);
    return {(1 - t) * a.r + t * b.r, (1 - t) * a.g + t * b.g, (1 - t) * a.b + t * b.b};
}

} // namespace ironfern
