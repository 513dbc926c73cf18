#include "physics/broadphase.h"

#include "foundation/float4.h"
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
constexpr u32 NO_SLOT = 0xffffffffu;
// The largest wrapped grid that gets a table of slots (256 KB of u32).
constexpr i64 CELL_TABLE_LIMIT = 65536;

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
      m_cell_map(allocator), m_live(allocator), m_cell_table(allocator)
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
    if (i64(m_grid_size) * m_grid_size <= CELL_TABLE_LIMIT) {
        m_cell_table.resize(u32(m_grid_size * m_grid_size));
        for (u32 &slot : m_cell_table)
            slot = NO_SLOT;
    }
}

BroadphaseCellKey Broadphase::cell_of(const Vector3 &position, f32 radius) const
{
    return {wrap_cell(cell_coordinate(position.x - radius, m_cell_size), m_grid_size),
            wrap_cell(cell_coordinate(position.y - radius, m_cell_size), m_grid_size)};
}

u32 Broadphase::cell_slot(BroadphaseCellKey key) const
{
    const u32 slot = m_cell_map.find(key);
    return slot == m_cell_map.END ? NO_SLOT : m_cell_map.value(slot);
}

u32 Broadphase::lookup_slot(i32 x, i32 y) const
{
    if (!m_cell_table.empty())
        return m_cell_table[u32(x * m_grid_size + y)];
    return cell_slot({x, y});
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
    if (!m_cell_table.empty())
        m_cell_table[u32(key.x * m_grid_size + key.y)] = slot;
    return slot;
}

