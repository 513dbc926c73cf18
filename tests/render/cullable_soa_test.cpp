// The culling store: growth four slots at a time with zeroed filler, swap removal that leaves no live-looking slot
// behind, resize and set_count, packing to and from records, 16-byte alignment of every array, and the derived
// sphere against a double-precision oracle.
#include "foundation/assert.h"
#include "render/cullable_soa.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace ironfern {
namespace cullable_soa_test {

using test::TestAllocator;

// The 29 arrays in order, as 4-byte words.
std::vector<const void *> arrays_of(const CullableSoA &s)
{
    // The position in this vector is what the tests index by: six bounds, sixteen pose elements,
    // three centre coordinates, then radius at 25, type word at 26, id at 27 and flags at 28. A
    // change of order here must be carried into the removal test.
    std::vector<const void *> a = {s.min_x(), s.min_y(), s.min_z(), s.max_x(), s.max_y(), s.max_z()};
    for (u32 e = 0; e < 16; ++e)
        a.push_back(s.pose(e));
    for (const void *p : {static_cast<const void *>(s.center_x()), static_cast<const void *>(s.center_y()),
                          static_cast<const void *>(s.center_z()), static_cast<const void *>(s.radius()),
                          static_cast<const void *>(s.type_word()), static_cast<const void *>(s.ids()),
                          static_cast<const void *>(s.flags())})
        a.push_back(p);
    return a;
}

// Copies the bits out, so float and integer arrays are read alike and compared exactly: 0.0 and
// -0.0 differ here. The offset is computed in 64 bits, so 4 * i cannot wrap.
u32 word_at(const void *array, u32 i)
{
    u32 w;
    std::memcpy(&w, static_cast<const char *>(array) + 4ull * i, 4);
    return w;
}

// Slot i's 29 words.
std::vector<u32> slot_words(const CullableSoA &s, u32 i)
{
    // Reads through the array pointers and not through get(), so slots past the live count can be
    // inspected without failing an assert.
    std::vector<u32> w;
    for (const void *a : arrays_of(s))
        w.push_back(word_at(a, i));
    return w;
}

// A zero means all 32 bits clear in each of the arrays, the derived centre and radius included.
bool slot_is_zero(const CullableSoA &s, u32 i)
{
    for (u32 w : slot_words(s, i))
        if (w != 0)
            return false;
    return true;
}

Matrix4x4 translation(f32 x, f32 y, f32 z)
{
    // Poses take row vectors: elements 0-2, 4-6 and 8-10 are the images of the x, y and z axes,
    // and 12-14 hold the translation.
    Matrix4x4 m = Matrix4x4::identity();
    m.m[12] = x, m.m[13] = y, m.m[14] = z;
    return m;
}

// An object whose every value tells it apart: box around the origin of half-size k, translated by (k, 2k, 3k).
CullableObject object(u32 id, f32 k, u8 flags = 1)
{
    // Value initialisation zeroes the members not set below, spare among them. The type word is
    // offset by 100 so that a mix-up between the type and id arrays would show.
    CullableObject o{};
    o.pose = translation(k, 2 * k, 3 * k);
    o.min = {-k, -k, -k, 1.0f};
    o.max = {k, k, k, 1.0f};
    o.type_word = 100 + id;
    o.id = id;
    o.flags = flags;
    return o;
}

// Compares the floats bit for bit, fourth components included, so the expected record needs w = 1
// in min and max. The spare values are left out.
void expect_same_object(const CullableObject &a, const CullableObject &b)
{
    EXPECT_EQ(std::memcmp(a.pose.m, b.pose.m, sizeof a.pose.m), 0);
    EXPECT_EQ(std::memcmp(&a.min, &b.min, sizeof a.min), 0);
    EXPECT_EQ(std::memcmp(&a.max, &b.max, sizeof a.max), 0);
    EXPECT_EQ(a.type_word, b.type_word);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.flags, b.flags);
}

