// Culling sets: hiding and showing move objects between the store and the parked records without changing them,
// removal re-points whatever moved, world matrices reach the objects on changed nodes only (normalised for lights),
// and a long random run against a std::map model keeps every invariant.
#include "foundation/assert.h"
#include "render/cullable_objects.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace ironfern {
namespace cullable_objects_test {

using test::TestAllocator;

// The offset sits in elements 12 to 14, the fourth group of four. Elements 0 to 11 are the three
// axis rows, which normalising works on, so a pose built here carries its position apart from
// them.
Matrix4x4 translation(f32 x, f32 y, f32 z)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[12] = x, m.m[13] = y, m.m[14] = z;
    return m;
}

// Builds a record whose parts all depend on id or k, so a mix-up between two objects shows in a
// comparison. The box runs from (-k, -1, -1) to (k, 1, 2), which puts its centre at x = 0, and a
// sphere centre's x then equals the pose's x offset. Both w values are 1 because that is what a
// record read back from the store carries.
CullableObject record(u32 id, f32 k, u8 flags = 1)
{
    CullableObject o{};
    o.pose = translation(k, -k, 2 * k);
    o.min = {-k, -1, -1, 1.0f};
    o.max = {k, 1, 2, 1.0f};
    o.type_word = 7000 + id;
    o.id = id;
    o.flags = flags;
    return o;
}

// Compares floats by their bits, so 0.0 and -0.0 count as different and a value that was merely
// recomputed with other rounding fails. Going field by field keeps any padding bytes in the struct
// out of the result.
bool same_object(const CullableObject &a, const CullableObject &b)
{
    return std::memcmp(a.pose.m, b.pose.m, sizeof a.pose.m) == 0 && std::memcmp(&a.min, &b.min, sizeof a.min) == 0 &&
           std::memcmp(&a.max, &b.max, sizeof a.max) == 0 && a.type_word == b.type_word && a.id == b.id &&
           a.flags == b.flags;
}

// A scene graph's render-side matrices and changed bits, as the render world hands them over.
struct Graph {
    // The bit array takes its memory from the given allocator while the matrices live in a
    // std::vector outside it. The leak count at the end of the random run relies on this split.
    explicit Graph(Allocator &allocator, u32 nodes) : changed(allocator)
    {
        world.assign(nodes, Matrix4x4::identity());
        // Bit 0 says that something in the graph changed and bit n + 1 stands for node n, so 3
        // nodes use bits 0 to 3.
        changed.resize(BitArray::bits_for_nodes(nodes));
    }
    void apply(CullableObjects &set, u32 row, bool normalize)
    {
        set.update_transforms(row, world.data(), u32(world.size()), changed, normalize);
    }
    std::vector<Matrix4x4> world;
    BitArray changed;
};

// Everything a set holds, byte for byte.
std::vector<char> snapshot(const CullableObjects &set)
{
    // The result depends on order: the same objects in other slots, or the same ids in another
    // list order, give different bytes. Two sets are therefore comparable only if they went
    // through the same sequence of adds, hides and removals.
    std::vector<char> out;
    auto add = [&out](const void *p, u64 n) {
        out.insert(out.end(), static_cast<const char *>(p), static_cast<const char *>(p) + n);
    };
    const CullableSoA &s = set.store();
    // The arrays are copied up to slot_count rather than live_count, so stray writes into the
    // filler slots behind the live objects show up too.
    const u32 slots = s.slot_count(), live = s.live_count();
    add(&live, 4);
    const f32 *floats[] = {s.min_x(), s.min_y(),    s.min_z(),    s.max_x(),    s.max_y(),
                           s.max_z(), s.center_x(), s.center_y(), s.center_z(), s.radius()};
    for (const f32 *a : floats)
        add(a, 4ull * slots);
    for (u32 e = 0; e < 16; ++e)
        add(s.pose(e), 4ull * slots);
    add(s.type_word(), 4ull * slots), add(s.ids(), 4ull * slots), add(s.flags(), 4ull * slots);
    for (const CullableObject &o : set.parked())
        add(&o, sizeof o);
    for (const CullingEntry &e : set.entries())
        add(&e, sizeof e);
    // The "|" after each list marks where it ends. Without it, an id moving from the end of one
    // graph's list to the start of the next would leave the bytes unchanged.
    for (const Array<u32> &list : set.by_scene_graph())
        add(list.data(), 4ull * list.size()), add("|", 1);
    return out;
}

