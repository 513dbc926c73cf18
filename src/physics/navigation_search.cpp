/*
 * Finds polygon paths with a best-first search and turns a finished path into the edges it
 * crosses. search seeds the open list with the start, pops the entry of lowest estimate, closes
 * its polygon and offers a cost to each unobstructed neighbour; the parent links written on the
 * way are then walked back and reversed into path. The per-polygon records belong to the mesh and
 * are reused by successive searches, so the counter must advance before a record is stamped.
 * funnel works on a path alone and touches no records.
 */
#include "physics/navigation_search.h"

#include "foundation/min_heap.h"
#include "foundation/temp_allocator.h"
#include "physics/navigation_mesh.h"

#include <cfloat>
#include <cmath>

namespace ironfern {
namespace navigation_search_detail {

inline f32 distance(const Vector3 &a, const Vector3 &b)
{
    const f32 x = a.x - b.x, y = a.y - b.y, z = a.z - b.z;
    return std::sqrt(x * x + y * y + z * z);
}

// The slot after s on the polygon's ring of used slots.
inline u32 next_slot(const NavigationPolygon &polygon, u32 s)
{
    // Slot 5 is tested first so that vertices[6] is not read. A quad uses slots 0 to 3, so slot 3
    // leads back to 0.
    return s == 5 || polygon.vertices[s + 1] == NAVIGATION_NONE ? 0 : s + 1;
}

// The first neighbour slot of polygon that holds b, or 6.
inline u32 slot_towards(const NavigationPolygon &polygon, u16 b)
{
    u32 s = 0;
    // 6 means not found. search passes a neighbour it has just read from the same polygon and so
    // cannot get 6; funnel has to test for it.
    while (s < 6 && polygon.neighbours[s] != b)
        ++s;
    return s;
}

inline f32 open_estimate(const NavigationOpenEntry &e) { return e.estimate; }

} // namespace navigation_search_detail

namespace nsd = navigation_search_detail;

void navigation_open_push(Array<NavigationOpenEntry> &heap, NavigationOpenEntry entry)
{
    // Push and pop must use the same key, or the heap order breaks.
    min_heap_push(heap, entry, nsd::open_estimate);
}

NavigationOpenEntry navigation_open_pop(Array<NavigationOpenEntry> &heap)
{
    return min_heap_pop(heap, nsd::open_estimate);
}

bool NavigationMesh::search(i32 start, const Vector3 &start_point, i32 goal, const Vector3 &goal_point,
                            const NavigationSearchParameters &parameters, Array<i32> &path)
{
    ++m_search_counter;
    if (!valid_polygon(start))
        return false;
    const u32 stamp = m_search_counter;
    const NavigationPolygon *polygons = m_data->polygons();
    const Vector3 *vertices = m_data->vertices();
    NavigationSearchRecord *records = m_records;

    records[start] = {stamp, -1, 0.0f, 0, start_point};
    // Declared before the list that draws on it, so it is destroyed after the list.
    TempAllocator scratch;
    Array<NavigationOpenEntry> open(scratch);
    navigation_open_push(open, {nsd::distance(start_point, goal_point), start});
    i32 best = -1;
    f32 best_distance = FLT_MAX;
    u32 expanded = 0;
    i32 result = -1;
    bool found = false;
    while (!open.empty() && expanded < parameters.max_expanded) {
        const i32 o = navigation_open_pop(open).polygon;
        // Tested on popping, not on first touch, so a cheaper way into the goal can still win
        // while it waits in the list. The test precedes the cost limit, which therefore does not
        // apply to the goal.
        if (o == goal) {
            result = o;
            found = true;
            break;
        }
        NavigationSearchRecord &current = records[o];
        // A polygon is pushed again whenever its cost drops; the older entries surface later and
        // are dropped here without counting towards max_expanded.
        if (current.closed)
            continue;
        current.closed = 1;
        ++expanded;
        if (current.cost > parameters.max_cost)
            continue;
        // The closed polygon whose entry point lies nearest the goal point ends a partial path; on
        // a tie the one closed first stays.
        const f32 d = nsd::distance(current.entry, goal_point);
        if (d < best_distance) {
            best = o;
            best_distance = d;
        }
        const NavigationPolygon &poly = polygons[o];
        for (u32 s = 0; s < 6; ++s) {
            const u16 b = poly.neighbours[s];
            if (b == NAVIGATION_NONE || obstructed(b))
                continue;
            NavigationSearchRecord &next = records[b];
            // First touch in this search. FLT_MAX lets the first offer win, and the entry point is
            // fixed here: a cheaper parent found later changes cost and parent only.
            if (next.stamp != stamp) {
                next.stamp = stamp;
                next.cost = FLT_MAX;
                next.closed = 0;
                if (i32(b) == goal) {
                    next.entry = goal_point;
                } else {
                    // The first slot holding b, which is at most s.
                    u32 slot = nsd::slot_towards(poly, b);
                    slot = slot < s ? slot : s;
                    const Vector3 &a = vertices[poly.vertices[slot]];
                    const Vector3 &c = vertices[poly.vertices[nsd::next_slot(poly, slot)]];
                    next.entry = {(a.x + c.x) * 0.5f, (a.y + c.y) * 0.5f, (a.z + c.z) * 0.5f};
                }
            }
            if (next.closed)
                continue;
            const f32 c = current.cost + nsd::distance(current.entry, next.entry);
            // With current.cost 4 and 3 between the entry points, c is 7: it replaces a cost of 9,
            // but not one of 7.
            if (c < next.cost) {
                next.cost = c;
                next.parent = o;
                navigation_open_push(open, {c + nsd::distance(next.entry, goal_point), i32(b)});
            }
        }
    }
    if (!found)
        result = best;
    // Nothing was closed within the limits: there is no path to walk back.
    if (result < 0)
        return false;
    // Parents always point at polygons closed earlier in this search, so the walk ends at the start; the bound
    // only guards against records left from a search whose stamp the counter has wrapped back to.
    path.push_back(result);
    for (u32 steps = 0; result != start && steps < m_data->polygon_count; ++steps) {
        result = records[result].parent;
        if (!valid_polygon(result))
            break;
        path.push_back(result);
    }
    // The whole array, as callers that pass one already holding entries rely on.
    for (u32 i = 0, j = path.size() - 1; i < j; ++i, --j) {
        const i32 t = path[i];
        path[i] = path[j];
        path[j] = t;
    }
    return found;
}

bool NavigationMesh::search_polygons(i32 start, i32 goal, const NavigationSearchParameters &parameters,
                                     Array<i32> &path)
{
    // For a goal of -1 polygon_center gives zero, so the partial path heads for the mesh origin.
    return search(start, polygon_center(start), goal, polygon_center(goal), parameters, path);
}

i32 NavigationMesh::funnel(u32 count, const u16 *path, u16 *first, u16 *second) const
{
    if (count == 0)
        return -1;
    const NavigationPolygon *polygons = m_data->polygons();
    if (path[0] >= m_data->polygon_count)
        return -1;
    for (u32 k = 1; k < count; ++k) {
        const u16 a = path[k - 1];
        const u16 b = path[k];
        const NavigationPolygon &poly = polygons[a];
        // NAVIGATION_NONE would match a border edge in slot_towards, so it is ruled out first.
        // Later path entries need no range check, as they must appear among the previous polygon's
        // neighbours.
        const u32 j = b == NAVIGATION_NONE ? 6 : nsd::slot_towards(poly, b);
        if (j == 6)
            return -1;
        // For vertices 7, 8, 9 and the neighbour in slot 2, second gets 9 and first gets 7.
        // Portals written before a failing pair stay in the arrays.
        second[k - 1] = poly.vertices[j];
        first[k - 1] = poly.vertices[nsd::next_slot(poly, j)];
    }
    return i32(count - 1);
}

} // namespace ironfern
