// A small spatial index for game logic, apart from the simulation: spheres (position, radius, an opaque object) in a
// uniform grid over x and y whose cell coordinates wrap modulo the grid size, with only the occupied cells kept (in
// a hash map), so memory follows the number of occupied cells and not the extent of the world. Each sphere is filed
// under the cell of its lower corner; a query looks one cell further on the low side, which finds every sphere whose
// radius is at most the one given at construction.
//
// Each cell keeps its entries' positions and radii next to their ids, so a query reads one list per cell. While the
// wrapped grid has at most 65,536 cells (expected counts up to about 13,000) a table with one slot per wrapped cell
// mirrors the map, and queries look cells up there instead of hashing each key.
//
// Ids and positions come from scripts, so they are not trusted: move and remove refuse an id that is not live, and
// add, move and the constructor refuse non-finite values and radii that are not above 0 (each with a warning under
// "Broadphase"); the answers say whether the call was taken. query skips a non-finite or negative query.
//
// find_intersecting_pairs is a sort-and-sweep over points that reports the pairs closer than twice a distance on
// every axis.
//
// Main thread only; no locks.
#pragma once

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/math_types.h"
#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 BROADPHASE_INVALID_ID = 0xffffffffu;

struct BroadphaseEntry {
    void *object;
    Vector3 position;
    f32 radius;
};

struct BroadphaseCellKey {
    i32 x, y;
    bool operator==(const BroadphaseCellKey &) const = default;
};

// MurmurHash2 over the key's 8 bytes (x then y), seed 0.
struct BroadphaseCellKeyHash : KeyEquality {
    static u32 hash(const BroadphaseCellKey &key);
};

// An entry as filed in its cell: its sphere beside its id.
struct BroadphaseCellEntry {
    f32 x, y, z, radius;
    u32 id;
};

struct BroadphasePair {
    i32 first, second;
};

class Broadphase {
public:
    // radius: the largest radius every query is sure to find (half the cell size); a non-finite radius or one not
    // above 0 is refused with a warning and 1 used. expected count sets the grid size; below 0 counts as 0.
    Broadphase(Allocator &allocator, f32 radius, i32 expected_count);
    Broadphase(const Broadphase &) = delete;
    Broadphase &operator=(const Broadphase &) = delete;

    // The new id, or BROADPHASE_INVALID_ID (nothing added) for a non-finite position or a radius not above 0.
    u32 add(void *object, const Vector3 &position, f32 radius);
    // False (nothing changed) for an id that is not live or a non-finite position.
    bool move(u32 id, const Vector3 &position);
    // False for an id that is not live.
    bool remove(u32 id);
    // Appends the live entries whose sphere overlaps the query sphere (strictly), cell by cell.
    void query(const Vector3 &position, f32 radius, Array<BroadphaseEntry> &out);
    // Appends every live entry in id order. Sorts the free ids ascending, so the highest free id is reused next.
    void all(Array<BroadphaseEntry> &out);

    bool is_live(u32 id) const { return id < m_entries.size() && m_live[id]; }
    const BroadphaseEntry &entry(u32 id) const { return m_entries[id]; }
    f32 cell_size() const { return m_cell_size; }
    i32 grid_size() const { return m_grid_size; }
    // Occupied cells and the slot a cell's list lives in (0xffffffff when the cell is not in the map).
    u32 cell_count() const { return m_cell_map.size(); }
    u32 cell_slot(BroadphaseCellKey key) const;
    BroadphaseCellKey cell_of(const Vector3 &position, f32 radius) const;

    // (int) powf(expected * 0.1, 0.77), at least 1.
    static i32 grid_size_for(i32 expected_count);

private:
    u32 find_or_create_cell(BroadphaseCellKey key);
    static void remove_first(Array<BroadphaseCellEntry> &list, u32 id);
    // The slot of a wrapped cell, or 0xffffffff when it is not occupied.
    u32 lookup_slot(i32 x, i32 y) const;

    f32 m_cell_size;
    i32 m_grid_size;
    Array<BroadphaseEntry> m_entries;
    Array<u32> m_free_ids;
    Array<Array<BroadphaseCellEntry>> m_cells;
    Array<u32> m_free_cells;
    HashMap<BroadphaseCellKey, u32, BroadphaseCellKeyHash> m_cell_map;
    Array<u8> m_live; // per entry id: between add and remove
    Array<u32> m_cell_table; // slot per wrapped cell (x * N + y) when the grid is small enough, else empty
};

// Appends the pairs of points whose coordinates differ by less than 2 x distance on every axis, each pair once,
// the first element earlier along the sweep axis (0: x, 1: y; anything else is taken as 0), points at the same place
// on it in index order.
void find_intersecting_pairs(const Vector3 *points, u32 count, f32 distance, i32 axis, Array<BroadphasePair> &out);

} // namespace ironfern