TEST(CullableSoA, TheFifthAddGrowsEveryArrayByFourZeroedSlots)
{
    TestAllocator backing; // fills new blocks with a pattern: a slot not zeroed shows
    CullableSoA s(backing);
    EXPECT_STREQ(s.name(), "simd allocator");
    EXPECT_EQ(s.minimum_alignment(), 16u);
    EXPECT_EQ(s.slot_count(), 0u);
    // Four objects fill the first block of slots exactly, so the next add has to grow the arrays
    // from 4 to 8 slots.
    for (u32 i = 0; i < 4; ++i)
        s.add_obb(object(i, f32(i + 1)));
    EXPECT_EQ(s.slot_count(), 4u);
    s.add_obb(object(4, 5.0f));
    EXPECT_EQ(s.slot_count(), 8u);
    EXPECT_EQ(s.live_count(), 5u);
    // Slot 4 is the first one in the new part and slot 0 was written before the growth, so the two
    // checks cover both the new write and the carrying over of old contents.
    expect_same_object(s.get(4), object(4, 5.0f));
    expect_same_object(s.get(0), object(0, 1.0f));
    for (u32 i = 5; i < 8; ++i)
        EXPECT_TRUE(slot_is_zero(s, i)) << "slot " << i;
}

TEST(CullableSoA, RemovalMovesTheLastObjectAndLeavesNoLiveLookingSlot)
{
    TestAllocator backing;
    CullableSoA s(backing);
    for (u32 i = 0; i < 3; ++i)
        s.add_obb(object(i, f32(i + 1), 7));
    // Both snapshots must be taken before remove(), which overwrites slot 0 and changes slot 2.
    const std::vector<u32> former_two = slot_words(s, 2);
    std::vector<u32> removed = slot_words(s, 0);
    s.remove(0);

    EXPECT_EQ(s.live_count(), 2u);
    // All 29 words are compared, so the moved object's derived sphere and its full flags word must
    // arrive with it, not just what a record carries.
    EXPECT_EQ(slot_words(s, 0), former_two);
    expect_same_object(s.get(1), object(1, 2.0f, 7));
    // The vacated slot keeps the removed object's values but not its radius and flags (arrays 26 and 29).
    removed[25] = 0;
    // Zero-based index 28 is the flags word; index 25 above is the radius, after 6 bounds, 16 pose
    // elements and 3 centre coordinates.
    removed[28] = 0;
    EXPECT_EQ(slot_words(s, 2), removed);

    // Removing the last live slot zeroes it in place.
    s.remove(1);
    // Slot 1 held object 1 and was the last live one, so nothing moves. Object 2, brought to slot
    // 0 by the first removal, is the one that stays.
    EXPECT_EQ(s.live_count(), 1u);
    EXPECT_EQ(s.radius()[1], 0.0f);
    EXPECT_EQ(s.flags()[1], 0u);
    EXPECT_EQ(s.ids()[0], 2u);
}

TEST(CullableSoA, ResizeRoundsToFourAndZeroesFiller)
{
    // One row of the table: what the store holds before the resize, the argument, and the two
    // counts expected afterwards.
    struct Case {
        u32 live; // objects added first
        u32 n;    // resize argument
        u32 slots, live_after;
    };
    const Case cases[] = {
        {3, 5, 8, 3},   // rounded up; the live count is below it
        {10, 5, 8, 8},  // the live count is clamped to the slot count
        {3, 12, 12, 3}, // growth: slots 4-11 are new and zero
        {6, 8, 8, 6},   // a multiple of four zeroes nothing
        {6, 0, 0, 0},   // everything goes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "live " << c.live << ", resize " << c.n);
        // A new store for each row, so that slots left by one case cannot hide a missing zeroing
        // in the next.
        TestAllocator backing;
        CullableSoA s(backing);
        for (u32 i = 0; i < c.live; ++i)
            s.add_obb(object(i, f32(i + 1)));
        s.resize(c.n);
        EXPECT_EQ(s.slot_count(), c.slots);
        EXPECT_EQ(s.live_count(), c.live_after);
        // Objects below both the old live count and n stay; every other slot is filler and zero.
        for (u32 i = 0; i < c.slots; ++i) {
            // For 10 live objects and n = 5 the store keeps 8 slots: 0-4 still hold their objects,
            // while 5-7 held objects before and must now read zero, although the live count of 8
            // covers them.
            if (i < c.live && i < c.n)
                expect_same_object(s.get(i), object(i, f32(i + 1)));
            else
                EXPECT_TRUE(slot_is_zero(s, i)) << "slot " << i;
        }
    }
}