// Sorts a copy, so callers check which ids a graph holds without depending on the order that
// removals leave behind. The row is used as an index unchecked and must already have a list.
std::vector<u32> list_of(const CullableObjects &set, u32 row)
{
    const Array<u32> &l = set.by_scene_graph()[row];
    std::vector<u32> ids(l.begin(), l.end());
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(CullableObjects, HidingAndShowingKeepsTheObject)
{
    TestAllocator backing;
    CullableObjects set(backing);
    EXPECT_STREQ(set.allocator().name(), "CullableObjects");
    for (u32 id = 0; id < 3; ++id)
        set.add(record(id, f32(id + 1), id == 1 ? 7 : 1), {id, 0});

    // Ids 0, 1 and 2 sit in slots 0, 1 and 2. Hiding 1 leaves a hole in slot 1, which the last
    // object, id 2, fills. Entry 1 then holds an index into the parked records, here 0, so a slot
    // has a meaning only together with the active field.
    set.set_visible(1, false);
    EXPECT_EQ(set.store().live_count(), 2u);
    ASSERT_EQ(set.parked().size(), 1u);
    EXPECT_EQ(set.parked()[0].flags, 6) << "bit 0 clears when parked";
    EXPECT_EQ(set.entries()[1].active, 0);
    EXPECT_EQ(set.entries()[1].slot, 0u);
    EXPECT_EQ(set.store().ids()[set.entries()[2].slot], 2u) << "the object moved into the hole is re-pointed";

    // The object does not return to its old slot 1: two objects are live, so it is appended at
    // slot 2. Its flags go 7, 6, 7, with the upper bits carried through the parked record.
    set.set_visible(1, true);
    EXPECT_EQ(set.store().live_count(), 3u);
    EXPECT_TRUE(set.parked().empty());
    EXPECT_EQ(set.entries()[1].active, 1);
    EXPECT_EQ(set.entries()[1].slot, 2u) << "at the last slot";
    EXPECT_TRUE(same_object(set.store().get(2), record(1, 2.0f, 7)));
    for (u32 id = 0; id < 3; ++id)
        EXPECT_EQ(set.store().ids()[set.entries()[id].slot], id);
}

// Here the hidden object is also the last one, so nothing can move into its slot. The slot itself
// has to be reset to a filler with radius 0 and flags 0, or stale values would remain behind the
// live count. Id 5 as the first id also makes the entries skip over 0 to 4.
TEST(CullableObjects, HidingTheOnlyObjectParksIt)
{
    TestAllocator backing;
    CullableObjects set(backing);
    set.add(record(5, 1.0f), {0, 2});
    set.set_visible(5, false);
    EXPECT_EQ(set.store().live_count(), 0u);
    EXPECT_EQ(set.store().radius()[0], 0.0f);
    EXPECT_EQ(set.store().flags()[0], 0u);
    ASSERT_EQ(set.parked().size(), 1u);
    EXPECT_EQ(set.parked()[0].flags & CULLING_FLAG_ACTIVE, 0);
    // Flags of 0 are expected because the object was added with 1 and parking clears bit 0; pose,
    // bounds and words must come back bit for bit.
    CullableObject parked = record(5, 1.0f, 0);
    EXPECT_TRUE(same_object(set.parked()[0], parked));
}

TEST(CullableObjects, SettingTheCurrentStateMovesNothing)
{
    TestAllocator backing;
    CullableObjects set(backing);
    for (u32 id = 0; id < 4; ++id)
        set.add(record(id, f32(id + 1)), {id, id % 2});
    set.set_visible(0, false);
    set.set_visible(2, false);
    const std::vector<char> before = snapshot(set);
    // With ids 0 and 2 hidden, the condition asks for exactly the state each id already has. A
    // needless park and show would change slots or parked order, and the order-sensitive snapshot
    // would catch it.
    for (u32 id = 0; id < 4; ++id)
        set.set_visible(id, id % 2 == 1);
    EXPECT_EQ(snapshot(set), before);
}

// Removal has to mend two places: the entry of whichever object fills the gap, and the id list of
// the graph the removed object hung on. It works on the store for active objects and on the parked
// records for hidden ones, and both paths are run here.
TEST(CullableObjects, RemovalRePointsWhatMoved)
{
    TestAllocator backing;
    CullableObjects set(backing);
    for (u32 id = 0; id < 3; ++id)
        set.add(record(id, f32(id + 1)), {id, 4});
    set.add(record(3, 4.0f), {0, 1});

    // Id 3 belongs to another graph than the removed object, which shows that filling a gap in the
    // store leaves the moved object in its own graph's list.
    set.remove(0);
    EXPECT_EQ(list_of(set, 4), (std::vector<u32>{1, 2}));
    EXPECT_EQ(list_of(set, 1), (std::vector<u32>{3}));
    for (u32 id : {1u, 2u, 3u})
        EXPECT_EQ(set.store().ids()[set.entries()[id].slot], id);

    // Parked: the last record moves into the removed one's place.
    for (u32 id : {1u, 2u, 3u})
        set.set_visible(id, false);
    // The records were parked in the order 1, 2, 3 at indices 0, 1, 2. Removing id 1 brings id 3
    // from index 2 to index 0, so entry 3 must change while entry 2 stays at 1.
    set.remove(1);
    ASSERT_EQ(set.parked().size(), 2u);
    for (u32 id : {2u, 3u}) {
        ASSERT_LT(set.entries()[id].slot, set.parked().size());
        EXPECT_EQ(set.parked()[set.entries()[id].slot].id, id);
    }
    // Showing id 3 reads through the entry that was just re-pointed. A stale index would bring
    // back another record or read past the end.
    set.set_visible(3, true);
    EXPECT_TRUE(same_object(set.store().get(set.entries()[3].slot), record(3, 4.0f)));
    EXPECT_EQ(list_of(set, 4), (std::vector<u32>{2}));
}

TEST(CullableObjects, FlagsAndBoundsReachStoreAndParkedRecords)
{
    TestAllocator backing;
    CullableObjects set(backing);
    set.add(record(0, 1.0f), {0, 0});
    set.add(record(1, 1.0f), {1, 0});
    set.set_visible(1, false);

    // Only the low byte of the flags is kept, so 0x107 arrives as 7. On the parked object, 7
    // becomes 6: setting flags cannot make an object visible, which is left to set_visible.
    set.set_flags(0, 0x107);
    set.set_flags(1, 7);
    EXPECT_EQ(set.store().flags()[set.entries()[0].slot], 7u);
    EXPECT_EQ(set.parked()[0].flags, 6) << "bit 0 keeps saying the object is parked";

    // The new box is 2 wide on each axis, so its centre is (1, 1, 1) and its half diagonal is
    // sqrt(1 + 1 + 1). The pose adds its x offset of 1, which puts the sphere's centre at x = 2.
    // The w of 9 has no place in the store.
    set.set_bounds(0, {0, 0, 0, 9}, {2, 2, 2, 9});
    set.set_bounds(1, {0, 0, 0, 9}, {2, 2, 2, 9});
    const u32 s = set.entries()[0].slot;
    EXPECT_EQ(set.store().max_y()[s], 2.0f);
    EXPECT_FLOAT_EQ(set.store().radius()[s], std::sqrt(3.0f));
    EXPECT_FLOAT_EQ(set.store().center_x()[s], 1.0f + 1.0f);
    EXPECT_EQ(set.parked()[0].min.w, 9.0f) << "parked records take all four components";
    EXPECT_EQ(set.parked()[0].max.x, 2.0f);
    // Showing the object derives its sphere from the bounds that were set while it was parked.
    set.set_visible(1, true);
    EXPECT_FLOAT_EQ(set.store().radius()[set.entries()[1].slot], std::sqrt(3.0f));
}

TEST(CullableObjects, WorldMatricesReachOnlyObjectsOnChangedNodes)
{
    TestAllocator backing;
    CullableObjects set(backing);
    for (u32 id = 0; id < 3; ++id)
        set.add(record(id, 1.0f), {id, 1});
    // Object 3 uses node 1 as object 1 does, but in row 0. It must stay put when row 1 changes,
    // since a node number means something only within its graph.
    set.add(record(3, 1.0f), {1, 0}); // another graph
    set.set_visible(2, false);
    Graph graph(backing, 3);
    for (u32 n = 0; n < 3; ++n)
        graph.world[n] = translation(10.0f * (n + 1), 0, 0);

    // Node bits without bit 0 change nothing.
    graph.changed.set(1), graph.changed.set(2), graph.changed.set(3);
    std::vector<char> before = snapshot(set);
    graph.apply(set, 1, false);
    EXPECT_EQ(snapshot(set), before);
    graph.apply(set, 9, false); // a row no object hangs on
    EXPECT_EQ(snapshot(set), before);

    // Nodes 1 and 2 changed: objects 1 (active) and 2 (parked) move, 0 and the other graph's 3 do not.
    graph.changed.clear_all();
    graph.changed.set(0), graph.changed.set(2), graph.changed.set(3);
    graph.apply(set, 1, false);
    // The reference stays usable across the later add because it names the store itself. The array
    // pointers are fetched again on each check, so growth cannot leave them dangling.
    const CullableSoA &s = set.store();
    EXPECT_EQ(s.pose(12)[set.entries()[1].slot], 20.0f);
    EXPECT_EQ(s.center_x()[set.entries()[1].slot], 20.0f);
    EXPECT_EQ(set.parked()[0].pose.m[12], 30.0f);
    EXPECT_EQ(s.pose(12)[set.entries()[0].slot], 1.0f);
    EXPECT_EQ(s.pose(12)[set.entries()[3].slot], 1.0f);

    // A node past the graph's matrices is skipped.
    set.add(record(4, 1.0f), {7, 1});
    graph.changed.set_all();
    graph.apply(set, 1, false);
    EXPECT_EQ(s.pose(12)[set.entries()[4].slot], 1.0f);
    EXPECT_EQ(s.pose(12)[set.entries()[0].slot], 10.0f);
}

TEST(CullableObjects, PosesWrittenInGroupsOfFourMatchOneByOne)
{
    // Set a holds one graph's 70 objects in consecutive slots, so most changed objects are written four at a time;
    // set b interleaves them with another graph's, so none is. Both must hold the same bits, spheres included.
    std::mt19937 random(4);
    std::uniform_real_distribution<f32> value(-3.0f, 3.0f);
    constexpr u32 N = 70;
    TestAllocator backing;
    Graph graph(backing, N);
    // Elements 12 to 15 keep their identity values, and the random values go into the three rows
    // that rotation, scale and normalising touch.
    for (Matrix4x4 &m : graph.world)
        for (u32 e = 0; e < 12; ++e)
            m.m[e] = value(random);
    graph.changed.set_all();
    // Unchanged nodes break up the runs of consecutive slots: a lone one at 5 and a pair at 37 and
    // 38, so groups have to end and start again at varying offsets.
    for (const u32 unchanged : {5u, 37u, 38u})
        graph.changed.clear(unchanged + 1);
    std::vector<CullableObject> records;
    for (u32 id = 0; id < N; ++id) {
        CullableObject o = record(id, 1.0f + 0.01f * f32(id));
        for (u32 e = 0; e < 12; ++e)
            o.pose.m[e] = value(random);
        records.push_back(o);
    }
    for (const bool normalize : {false, true}) {
        SCOPED_TRACE(normalize);
        // Fresh sets are built for each mode, because an update overwrites the poses and the
        // second mode would otherwise start from the first one's result.
        CullableObjects a(backing), b(backing);
        for (u32 id = 0; id < N; ++id) {
            a.add(records[id], {id, 1});
            b.add(records[id], {id, 1});
            b.add(record(N + id, 2.0f), {0, 2});
        }
        // Hiding id 20 adds a slot out of order: in set a, the last object, id 69, moves into slot
        // 20. The id itself is parked, so its pose takes the path for parked records.
        a.set_visible(20, false), b.set_visible(20, false);
        graph.apply(a, 1, normalize);
        graph.apply(b, 1, normalize);
        for (u32 id = 0; id < N; ++id) {
            SCOPED_TRACE(id);
            if (id == 20) {
                EXPECT_TRUE(same_object(a.parked()[a.entries()[id].slot], b.parked()[b.entries()[id].slot]));
                continue;
            }
            const u32 sa = a.entries()[id].slot, sb = b.entries()[id].slot;
            const CullableSoA &x = a.store(), &y = b.store();
            // Bits are compared, not values within a tolerance, so the grouped path must round
            // exactly as the single one does. Slots differ between the sets, hence the separate
            // offsets sa and sb.
            for (u32 e = 0; e < 16; ++e)
                EXPECT_EQ(std::memcmp(x.pose(e) + sa, y.pose(e) + sb, 4), 0) << "pose element " << e;
            const f32 *xs[] = {x.center_x(), x.center_y(), x.center_z(), x.radius()};
            const f32 *ys[] = {y.center_x(), y.center_y(), y.center_z(), y.radius()};
            for (u32 k = 0; k < 4; ++k)
                EXPECT_EQ(std::memcmp(xs[k] + sa, ys[k] + sb, 4), 0) << "sphere value " << k;
        }
    }
}

// Many graphs whose objects sit all over the store, as when objects join in no particular order: some graphs joined
// in one run (their changed objects go out in groups of four), the rest shuffled in, a few objects hidden, random
// bits. Applying each graph's bits at once must leave exactly the bytes that applying them one node at a time does
// (at most two objects a call, so every pose goes out on its own).
TEST(CullableObjects, ScatteredChangesMatchOneNodeAtATime)
{
    constexpr u32 ROWS = 30, NODES = 40;
    std::mt19937 random(120);
    // Gives 0 to n - 1, so n must be at least 1; with 0 the upper limit would wrap round.
    auto pick = [&random](u32 n) { return u32(std::uniform_int_distribution<u32>(0, n - 1)(random)); };
    std::uniform_real_distribution<f32> value(-4.0f, 4.0f);
    TestAllocator backing;
    std::vector<Graph> graphs;
    for (u32 r = 0; r < ROWS; ++r) {
        graphs.emplace_back(backing, NODES);
        // Elements 3, 7 and 11, the fourth value of each axis row, are zero and the rest are
        // random.
        for (Matrix4x4 &m : graphs.back().world)
            for (u32 e = 0; e < 16; ++e)
                m.m[e] = e % 4 == 3 && e < 12 ? 0.0f : value(random);
        // A short axis, which normalising turns to zero.
        graphs.back().world[pick(NODES)].m[4 * pick(3)] = 1e-6f;
    }
    // Rows 0-9 join whole and in node order; every node of the others takes one or two objects, in shuffled order.
    std::vector<CullingAttachment> joins;
    for (u32 r = 0; r < ROWS; ++r)
        for (u32 n = 0; n < NODES; ++n)
            for (u32 k = r < 10 ? 1 : 1 + pick(2); k > 0; --k)
                joins.push_back({n, r});
    // The first 10 * 40 = 400 joins are left alone, so there id = 40 * row + node still holds
    // after the shuffle, and the checks at the end depend on it.
    std::shuffle(joins.begin() + 10 * NODES, joins.end(), random);
    std::vector<CullableObject> records;
    for (u32 id = 0; id < joins.size(); ++id) {
        CullableObject o = record(id, 1.0f);
        for (f32 &x : o.pose.m)
            x = value(random);
        o.min = {value(random), value(random), value(random), 1.0f};
        o.max = {o.min.x + 2.0f + value(random), o.min.y + 1.0f, o.min.z + 3.0f, 1.0f};
        records.push_back(o);
    }
    // Half the graphs have every node changed, the others a random third; one has bit 0 clear.
    for (u32 r = 0; r < ROWS; ++r) {
        BitArray &changed = graphs[r].changed;
        for (u32 n = 0; n < NODES; ++n)
            if (r % 2 == 0 || pick(3) == 0)
                changed.set(n + 1);
        if (r != 7)
            changed.set(0);
    }

    for (const bool normalize : {false, true}) {
        SCOPED_TRACE(normalize);
        CullableObjects together(backing), one_by_one(backing);
        for (CullableObjects *set : {&together, &one_by_one}) {
            for (u32 id = 0; id < records.size(); ++id)
                set->add(records[id], joins[id]);
            // Both sets hide the same ids (3, 20, 37 and so on) in the same order, which gives
            // them identical slots and parked indices. Without that, the byte comparison would
            // fail even with correct poses.
            for (u32 id = 3; id < records.size(); id += 17)
                set->set_visible(id, false);
        }
        BitArray one(backing);
        one.resize(BitArray::bits_for_nodes(NODES));
        for (u32 r = 0; r < ROWS; ++r) {
            Graph &g = graphs[r];
            g.apply(together, r, normalize);
            // A row with bit 0 clear has to be skipped by hand here, because the single-node array
            // built below sets bit 0 itself and would move objects that the joint update leaves
            // alone.
            if (!g.changed.test(0))
                continue;
            for (u32 n = 0; n < NODES; ++n)
                if (g.changed.test(n + 1)) {
                    one.clear_all();
                    one.set(0), one.set(n + 1);
                    one_by_one.update_transforms(r, g.world.data(), NODES, one, normalize);
                }
        }
        EXPECT_EQ(snapshot(together), snapshot(one_by_one));
        // Rows 0-9 hold ids 40 r + n: row 7 (bit 0 clear) kept its poses, row 0 (all changed) took its matrices.
        const CullableSoA &s = together.store();
        for (u32 n = 0; n < NODES; ++n) {
            SCOPED_TRACE(n);
            const CullingEntry &kept = together.entries()[7 * NODES + n], &moved = together.entries()[n];
            // The slot of a hidden object indexes the parked records, so it may not be used on the
            // store. Element 13 is part of the offset, which normalising leaves alone, so one
            // check serves both modes.
            if (kept.active)
                EXPECT_EQ(s.pose(13)[kept.slot], records[7 * NODES + n].pose.m[13]);
            if (moved.active)
                EXPECT_EQ(s.pose(13)[moved.slot], graphs[0].world[n].m[13]);
        }
    }
}

// The same matrix goes to two sets, one with normalising and one without. A row's length is taken
// from its first three values: (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
TEST(CullableObjects, NormalisingKeepsUnitAxesAndZeroRows)
{
    struct Case {
        f32 row[4];
        f32 want[4];
    };
    const Case cases[] = {
        {{2, 0, 0, 0.5f}, {1, 0, 0, 0.5f}},   // scale goes, the fourth value stays
        {{0, 0, 0, 0.25f}, {0, 0, 0, 0.25f}}, // a zero row stays zero
        {{0, 3, 4, 0}, {0, 0.6f, 0.8f, 0}},   // a general direction
        {{5e-5f, 0, 0, 1}, {0, 0, 0, 1}},     // shorter than 1e-4 counts as zero
        {{0, -1e-4f, 0, 0}, {0, -1, 0, 0}},   // 1e-4 itself is long enough
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "row (" << c.row[0] << ", " << c.row[1] << ", " << c.row[2] << ")");
        TestAllocator backing;
        CullableObjects lights(backing), meshes(backing);
        lights.add(record(0, 1.0f), {0, 0});
        meshes.add(record(0, 1.0f), {0, 0});
        Graph graph(backing, 1);
        Matrix4x4 m = translation(4, 5, 6);
        // All three axis rows get the same values, so a row that is skipped or handled differently
        // fails for its own elements.
        for (u32 r = 0; r < 3; ++r)
            std::memcpy(m.m + 4 * r, c.row, sizeof c.row);
        graph.world[0] = m;
        graph.changed.set(0), graph.changed.set(1);
        graph.apply(lights, 0, true);
        graph.apply(meshes, 0, false);
        for (u32 e = 0; e < 16; ++e) {
            // Elements 0 to 11 are expected from the case by their place in the row; the offset
            // and the final 1 pass through unchanged. The unnormalised set must hold an exact
            // copy, hence the plain equality for it.
            const f32 want = e < 12 ? c.want[e % 4] : m.m[e];
            EXPECT_FLOAT_EQ(lights.store().pose(e)[0], want) << "element " << e;
            EXPECT_EQ(meshes.store().pose(e)[0], m.m[e]) << "element " << e;
        }
    }
}

