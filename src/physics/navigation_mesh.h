// Where agents may walk: convex polygons of three to six vertices in the mesh's own space (z up), the adjacency of
// their edges and a flat pre-order bounding-box tree over their x/y extents, read in place from a blob produced off
// line (NavigationMeshData), plus the run-time state a NavigationMesh adds over it: a placement, one obstruction bit
// per polygon and the per-polygon records the path search works in (navigation_search.h).
//
// The blob comes from game data, so construct checks it once against the bytes present before anything is
// allocated from its counts; a blob that fails is logged under "NavigationMesh" with its owner's name and replaced
// by the empty mesh. Past that point every walk and lookup may trust the blob. Polygon and vertex indices given to
// the operations below are not trusted: out of range, queries answer -1, false, zero or nothing and writers do
// nothing.
//
// Main thread only (a search writes the mesh's records, so one search at a time per mesh).
#pragma once

#include "foundation/math_types.h"
#include "foundation/types.h"
#include "physics/navigation_search.h"

namespace ironfern {

class Allocator;
template <class T> class Array;

inline constexpr u32 NAVIGATION_MESH_TAG_VALUE = 0x4760754eu;
inline constexpr u16 NAVIGATION_NONE = 0xffffu;
inline constexpr u32 NAVIGATION_HEADER_SIZE = 12;
inline constexpr u32 NAVIGATION_POLYGON_SIZE = 24;
inline constexpr u32 NAVIGATION_VERTEX_SIZE = 12;
inline constexpr u32 NAVIGATION_NODE_SIZE = 20;
// The tree link of an inner node whose subtree reaches the end of the array.
inline constexpr i32 NAVIGATION_ESCAPE_END = i32(0x80000000u);

struct NavigationPolygon {
    u16 vertices[6];   // the first NAVIGATION_NONE ends the list; slots 0-2 always used
    u16 neighbours[6]; // polygon across edge i (slot i to slot i + 1, the last used slot back to 0), or NONE
};

struct NavigationNode {
    f32 min_x, min_y, max_x, max_y;
    i32 link; // >= 0: leaf of that polygon; < 0: inner node, -link the index past its subtree
};

static_assert(sizeof(NavigationPolygon) == NAVIGATION_POLYGON_SIZE && sizeof(NavigationNode) == NAVIGATION_NODE_SIZE);

// The blob's header; polygons, vertices (f32 x, y, z) and nodes follow it back to back. Only ever seen through a
// pointer to bytes that check() admitted (or the empty blob).
struct NavigationMeshData {
    u32 polygon_count;
    u32 vertex_count;
    u32 node_count;

    const NavigationPolygon *polygons() const
    {
        return reinterpret_cast<const NavigationPolygon *>(reinterpret_cast<const u8 *>(this) + NAVIGATION_HEADER_SIZE);
    }
    const Vector3 *vertices() const { return reinterpret_cast<const Vector3 *>(polygons() + polygon_count); }
    const NavigationNode *nodes() const { return reinterpret_cast<const NavigationNode *>(vertices() + vertex_count); }

    // The blob with all counts 0.
    static const NavigationMeshData *empty();
    // Null when the size bytes at data form a blob every reader may trust; otherwise why not (a format_message
    // text: use it at once). data must be 4-byte aligned.
    static const char *check(const void *data, u64 size);
};

struct NavigationPolygonDistance {
    f32 outside; // from the polygon's border, in its plane
    f32 plane;   // from its plane
};

struct NavigationLocalBounds {
    Matrix4x4 transform;
    Vector3 min, max;
};

class NavigationMesh {
public:
    NavigationMesh() = default;
    NavigationMesh(const NavigationMesh &) = delete;
    NavigationMesh &operator=(const NavigationMesh &) = delete;

    // Places the mesh over size bytes at data (null: the empty blob). A blob that fails NavigationMeshData::check is
    // logged with owner (a name for the message) and the empty blob used instead; answers whether data was taken.
    // The data must outlive the mesh. The mesh must be new or destroyed.
    bool construct(Allocator &allocator, const Matrix4x4 &transform, const void *data, u64 size, const char *owner);
    // Frees the records and obstruction bits; the blob stays its owner's. Safe on a mesh never constructed.
    void destroy();

