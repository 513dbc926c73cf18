/*
 * Answers point and polygon queries on a navigation mesh held as one flat blob: a header, then
 * polygons, vertices and a bounding-box tree. Data enters through construct(), which runs check()
 * once; the queries index the arrays without testing them again, so the blob must stay unchanged
 * while it is in use. Queries that take a world point carry it into mesh space with the inverse
 * transform, work there, and those that return a point carry it back with the forward one. The
 * tree only narrows down candidates; polygon_distance() decides between them. The obstruction bits
 * are the state that set_obstructed() changes and update_polygon() obeys when it picks a
 * neighbour.
 */
#include "physics/navigation_mesh.h"

#include "foundation/allocator.h"
#include "foundation/log.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace ironfern {
// Named, not anonymous: unity builds share one translation unit among the library's sources.
namespace navigation_mesh_detail {

constexpr const char *CATEGORY = "NavigationMesh";
constexpr f32 BOX_TOLERANCE = 0.001f;
// How much farther outside a neighbour the point may lie than outside the current polygon and
// still have update_polygon() cross over.
constexpr f32 NEIGHBOUR_MARGIN = 0.1f;
// Compared with the length of an unnormalised cross product, which is twice the area of the
// triangle of slots 0-2, not a distance.
constexpr f64 SMALLEST_NORMAL = 1e-4;

alignas(4) constexpr NavigationMeshData EMPTY_DATA = {0, 0, 0};

inline Vector3 sub(const Vector3 &a, const Vector3 &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vector3 add(const Vector3 &a, const Vector3 &b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vector3 scale(const Vector3 &a, f32 s) { return {a.x * s, a.y * s, a.z * s}; }
inline f32 dot(const Vector3 &a, const Vector3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vector3 cross(const Vector3 &a, const Vector3 &b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline f32 length(const Vector3 &a) { return std::sqrt(dot(a, a)); }

// Row vector times matrix: the translation sits in elements 12 to 14, and no division by w takes
// place.
inline Vector3 transform_point(const Vector3 &p, const Matrix4x4 &m)
{
    const f32 *r = m.m;
    return {p.x * r[0] + p.y * r[4] + p.z * r[8] + r[12], p.x * r[1] + p.y * r[5] + p.z * r[9] + r[13],
            p.x * r[2] + p.y * r[6] + p.z * r[10] + r[14]};
}

// Leaves out the translation, as a direction must not shift. The length still follows any scale in
// the matrix.
inline Vector3 rotate_vector(const Vector3 &p, const Matrix4x4 &m)
{
    const f32 *r = m.m;
    return {p.x * r[0] + p.y * r[4] + p.z * r[8], p.x * r[1] + p.y * r[5] + p.z * r[9],
            p.x * r[2] + p.y * r[6] + p.z * r[10]};
}

// Used vertex slots: up to the first NONE, at least 3 (check() made slots 0-2 used).
inline u32 used_slots(const NavigationPolygon &polygon)
{
    u32 n = 3;
    while (n < 6 && polygon.vertices[n] != NAVIGATION_NONE)
        ++n;
    return n;
}

// Takes slots 0-2 only, so further corners are assumed to lie in the same plane. The result is not
// normalised, and its direction follows the winding, on which outside_edge() relies.
inline Vector3 plane_normal(const NavigationPolygon &polygon, const Vector3 *vertices)
{
    const Vector3 &k = vertices[polygon.vertices[0]];
    return cross(sub(vertices[polygon.vertices[1]], k), sub(vertices[polygon.vertices[2]], k));
}

// The point dropped onto the plane through k with normal n; a degenerate plane (n = 0) leaves it where it is
// rather than turning it into NaN.
inline Vector3 onto_plane(const Vector3 &p, const Vector3 &k, const Vector3 &n)
{
    const f32 nn = dot(n, n);
    if (nn == 0.0f)
        return p;
    // Dividing by n·n instead of normalising saves a square root. With k = (0,0,0), n = (0,0,2)
    // and p = (1,1,3) the factor is -6/4 = -1.5, which moves p by (0,0,-3) to (1,1,0).
    return add(p, scale(n, dot(sub(k, p), n) / nn));
}

// True when p lies beyond edge a-b as seen along n; a point exactly on the edge counts as inside.
// For a = (0,0,0), b = (1,0,0), n = (0,0,1), the point (0.5,-1,0) gives +1 and is outside, while
// (0.2,0.2,0) gives -0.2. Height along n does not matter.
inline bool outside_edge(const Vector3 &p, const Vector3 &a, const Vector3 &b, const Vector3 &n)
{
    return dot(n, cross(sub(p, a), sub(b, a))) > 0.0f;
}

// The tree link of an inner node as the index past its subtree, without negating INT_MIN.
inline u64 escape_of(i32 link) { return link == NAVIGATION_ESCAPE_END ? 0x80000000ull : u64(-i64(link)); }

} // namespace navigation_mesh_detail

namespace nmd = navigation_mesh_detail;

const NavigationMeshData *NavigationMeshData::empty() { return &nmd::EMPTY_DATA; }

// Returns null for a usable blob, otherwise the reason for refusal. The order matters: alignment
// and size come before the header is read, and the total size before the arrays are touched.
const char *NavigationMeshData::check(const void *data, u64 size)
{
    using ull = unsigned long long;
    if (reinterpret_cast<uintptr_t>(data) % 4 != 0)
        return format_message("the data at %p is not 4-byte aligned", data);
    if (size < NAVIGATION_HEADER_SIZE)
        return format_message("%llu bytes cannot hold the %u-byte header", ull(size), NAVIGATION_HEADER_SIZE);
    NavigationMeshData h;
    std::memcpy(&h, data, NAVIGATION_HEADER_SIZE);
    // With at most 65535 elements the highest index is 65534, so 0xffff stays free to mean none.
    if (h.polygon_count > 0xffffu || h.vertex_count > 0xffffu)
        return format_message("%u polygons and %u vertices pass the limit of 65535", h.polygon_count,
                              h.vertex_count);
    // 64-bit sums of 32-bit counts cannot wrap.
    const u64 needed = NAVIGATION_HEADER_SIZE + u64(h.polygon_count) * NAVIGATION_POLYGON_SIZE +
                       u64(h.vertex_count) * NAVIGATION_VERTEX_SIZE + u64(h.node_count) * NAVIGATION_NODE_SIZE;
    // For 2 polygons, 4 vertices and 3 nodes, 12 + 48 + 48 + 60 = 168 bytes are needed. A larger
    // blob is accepted and the surplus ignored.
    if (needed > size)
        return format_message("%u polygons, %u vertices and %u nodes need %llu bytes, %llu present", h.polygon_count,
                              h.vertex_count, h.node_count, ull(needed), ull(size));
    const NavigationMeshData &mesh = *static_cast<const NavigationMeshData *>(data);
    const NavigationPolygon *polygons = mesh.polygons();
    for (u32 p = 0; p < h.polygon_count; ++p) {
        const NavigationPolygon &polygon = polygons[p];
        bool ended = false;
        for (u32 s = 0; s < 6; ++s) {
            const u16 v = polygon.vertices[s];
            if (v == NAVIGATION_NONE) {
                if (s < 3)
                    return format_message("polygon %u leaves vertex slot %u unused", p, s);
                // Vertex slots after the first unused one are not range-checked, because
                // used_slots() stops there and they are not read as corners.
                ended = true;
            } else if (!ended && v >= h.vertex_count) {
                return format_message("polygon %u names vertex %u of %u", p, v, h.vertex_count);
            }
            const u16 b = polygon.neighbours[s];
            if (b != NAVIGATION_NONE && b >= h.polygon_count)
                return format_message("polygon %u names neighbour %u of %u", p, b, h.polygon_count);
            // The crossing of an edge is found through its vertex slot, which must therefore be used.
            if (b != NAVIGATION_NONE && ended)
                return format_message("polygon %u has neighbour %u across unused slot %u", p, b, s);
        }
    }
    const NavigationNode *nodes = mesh.nodes();
    for (u32 i = 0; i < h.node_count; ++i) {
        const i32 link = nodes[i].link;
        // The sign tells the node kinds apart: zero or more is a leaf naming a polygon, negative
        // is an inner node holding the index at which to resume when its subtree is skipped. An
        // escape past the last node is allowed and ends the walk.
        if (link >= 0) {
            if (u32(link) >= h.polygon_count)
                return format_message("node %u names polygon %d of %u", i, link, h.polygon_count);
        } else if (nmd::escape_of(link) <= i) {
            // An escape at or before its own node would walk the tree for ever.
            return format_message("node %u escapes back to node %llu", i, ull(nmd::escape_of(link)));
        }
    }
    return nullptr;
}

// Keeps a pointer to data instead of copying it, so the caller's blob must outlive this object or
// its destroy(). A refused blob gives false, but the object is still fully set up as an empty
// mesh; null data gives the same empty mesh and true. A mesh already constructed needs destroy()
// first, as the array pointers are overwritten here.
bool NavigationMesh::construct(Allocator &allocator, const Matrix4x4 &transform, const void *data, u64 size,
                               const char *owner)
{
    bool taken = true;
    m_data = NavigationMeshData::empty();
    if (data) {
        if (const char *error = NavigationMeshData::check(data, size)) {
            log_error(nmd::CATEGORY,
                      format_message("The navigation mesh of `%s` is not used: %s", owner ? owner : "?", error));
            taken = false;
        } else {
            m_data = static_cast<const NavigationMeshData *>(data);
        }
    }
    tag = NAVIGATION_MESH_TAG_VALUE;
    m_transform = transform;
    m_inverse_transform = Matrix4x4::inverse(transform);
    m_allocator = &allocator;
    const u32 p = m_data->polygon_count;
    m_obstruction = nullptr;
    m_records = nullptr;
    if (p) {
        // One bit per polygon, rounded up to whole words: 33 polygons take (33 + 31) / 32 = 2
        // words. Zeroed, so the mesh starts with nothing obstructed.
        const u32 words = (p + 31) / 32;
        m_obstruction = static_cast<u32 *>(allocator.allocate(u64(words) * 4, 4).pointer);
        std::memset(m_obstruction, 0, u64(words) * 4);
        m_records = static_cast<NavigationSearchRecord *>(
            allocator.allocate(u64(p) * sizeof(NavigationSearchRecord), alignof(NavigationSearchRecord)).pointer);
        std::memset(static_cast<void *>(m_records), 0, u64(p) * sizeof(NavigationSearchRecord));
    }
    m_search_counter = 0;
    return taken;
}

// Frees the two arrays but not the blob, which belongs to the caller. The pointers are cleared
// afterwards, so a second call frees nothing, and m_data falls back to the empty mesh.
void NavigationMesh::destroy()
{
    if (m_allocator) {
        if (m_records)
            m_allocator->deallocate(m_records);
        if (m_obstruction)
            m_allocator->deallocate(m_obstruction);
    }
    m_records = nullptr;
    m_obstruction = nullptr;
    m_data = NavigationMeshData::empty();
    tag = 0;
}

Vector3 NavigationMesh::to_mesh_space(const Vector3 &world) const
{
    return nmd::transform_point(world, m_inverse_transform);
}

// Expects the point in mesh space. It splits the distance into the height over the plane and the
// gap to the outline within that plane. For the triangle (0,0,0), (1,0,0), (0,1,0) and the point
// (0.5,-1,2), plane is 2 and outside is 1. An invalid polygon yields FLT_MAX twice, so it loses a
// comparison with a real distance.
NavigationPolygonDistance NavigationMesh::polygon_distance(const Vector3 &point, i32 polygon) const
{
    if (!valid_polygon(polygon))
        return {FLT_MAX, FLT_MAX};
    const NavigationPolygon &poly = m_data->polygons()[polygon];
    const Vector3 *vertices = m_data->vertices();
    const Vector3 n = nmd::plane_normal(poly, vertices);
    const Vector3 projected = nmd::onto_plane(point, vertices[poly.vertices[0]], n);
    NavigationPolygonDistance result = {0.0f, nmd::length(nmd::sub(point, projected))};
    const u32 slots = nmd::used_slots(poly);
    for (u32 s = 0; s < slots; ++s) {
        const Vector3 &a = vertices[poly.vertices[s]];
        // The last used slot closes the outline back to slot 0.
        const Vector3 &b = vertices[poly.vertices[s + 1 < slots ? s + 1 : 0]];
        if (!nmd::outside_edge(projected, a, b, n))
            continue;
        const Vector3 ab = nmd::sub(b, a);
        f32 t = nmd::dot(nmd::sub(projected, a), ab) / nmd::dot(ab, ab);
        // Limits the foot of the perpendicular to the edge itself, so a point past a corner is
        // measured to that corner.
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
        const f32 d = nmd::length(nmd::sub(projected, nmd::add(a, nmd::scale(ab, t))));
        if (d > result.outside)
            result.outside = d;
    }
    return result;
}

i32 NavigationMesh::find_polygon(const Vector3 &point) const
{
    const Vector3 p = to_mesh_space(point);
    const NavigationNode *nodes = m_data->nodes();
    const u64 count = m_data->node_count;
    f32 best = FLT_MAX;
    i32 result = -1;
    u64 i = 0;
    while (i < count) {
        const NavigationNode &node = nodes[i];
        const bool accepted = node.min_x < p.x + nmd::BOX_TOLERANCE && p.x - nmd::BOX_TOLERANCE < node.max_x &&
                              node.min_y < p.y + nmd::BOX_TOLERANCE && p.y - nmd::BOX_TOLERANCE < node.max_y;
        if (node.link >= 0) {
            if (accepted) {
                const NavigationPolygonDistance d = polygon_distance(p, node.link);
                const f32 c = d.outside + d.plane;
                // Strictly less, so on a tie the polygon met first in tree order stays.
                if (c < best) {
                    best = c;
                    result = node.link;
                }
            }
            ++i;
        } else {
            // Inner nodes are stored ahead of their subtree: i + 1 descends into it, the escape
            // index jumps past it. As check() demands escapes beyond their own node, i grows at
            // each step and the loop ends.
            i = accepted ? i + 1 : nmd::escape_of(node.link);
        }
    }
    return result;
}

// Same walk as find_polygon(), but boxes are pruned by distance, so a point beside the mesh still
// gets an answer.
i32 NavigationMesh::find_nearest_polygon(const Vector3 &point) const
{
    const Vector3 p = to_mesh_space(point);
    const NavigationNode *nodes = m_data->nodes();
    const u64 count = m_data->node_count;
    f32 best = FLT_MAX;
    i32 result = -1;
    u64 i = 0;
    while (i < count) {
        const NavigationNode &node = nodes[i];
        const f32 dx = p.x < node.min_x ? node.min_x - p.x : (p.x > node.max_x ? p.x - node.max_x : 0.0f);
        const f32 dy = p.y < node.min_y ? node.min_y - p.y : (p.y > node.max_y ? p.y - node.max_y : 0.0f);
        // Compares the x/y gap to the box with the best total so far: with best at 3, a box 4 away
        // in x is skipped along with its subtree. This relies on the boxes enclosing the polygons
        // beneath them.
        const bool rejected = std::sqrt(dx * dx + dy * dy) >= best;
        if (node.link >= 0) {
            if (!rejected) {
                const NavigationPolygonDistance d = polygon_distance(p, node.link);
                const f32 c = d.outside + d.plane;
                if (c < best) {
                    best = c;
                    result = node.link;
                }
            }
            ++i;
        } else {
            i = rejected ? nmd::escape_of(node.link) : i + 1;
        }
    }
    return result;
}

// The plain average of the corners, in mesh space, unlike vertex_position(), which answers in
// world space.
Vector3 NavigationMesh::polygon_center(i32 polygon) const
{
    if (!valid_polygon(polygon))
        return {0.0f, 0.0f, 0.0f};
    const NavigationPolygon &poly = m_data->polygons()[polygon];
    const Vector3 *vertices = m_data->vertices();
    const u32 slots = nmd::used_slots(poly);
    Vector3 sum = {0.0f, 0.0f, 0.0f};
    for (u32 s = 0; s < slots; ++s)
        sum = nmd::add(sum, vertices[poly.vertices[s]]);
    return nmd::scale(sum, 1.0f / f32(slots));
}

// Works in mesh space and does not validate the polygon; callers must. Edges are handled in slot
// order, each seeing the point as the previous one left it.
bool NavigationMesh::clamp_to_edges(Vector3 &p, u32 polygon) const
{
    const NavigationPolygon &poly = m_data->polygons()[polygon];
    const Vector3 *vertices = m_data->vertices();
    const Vector3 n = nmd::plane_normal(poly, vertices);
    const u32 slots = nmd::used_slots(poly);
    bool moved = false;
    for (u32 s = 0; s < slots; ++s) {
        const Vector3 &a = vertices[poly.vertices[s]];
        const Vector3 &b = vertices[poly.vertices[s + 1 < slots ? s + 1 : 0]];
        // Outside needs a != b, so the division below has a non-zero length.
        if (!nmd::outside_edge(p, a, b, n))
            continue;
        const Vector3 ab = nmd::sub(b, a);
        // Lands on the line through the edge, which also removes any height: (0.5,-1,2) against
        // the edge (0,0,0) to (1,0,0) becomes (0.5,0,0). A point outside no edge keeps its height.
        p = nmd::add(a, nmd::scale(ab, nmd::dot(nmd::sub(p, a), ab) / nmd::dot(ab, ab)));
        moved = true;
    }
    return moved;
}

bool NavigationMesh::constrain_to_polygon(Vector3 &point, i32 polygon) const
{
    if (!valid_polygon(polygon))
        return false;
    Vector3 p = to_mesh_space(point);
    const bool moved = clamp_to_edges(p, u32(polygon));
    point = nmd::transform_point(p, m_transform);
    return moved;
}

// Drops the point onto the unbounded plane of the polygon, so the result may lie beyond its edges.
// An invalid polygon returns the point unchanged.
Vector3 NavigationMesh::project_to_polygon(const Vector3 &point, i32 polygon) const
{
    if (!valid_polygon(polygon))
        return point;
    const NavigationPolygon &poly = m_data->polygons()[polygon];
    const Vector3 *vertices = m_data->vertices();
    const Vector3 p = nmd::onto_plane(to_mesh_space(point), vertices[poly.vertices[0]],
                                      nmd::plane_normal(poly, vertices));
    return nmd::transform_point(p, m_transform);
}

// Follows a moving point: crosses to at most one neighbour per call, holds the point at the edges,
// then sets it on the surface. The result says whether the edges pushed the point back, not
// whether polygon changed. An invalid polygon leaves all three arguments as they were.
bool NavigationMesh::update_polygon(Vector3 &point, i32 &polygon, Vector3 &normal) const
{
    if (!valid_polygon(polygon))
        return false;
    Vector3 p = to_mesh_space(point);
    const f32 w = polygon_distance(p, polygon).outside;
    bool moved = false;
    if (w > 0.0f) {
        const NavigationPolygon &poly = m_data->polygons()[polygon];
        // The margin applies only until a first neighbour is taken; after that the smallest
        // outside wins. With w = 0.5, a neighbour at 0.55 is below 0.6 and taken, and a later one
        // at 0.3 replaces it.
        f32 threshold = w + nmd::NEIGHBOUR_MARGIN;
        i32 chosen = polygon;
        for (u32 s = 0; s < 6; ++s) {
            const u16 b = poly.neighbours[s];
            // An obstructed neighbour is passed over; if no other qualifies, the point is clamped
            // to the edges of the current polygon.
            if (b == NAVIGATION_NONE || obstructed(b))
                continue;
            const f32 o = polygon_distance(p, b).outside;
            if (o < threshold) {
                chosen = b;
                threshold = o;
            }
        }
        polygon = chosen;
        moved = clamp_to_edges(p, u32(chosen));
    }
    // Fetched afresh, since polygon may now name the neighbour.
    const NavigationPolygon &poly = m_data->polygons()[polygon];
    const Vector3 *vertices = m_data->vertices();
    const Vector3 n = nmd::plane_normal(poly, vertices);
    const f64 n_length = std::sqrt(f64(n.x) * n.x + f64(n.y) * n.y + f64(n.z) * n.z);
    Vector3 unit = {0.0f, 0.0f, 0.0f};
    // A nearly flat-out triangle has no dependable direction: the point is then not dropped onto
    // the plane and the normal comes back as zero.
    if (n_length >= nmd::SMALLEST_NORMAL) {
        unit = nmd::scale(n, f32(1.0 / n_length));
        p = nmd::add(p, nmd::scale(unit, nmd::dot(nmd::sub(vertices[poly.vertices[0]], p), unit)));
    }
    point = nmd::transform_point(p, m_transform);
    normal = nmd::rotate_vector(unit, m_transform);
    return moved;
}

// The box is in mesh space and travels with the transform that places it. With no polygons it
// stays inverted, min above max, which callers can test for.
NavigationLocalBounds NavigationMesh::local_bounds() const
{
    NavigationLocalBounds bounds = {m_transform, {FLT_MAX, FLT_MAX, FLT_MAX}, {-FLT_MAX, -FLT_MAX, -FLT_MAX}};
    const NavigationPolygon *polygons = m_data->polygons();
    const Vector3 *vertices = m_data->vertices();
    for (u32 i = 0; i < m_data->polygon_count; ++i)
        for (u32 s = 0; s < 3; ++s) {
            const Vector3 &v = vertices[polygons[i].vertices[s]];
            bounds.min = {std::fmin(bounds.min.x, v.x), std::fmin(bounds.min.y, v.y), std::fmin(bounds.min.z, v.z)};
            bounds.max = {std::fmax(bounds.max.x, v.x), std::fmax(bounds.max.y, v.y), std::fmax(bounds.max.z, v.z)};
        }
    return bounds;
}

// Writes one entry per used slot, so out needs room for 6. An invalid polygon returns 0 and writes
// nothing.
u32 NavigationMesh::polygon_vertices(i32 polygon, u16 *out) const
{
    if (!valid_polygon(polygon))
        return 0;
    const NavigationPolygon &poly = m_data->polygons()[polygon];
    const u32 slots = nmd::used_slots(poly);
    for (u32 s = 0; s < slots; ++s)
        out[s] = poly.vertices[s];
    return slots;
}

// Slots without a neighbour are written too, as NAVIGATION_NONE, so that out[s] stays paired with
// slot s of polygon_vertices().
u32 NavigationMesh::polygon_neighbours(i32 polygon, u16 *out) const
{
    if (!valid_polygon(polygon))
        return 0;
    const NavigationPolygon &poly = m_data->polygons()[polygon];
    const u32 slots = nmd::used_slots(poly);
    for (u32 s = 0; s < slots; ++s)
        out[s] = poly.neighbours[s];
    return slots;
}

// On false, out_world is left untouched.
bool NavigationMesh::vertex_position(i32 vertex, Vector3 &out_world) const
{
    if (vertex < 0 || u32(vertex) >= m_data->vertex_count)
        return false;
    out_world = nmd::transform_point(m_data->vertices()[vertex], m_transform);
    return true;
}

bool NavigationMesh::is_obstructed(i32 polygon) const { return valid_polygon(polygon) && obstructed(u32(polygon)); }

void NavigationMesh::set_obstructed(i32 polygon, bool value)
{
    if (!valid_polygon(polygon))
        return;
    // Polygon 37 is bit 5 of word 1.
    const u32 bit = 1u << (u32(polygon) % 32);
    u32 &word = m_obstruction[u32(polygon) / 32];
    word = value ? (word | bit) : (word & ~bit);
}

} // namespace ironfern