// Ids the set never saw, and an id or row of -1 (whose arrays would wrap to nothing), fail an assert and change
// nothing.
TEST(CullableObjects, UnknownIdsAssertAndChangeNothing)
{
    // A lambda that captures nothing can serve as a plain callback, and it can still reach a
    // static. The count is reset by hand because a static keeps its value if the test is repeated
    // in one process.
    static u32 asserts;
    asserts = 0;
    set_assert_handler([](const AssertFailure &, void *) { ++asserts; }, nullptr);
    TestAllocator backing;
    CullableObjects set(backing);
    // Id 2 makes the entries reach index 2, so 3 is the first id past their end and 9 lies well
    // beyond it.
    set.add(record(2, 1.0f), {0, 0});
    const std::vector<char> before = snapshot(set);
    set.remove(3);
    set.set_visible(3, false);
    set.set_flags(9, 7);
    set.set_bounds(9, {0, 0, 0, 1}, {1, 1, 1, 1});
    set.add(record(0xffffffffu, 1.0f), {0, 0});
    // Id 4 is fine here and the row is not, so the row has to be rejected before the object enters
    // the store or the entries; otherwise half an add would remain in the snapshot.
    set.add(record(4, 1.0f), {0, 0xffffffffu});
    // The handler is taken out before the checks, so asserts from later tests do not end up in
    // this counter.
    set_assert_handler(nullptr, nullptr);
    EXPECT_EQ(asserts, 6u);
    EXPECT_EQ(snapshot(set), before);
}

