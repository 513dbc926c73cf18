/*
 * Turns caller-supplied points, triangles and height samples into reference-counted collision
 * geometry, with Bullet doing the hull building and the triangle tree. A convex mesh is
 * constructed from raw points and then needs build_hull, which replaces them with the hull and
 * integrates its mass through mass_of_closed_surface. A triangle mesh builds its Bullet shape in
 * the constructor, over its own arrays. A height field keeps its samples row by row plus a
 * transposed copy of the heights, which must be refreshed after every change to the samples. Each
 * kind is counted in the physics object until its last reference goes.
 */
#include "platform/physx/px_bullet_internal.h"
#include "platform/physx/px_objects_internal.h"
#include "platform/physx/px_report_internal.h"

#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>
#include <LinearMath/btConvexHullComputer.h>

#include <algorithm>
#include <cstring>

namespace ironfern::px_detail {

namespace {

PxBounds3 bounds_of(const std::vector<PxVec3> &points)
{
    // Starting from the first point keeps the origin out of the box when the points lie away from
    // it; an empty list gives two default corners instead of reading element 0.
    PxBounds3 b{points.empty() ? PxVec3() : points[0], points.empty() ? PxVec3() : points[0]};
    for (const PxVec3 &p : points) {
        b.minimum = {std::min(b.minimum.x, p.x), std::min(b.minimum.y, p.y), std::min(b.minimum.z, p.z)};
        b.maximum = {std::max(b.maximum.x, p.x), std::max(b.maximum.y, p.y), std::max(b.maximum.z, p.z)};
    }
    return b;
}

} // namespace

// Volume integration over the tetrahedra the triangles make with the origin (signed, so any origin works): each
// tetrahedron (0, a, b, c) of volume v adds v (a + b + c) / 4 to the first moment and
// v / 20 (a aT + b bT + c cT + s sT), s = a + b + c, to the second moment.
MassProperties mass_of_closed_surface(const std::vector<PxVec3> &vertices, const std::vector<PxU32> &triangles)
{
    // The sums are kept in double because signed tetrahedra of a surface far from the origin
    // largely cancel, which would cost a float most of its digits.
    double volume = 0.0, first[3] = {0, 0, 0}, second[3][3] = {};
    for (std::size_t t = 0; t + 2 < triangles.size(); t += 3) {
        const PxVec3 &a = vertices[triangles[t]], &b = vertices[triangles[t + 1]], &c = vertices[triangles[t + 2]];
        const double v = a.dot(b.cross(c)) / 6.0;
        const PxVec3 s = a + b + c;
        volume += v;
        for (int i = 0; i < 3; ++i) {
            first[i] += v * s[i] / 4.0;
            for (int j = 0; j < 3; ++j) {
                second[i][j] += v / 20.0 * (a[i] * a[j] + b[i] * b[j] + c[i] * c[j] + s[i] * s[j]);
            }
        }
    }
    MassProperties m;
    // Reversed winding negates every tetrahedron, so all three sums change sign together and the
    // result is the same for either winding, as long as it is consistent.
    if (volume < 0.0) { // inward-wound surface
        volume = -volume;
        for (int i = 0; i < 3; ++i) {
            first[i] = -first[i];
            for (int j = 0; j < 3; ++j) {
                second[i][j] = -second[i][j];
            }
        }
    }
    // A flat or empty surface returns the default properties, which also avoids dividing by zero
    // below. A NaN volume passes this test, so build_hull checks for finite values itself.
    if (volume <= 0.0) {
        return m;
    }
    m.volume = static_cast<PxReal>(volume);
    const double c[3] = {first[0] / volume, first[1] / volume, first[2] / volume};
    m.center = {static_cast<PxReal>(c[0]), static_cast<PxReal>(c[1]), static_cast<PxReal>(c[2])};
    double central[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Moves the second moment from the origin to the centre of mass (parallel axes); the
            // inertia below is therefore about m.center.
            central[i][j] = second[i][j] - volume * c[i] * c[j];
        }
    }
    const double trace = central[0][0] + central[1][1] + central[2][2];
    PxVec3 *columns[3] = {&m.inertia.column0, &m.inertia.column1, &m.inertia.column2};
    for (int j = 0; j < 3; ++j) {
        // Inertia at density 1 is trace times identity minus the central second moment. For a unit
        // cube each central diagonal is 1/12 and the trace 1/4, so each inertia diagonal is 1/4 -
        // 1/12 = 1/6.
        for (int i = 0; i < 3; ++i) {
            (*columns[j])[i] = static_cast<PxReal>((i == j ? trace : 0.0) - central[i][j]);
        }
    }
    return m;
}

// --- convex mesh ---