TEST(CullableSoA, SetCountMakesTheNewSlotsLiveForTheCallerToFill)
{
    TestAllocator backing;
    CullableSoA s(backing);
    s.add_obb(object(0, 1.0f));
    // One object occupies 4 slots; five live ones need 8, so this call grows the arrays as well as
    // raising the count.
    s.set_count(5);
    EXPECT_EQ(s.slot_count(), 8u);
    EXPECT_EQ(s.live_count(), 5u);
    for (u32 i = 1; i < 8; ++i)
        EXPECT_TRUE(slot_is_zero(s, i)) << "slot " << i;
    // The caller fills a slot by writing to the arrays directly. get(4) then reads it as an
    // ordinary object, since 4 is below the new live count.
    s.ids()[4] = 44;
    s.flags()[4] = 1;
    EXPECT_EQ(s.get(4).id, 44u);
    expect_same_object(s.get(0), object(0, 1.0f));

    // clear() drops the live count and keeps the slots, so the next add goes into slot 0 without
    // growth.
    s.clear();
    EXPECT_EQ(s.live_count(), 0u);
    EXPECT_EQ(s.slot_count(), 8u);
    s.add_obb(object(9, 2.0f));
    expect_same_object(s.get(0), object(9, 2.0f));
}

TEST(CullableSoA, RecordsPackAndUnpack)
{
    TestAllocator backing;
    CullableSoA s(backing);
    CullableObject o = object(3, 2.0f);
    o.min.w = 5.0f; // the store writes 1.0 as fourth components
    o.spare[0] = 9.0f;
    s.add_obb(o);

    // Six bounds, min then max, followed by the sixteen pose elements: 22 values. The pose is a
    // plain translation by (4, 5, 6).
    const f32 values[CullableSoA::VALUE_COUNT] = {-1, -2, -3, 1, 2, 3, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 4, 5, 6, 1};
    // 0x107 has a bit above the low byte, which tells the stored 32-bit word from the record's
    // narrower flags: get() gives 7, the array keeps 0x107.
    s.add(values, 0xabc, 77, 0x107);
    const CullableObject packed = s.get(1);
    EXPECT_EQ(packed.flags, 7) << "only the low byte of the flags word";
    EXPECT_EQ(s.flags()[1], 0x107u);
    EXPECT_EQ(packed.type_word, 0xabcu);
    EXPECT_EQ(packed.id, 77u);
    EXPECT_EQ(packed.min.x, -1.0f);
    EXPECT_EQ(packed.max.z, 3.0f);
    EXPECT_EQ(packed.min.w, 1.0f);
    EXPECT_EQ(packed.max.w, 1.0f);
    EXPECT_EQ(packed.pose.m[12], 4.0f);
    EXPECT_EQ(packed.pose.m[14], 6.0f);

    // The 5.0 put in min.w comes back as 1.0 and the 9.0 in spare[0] as 0.0: neither is stored.
    const CullableObject first = s.get(0);
    EXPECT_EQ(first.min.w, 1.0f);
    EXPECT_EQ(first.spare[0], 0.0f);
    // The comparison covers w, so the expected record is given the value that the store writes.
    o.min.w = 1.0f;
    expect_same_object(first, o);

    // copy_to appends to another store, and to the same store.
    CullableSoA other(backing);
    s.copy_to(1, other);
    // The source is also the destination here. Two of the four slots are live, so the copy lands
    // in slot 2 and no array has to move.
    s.copy_to(0, s);
    EXPECT_EQ(other.live_count(), 1u);
    // The bit above the low byte survives, so the copy keeps the whole word; a detour through a
    // record would have left 7.
    EXPECT_EQ(other.flags()[0], 0x107u);
    EXPECT_EQ(slot_words(other, 0), slot_words(s, 1));
    EXPECT_EQ(s.live_count(), 3u);
    EXPECT_EQ(slot_words(s, 2), slot_words(s, 0));
}

TEST(CullableSoA, EveryArrayStaysSixteenByteAlignedThroughGrowth)
{
    TestAllocator backing;
    CullableSoA s(backing);
    // Each growth adds four slots, so 41 adds grow the store eleven times, at adds 1, 5, 9 and so
    // on up to 41, and end at 44 slots. The pointers are fetched again after each add because
    // growth can replace the blocks.
    for (u32 i = 0; i < 41; ++i) {
        s.add_obb(object(i, 1.0f));
        for (const void *a : arrays_of(s))
            ASSERT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u) << "after " << i + 1 << " adds";
    }
    EXPECT_EQ(s.slot_count(), 44u);
    // The count also shows that the blocks outgrown on the way were given back.
    EXPECT_EQ(backing.live_blocks(), 29u) << "one block per array";
    EXPECT_GT(s.total_allocated(), 0u);
}

// The sphere in double precision, straight from the box corners' definition.
struct Sphere {
    double c[3];
    double r;
};