// ---------------------------------------------------------------------------------------------------------------
// A long random run against a model
// ---------------------------------------------------------------------------------------------------------------

struct ModelObject {
    // Holds what the set should return for this object now, not what was passed in: bit 0 of the
    // flags follows active, and both w values are 1 after any time spent in the store.
    CullableObject record;
    u32 node;
    u32 row;
    bool active;
};

constexpr u32 MODEL_ROWS = 6;
constexpr u32 MODEL_NODES = 12;

// Checks both directions. Each id in the model must be found through its entry, with its own id at
// that place, so no two can share one; the totals must then match, so nothing extra can be left in
// the store or the parked records. The asserts return from this function only, and the caller has
// to test for failure itself.
void check_invariants(const CullableObjects &set, const std::map<u32, ModelObject> &model)
{
    const CullableSoA &s = set.store();
    u32 active = 0;
    std::vector<u32> listed(set.entries().size(), 0);
    for (u32 row = 0; row < set.by_scene_graph().size(); ++row)
        for (u32 id : set.by_scene_graph()[row]) {
            // The bound is tested before the count is raised, since a corrupt id would write
            // outside the vector.
            ASSERT_LT(id, listed.size());
            ++listed[id];
            ASSERT_TRUE(model.count(id)) << "a removed id " << id << " is still listed";
            ASSERT_EQ(model.at(id).row, row);
        }
    for (const auto &[id, m] : model) {
        ASSERT_LT(id, set.entries().size());
        const CullingEntry &e = set.entries()[id];
        ASSERT_EQ(listed[id], 1u) << "id " << id << " stands once in its graph's list";
        ASSERT_EQ(e.active, m.active ? 1 : 0) << "id " << id;
        ASSERT_EQ(e.node, m.node);
        CullableObject want = m.record;
        CullableObject got;
        if (m.active) {
            ++active;
            ASSERT_LT(e.slot, s.live_count());
            ASSERT_EQ(s.ids()[e.slot], id);
            got = s.get(e.slot);
            want.flags |= CULLING_FLAG_ACTIVE;
            want.min.w = want.max.w = 1.0f;
        } else {
            ASSERT_LT(e.slot, set.parked().size());
            got = set.parked()[e.slot];
        }
        ASSERT_TRUE(same_object(got, want)) << "id " << id << (m.active ? " (active)" : " (parked)");
    }
    ASSERT_EQ(s.live_count(), active);
    ASSERT_EQ(set.parked().size() + active, model.size());
    // Slots past the live count must look empty, with radius 0 and flags 0, even after objects
    // that once stood there were hidden or removed.
    for (u32 i = s.live_count(); i < s.slot_count(); ++i) {
        ASSERT_EQ(s.radius()[i], 0.0f) << "filler slot " << i;
        ASSERT_EQ(s.flags()[i], 0u) << "filler slot " << i;
    }
}

