// A level's navigation mesh blob. The input is the blob's bytes in a block of exactly their size, so a read past
// them is the address sanitizer's to see; construct must take exactly what the check admits, and then the queries,
// an obstruction, a full and a partial search and the funnel of each path must stay inside the blob and the
// records, end, and give paths of adjacent polygons.
#include "checked_allocator.h"
#include "foundation/array.h"
#include "fuzz_target.h"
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
        mesh.destroy();
    }
    std::free(blob);
}