// Transforms the box's midpoint as a point and its half-extents as a direction, without
// translation; the radius is the length of the latter. With perpendicular axes, as in the poses
// used here, this length is that of the scaled half-diagonal: half-extents (1, 1, 1) with axes of
// length 2 give sqrt(12).
Sphere oracle(const Matrix4x4 &m, const Vector4 &lo, const Vector4 &hi)
{
    const double mn[3] = {lo.x, lo.y, lo.z}, mx[3] = {hi.x, hi.y, hi.z};
    Sphere s{};
    double h[3] = {};
    for (u32 col = 0; col < 3; ++col) {
        s.c[col] = m.m[12 + col];
        for (u32 axis = 0; axis < 3; ++axis) {
            s.c[col] += (mx[axis] + mn[axis]) / 2 * double(m.m[4 * axis + col]);
            h[col] += (mx[axis] - mn[axis]) / 2 * double(m.m[4 * axis + col]);
        }
    }
    s.r = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
    return s;
}

// Builds a pose from a random unit quaternion, axis scales and a translation within t of the
// origin on each axis.
Matrix4x4 rotation_pose(std::mt19937 &random, f32 sx, f32 sy, f32 sz, f32 t)
{
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f);
    Quaternion q{unit(random), unit(random), unit(random), unit(random)};
    const f32 n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    q = {q.x / n, q.y / n, q.z / n, q.w / n};
    const Matrix3x3 r = Matrix3x3::from_quaternion(q);
    // Each factor multiplies a whole row, the image of one box axis, so the axes change length but
    // stay perpendicular.
    const f32 scale[3] = {sx, sy, sz};
    Matrix4x4 m = Matrix4x4::identity();
    for (u32 row = 0; row < 3; ++row)
        for (u32 col = 0; col < 3; ++col)
            m.m[4 * row + col] = r.m[3 * row + col] * scale[row];
    m.m[12] = t * unit(random), m.m[13] = t * unit(random), m.m[14] = t * unit(random);
    return m;
}

TEST(CullableSoA, DerivedSphereMatchesADoublePrecisionOracle)
{
    TestAllocator backing;
    CullableSoA s(backing);
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(1234);
    std::uniform_real_distribution<f32> coordinate(-10.0f, 10.0f), extent(0.0f, 5.0f), scale(0.1f, 4.0f);

    for (u32 i = 0; i < 400; ++i) {
        // Parity picks the kind of pose and i % 3 the way it is set, so any six consecutive
        // objects cover all six pairs.
        const bool rotation_only = i % 2 == 0;
        const Matrix4x4 m = rotation_only ? rotation_pose(random, 1, 1, 1, 100.0f)
                                          : rotation_pose(random, scale(random), scale(random), scale(random), 100.0f);
        const f32 cx = coordinate(random), cy = coordinate(random), cz = coordinate(random);
        // Separate extents for the low and high corner keep (cx, cy, cz) from being the midpoint;
        // since none is negative, lo never exceeds hi.
        const Vector4 lo = {cx - extent(random), cy - extent(random), cz - extent(random), 1.0f};
        const Vector4 hi = {cx + extent(random), cy + extent(random), cz + extent(random), 1.0f};
        CullableObject o{};
        o.pose = m;
        o.min = lo;
        o.max = hi;
        o.id = i;
        // Set through add, through set_pose and through set_bounds in turn.
        if (i % 3 == 0) {
            s.add_obb(o);
        } else if (i % 3 == 1) {
            // The first sphere is derived from the wrong pose on purpose: only a set_pose that
            // derives it again can match the oracle.
            o.pose = Matrix4x4::identity();
            s.add_obb(o);
            s.set_pose(i, m);
        } else {
            // Likewise with a box shrunk to a point, whose radius is zero until set_bounds derives
            // the sphere again.
            o.min = o.max = Vector4{1, 1, 1, 1};
            s.add_obb(o);
            s.set_bounds(i, lo, hi);
        }

        const Sphere want = oracle(m, lo, hi);
        const double centre[3] = {s.center_x()[i], s.center_y()[i], s.center_z()[i]};
        // The tolerance is absolute up to 1 and relative above: a coordinate of 100 may be off by
        // 0.001.
        for (u32 k = 0; k < 3; ++k)
            EXPECT_NEAR(centre[k], want.c[k], 1e-5 * std::max(1.0, std::fabs(want.c[k]))) << "object " << i;
        EXPECT_NEAR(s.radius()[i], want.r, 1e-5 * std::max(1.0, want.r)) << "object " << i;
        if (rotation_only) {
            // The exact bounding sphere of the box: the half-diagonal's length, and every corner on or inside it.
            const double h[3] = {(double(hi.x) - lo.x) / 2, (double(hi.y) - lo.y) / 2, (double(hi.z) - lo.z) / 2};
            const double half_diagonal = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
            EXPECT_NEAR(s.radius()[i], half_diagonal, 1e-5 * std::max(1.0, half_diagonal)) << "object " << i;
            for (u32 corner = 0; corner < 8; ++corner) {
                // The three bits of the corner number choose high or low per axis: corner 5,
                // binary 101, is (hi.x, lo.y, hi.z).
                const double p[3] = {corner & 1 ? hi.x : lo.x, corner & 2 ? hi.y : lo.y, corner & 4 ? hi.z : lo.z};
                double d2 = 0;
                for (u32 col = 0; col < 3; ++col) {
                    double w = m.m[12 + col];
                    for (u32 axis = 0; axis < 3; ++axis)
                        w += p[axis] * m.m[4 * axis + col];
                    // Distances are taken from the centre the store derived, not the oracle's, so
                    // centre and radius are tested as a pair.
                    d2 += (w - centre[col]) * (w - centre[col]);
                }
                EXPECT_LE(std::sqrt(d2), s.radius()[i] + 1e-4 * std::max(1.0, half_diagonal)) << "corner " << corner;
            }
        }
    }
}