ConvexMeshImpl::ConvexMeshImpl(PhysicsImpl &physics, std::vector<PxVec3> vertices)
    : m_physics(physics), m_vertices(std::move(vertices)), m_bounds(bounds_of(m_vertices))
{
    ++m_physics.m_convex_meshes;
}

// Must be called with at least one point, since the address of the first is taken. On failure it
// returns false with the vertices, bounds and index lists as they were; only m_mass may have
// changed.
bool ConvexMeshImpl::build_hull()
{
    btConvexHullComputer hull;
    const btScalar span = hull.compute(&m_vertices[0].x, sizeof(PxVec3), static_cast<int>(m_vertices.size()), 0, 0);
    // Fewer than four faces cannot enclose a volume, as with coplanar or collinear points.
    if (span < 0 || hull.faces.size() < 4) {
        return false;
    }
    // The hull's own vertices index the triangles; keep the caller's points for getVertices but integrate over the
    // hull.
    std::vector<PxVec3> hull_points;
    hull_points.reserve(static_cast<std::size_t>(hull.vertices.size()));
    for (int i = 0; i < hull.vertices.size(); ++i) {
        hull_points.push_back(to_px(hull.vertices[i]));
    }
    std::vector<PxU32> triangles;
    std::vector<PxHullPolygon> polygons;
    std::vector<PxU8> index_bytes;
    for (int f = 0; f < hull.faces.size(); ++f) {
        const btConvexHullComputer::Edge *first = &hull.edges[hull.faces[f]];
        // The face as a polygon (hulls of more than 256 points have none: their indices do not fit a byte).
        if (hull.vertices.size() <= 256) {
            PxHullPolygon polygon{};
            // Sixteen bits are enough for the offset: a hull of 256 vertices has at most 3 * 256 -
            // 6 = 762 edges, each used by two faces, so at most 1524 index bytes.
            polygon.mIndexBase = static_cast<PxU16>(index_bytes.size());
            const btConvexHullComputer::Edge *e = first;
            do {
                index_bytes.push_back(static_cast<PxU8>(e->getSourceVertex()));
                e = e->getNextEdgeOfFace();
            } while (e != first);
            polygon.mNbVerts = static_cast<PxU16>(index_bytes.size() - polygon.mIndexBase);
            const PxVec3 a = hull_points[index_bytes[polygon.mIndexBase]];
            const PxVec3 b = hull_points[index_bytes[polygon.mIndexBase + 1u]];
            const PxVec3 c = hull_points[index_bytes[polygon.mIndexBase + 2u]];
            const PxVec3 n = (b - a).cross(c - a).getNormalized();
            polygon.mPlane[0] = n.x;
            polygon.mPlane[1] = n.y;
            polygon.mPlane[2] = n.z;
            // The plane is stored as n.p + d = 0, with d chosen so that the face's first vertex
            // lies on it.
            polygon.mPlane[3] = -n.dot(a);
            polygons.push_back(polygon);
        }
        // Cuts the face into a fan around its first vertex: a face 0, 1, 2, 3 gives (0, 1, 2) and
        // (0, 2, 3), and the walk ends at the edge that leads back to 0. This runs for hulls of
        // every size, so the mass never depends on the polygons.
        const btConvexHullComputer::Edge *edge = first->getNextEdgeOfFace();
        const int root = first->getSourceVertex();
        while (edge->getTargetVertex() != root) {
            triangles.push_back(static_cast<PxU32>(root));
            triangles.push_back(static_cast<PxU32>(edge->getSourceVertex()));
            triangles.push_back(static_cast<PxU32>(edge->getTargetVertex()));
            edge = edge->getNextEdgeOfFace();
        }
    }
    m_mass = mass_of_closed_surface(hull_points, triangles);
    const PxMat33 &i = m_mass.inertia;
    // Written as a negated comparison so that a NaN volume is rejected too.
    if (!(m_mass.volume > 0.0f) || !std::isfinite(m_mass.volume) || !m_mass.center.isFinite() ||
        !i.column0.isFinite() || !i.column1.isFinite() || !i.column2.isFinite()) {
        return false;
    }
    // Both index lists number the hull's vertices, so the stored points have to be replaced
    // together with them; input points that are not hull vertices are dropped here.
    m_vertices = std::move(hull_points);
    m_hull_triangles = std::move(triangles);
    m_polygons = std::move(polygons);
    m_index_bytes = std::move(index_bytes);
    m_bounds = bounds_of(m_vertices);
    return true;
}

void ConvexMeshImpl::getMassInformation(PxReal &out_mass, PxMat33 &out_local_inertia, PxVec3 &out_local_center) const
{
    // The mass is the volume, that is, at density 1; callers scale mass and inertia by their own
    // density.
    out_mass = m_mass.volume;
    out_local_inertia = m_mass.inertia;
    out_local_center = m_mass.center;
}

