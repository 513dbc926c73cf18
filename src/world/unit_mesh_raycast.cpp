/*
 * Finds the nearest triangle a ray meets among a unit's meshes and looks up the material of such a
 * triangle. The search carries the best distance from mesh to mesh as the limit for the next one,
 * and turns each accepted normal back into world space. The mesh and triangle indices it reports
 * are the ones the material lookup takes.
 */
#include "world/unit_mesh_raycast.h"

#include "render/material.h"
#include "render/mesh_geometry.h"
#include "render/mesh_object.h"
#include "world/unit.h"

#include <cmath>

namespace ironfern {

namespace {

f32 axis_length(const f32 *axis)
{
    return std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
}

// A flattened axis (a scale of 0 on it) would make the matrix singular; it is replaced by a tiny one at right
// angles to the others so the ray still meets the flattened mesh. False with two or more such axes.
bool invertible_world(Matrix4x4 world, Matrix4x4 &out_inverse)
{
    constexpr f32 MIN_AXIS = 1e-4f;
    int flat = -1, flat_count = 0;
    for (int r = 0; r < 3; ++r)
        if (axis_length(&world.m[4 * r]) < MIN_AXIS) {
            flat = r;
            ++flat_count;
        }
    // Two flat axes leave a single direction, which does not fix a right angle to build from.
    if (flat_count > 1)
        return false;
    if (flat_count == 1) {
        // The other two axes are taken in cyclic order to keep the handedness: for flat = 1 they
        // are rows 2 and 0, and z cross x gives y.
        const f32 *a = &world.m[4 * ((flat + 1) % 3)], *b = &world.m[4 * ((flat + 2) % 3)];
        f32 cross[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        const f32 length = axis_length(cross);
        // Written as a negated test so that a NaN length is refused along with parallel axes,
        // whose cross product is 0.
        if (!(length > 0.0f))
            return false;
        for (int k = 0; k < 3; ++k)
            world.m[4 * flat + k] = cross[k] / length * MIN_AXIS;
    }
    out_inverse = Matrix4x4::inverse(world);
    return true;
}

} // namespace

bool unit_mesh_raycast(const Unit &unit, const Vector3 &origin, const Vector3 &direction, f32 length, bool all_meshes,
                       UnitMeshHit &out)
{
    f32 best = length;
    Vector3 best_normal{0, 0, 1};
    u32 best_mesh = 0, best_triangle = 0;
    bool hit = false;
    for (u32 i = 0; i < unit.meshes.size(); ++i) {
        const MeshObject *mesh = unit.meshes[i].mesh;
        if (!mesh || !mesh->geometry)
            continue;
        if (!all_meshes && (!(mesh->flags & 1u) || !(mesh->visibility & 1u)))
            continue;
        // A mesh with its own scene graph is placed by that one; its node index would mean
        // something else in the unit's graph.
        const SceneGraph *graph = mesh->scene_graph ? mesh->scene_graph : &unit.scene_graph;
        // A node outside the graph, or a graph without world matrices, leaves the mesh at the
        // world origin instead of reading past the array.
        const Matrix4x4 world =
            graph->world && mesh->node < graph->node_count ? graph->world[mesh->node] : Matrix4x4::identity();
        Matrix4x4 inverse;
        if (!invertible_world(world, inverse))
            continue;
        const f32 *m = inverse.m;
        // Row vectors: a point is p x M with the translation row, a direction leaves it out.
        const f32 local_origin[3] = {
            origin.x * m[0] + origin.y * m[4] + origin.z * m[8] + m[12],
            origin.x * m[1] + origin.y * m[5] + origin.z * m[9] + m[13],
            origin.x * m[2] + origin.y * m[6] + origin.z * m[10] + m[14]};
        const f32 local_direction[3] = {direction.x * m[0] + direction.y * m[4] + direction.z * m[8],
                                        direction.x * m[1] + direction.y * m[5] + direction.z * m[9],
                                        direction.x * m[2] + direction.y * m[6] + direction.z * m[10]};
        // Distance goes in holding the best so far. Nothing compares the result afterwards, so the
        // nearest hit wins only because the geometry's raycast keeps to that limit.
        f32 distance = best, normal[3];
        u32 triangle;
        if (!mesh->geometry->raycast(local_origin, local_direction, distance, normal, triangle))
            continue;
        // Back by the world rotation: each axis with its scale divided out, all negated for a mirroring matrix.
        const f32 sign = Matrix4x4::determinant(world) < 0.0f ? -1.0f : 1.0f;
        f32 rotated[3] = {0, 0, 0};
        for (int r = 0; r < 3; ++r) {
            const f32 *axis = &world.m[4 * r];
            const f32 axis_scale = axis_length(axis);
            // An axis of length 0 has no direction and would divide by zero, so it adds nothing.
            if (axis_scale > 0.0f)
                for (int k = 0; k < 3; ++k)
                    rotated[k] += normal[r] * axis[k] / axis_scale * sign;
        }
        best = distance;
        best_normal = {rotated[0], rotated[1], rotated[2]};
        best_mesh = i;
        best_triangle = triangle;
        hit = true;
    }
    if (hit)
        out = {best, best_normal, best_mesh, best_triangle};
    return hit;
}

u64 unit_mesh_triangle_material(const Unit &unit, u32 mesh_index, u32 triangle)
{
    if (mesh_index >= unit.meshes.size())
        return 0;
    const MeshObject *mesh = unit.meshes[mesh_index].mesh;
    if (!mesh || !mesh->geometry)
        return 0;
    for (const GeometryBatch &batch : mesh->geometry->batches) {
        // The first test keeps the unsigned subtraction from wrapping. A batch with first_triangle
        // 100 and triangle_count 50 takes 100 to 149; for 150 the difference is 50 and the batch
        // is passed over.
        if (triangle < batch.first_triangle || triangle - batch.first_triangle >= batch.triangle_count)
            continue;
        if (batch.material_slot >= mesh->materials.size() || !mesh->materials[batch.material_slot])
            return 0;
        // The mask drops the lower half: a name of 0x1122334455667788 gives 0x1122334400000000.
        return mesh->materials[batch.material_slot]->name & 0xffffffff00000000ull;
    }
    return 0;
}

} // namespace ironfern
