// A level's navigation mesh blob. The input is the blob's bytes in a block of exactly their size, so a read past
// them is the address sanitizer's to see; construct must take exactly what the check admits, and then the queries,
// an obstruction, a full and a partial search and the funnel of each path must stay inside the blob and the
// records, end, and give paths of adjacent polygons. An admitted blob is then merged with itself, once in place and
// once moved, and the merged blob must pass the same check and answer the same walks.
#include "checked_allocator.h"
#include "foundation/array.h"
#include "fuzz_target.h"
#include "physics/navigation_merge.h"
#include "physics/navigation_mesh.h"

#include <cstdlib>
#include <cstring>

namespace ironfern {
namespace navigation_mesh_fuzz {

void walk_path(const char *name, NavigationMesh &mesh, const Array<i32> &path, Allocator &allocator)
{
    if (path.empty())
        return;
    Array<u16> polygons(allocator), first(allocator), second(allocator);
    for (i32 p : path) {
        FUZZ_CHECK(name, p >= 0 && u32(p) < mesh.polygon_count());
        polygons.push_back(u16(p));
    }
    first.resize(path.size());
    second.resize(path.size());
    FUZZ_CHECK(name, mesh.funnel(path.size(), polygons.data(), first.data(), second.data()) == i32(path.size() - 1));
    for (u32 k = 0; k + 1 < path.size(); ++k)
        FUZZ_CHECK(name, first[k] < mesh.vertex_count() && second[k] < mesh.vertex_count());
}

void walk_merged(const char *name, const NavigationMeshData &data, Allocator &allocator)
{
    // The tree build is quadratic; larger meshes add time and nothing the smaller ones do not reach.
    if (data.polygon_count > 2000)
        return;
    const NavigationMeshData *sources[2] = {&data, &data};
    Matrix4x4 moved = Matrix4x4::identity();
    moved.m[12] = 0.5f;
    moved.m[13] = -0.25f;
    const Matrix4x4 transforms[2] = {Matrix4x4::identity(), moved};
    NavigationMeshData *merged = merge_navigation_meshes(allocator, 2, sources, transforms, 0.1f);
    FUZZ_CHECK(name, merged != nullptr);
    const u32 p = merged->polygon_count;
    FUZZ_CHECK(name, p == 2 * data.polygon_count && merged->vertex_count == 2 * data.vertex_count);
    FUZZ_CHECK(name, merged->node_count == (p ? 2 * p - 1 : 0));
    const u64 size = NAVIGATION_HEADER_SIZE + u64(p) * NAVIGATION_POLYGON_SIZE +
                     u64(merged->vertex_count) * NAVIGATION_VERTEX_SIZE + u64(merged->node_count) * NAVIGATION_NODE_SIZE;
    FUZZ_CHECK(name, NavigationMeshData::check(merged, size) == nullptr);
    NavigationMesh mesh;
    FUZZ_CHECK(name, mesh.construct(allocator, Matrix4x4::identity(), merged, size, "fuzz merge"));
    // Fuzzed polygons may be degenerate or hold NaN, so only the range of the tree's answers is certain.
    for (u32 i = 0; i < p && i < 64; ++i) {
        const i32 found = mesh.find_polygon(mesh.polygon_center(i32(i)));
        FUZZ_CHECK(name, found >= -1 && found < i32(p));
    }
    Array<i32> path(allocator);
    mesh.search_polygons(0, i32(p) - 1, {}, path);
    walk_path(name, mesh, path, allocator);
    mesh.destroy();
    allocator.deallocate(merged);
}

} // namespace navigation_mesh_fuzz
} // namespace ironfern

IRONFERN_FUZZ_TARGET(navigation_mesh)
{
    using namespace ironfern;
    constexpr const char *NAME = "navigation_mesh";
    fuzz::CheckedAllocator allocator(NAME);
    void *blob = std::malloc(size ? size : 1);
    if (size)
        std::memcpy(blob, data, size);
    const bool valid = NavigationMeshData::check(blob, size) == nullptr;
    {
        NavigationMesh mesh;
        FUZZ_CHECK(NAME, mesh.construct(allocator, Matrix4x4::identity(), blob, size, "fuzz") == valid);
        const u32 count = mesh.polygon_count();
        Vector3 point = {0.5f, 0.5f, 0.0f};
        if (mesh.vertex_count())
            FUZZ_CHECK(NAME, mesh.vertex_position(0, point));
        const i32 under = mesh.find_polygon(point);
        const i32 nearest = mesh.find_nearest_polygon({point.x + 3.0f, point.y - 2.0f, point.z + 1.0f});
        FUZZ_CHECK(NAME, under >= -1 && under < i32(count));
        FUZZ_CHECK(NAME, nearest >= -1 && nearest < i32(count));
        mesh.local_bounds();
        mesh.set_obstructed(1, true);
        mesh.set_obstructed(i32(count), true);
        if (count) {
            Vector3 moving = {point.x + 0.7f, point.y + 0.2f, point.z};
            Vector3 normal;
            i32 polygon = 0;
            mesh.update_polygon(moving, polygon, normal);
            // Polygon 1 is obstructed, so never entered.
            FUZZ_CHECK(NAME, polygon >= 0 && u32(polygon) < count && polygon != 1);
            mesh.constrain_to_polygon(moving, i32(count - 1));
            mesh.project_to_polygon(moving, i32(count / 2));
        }
        NavigationSearchParameters parameters;
        Array<i32> path(allocator);
        mesh.search_polygons(0, i32(count) - 1, parameters, path);
        navigation_mesh_fuzz::walk_path(NAME, mesh, path, allocator);
        path.clear();
        parameters.max_expanded = 1000;
        mesh.search(count ? i32(count - 1) : 0, point, -1, {1e3f, -1e3f, 0.0f}, parameters, path);
        navigation_mesh_fuzz::walk_path(NAME, mesh, path, allocator);
        if (valid)
            navigation_mesh_fuzz::walk_merged(NAME, mesh.data(), allocator);
        mesh.destroy();
    }
    std::free(blob);
}
