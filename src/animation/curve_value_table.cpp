/*
 * Stores curve values and their u64 keys in one byte array, 12 bytes an entry: n f32 values, then
 * n keys in matching order. find halves the key range, so it needs the keys ascending; the
 * constructor copies them in the order given.
 */
#include "animation/animation_pose.h"

#include <cstring>

namespace ironfern {

CurveValueTable::CurveValueTable(Allocator &allocator) : m_bytes(allocator) {}

CurveValueTable::CurveValueTable(Allocator &allocator, u32 n, const u64 *keys) : m_bytes(allocator)
{
    if (n == 0)
        return;
    m_bytes.resize(n * 12);
    std::memset(m_bytes.data(), 0, u64(n) * 4);
    std::memcpy(m_bytes.data() + u64(n) * 4, keys, u64(n) * 8);
}

f32 CurveValueTable::value(u32 i) const
{
    f32 v;
    std::memcpy(&v, m_bytes.data() + u64(i) * 4, 4);
    return v;
}

void CurveValueTable::set_value(u32 i, f32 value) { std::memcpy(m_bytes.data() + u64(i) * 4, &value, 4); }

u64 CurveValueTable::key(u32 i) const
{
    // With 3 entries the keys start at byte 12, not a multiple of 8, so they are copied out
    // instead of read through a u64 pointer.
    u64 k;
    std::memcpy(&k, m_bytes.data() + u64(count()) * 4 + u64(i) * 8, 8);
    return k;
}

CurveValueTable::Found CurveValueTable::find(u64 key) const
{
    u32 lo = 0, hi = count();
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        const u64 k = this->key(mid);
        if (k == key)
            return {true, value(mid)};
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return {false, 0.0f};
}

bool CurveValueTable::find_components(u32 object_id, u32 property_id, u32 n, Array<f32> &out) const
{
    out.resize(0);
    for (u32 c = 0; c < n; ++c) {
        const Found f = find(curve_key(object_id, property_id, c));
        if (!f.found) {
            // All or nothing: one missing component also drops the values already gathered.
            out.resize(0);
            return false;
        }
        out.push_back(f.value);
    }
    return true;
}

void CurveValueTable::resize(u32 n)
{
    const u32 old = count();
    if (n <= old)
        return;
    // Going from 2 to 3 entries moves the keys from bytes 8-23 to 12-27; the ranges overlap, hence
    // the memmove.
    m_bytes.resize(n * 12);
    u8 *b = m_bytes.data();
    // Keys first (they move right, past where the grown value block ends), then the new zeros.
    std::memmove(b + u64(n) * 4, b + u64(old) * 4, u64(old) * 8);
    std::memset(b + u64(n) * 4 + u64(old) * 8, 0, u64(n - old) * 8);
    std::memset(b + u64(old) * 4, 0, u64(n - old) * 4);
}

} // namespace ironfern
