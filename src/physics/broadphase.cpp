#include "physics/broadphase.h"

#include "foundation/log.h"
#include "foundation/murmur_hash.h"
#include "foundation/temp_allocator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace ironfern {

namespace {

constexpr const char *BROADPHASE_CATEGORY = "Broadphase";

bool finite_point(const Vector3 &p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// A non-negative remainder, so negative cell coordinates wrap like positive ones.
i32 wrap_cell(i64 c, i32 n)
{
    i64 r = c % n;
    return i32(r < 0 ? r + n : r);
}

// floor(v / cell) for a finite v; huge quotients are clamped so the cast stays defined (they only pick a wrapped
// cell, and queries that wide visit every cell anyway).
i64 cell_coordinate(f32 v, f32 cell_size)
{
    const f64 q = std::floor(f64(v) / f64(cell_size));
    return i64(std::clamp(q, -9.0e15, 9.0e15));
}

} // namespace

u32 BroadphaseCellKeyHash::hash(const BroadphaseCellKey &key)
{
    u8 bytes[8];
    const u32 x = u32(key.x), y = u32(key.y);
    for (u32 i = 0; i < 4; ++i) {
        bytes[i] = u8(x >> (8 * i));
        bytes[4 + i] = u8(y >> (8 * i));
    }
    return murmur_hash_32(bytes, 8, 0);
}

i32 Broadphase::grid_size_for(i32 expected_count)
{
    const f32 e = f32(expected_count < 0 ? 0 : expected_count);
    const i32 n = i32(powf(e * 0.1f, 0.77f));
    return n < 2 ? 1 : n;
}

Broadphase::Broadphase(Allocator &allocator, f32 radius, i32 expected_count)
    : m_entries(allocator), m_free_ids(allocator), m_cells(allocator), m_free_cells(allocator),
      m_cell_map(allocator), m_live(allocator)
{
    if (!(std::isfinite(radius) && radius > 0.0f)) {
        log_warning(BROADPHASE_CATEGORY,
                    format_message("Radius %g is not a positive finite number; using 1", double(radius)));
        radius = 1.0f;
    }
    if (expected_count < 0) {
        log_warning(BROADPHASE_CATEGORY, format_message("Expected count %d is negative; using 0", expected_count));
        expected_count = 0;
    }
    m_cell_size = radius + radius;
    m_grid_size = grid_size_for(expected_count);
}

BroadphaseCellKey Broadphase::cell_of(const Vector3 &position, f32 radius) const
{
    return {wrap_cell(cell_coordinate(position.x - radius, m_cell_size), m_grid_size),
            wrap_cell(cell_coordinate(position.y - radius, m_cell_size), m_grid_size)};
}

u32 Broadphase::cell_slot(BroadphaseCellKey key) const
{
    const u32 slot = m_cell_map.find(key);
    return slot == m_cell_map.END ? 0xffffffffu : m_cell_map.value(slot);
}

u32 Broadphase::find_or_create_cell(BroadphaseCellKey key)
{
    const u32 found = m_cell_map.find(key);
    if (found != m_cell_map.END)
        return m_cell_map.value(found);
    u32 slot;
    if (!m_free_cells.empty()) {
        slot = m_free_cells.back();
        m_free_cells.pop_back();
    } else {
        slot = m_cells.size();
        m_cells.resize(slot + 1);
    }
    m_cell_map.get_or_insert(key) = slot;
    return slot;
}

void Broadphase::remove_first(Array<u32> &list, u32 id)
{
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i] == id) {
            for (u32 j = i + 1; j < list.size(); ++j)
                list[j - 1] = list[j];
            list.pop_back();
            return;
        }
    }
}

u32 Broadphase::add(void *object, const Vector3 &position, f32 radius)
{
    if (!finite_point(position) || !(std::isfinite(radius) && radius > 0.0f)) {
        log_warning(BROADPHASE_CATEGORY,
                    format_message("Entry at (%g, %g, %g) with radius %g refused: position and radius must be finite "
                                   "and the radius above 0",
                                   double(position.x), double(position.y), double(position.z), double(radius)));
        return BROADPHASE_INVALID_ID;
    }
    const u32 slot = find_or_create_cell(cell_of(position, radius));
    u32 id;
    if (!m_free_ids.empty()) {
        id = m_free_ids.back();
        m_free_ids.pop_back();
    } else {
        id = m_entries.size();
        m_entries.resize(id + 1);
        m_live.push_back(0);
    }
    m_entries[id] = {object, position, radius};
    m_live[id] = 1;
    m_cells[slot].push_back(id);
    return id;
}