TEST(CullableObjects, RandomOperationsKeepEveryInvariant)
{
    TestAllocator backing;
    // A fixed seed repeats the same operations on a given standard library, so the operation
    // number in a failure message leads back to the same state.
    std::mt19937 random(20261216);
    auto pick = [&random](u32 n) { return u32(std::uniform_int_distribution<u32>(0, n - 1)(random)); };
    std::uniform_real_distribution<f32> value(-8.0f, 8.0f);

    std::map<u32, ModelObject> model;
    std::vector<Graph> graphs;
    for (u32 r = 0; r < MODEL_ROWS; ++r)
        graphs.emplace_back(backing, MODEL_NODES);
    {
        // The set lives in an inner scope so that it is destroyed before the allocator's blocks
        // are counted.
        CullableObjects set(backing);
        // Needs a model that is not empty. The add branch also takes over when the model is empty,
        // so the branches that call this have something to pick.
        auto some_id = [&]() {
            auto it = model.begin();
            std::advance(it, pick(u32(model.size())));
            return it->first;
        };
        for (u32 op = 0; op < 100000; ++op) {
            const u32 kind = pick(100);
            // Of 100 draws, 30 add, 15 remove, 30 show or hide, 10 set bounds and 15 update
            // matrices. Adds fail on ids in use, so the size settles where 30 * (1 - n / 256) =
            // 15, at about n = 128, well above the 50 asked for at the end.
            if (kind < 30 || model.empty()) {
                // add; ids are reused after removal, and grow the entries past gaps
                u32 id = pick(256);
                if (model.count(id))
                    continue;
                CullableObject r{};
                for (f32 &x : r.pose.m)
                    x = value(random);
                r.min = {value(random), value(random), value(random), value(random)};
                r.max = {value(random), value(random), value(random), value(random)};
                r.type_word = pick(16);
                r.id = id;
                // Both choices have bit 0 set, so objects start out active; 7 also has upper bits
                // that must survive hiding and showing.
                r.flags = pick(2) ? 1 : 7;
                const u32 node = pick(MODEL_NODES), row = pick(MODEL_ROWS);
                set.add(r, {node, row});
                // Changed only after the add, so the set is given random w values and has to drop
                // them, while the model expects 1.
                r.min.w = r.max.w = 1.0f;
                model[id] = {r, node, row, true};
            } else if (kind < 45) {
                const u32 id = some_id();
                set.remove(id);
                model.erase(id);
            } else if (kind < 75) {
                const u32 id = some_id();
                const bool visible = pick(2);
                set.set_visible(id, visible);
                ModelObject &m = model[id];
                m.active = visible;
                // The model applies the flag rule even when the state does not change, which is
                // harmless because setting or clearing the bit twice gives the same value.
                m.record.flags = u8(visible ? (m.record.flags | 1) : (m.record.flags & ~1));
                if (visible) // the store keeps no fourth components
                    m.record.min.w = m.record.max.w = 1.0f;
            } else if (kind < 85) {
                const u32 id = some_id();
                const Vector4 lo = {value(random), value(random), value(random), value(random)};
                const Vector4 hi = {value(random), value(random), value(random), value(random)};
                set.set_bounds(id, lo, hi);
                ModelObject &m = model[id];
                // A parked record keeps the random w values until it is shown, when they turn to
                // 1; an active one loses them at once.
                m.record.min = lo, m.record.max = hi;
                if (m.active)
                    m.record.min.w = m.record.max.w = 1.0f;
            } else {
                const u32 row = pick(MODEL_ROWS);
                Graph &g = graphs[row];
                g.changed.clear_all();
                // In one of eight updates bit 0 stays clear although nodes are marked and their
                // matrices rewritten, and the set must ignore them. Those matrices cannot slip in
                // later: the bits are cleared on each update, and marking a node again also gives
                // it new values.
                const bool any = pick(8) != 0;
                if (any)
                    g.changed.set(0);
                for (u32 n = 0; n < MODEL_NODES; ++n)
                    if (pick(3) == 0) {
                        g.changed.set(n + 1);
                        for (f32 &x : g.world[n].m)
                            x = value(random);
                    }
                const bool normalize = pick(4) == 0;
                g.apply(set, row, normalize);
                if (any)
                    for (auto &[id, m] : model)
                        if (m.row == row && g.changed.test(m.node + 1)) {
                            Matrix4x4 pose = g.world[m.node];
                            if (normalize)
                                for (u32 r = 0; r < 3; ++r) {
                                    // Scales the three direction values and leaves a[3] alone. The
                                    // pose is later compared bit for bit, so the arithmetic
                                    // matters: multiplying by 1 / l instead of dividing could
                                    // round differently and fail.
                                    f32 *a = pose.m + 4 * r;
                                    const f32 l = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
                                    for (u32 k = 0; k < 3; ++k)
                                        a[k] = l < 1e-4f ? 0.0f : a[k] / l;
                                }
                            m.record.pose = pose;
                        }
            }
            if (op % 32 == 0 || op + 1 == 100000) {
                check_invariants(set, model);
                // A failed assert inside the helper ends just the helper. This stops the run at
                // the first broken state instead of piling up failures that follow from it.
                if (testing::Test::HasFatalFailure())
                    FAIL() << "after operation " << op;
            }
        }
        EXPECT_GT(model.size(), 50u);
    }
    // Graphs still hold their bits; the set gave back everything it took.
    const u64 graph_blocks = MODEL_ROWS;
    // One block per graph is left, the one behind its changed bits, so 6 in all. Anything above
    // that would be memory the destroyed set had kept.
    EXPECT_EQ(backing.live_blocks(), graph_blocks);
}

} // namespace cullable_objects_test
} // namespace ironfern