void ConvexMeshImpl::release_reference()
{
    // The object deletes itself on the last release, so the count in the physics object is lowered
    // first, while m_physics can still be reached, and no member may be touched afterwards.
    if (--m_references == 0) {
        --m_physics.m_convex_meshes;
        px_delete(this);
    }
}

// --- triangle mesh ---

TriangleMeshImpl::TriangleMeshImpl(PhysicsImpl &physics, std::vector<PxVec3> vertices, std::vector<PxU32> indices,
                                   std::vector<PxU16> materials, bool sixteen_bit)
    : m_physics(physics), m_vertices(std::move(vertices)), m_indices(std::move(indices)),
      m_materials(std::move(materials)), m_bounds(bounds_of(m_vertices))
{
    if (sixteen_bit) {
        // Each index is narrowed to 16 bits, so the flag is only valid when all of them are below
        // 65536. Bullet still reads the 32-bit list.
        m_indices16.assign(m_indices.begin(), m_indices.end());
    }
    ++m_physics.m_triangle_meshes;
    // Bullet keeps these pointers rather than copying the data, so m_vertices and m_indices must
    // not be resized or reallocated while the shape exists.
    btIndexedMesh mesh;
    mesh.m_numTriangles = static_cast<int>(m_indices.size() / 3);
    mesh.m_triangleIndexBase = reinterpret_cast<const unsigned char *>(m_indices.data());
    mesh.m_triangleIndexStride = 3 * sizeof(PxU32);
    mesh.m_numVertices = static_cast<int>(m_vertices.size());
    mesh.m_vertexBase = reinterpret_cast<const unsigned char *>(m_vertices.data());
    mesh.m_vertexStride = sizeof(PxVec3);
    mesh.m_indexType = PHY_INTEGER;
    mesh.m_vertexType = PHY_FLOAT;
    m_arrays = new btTriangleIndexVertexArray();
    m_arrays->addIndexedMesh(mesh, PHY_INTEGER);
    // The two flags ask for quantized bounds and for the tree to be built now.
    m_shape = new btBvhTriangleMeshShape(m_arrays, true, true);
}

TriangleMeshImpl::~TriangleMeshImpl()
{
    // The shape refers to the arrays, so it goes first; the vectors the arrays point into are
    // members and outlive this body.
    delete m_shape;
    delete m_arrays;
}

void TriangleMeshImpl::release_reference()
{
    if (--m_references == 0) {
        --m_physics.m_triangle_meshes;
        px_delete(this);
    }
}

// --- height field ---

HeightFieldImpl::HeightFieldImpl(PhysicsImpl &physics, const PxHeightFieldDesc &desc)
    : m_physics(physics), m_rows(desc.nbRows), m_columns(desc.nbColumns), m_thickness(desc.thickness),
      m_convex_edge_threshold(desc.convexEdgeThreshold), m_flags(desc.flags)
{
    ++m_physics.m_height_fields;
    const std::size_t count = static_cast<std::size_t>(m_rows) * m_columns;
    m_samples.resize(count);
    const PxU8 *source = static_cast<const PxU8 *>(desc.samples.data);
    for (std::size_t i = 0; i < count; ++i) {
        // Samples are copied one at a time because the caller's stride may be larger than a
        // sample; the stored copy is tightly packed.
        std::memcpy(&m_samples[i], source + i * desc.samples.stride, sizeof(PxHeightFieldSample));
    }
    m_bullet_heights.resize(count);
    // There are no earlier bounds to widen yet, so they are set outright.
    refresh_bullet_heights(true);
}

void HeightFieldImpl::refresh_bullet_heights(bool shrink_bounds)
{
    // Needs at least one sample. The whole field is scanned, even after a small change.
    PxReal lo = m_samples[0].height, hi = lo;
    for (PxU32 r = 0; r < m_rows; ++r) {
        for (PxU32 c = 0; c < m_columns; ++c) {
            const PxReal h = m_samples[static_cast<std::size_t>(r) * m_columns + c].height;
            // Transposes the grid so that rows run fastest: with 3 rows and 4 columns, sample (1,
            // 2) moves from index 1 * 4 + 2 = 6 to 2 * 3 + 1 = 7.
            m_bullet_heights[static_cast<std::size_t>(c) * m_rows + r] = h;
            lo = std::min(lo, h);
            hi = std::max(hi, h);
        }
    }
    if (shrink_bounds) {
        m_min_height = lo;
        m_max_height = hi;
    } else {
        // Without shrinking the range can only widen, so it still covers heights that have since
        // been overwritten.
        m_min_height = std::min(m_min_height, lo);
        m_max_height = std::max(m_max_height, hi);
    }
}