void Broadphase::remove_first(Array<BroadphaseCellEntry> &list, u32 id)
{
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i].id == id) {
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
    m_cells[slot].push_back({position.x, position.y, position.z, radius, id});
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
        remove_first(m_cells[lookup_slot(old_key.x, old_key.y)], id);
        m_cells[new_slot].push_back({position.x, position.y, position.z, e.radius, id});
    } else {
        for (BroadphaseCellEntry &c : m_cells[lookup_slot(old_key.x, old_key.y)]) {
            if (c.id == id) {
                c.x = position.x, c.y = position.y, c.z = position.z;
                break;
            }
        }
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
    const u32 slot = lookup_slot(key.x, key.y);
    remove_first(m_cells[slot], id);
    if (m_cells[slot].empty()) {
        m_cell_map.remove(key);
        if (!m_cell_table.empty())
            m_cell_table[u32(key.x * m_grid_size + key.y)] = NO_SLOT;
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
    for (i32 i = 0, x = wx; i < nx; ++i, x = x + 1 == n ? 0 : x + 1) {
        for (i32 j = 0, y = wy; j < ny; ++j, y = y + 1 == n ? 0 : y + 1) {
            const u32 slot = lookup_slot(x, y);
            if (slot == NO_SLOT)
                continue;
            for (const BroadphaseCellEntry &e : m_cells[slot]) {
                const f32 dx = p.x - e.x, dy = p.y - e.y, dz = p.z - e.z;
                // Strict, so spheres that only touch are not reported.
                if (std::sqrt(dx * dx + dy * dy + dz * dz) < r + e.radius)
                    out.push_back(m_entries[e.id]);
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

struct SweepKey {
    f32 k0;
    i32 index;
};

// The key's bits turned so that unsigned order is the order of the floats; -0 is read as +0, which it equals.
u32 ordered_bits(f32 k)
{
    if (k == 0.0f)
        k = 0.0f;
    u32 u;
    std::memcpy(&u, &k, 4);
    return u & 0x80000000u ? ~u : u | 0x80000000u;
}

// Sorts keys by k0 into out with a radix sort (four byte-wide passes), which keeps equal keys in their input order,
// that is by point index. The sweep only asks for the keys in order; fixing the order of ties this way makes the
// pairs the same on every platform, where each standard library's unstable sort would order them its own way.
void radix_sort_keys(const SweepKey *keys, u32 n, SweepKey *out, SweepKey *spare)
{
    u32 counts[4][256] = {};
    for (u32 i = 0; i < n; ++i) {
        const u32 b = ordered_bits(keys[i].k0);
        ++counts[0][b & 0xff];
        ++counts[1][(b >> 8) & 0xff];
        ++counts[2][(b >> 16) & 0xff];
        ++counts[3][b >> 24];
    }
    const SweepKey *from = keys;
    SweepKey *to = spare, *other = out;
    for (u32 pass = 0; pass < 4; ++pass) {
        u32 sum = 0;
        for (u32 &c : counts[pass]) {
            const u32 here = c;
            c = sum;
            sum += here;
        }
        for (u32 i = 0; i < n; ++i)
            to[counts[pass][(ordered_bits(from[i].k0) >> (8 * pass)) & 0xff]++] = from[i];
        from = to;
        std::swap(to, other);
    }
    // Four passes end in out.
}

// Sorted records as columns, with four spare lanes past the last: a block of four may read over it, and the lanes'
// keys (+infinity) end every window.
struct SweepColumns {
    const f32 *k0, *k1, *k2;
    const i32 *indices;
};

// d & MAGNITUDE_BITS is |d|, and |d| < w says -w < d < w for every d that is not a NaN (differences of finite
// values never are).
alignas(16) constexpr u32 MAGNITUDE_BITS[4] = {0x7fffffffu, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu};

// A mean window of this many records or more is swept in strips.
constexpr u32 STRIP_WINDOW = 32;

// Appends the pairs of record i with the later records of its window (those with q.k0 - p.k0 < w, a leading run as
// keys ascend), four at a time, ending with the first block that leaves the window: the four spare lanes after the
// records always do. Pairs go straight into out's block at size, which grows (by its rule) only when a block's pairs
// might not fit; out's own size is left behind until the caller sets it. Most blocks of four hold no pair at all.
[[gnu::always_inline]] inline void sweep_record(const SweepColumns c, u32 i, float4 width, float4 magnitude_bits,
                                                Array<BroadphasePair> &out, u32 &size, u32 &capacity,
                                                BroadphasePair *&pairs)
{
    const float4 p0 = float4::splat(c.k0[i]), p1 = float4::splat(c.k1[i]), p2 = float4::splat(c.k2[i]);
    const i32 first = c.indices[i];
    for (u32 j = i + 1;; j += 4) {
        const u32 inside = cmp_lt(float4::load_unaligned(c.k0 + j) - p0, width).sign_bits();
        const float4 d1 = (float4::load_unaligned(c.k1 + j) - p1) & magnitude_bits;
        const float4 d2 = (float4::load_unaligned(c.k2 + j) - p2) & magnitude_bits;
        const u32 hits = inside & cmp_lt(max(d1, d2), width).sign_bits();
        if (hits != 0) {
            if (size + 4 > capacity) {
                out.resize(size);
                out.grow(size + 4);
                pairs = out.data(), capacity = out.capacity();
            }
            for (u32 bits = hits; bits != 0; bits &= bits - 1)
                pairs[size++] = {first, c.indices[j + u32(__builtin_ctz(bits))]};
        }
        if (inside != 0xf)
            break;
    }
}

// Wide windows are cut down by strips along the second coordinate, at least twice the width wide. Each record lives
// in the strip of its second coordinate and is also a guest of the neighbouring strip when it lies within the width
// of their border (with a margin, so rounding never leaves a guest out). A pair then meets in the home strip of its
// earlier record: the later one is at home there or a guest. Each strip keeps the sorted order, so every record's
// pairs come out in that order, and the runs are put in the order of their first records at the end. False (nothing
// written) when the coordinates spread too far for strip borders to be placed exactly enough.
bool sweep_in_strips(const SweepColumns &c, u32 n, u64 window_total, f32 w, Allocator &scratch,
                     Array<BroadphasePair> &out)
{
    f64 low = DBL_MAX, high = -DBL_MAX;
    for (u32 i = 0; i < n; ++i)
        low = std::min(low, f64(c.k1[i])), high = std::max(high, f64(c.k1[i]));
    const f64 margin = f64(w) * 1.001;
    if (!(high - low < f64(w) * 1.0e6))
        return false;
    // Strips enough for windows of about four records each, one block, at most 64.
    u32 strips = u32(std::min<u64>(64, window_total / (u64(n) * 4)));
    strips = std::min<u32>(strips, u32(std::max(1.0, std::floor((high - low) / (2.0 * margin)))));
    if (strips < 2)
        return false;
    const f64 strip_width = (high - low) / strips;

    Array<u32> home(scratch), guest(scratch), starts(scratch);
    home.resize(n);
    guest.resize(n);
    starts.resize(strips + 1);
    for (u32 &s : starts)
        s = 0;
    const u32 NONE = 0xffffffffu;
    for (u32 i = 0; i < n; ++i) {
        const f64 at = f64(c.k1[i]) - low;
        const u32 s = std::min(strips - 1, u32(at / strip_width));
        home[i] = s;
        guest[i] = s > 0 && at - s * strip_width < margin              ? s - 1
                   : s + 1 < strips && (s + 1) * strip_width - at < margin ? s + 1
                                                                          : NONE;
        ++starts[s + 1];
        if (guest[i] != NONE)
            ++starts[guest[i] + 1];
    }
    // Each strip's records are followed by four spare lanes whose keys end every window.
    for (u32 s = 0; s < strips; ++s)
        starts[s + 1] += starts[s] + 4;
    const u32 total = starts[strips];
    Array<f32> columns(scratch);
    columns.resize(3 * total);
    Array<i32> indices(scratch);
    indices.resize(total);
    Array<u32> ranks(scratch), fill(scratch);
    ranks.resize(total);
    fill.resize(strips);
    f32 *k0 = columns.data(), *k1 = k0 + total, *k2 = k1 + total;
    for (u32 s = 0; s < strips; ++s) {
        fill[s] = starts[s];
        for (u32 at = starts[s + 1] - 4; at < starts[s + 1]; ++at)
            k0[at] = INFINITY, k1[at] = k2[at] = 0.0f, indices[at] = -1, ranks[at] = NONE;
    }
    for (u32 i = 0; i < n; ++i) {
        for (const u32 s : {home[i], guest[i]}) {
            if (s == NONE)
                continue;
            const u32 at = fill[s]++;
            k0[at] = c.k0[i], k1[at] = c.k1[i], k2[at] = c.k2[i], indices[at] = c.indices[i], ranks[at] = i;
        }
    }
    const SweepColumns strip_columns{k0, k1, k2, indices.data()};

    const float4 width = float4::splat(w), magnitude_bits = float4::load_bits(MAGNITUDE_BITS);
    Array<BroadphasePair> found(scratch);
    u32 size = 0, capacity = 0;
    BroadphasePair *pairs = nullptr;
    Array<u32> run_start(scratch), run_count(scratch);
    run_start.resize(n);
    run_count.resize(n);
    for (u32 s = 0; s < strips; ++s) {
        for (u32 e = starts[s], stop = starts[s + 1] - 4; e < stop; ++e) {
            const u32 rank = ranks[e];
            if (home[rank] != s)
                continue;
            run_start[rank] = size;
            sweep_record(strip_columns, e, width, magnitude_bits, found, size, capacity, pairs);
            run_count[rank] = size - run_start[rank];
        }
    }
    if (size == 0)
        return true;
    const u32 first = out.size();
    out.resize(first + size);
    BroadphasePair *to = out.data() + first;
    for (u32 i = 0; i < n; ++i) {
        const BroadphasePair *from = pairs + run_start[i];
        for (u32 k = 0; k < run_count[i]; ++k)
            *to++ = from[k];
    }
    return true;
}

// Writes the sorted record at of the key's point: the key, the point's other two coordinates and its index.
inline void write_column_record(const Vector3 *points, i32 axis, const SweepKey &key, u32 at, f32 *k0, f32 *k1,
                                f32 *k2, i32 *indices)
{
    const Vector3 &p = points[key.index];
    k0[at] = key.k0;
    k1[at] = axis == 1 ? p.z : p.y;
    k2[at] = axis == 1 ? p.x : p.z;
    indices[at] = key.index;
}

// Sorts the n finite keys (between low and high, low < high) into the columns, equal keys in index order. The keys
// are first dealt into n buckets by their place between low and high, in input order; an insertion sort then only
// moves keys within their bucket, which costs little while the buckets are sparsely filled. When they are crowded
// (keys clustered or repeated) the radix sort is used instead, so the cost never grows quadratic.
void sort_into_columns(const Vector3 *points, i32 axis, const SweepKey *keys, u32 n, f32 low, f32 high,
                       Allocator &scratch, f32 *k0, f32 *k1, f32 *k2, i32 *indices)
{
    // A key's bucket only has to grow with the key; the arithmetic in f64 can neither overflow nor meet a NaN.
    const f64 base = f64(low), scale = f64(n) / (f64(high) - base);
    Array<u32> buckets(scratch), starts(scratch);
    buckets.resize(n);
    starts.resize(n);
    std::memset(starts.data(), 0, u64(n) * sizeof(u32));
    // The shifts an insertion sort may need: the pairs of keys that share a bucket.
    u64 shifts = 0;
    for (u32 i = 0; i < n; ++i) {
        const u32 b = u32(std::min(f64(n - 1), (f64(keys[i].k0) - base) * scale));
        buckets[i] = b;
        shifts += starts[b]++;
    }
    u32 sum = 0;
    for (u32 &c : starts) {
        const u32 here = c;
        c = sum;
        sum += here;
    }
    if (shifts > u64(n) * 4) {
        Array<SweepKey> sorted(scratch), spare(scratch);
        sorted.resize(n);
        spare.resize(n);
        radix_sort_keys(keys, n, sorted.data(), spare.data());
        for (u32 i = 0; i < n; ++i)
            write_column_record(points, axis, sorted[i], i, k0, k1, k2, indices);
        return;
    }
    for (u32 i = 0; i < n; ++i)
        write_column_record(points, axis, keys[i], starts[buckets[i]]++, k0, k1, k2, indices);
    // Strictly less moves a key back, so equal keys keep their order.
    for (u32 i = 1; i < n; ++i) {
        const f32 key = k0[i];
        if (!(key < k0[i - 1]))
            continue;
        const f32 a = k1[i], b = k2[i];
        const i32 index = indices[i];
        u32 j = i;
        do {
            k0[j] = k0[j - 1], k1[j] = k1[j - 1], k2[j] = k2[j - 1], indices[j] = indices[j - 1];
            --j;
        } while (j > 0 && key < k0[j - 1]);
        k0[j] = key, k1[j] = a, k2[j] = b, indices[j] = index;
    }
}

// Sweeps every record's window. Kept out of line so that the loop's values stay in registers.
[[gnu::noinline]] void sweep_whole(const SweepColumns c, u32 n, f32 w, Array<BroadphasePair> &out)
{
    const float4 width = float4::splat(w), magnitude_bits = float4::load_bits(MAGNITUDE_BITS);
    u32 size = out.size(), capacity = out.capacity();
    BroadphasePair *pairs = out.data();
    for (u32 i = 0; i < n; ++i)
        sweep_record(c, i, width, magnitude_bits, out, size, capacity, pairs);
    out.resize(size);
}

} // namespace

void find_intersecting_pairs(const Vector3 *points, u32 count, f32 distance, i32 axis, Array<BroadphasePair> &out)
{
    const f32 w = distance + distance;
    if (count < 2 || !(w > 0.0f))
        return;
    TempAllocator scratch;
    Array<SweepKey> unsorted(scratch);
    unsorted.resize(count);
    u32 n = 0;
    f32 low = FLT_MAX, high = -FLT_MAX;
    for (u32 i = 0; i < count; ++i) {
        const Vector3 &p = points[i];
        // A non-finite coordinate never compares below the width, so such a point pairs with nothing; leaving it
        // out keeps the sort's ordering strict.
        if (!finite_point(p))
            continue;
        const f32 k = axis == 1 ? p.y : p.x;
        unsorted[n++] = {k, i32(i)};
        low = std::min(low, k), high = std::max(high, k);
    }
    if (n < 2)
        return;
    // The sorted records as columns, four spare lanes past the end so a block of four may read over it.
    Array<f32> columns(scratch);
    columns.resize(3 * (n + 4));
    Array<i32> indices(scratch);
    indices.resize(n + 4);
    f32 *k0 = columns.data(), *k1 = k0 + n + 4, *k2 = k1 + n + 4;
    if (low < high) {
        sort_into_columns(points, axis, unsorted.data(), n, low, high, scratch, k0, k1, k2, indices.data());
    } else {
        // Every key is the same: index order is the sorted order.
        for (u32 i = 0; i < n; ++i)
            write_column_record(points, axis, unsorted[i], i, k0, k1, k2, indices.data());
    }
    // The spare lanes' keys are beyond every window, so a sweep runs into them and stops.
    for (u32 i = n; i < n + 4; ++i)
        k0[i] = INFINITY, k1[i] = k2[i] = 0.0f, indices[i] = -1;
    const SweepColumns all{k0, k1, k2, indices.data()};
    // The mean window decides whether strips pay: a narrow one is swept whole. Every sixteenth record's window is
    // enough to tell.
    u64 sampled = 0;
    u32 samples = 0;
    for (u64 i = 0; i < n; i += 16, ++samples)
        sampled += u64(std::lower_bound(k0 + i + 1, k0 + n, k0[i] + w) - (k0 + i + 1));
    if (sampled >= u64(samples) * STRIP_WINDOW && sweep_in_strips(all, n, sampled * n / samples, w, scratch, out))
        return;
    sweep_whole(all, n, w, out);
}

} // namespace ironfern