    // --- Queries (points in world space unless said) -----------------------------------------------------------
    i32 find_polygon(const Vector3 &point) const;
    // -1 only for an empty mesh.
    i32 find_nearest_polygon(const Vector3 &point) const;
    // point in mesh space; {FLT_MAX, FLT_MAX} for a polygon out of range.
    NavigationPolygonDistance polygon_distance(const Vector3 &point, i32 polygon) const;
    // Mean of the used vertices, mesh space; zero for a polygon out of range.
    Vector3 polygon_center(i32 polygon) const;
    // Pulls the point inside each edge line it is outside of, in slot order; answers whether it moved.
    bool constrain_to_polygon(Vector3 &point, i32 polygon) const;
    // Onto the polygon's plane; the point unchanged for a polygon out of range.
    Vector3 project_to_polygon(const Vector3 &point, i32 polygon) const;
    // Follows a moving point across edges into unobstructed neighbours, keeps it on the plane and gives the plane's
    // world normal; answers whether the point was pulled back inside. Nothing changes for a polygon out of range.
    bool update_polygon(Vector3 &point, i32 &polygon, Vector3 &normal) const;
    // Over the vertices in slots 0-2 of every polygon; min > max for an empty mesh.
    NavigationLocalBounds local_bounds() const;

    // --- Path search (navigation_search.cpp; points in mesh space) ----------------------------------------------
    // Appends the path (start first) to path, which callers pass empty: what it held comes back reversed behind the
    // path. True when the goal was reached; goal -1 asks for the partial path towards goal_point. False with
    // nothing appended when no polygon could be closed (start out of range, max expanded 0, max cost below 0).
    bool search(i32 start, const Vector3 &start_point, i32 goal, const Vector3 &goal_point,
                const NavigationSearchParameters &parameters, Array<i32> &path);
    bool search_polygons(i32 start, i32 goal, const NavigationSearchParameters &parameters, Array<i32> &path);
    // The count - 1 portals (shared edges) of a polygon path: vertex indices in first and second (room for
    // count - 1 each); -1 for an empty path, a polygon out of range or a pair that does not share an edge.
    i32 funnel(u32 count, const u16 *path, u16 *first, u16 *second) const;

    // --- Accessors -----------------------------------------------------------------------------------------------
    u32 polygon_count() const { return m_data->polygon_count; }
    u32 vertex_count() const { return m_data->vertex_count; }
    // Writes the used vertex indices (up to 6) and answers their count; 0 for a polygon out of range.
    u32 polygon_vertices(i32 polygon, u16 *out) const;
    // The neighbour across each used edge (NAVIGATION_NONE for a border); the count, 0 when out of range.
    u32 polygon_neighbours(i32 polygon, u16 *out) const;
    // False for a vertex out of range.
    bool vertex_position(i32 vertex, Vector3 &out_world) const;
    bool is_obstructed(i32 polygon) const;
    void set_obstructed(i32 polygon, bool obstructed);

    const Matrix4x4 &transform() const { return m_transform; }
    const Matrix4x4 &inverse_transform() const { return m_inverse_transform; }
    const NavigationMeshData &data() const { return *m_data; }
    u32 search_counter() const { return m_search_counter; }
    const NavigationSearchRecord *search_records() const { return m_records; }
    Vector3 to_mesh_space(const Vector3 &world) const;

    u32 tag = 0;

private:
    bool valid_polygon(i32 polygon) const { return polygon >= 0 && u32(polygon) < m_data->polygon_count; }
    bool obstructed(u32 polygon) const { return (m_obstruction[polygon / 32] >> (polygon % 32)) & 1u; }
    bool clamp_to_edges(Vector3 &p, u32 polygon) const;

    Matrix4x4 m_transform = Matrix4x4::identity();
    Matrix4x4 m_inverse_transform = Matrix4x4::identity();
    Allocator *m_allocator = nullptr;
    u32 *m_obstruction = nullptr; // ceil(P / 32) words
    const NavigationMeshData *m_data = NavigationMeshData::empty();
    NavigationSearchRecord *m_records = nullptr; // P records
    u32 m_search_counter = 0;
};

} // namespace ironfern
