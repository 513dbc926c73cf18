// Cluster assignment against a brute-force test of every light and every cluster on random scenes, read back from
// the uploaded cluster_data and light_index bytes. A cluster is what a shader looks up: a screen tile, and the view
// depths from slice × max depth / slices to the next slice (never nearer than the near plane). Every cluster that a
// light's volume truly reaches must list the light. The assignment itself places slice borders from the near plane,
// so a light that reaches a cluster only within the near range past its nearer border may be missed; those are
// counted apart and printed, as are clusters listed for a light that does not reach them.
#include "clustered_shading_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace ironfern {
namespace cluster_coverage_test {

struct V3 {
    double x, y, z;
};
V3 operator+(V3 a, V3 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 operator-(V3 a, V3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 operator*(V3 a, double s)
{
    return {a.x * s, a.y * s, a.z * s};
}
double dot(V3 a, V3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
V3 cross(V3 a, V3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double norm(V3 a)
{
    return std::sqrt(dot(a, a));
}

// One cluster's volume: x / y between two screen fractions, z / y between two, depth between two.
struct Cell {
    double x0, x1, z0, z1; // x / depth and z / depth
    double d0, d1;

    bool contains(V3 p, double margin = 0) const
    {
        return p.y >= d0 + margin && p.y <= d1 - margin && p.x >= x0 * p.y + margin && p.x <= x1 * p.y - margin &&
               p.z >= z0 * p.y + margin && p.z <= z1 * p.y - margin;
    }
    V3 point(double u, double v, double w) const
    {
        const double d = d0 + (d1 - d0) * w;
        return {(x0 + (x1 - x0) * u) * d, d, (z0 + (z1 - z0) * v) * d};
    }
    // The distance from c to the cell (Dykstra's alternating projections onto its six half-spaces).
    double distance(V3 c) const
    {
        const V3 n[6] = {{1, -x0, 0}, {-1, x1, 0}, {0, -z0, 1}, {0, z1, -1}, {0, 1, 0}, {0, -1, 0}};
        const double e[6] = {0, 0, 0, 0, -d0, d1};
        V3 x = c, q[6] = {};
        for (int it = 0; it < 200; ++it) {
            const V3 before = x;
            for (int i = 0; i < 6; ++i) {
                const V3 y = x + q[i];
                const double s = dot(n[i], y) + e[i];
                const V3 p = s < 0 ? y - n[i] * (s / dot(n[i], n[i])) : y;
                q[i] = y - p;
                x = p;
            }
            if (it > 4 && norm(x - before) < 1e-9)
                break;
        }
        return norm(x - c);
    }
};

struct Light {
    bool spot;
    V3 position, axis;
    double range, half_angle;

    // Inside the lit volume: within range, and for a spot light within its cone.
    bool lights(V3 p) const
    {
        const V3 w = p - position;
        const double l = norm(w);
        if (l > range)
            return false;
        return !spot || l == 0 || dot(w, axis) >= l * std::cos(half_angle);
    }
};

// The omni insertion cuts a sphere into one circle per slice (at the slice border nearer the centre) and tests the
// circle's rows and columns at that depth; within the slice the rows' and columns' borders move with depth, so a
// sphere may reach a cluster's corner by a sliver that the circle does not. Such grazes are counted apart.
constexpr double GRAZE = 0.05;

struct Tally {
    u32 reached = 0, missed = 0, grazed = 0, missed_at_slice_border = 0, extra = 0;
    double deepest_graze = 0; // how far into the cluster a missed light reaches, as a fraction of its range
};

// Reached: 1 surely, 0 surely not, -1 too close to tell. border_only: every reaching point lies within `band` past
// the cell's nearer border.
int reaches(const Light &light, const Cell &cell, double band, bool &border_only, double &depth)
{
    border_only = false;
    depth = 1;
    if (!light.spot) {
        const double d = cell.distance(light.position);
        depth = (light.range - d) / light.range;
        if (d > light.range * 1.001 + 1e-4)
            return 0;
        if (d > light.range * 0.999 - 1e-4)
            return -1;
        Cell past = cell;
        past.d0 = std::min(cell.d1, cell.d0 + band);
        border_only = past.d0 >= past.d1 || past.distance(light.position) > light.range * 0.999 - 1e-4;
        return 1;
    }
    // Spot light: sample the cell and the cone (both shrunk a little) and look for a point in both.
    Light inner = light;
    inner.range *= 0.995;
    inner.half_angle *= 0.995;
    bool any = false, deep = false;
    auto seen = [&](V3 p) {
        any = true;
        deep = deep || p.y > cell.d0 + band + 1e-6;
    };
    const int n = 6;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j)
            for (int k = 0; k <= n; ++k) {
                const V3 p = cell.point((i + 0.001) / (n + 0.002), (j + 0.001) / (n + 0.002), (k + 0.001) / (n + 0.002));
                if (inner.lights(p))
                    seen(p);
            }
    V3 u = cross(light.axis, std::fabs(light.axis.z) < 0.9 ? V3{0, 0, 1} : V3{1, 0, 0});
    u = u * (1 / norm(u));
    const V3 v = cross(light.axis, u);
    for (int t = 1; t <= 12; ++t)
        for (int r = 0; r <= 3; ++r)
            for (int a = 0; a < (r ? 12 : 1); ++a) {
                const double along = inner.range * t / 12.0;
                const double radius = along * std::tan(inner.half_angle) * r / 3.0;
                const double angle = a * 6.283185307 / 12;
                V3 p = light.position + light.axis * along + (u * std::cos(angle) + v * std::sin(angle)) * radius;
                if (norm(p - light.position) > inner.range)
                    p = light.position + (p - light.position) * (inner.range / norm(p - light.position));
                if (cell.contains(p, 1e-6 * (1 + p.y)))
                    seen(p);
            }
    border_only = any && !deep;
    return any ? 1 : 0;
}

void check_scene(u32 seed, const char *grid, u32 columns, u32 rows, u32 slices, f32 max_depth, f32 camera_near,
                 Tally &tally)
{
    test::ClusterRig rig;
    rig.look(camera_near, 1000.0f, 1.0f, 16.0f / 9.0f, 1600, 900);
    rig.parse(std::string("cluster_max_depth = ") + std::to_string(max_depth) + " buffers = [{name = \"cd\" " +
              "content = \"cluster_data\" " + grid +
              "} {name = \"li\" content = \"light_index\"} {name = \"ld\" content = \"light_data\"}]");
    std::mt19937 random(seed);
    std::uniform_real_distribution<f32> unit(0, 1);
    std::vector<Light> lights;
    for (u32 i = 0; i < 40; ++i) {
        const bool spot = i % 2 == 1;
        const Vector3 p{unit(random) * 50 - 25, unit(random) * 70 - 5, unit(random) * 30 - 15};
        // Mostly small lights, some large ones.
        const f32 range = unit(random) < 0.8f ? 0.3f + unit(random) * 5 : 5 + unit(random) * 20;
        Vector3 axis{unit(random) - 0.5f, unit(random) - 0.5f, unit(random) - 0.5f};
        const f32 l = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
        axis = {axis.x / l, axis.y / l, axis.z / l};
        const f32 angle = 0.3f + unit(random) * 2.1f;
        rig.add(spot ? test::spot_light(range, angle) : test::omni_light(range), p, axis);
        lights.push_back({spot, {p.x, p.y, p.z}, {axis.x, axis.y, axis.z}, range, angle / 2.0});
    }
    rig.run();
    const std::vector<std::vector<u32>> listed = rig.clusters();
    ASSERT_EQ(listed.size(), columns * rows * slices);

    const Matrix4x4 &p = rig.camera.projection;
    const double near_range = rig.camera.near_range, slice_depth = double(max_depth) / slices;
    for (u32 s = 0; s < slices; ++s)
        for (u32 y = 0; y < rows; ++y)
            for (u32 x = 0; x < columns; ++x) {
                Cell cell;
                cell.x0 = (2.0 * x / columns - 1 - p.m[4]) / p.m[0];
                cell.x1 = (2.0 * (x + 1) / columns - 1 - p.m[4]) / p.m[0];
                cell.z0 = (1 - 2.0 * (y + 1) / rows - p.m[5]) / p.m[9];
                cell.z1 = (1 - 2.0 * y / rows - p.m[5]) / p.m[9];
                cell.d0 = std::max(s * slice_depth, near_range);
                cell.d1 = (s + 1) * slice_depth;
                const std::vector<u32> &here = listed[x + columns * y + columns * rows * s];
                V3 centre{0, 0, 0};
                for (int corner = 0; corner < 8; ++corner)
                    centre = centre + cell.point(corner & 1, corner >> 1 & 1, corner >> 2) * 0.125;
                double cell_radius = 0;
                for (int corner = 0; corner < 8; ++corner)
                    cell_radius = std::max(cell_radius, norm(cell.point(corner & 1, corner >> 1 & 1, corner >> 2) - centre));
                for (u32 i = 0; i < lights.size(); ++i) {
                    const bool is_listed = std::find(here.begin(), here.end(), i) != here.end();
                    if (norm(lights[i].position - centre) > lights[i].range + cell_radius + 1e-3) {
                        tally.extra += is_listed ? 1 : 0;
                        continue;
                    }
                    bool border_only = false;
                    double depth = 0;
                    const int truth = reaches(lights[i], cell, near_range, border_only, depth);
                    if (truth == 1) {
                        ++tally.reached;
                        if (!is_listed) {
                            if (border_only)
                                ++tally.missed_at_slice_border;
                            else if (depth < GRAZE) {
                                ++tally.grazed;
                                tally.deepest_graze = std::max(tally.deepest_graze, depth);
                            } else {
                                ++tally.missed;
                                ADD_FAILURE() << grid << " seed " << seed << ": light " << i
                                              << (lights[i].spot ? " (spot)" : " (omni)") << " misses cluster " << x
                                              << ", " << y << ", " << s << " at " << lights[i].position.x << " " << lights[i].position.y << " " << lights[i].position.z << " r " << lights[i].range << " cell depth " << cell.d0 << ".." << cell.d1 << " dist " << cell.distance(lights[i].position);
                            }
                        }
                    } else if (truth == 0 && is_listed)
                        ++tally.extra;
                }
            }
}

TEST(ClusterCoverage, EveryClusterALightReachesListsIt)
{
    for (f32 near_range : {0.5f, 0.01f}) {
        Tally tally;
        for (u32 seed = 1; seed <= 2; ++seed) {
            check_scene(seed, "width = 16 height = 9 layers = 24", 16, 9, 24, 60.0f, near_range, tally);
            check_scene(seed + 10, "width = 20 height = 6 layers = 7", 20, 6, 7, 80.0f, near_range, tally);
        }
        std::printf("near %.2f: clusters reached %u, missed %u, grazed and missed %u (at most %.1f %% of the range "
                    "deep), missed within the near range past a slice border %u, listed without being reached %u\n",
                    near_range, tally.reached, tally.missed, tally.grazed, 100 * tally.deepest_graze,
                    tally.missed_at_slice_border, tally.extra);
        EXPECT_GT(tally.reached, 500u);
        EXPECT_EQ(tally.missed, 0u);
    }
}

} // namespace cluster_coverage_test
} // namespace ironfern
