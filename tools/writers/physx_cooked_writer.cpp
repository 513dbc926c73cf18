/*
 * Encodes convex meshes, triangle meshes and height fields behind a shared prefix of magic,
 * version and kind. Each writer then appends its counts and settings, followed by the elements in
 * the order given. Point and triangle counts come from the vector sizes, while a height field's
 * rows and columns are written as passed.
 */
#include "writers/physx_cooked_writer.h"

#include <cstring>

namespace ironfern::test {

namespace {

template <typename T> void put(std::vector<PxU8> &out, const T &value)
{
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

std::vector<PxU8> header(PxCookedKind kind)
{
    std::vector<PxU8> out;
    put(out, kPxCookedMagic);
    put(out, kPxCookedVersion);
    // The cast fixes the field at 16 bits whatever the enum's underlying type.
    put(out, static_cast<PxU16>(kind));
    return out;
}

} // namespace

std::vector<PxU8> write_cooked_convex_mesh(const std::vector<PxVec3> &points)
{
    std::vector<PxU8> out = header(PxCookedKind::convex_mesh);
    put(out, static_cast<PxU32>(points.size()));
    for (const PxVec3 &p : points) {
        put(out, p);
    }
    return out;
}

std::vector<PxU8> write_cooked_triangle_mesh(const std::vector<PxVec3> &points, const std::vector<PxU32> &indices,
                                             const std::vector<PxU16> &materials, bool sixteen_bit_indices)
{
    std::vector<PxU8> out = header(PxCookedKind::triangle_mesh);
    put(out, static_cast<PxU32>(points.size()));
    // Integer division: 7 indices give a count of 2, though the loop below still writes all 7.
    put(out, static_cast<PxU32>(indices.size() / 3));
    // The 16-bit flag does not narrow the indices here; they are written as PxU32 either way.
    put(out, (materials.empty() ? PxU32(0) : kPxTriangleMeshHasMaterials) |
                 (sixteen_bit_indices ? kPxTriangleMesh16BitIndices : PxU32(0)));
    for (const PxVec3 &p : points) {
        put(out, p);
    }
    for (PxU32 i : indices) {
        put(out, i);
    }
    for (PxU16 m : materials) {
        put(out, m);
    }
    return out;
}

std::vector<PxU8> write_cooked_height_field(PxU32 rows, PxU32 columns, const std::vector<PxHeightFieldSample> &samples,
                                            PxReal thickness, PxReal convex_edge_threshold, PxU16 flags)
{
    std::vector<PxU8> out = header(PxCookedKind::height_field);
    put(out, rows);
    put(out, columns);
    put(out, thickness);
    put(out, convex_edge_threshold);
    put(out, flags);
    // Fills the 16-bit flags out to four bytes.
    put(out, PxU16(0));
    // No sample count is written, so a well-formed field needs rows * columns samples.
    for (const PxHeightFieldSample &s : samples) {
        put(out, s.height);
        put(out, s.materialIndex0);
        put(out, s.materialIndex1);
    }
    return out;
}

std::vector<PxVec3> box_corners(const PxVec3 &h)
{
    std::vector<PxVec3> corners;
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of i choose the sign of x, y and z: i = 5 gives (h.x, -h.y, h.z).
        corners.push_back({i & 1 ? h.x : -h.x, i & 2 ? h.y : -h.y, i & 4 ? h.z : -h.z});
    }
    return corners;
}

} // namespace ironfern::test