PxU32 HeightFieldImpl::saveCells(void *destination, PxU32 destination_size) const
{
    // A destination that is too small gets a truncated copy, which may end inside a sample; the
    // return value tells how much was written.
    const std::size_t bytes = std::min<std::size_t>(destination_size, m_samples.size() * sizeof(PxHeightFieldSample));
    std::memcpy(destination, m_samples.data(), bytes);
    return static_cast<PxU32>(bytes);
}

bool HeightFieldImpl::modifySamples(PxI32 start_column, PxI32 start_row, const PxHeightFieldDesc &desc,
                                    bool shrink_bounds)
{
    // The sums are made in 64 bits because in 32 bits a start of 2 plus 4294967295 rows would wrap
    // to 1 and pass. Nothing is written unless the whole block fits.
    if (!desc.samples.data || desc.samples.stride < sizeof(PxHeightFieldSample) || start_column < 0 || start_row < 0 ||
        static_cast<PxU64>(start_row) + desc.nbRows > m_rows ||
        static_cast<PxU64>(start_column) + desc.nbColumns > m_columns) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxHeightField::modifySamples: the block does not fit the field");
        return false;
    }
    const PxU8 *source = static_cast<const PxU8 *>(desc.samples.data);
    for (PxU32 r = 0; r < desc.nbRows; ++r) {
        for (PxU32 c = 0; c < desc.nbColumns; ++c) {
            std::memcpy(&m_samples[static_cast<std::size_t>(start_row + r) * m_columns + (start_column + c)],
                        source + (static_cast<std::size_t>(r) * desc.nbColumns + c) * desc.samples.stride,
                        sizeof(PxHeightFieldSample));
        }
    }
    refresh_bullet_heights(shrink_bounds);
    return true;
}

PxReal HeightFieldImpl::getHeight(PxReal x, PxReal z) const
{
    // Clamping lets NaN through, and converting it to an integer below would be undefined.
    if (!std::isfinite(x) || !std::isfinite(z)) {
        return 0.0f;
    }
    const PxReal last_row = static_cast<PxReal>(m_rows - 1), last_column = static_cast<PxReal>(m_columns - 1);
    x = std::clamp(x, 0.0f, last_row);
    z = std::clamp(z, 0.0f, last_column);
    // x counts rows and z columns, in sample units. The last cell also takes the far edge: with 5
    // rows, x = 4 gives r = 3 and u = 1. Needs at least two rows and two columns, or the
    // subtraction wraps.
    const PxU32 r = std::min(static_cast<PxU32>(x), m_rows - 2), c = std::min(static_cast<PxU32>(z), m_columns - 2);
    const PxReal u = x - static_cast<PxReal>(r), v = z - static_cast<PxReal>(c);
    const PxReal h00 = getSample(r, c).height, h10 = getSample(r + 1, c).height;
    const PxReal h01 = getSample(r, c + 1).height, h11 = getSample(r + 1, c + 1).height;
    // The cell's diagonal runs from (1, 0) to (0, 1), or from (0, 0) to (1, 1) with the tessellation flag (as
    // PxMeshQuery::getTriangle cuts it).
    if (getSample(r, c).tessFlag()) {
        // The diagonal matters: with h00 = 0, h10 = 4, h01 = 8, h11 = 0 at u = 0.75, v = 0.5, this
        // cut gives 3 - 2 = 1, while the other gives 2 + 2 = 4.
        return u >= v ? h00 + (h10 - h00) * u + (h11 - h10) * v : h00 + (h01 - h00) * v + (h11 - h01) * u;
    }
    return u + v <= 1.0f ? h00 + (h10 - h00) * u + (h01 - h00) * v
                         : h11 + (h01 - h11) * (1.0f - u) + (h10 - h11) * (1.0f - v);
}

PxU16 HeightFieldImpl::getTriangleMaterialIndex(PxU32 triangle) const
{
    const PxU32 cell = triangle / 2;
    // Fewer than two columns would make the cell width below zero and divide by it.
    if (m_columns < 2 || cell >= (m_rows - 1) * (m_columns - 1)) {
        return 0xffff;
    }
    // Two triangles per cell, cells row by row: with 5 columns, triangle 13 is cell 6, at row 1,
    // column 2, and being odd takes materialIndex1. Only the low seven bits are the index.
    const PxHeightFieldSample &s = getSample(cell / (m_columns - 1), cell % (m_columns - 1));
    return static_cast<PxU16>((triangle % 2 == 0 ? s.materialIndex0 : s.materialIndex1) & 0x7f);
}

void HeightFieldImpl::release_reference()
{
    if (--m_references == 0) {
        --m_physics.m_height_fields;
        px_delete(this);
    }
}

} // namespace ironfern::px_detail