TEST(CullableSoA, RadiusOfFlatAndScaledBoxes)
{
    TestAllocator backing;
    CullableSoA s(backing);
    CullableObject o = object(0, 1.0f);
    // The box is the single point (3, 4, 5). With the pose's translation of (1, 2, 3) the centre's
    // x is 4, a sum of small integers that floats hold exactly.
    o.min = o.max = Vector4{3, 4, 5, 1};
    s.add_obb(o);
    EXPECT_EQ(s.radius()[0], 0.0f) << "min = max";
    EXPECT_EQ(s.center_x()[0], 3.0f + 1.0f);

    o = object(1, 1.0f);
    s.add_obb(o);
    // Half-extents of 1 on each axis give sqrt(3).
    const f32 unscaled = s.radius()[1];
    EXPECT_FLOAT_EQ(unscaled, std::sqrt(3.0f));
    Matrix4x4 doubled = o.pose;
    // Elements 0, 5 and 10 are the diagonal of the axis rows. Doubling is exact in binary floating
    // point, so the check below needs no tolerance.
    doubled.m[0] = doubled.m[5] = doubled.m[10] = 2.0f;
    s.set_pose(1, doubled);
    EXPECT_EQ(s.radius()[1], 2.0f * unscaled) << "axes of length 2 double the radius";
}

// Indices past the live count fail an assert; the store is left as it was.
TEST(CullableSoA, SlotsPastTheLiveCountAssertAndChangeNothing)
{
    // Static because the handler is a lambda without captures, which can only reach static
    // storage; set to zero separately so that a repeated run starts afresh.
    static u32 asserts;
    asserts = 0;
    // The handler counts and returns, so execution goes on past each failed assert and the store's
    // own early exits are put to the test.
    set_assert_handler([](const AssertFailure &, void *) { ++asserts; }, nullptr);
    TestAllocator backing;
    CullableSoA s(backing), other(backing);
    s.add_obb(object(0, 1.0f));
    const std::vector<u32> before = slot_words(s, 0);
    s.set_pose(1, Matrix4x4::identity());
    s.set_bounds(1, {0, 0, 0, 1}, {1, 1, 1, 1});
    s.remove(1);
    s.copy_to(1, other);
    EXPECT_EQ(s.get(1).id, 0u);
    // Rounding this up to a multiple of four would wrap to 0 in 32 bits and empty the store. The
    // request must be refused, leaving 4 slots.
    s.resize(0xffffffffu);
    set_assert_handler(nullptr, nullptr);
    // One each from set_pose, set_bounds, remove, copy_to, get and resize.
    EXPECT_EQ(asserts, 6u);
    EXPECT_EQ(s.live_count(), 1u);
    EXPECT_EQ(s.slot_count(), 4u);
    EXPECT_EQ(other.live_count(), 0u);
    EXPECT_EQ(slot_words(s, 0), before);
}

} // namespace cullable_soa_test
} // namespace ironfern