bool Broadphase::move(u32 id, const Vector3 &position)
{
    if (!is_live(id)) {
        log_warning(BROADPHASE_CATEGORY, format_message("Cannot move entry %u: no such entry", id));
        return false;
    }
    if (!finite_point(position)) {
        log_warning(BROADPHASE_CATEGORY, format_message("Cannot move entry %u to (%g, %g, %g): not finite", id,
                                                        double(position.x), double(position.y), double(position.z)));
        return false;
    }
    BroadphaseEntry &e = m_entries[id];
    const BroadphaseCellKey old_key = cell_of(e.position, e.radius);
    const BroadphaseCellKey new_key = cell_of(position, e.radius);
    if (!(old_key == new_key)) {
        const u32 new_slot = find_or_create_cell(new_key);
        // The old cell stays in the map even when emptied; only remove releases cells.
        remove_first(m_cells[cell_slot(old_key)], id);
        m_cells[new_slot].push_back(id);
    }
    e.position = position;
    return true;
}

bool Broadphase::remove(u32 id)
{
    if (!is_live(id)) {
        log_warning(BROADPHASE_CATEGORY, format_message("Cannot remove entry %u: no such entry", id));
        return false;
    }
    const BroadphaseEntry &e = m_entries[id];
    const BroadphaseCellKey key = cell_of(e.position, e.radius);
    const u32 slot = cell_slot(key);
    remove_first(m_cells[slot], id);
    if (m_cells[slot].empty()) {
        m_cell_map.remove(key);
        m_free_cells.push_back(slot);
    }
    m_live[id] = 0;
    m_free_ids.push_back(id);
    return true;
}

void Broadphase::query(const Vector3 &p, f32 r, Array<BroadphaseEntry> &out)
{
    if (!finite_point(p) || !(std::isfinite(r) && r >= 0.0f) || m_cell_map.empty())
        return;
    const i32 n = m_grid_size;
    const i64 x0 = cell_coordinate(p.x - r, m_cell_size) - 1, x1 = cell_coordinate(p.x + r, m_cell_size);
    const i64 y0 = cell_coordinate(p.y - r, m_cell_size) - 1, y1 = cell_coordinate(p.y + r, m_cell_size);
    const i32 nx = i32(std::min<i64>(n, x1 - x0 + 1)), ny = i32(std::min<i64>(n, y1 - y0 + 1));
    const i32 wx = wrap_cell(x0, n), wy = wrap_cell(y0, n);
    for (i32 i = 0; i < nx; ++i) {
        for (i32 j = 0; j < ny; ++j) {
            const u32 found = m_cell_map.find({(wx + i) % n, (wy + j) % n});
            if (found == m_cell_map.END)
                continue;
            const Array<u32> &ids = m_cells[m_cell_map.value(found)];
            for (u32 id : ids) {
                const BroadphaseEntry &e = m_entries[id];
                const f32 dx = p.x - e.position.x, dy = p.y - e.position.y, dz = p.z - e.position.z;
                const f32 reach = r + e.radius;
                // Strict, so spheres that only touch are not reported.
                if (std::sqrt(dx * dx + dy * dy + dz * dz) < reach)
                    out.push_back(e);
            }
        }
    }
}

void Broadphase::all(Array<BroadphaseEntry> &out)
{
    std::sort(m_free_ids.begin(), m_free_ids.end());
    for (u32 id = 0; id < m_entries.size(); ++id)
        if (m_live[id])
            out.push_back(m_entries[id]);
}

namespace {

struct SweepRecord {
    f32 k0, k1, k2;
    i32 index;
};

} // namespace

void find_intersecting_pairs(const Vector3 *points, u32 count, f32 distance, i32 axis, Array<BroadphasePair> &out)
{
    if (count < 2)
        return;
    TempAllocator scratch;
    Array<SweepRecord> records(scratch);
    records.resize(count + 1);
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) {
        const Vector3 &p = points[i];
        // A non-finite coordinate never compares below the width, so such a point pairs with nothing; leaving it
        // out keeps the sort's ordering strict.
        if (!finite_point(p))
            continue;
        records[n++] = axis == 1 ? SweepRecord{p.y, p.z, p.x, i32(i)} : SweepRecord{p.x, p.y, p.z, i32(i)};
    }
    records[n] = {FLT_MAX, 0.0f, 0.0f, -1};
    std::sort(records.begin(), records.begin() + n,
              [](const SweepRecord &a, const SweepRecord &b) { return a.k0 < b.k0; });
    const f32 w = distance + distance;
    if (!(w > 0.0f))
        return;
    const SweepRecord *sentinel = &records[n];
    for (u32 i = 0; i < n; ++i) {
        const SweepRecord &p = records[i];
        // The sentinel's key ends the window for every finite width; the address test covers a width so large that
        // FLT_MAX minus a key falls below it.
        const SweepRecord *end = &p + 1;
        while (end != sentinel && end->k0 - p.k0 < w)
            ++end;
        // Room for the whole window, then every record is written and kept only when it pairs: the test is then no
        // branch, which matters as most records of a window fail it.
        u32 size = out.size();
        out.resize(size + u32(end - &p - 1));
        BroadphasePair *pairs = out.data();
        for (const SweepRecord *q = &p + 1; q != end; ++q) {
            const f32 d1 = q->k1 - p.k1, d2 = q->k2 - p.k2;
            pairs[size] = {p.index, q->index};
            size += u32((-w < d1) & (d1 < w) & (-w < d2) & (d2 < w));
        }
        out.resize(size);
    }
}

} // namespace ironfern
