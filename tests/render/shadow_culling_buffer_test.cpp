// The cascade helpers of the shadow kernels: the culling buffer's layout for several views (slices on multiples of
// four, the extra bytes after the culling area, the memory kept from run to run), the coverage filter of cascades
// (covered objects dropped, contained ones marked, cascades past the fourth leaving every mask alone), and the sphere
// around a frustum slice against known spheres and, on random slices, against all eight corners.
#include "render/cascade_coverage.h"
#include "render/shadow_culling_buffer.h"
#include "render/slice_bounding_sphere.h"

#include "foundation/static_allocator.h"
#include "foundation/threading_fixture.h"
#include "recording_render_device.h"
#include "render/callback_object.h"
#include "render/cullable_soa.h"
#include "render/mesh_object.h"
#include "render/render_mesh_object.h"
#include "render/culling_result.h"
#include "render/render_data_commands.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/resource_generator_context.h"
#include "render/state_reflection_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace ironfern {
namespace shadow_culling_buffer_test {

void shadow_casting_culling_info(void *, CullingInfo *info)
{
    *info = {};
    info->culling_flags = RENDER_CULLING_SHADOW_CASTER | RENDER_CULLING_ALWAYS_DRAWN;
}

// A render world holding casters bare meshes in its shadow-caster set and always_drawn callback objects drawn into
// every shadow view.
struct CasterWorld {
    CasterWorld(Allocator &allocator, u32 casters, u32 always_drawn) : frame_memory("frame", allocator, 0x10000, 1)
    {
        world.proxy = &proxy;
        stream = world.acquire_state_stream(0, &frame_memory);
        u32 handle = 1;
        for (u32 i = 0; i < casters; ++i) {
            MeshObject bare(allocator);
            bare.flags = RENDER_CULLING_SHADOW_CASTER;
            stream->post_create(handle++, RENDER_OBJECT_TYPE_MESH,
                                stream->render_allocator->make_new<RenderMeshObject>(*stream->render_allocator, bare));
        }
        CallbackObject description;
        description.culling_info = shadow_casting_culling_info;
        for (u32 i = 0; i < always_drawn; ++i)
            stream->post_create(handle++, RENDER_OBJECT_TYPE_CALLBACK_OBJECT,
                                stream->render_allocator->make_new<CallbackRenderObject>(
                                    description, *stream->render_allocator, nullptr, nullptr));
        world.update(0, 0, stream, nullptr, nullptr, device, nullptr, 0, commands, false);
        EXPECT_EQ(world.shadow_caster_set().store().live_count(), casters);
        EXPECT_EQ(world.always_drawn_shadow_casters().size(), always_drawn);
    }
    ~CasterWorld() { world.release_state_stream(stream); }

    RenderWorldProxy proxy;
    StaticAllocator frame_memory;
    RenderWorld world{nullptr, nullptr, nullptr};
    StateReflectionStream *stream;
    test::RecordingRenderDevice device;
    RenderDataCommands commands;
};

class ShadowCullingBuffer : public test::ThreadingTest {};

TEST_F(ShadowCullingBuffer, EachViewOwnsASliceOfEveryArrayWithItsSourcesOnMultiplesOfFour)
{
    struct Case {
        u32 casters, always_drawn, views, extra;
        u32 per_view; // P
    };
    const Case cases[] = {
        {5, 0, 1, 12, 8},  // 5' = 8, sources 1 and 2 empty at entry 8, no room for always-drawn casters
        {5, 3, 2, 32, 12}, // 3 always-drawn casters take 4 entries after the sources
        {0, 0, 3, 0, 0},   // nothing to cull: every result empty
    };
    for (const Case &c : cases) {
        CasterWorld w(m_locked, c.casters, c.always_drawn);
        RenderWorld &world = w.world;
        ResourceGeneratorContext context;
        context.render_world = &world;
        Array<u8> buffer(m_locked);
        std::vector<CullingResult> results(3 * c.views);
        for (CullingResult &r : results)
            r.count = 77; // every field is written

        void *extra = prepare_culling_results(buffer, context, c.views, results.data(), c.extra);

        const u32 entries = c.per_view * c.views; // F
        ASSERT_EQ(buffer.size(), c.extra + 16 + 24 * entries);
        EXPECT_EQ(extra, buffer.data() + 24 * entries + 16) << "the extra bytes follow the culling area";
        const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(buffer.data()) + 15) & ~std::uintptr_t(15);
        const u32 source_start[3] = {0, (c.casters + 3) & ~3u, (c.casters + 3) & ~3u};
        for (u32 v = 0; v < c.views; ++v) {
            for (u32 s = 0; s < 3; ++s) {
                const CullingResult &r = results[3 * v + s];
                const u32 entry = v * c.per_view + source_start[s];
                const void *arrays[6] = {r.mask, r.indices, r.rect_min_x, r.rect_min_y, r.rect_max_x, r.rect_max_y};
                for (u32 k = 0; k < 6; ++k)
                    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(arrays[k]), start + 4 * (k * entries + entry))
                        << "view " << v << " source " << s << " array " << k;
                EXPECT_EQ(r.pending, nullptr);
                EXPECT_EQ(r.count, s == 0 ? c.casters : 0u);
                EXPECT_EQ(r.store, s == 0 ? &world.shadow_caster_set().store() : nullptr);
            }
        }
    }
}

TEST_F(ShadowCullingBuffer, ALaterRunWithFewerObjectsKeepsTheBuffersMemory)
{
    CasterWorld w(m_locked, 9, 1);
    ResourceGeneratorContext context;
    context.render_world = &w.world;
    Array<u8> buffer(m_locked);
    CullingResult results[6];
    prepare_culling_results(buffer, context, 2, results, 64);
    const u8 *data = buffer.data();
    const u32 capacity = buffer.capacity();
    prepare_culling_results(buffer, context, 1, results, 0);
    EXPECT_EQ(buffer.data(), data);
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_EQ(buffer.size(), 16u + 24 * 16);

    // Without a render world nothing is culled.
    ResourceGeneratorContext no_world;
    prepare_culling_results(buffer, no_world, 2, results, 8);
    EXPECT_EQ(buffer.size(), 8u + 16);
    for (const CullingResult &r : results) {
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.store, nullptr);
    }
}

// Four store slots whose ids differ from the slots, entered in another order than the slots: the filter must reach
// the masks through indices and ids.
TEST(CascadeCoverage, CoveredObjectsAreDroppedContainedOnesMarkedAndOnlyTheFirstFourCascadesCount)
{
    CullableSoA store(*default_allocator());
    const u32 ids[4] = {2, 5, 4, 7};
    const f32 values[CullableSoA::VALUE_COUNT] = {-1, -1, -1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (u32 id : ids)
        store.add(values, 2, id, 1);

    // Entries: slot 3 (id 7) visible and inside; slot 1 (id 5) visible, touching the right edge; slot 0 (id 2) culled;
    // slot 2 (id 4) visible and inside; slot 9, past the live count, marked visible: it names no object.
    const u32 V = CULLING_VISIBLE;
    const u32 mask[5] = {V, V, 0, V, V};
    const u32 slots[5] = {3, 1, 0, 2, 9};
    const f32 min_x[5] = {-0.5f, 0.0f, -0.5f, -0.9f, -0.5f}, max_x[5] = {0.5f, 1.0f, 0.5f, 0.9f, 0.5f};
    const f32 min_y[5] = {-0.5f, -0.5f, -0.5f, -0.99f, -0.5f}, max_y[5] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f};

    struct Nibbles {
        u8 id2, id4, id5, id7;
    };
    struct Case {
        const char *name;
        u32 cascade;
        Nibbles before;
        std::vector<u32> kept; // slots
        Nibbles after;
    };
    const Case cases[] = {
        {"cascade 0 keeps every visible entry and marks those inside", 0, {0, 0, 0, 0}, {3, 1, 2}, {0, 1, 0, 1}},
        {"cascade 2 drops objects inside cascade 0 or 1", 2, {0, 0x2, 0x1, 0x4}, {3}, {0, 0x2, 0x1, 0x4}},
        {"cascade 2 marks the kept ones inside", 2, {0, 0x8, 0, 0}, {3, 1, 2}, {0, 0xc, 0, 0x4}},
        {"cascade 4 has no bit: nothing set into the neighbour's nibble", 4, {0, 0, 0, 0}, {3, 1, 2}, {0, 0, 0, 0}},
        {"cascade 5 tests nothing and sets nothing", 5, {0x1, 0x3, 0x2, 0xf}, {3, 1, 2}, {0x1, 0x3, 0x2, 0xf}},
    };
    for (const Case &c : cases) {
        // Two ids per byte: id n in byte n / 2, even ids low, odd ids high.
        u8 bytes[5] = {};
        bytes[1] = c.before.id2;
        bytes[2] = u8(c.before.id4 | c.before.id5 << 4);
        bytes[3] = u8(c.before.id7 << 4);
        bytes[4] = 0x5a; // past every id
        CascadeCoverage coverage{bytes, 2};
        u32 result_mask[5], result_indices[5];
        f32 rects[4][5];
        std::memcpy(result_mask, mask, sizeof mask);
        std::memcpy(result_indices, slots, sizeof slots);
        std::memcpy(rects[0], min_x, 20), std::memcpy(rects[1], min_y, 20);
        std::memcpy(rects[2], max_x, 20), std::memcpy(rects[3], max_y, 20);
        CullingResult result;
        result.mask = result_mask, result.indices = result_indices;
        result.rect_min_x = rects[0], result.rect_min_y = rects[1], result.rect_max_x = rects[2];
        result.rect_max_y = rects[3];
        result.store = &store;
        result.count = 5;

        filter_cascade_coverage(coverage, result, c.cascade);

        ASSERT_EQ(result.count, c.kept.size()) << c.name;
        EXPECT_EQ(std::vector<u32>(result_indices, result_indices + result.count), c.kept) << c.name;
        const u8 expected[5] = {0, c.after.id2, u8(c.after.id4 | c.after.id5 << 4), u8(c.after.id7 << 4), 0x5a};
        EXPECT_EQ(std::memcmp(bytes, expected, 5), 0) << c.name;
        EXPECT_EQ(std::memcmp(rects[2], max_x, 20), 0) << c.name << ": the rectangles stay where they were";
        EXPECT_EQ(std::memcmp(rects[0], min_x, 20), 0) << c.name;
    }
}

// Many entries in random order, some past the live count, over masks that earlier cascades set at random: the kept
// list and the marks equal a plain walk's, whichever way the filter takes its entries.
TEST(CascadeCoverage, LongListsKeepAndMarkAsAPlainWalkDoes)
{
    CullableSoA store(*default_allocator());
    const u32 live = 300;
    const f32 values[CullableSoA::VALUE_COUNT] = {-1, -1, -1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::mt19937 random(3);
    std::vector<u32> ids(live);
    for (u32 i = 0; i < live; ++i)
        ids[i] = (i * 7919u) % 613u; // distinct, neighbours sharing bytes
    for (u32 id : ids)
        store.add(values, 2, id, 1);
    std::uniform_int_distribution<u32> slot(0, live + 20), coin(0, 3);
    std::uniform_real_distribution<f32> edge(-1.2f, 1.2f);
    for (u32 cascade : {0u, 1u, 3u}) {
        const u32 count = 250;
        std::vector<u32> mask(count), indices(count);
        std::vector<f32> rects[4];
        for (auto &r : rects)
            r.resize(count);
        std::vector<bool> used(live + 21);
        for (u32 j = 0; j < count; ++j) {
            u32 s = slot(random);
            while (used[s])
                s = (s + 1) % (live + 21);
            used[s] = true;
            indices[j] = s;
            mask[j] = coin(random) ? CULLING_VISIBLE : 0u;
            // Some edges exactly on the screen's border, which is not inside.
            for (auto &r : rects)
                r[j] = coin(random) == 0 ? (coin(random) & 1 ? 1.0f : -1.0f) : edge(random);
        }
        // Room for id 612 and three bytes more.
        std::vector<u8> bytes((613 + 1) / 2 + 3);
        for (u8 &b : bytes)
            b = u8(random() & 0x77 & ((1u << cascade) - 1) * 0x11u);
        std::vector<u8> expected_bytes = bytes;
        std::vector<u32> expected_kept;
        for (u32 j = 0; j < count; ++j) {
            const u32 s = indices[j];
            if (s >= live || !mask[j])
                continue;
            const u32 id = ids[s], shift = (id & 1) * 4;
            if ((expected_bytes[id / 2] >> shift) & ((1u << cascade) - 1))
                continue;
            expected_kept.push_back(s);
            if (rects[0][j] > -1 && rects[2][j] < 1 && rects[1][j] > -1 && rects[3][j] < 1)
                expected_bytes[id / 2] |= u8(1u << (cascade + shift));
        }
        CascadeCoverage coverage{bytes.data(), 2};
        CullingResult result;
        result.mask = mask.data(), result.indices = indices.data();
        result.rect_min_x = rects[0].data(), result.rect_min_y = rects[1].data();
        result.rect_max_x = rects[2].data(), result.rect_max_y = rects[3].data();
        result.store = &store;
        result.count = count;
        filter_cascade_coverage(coverage, result, cascade);
        ASSERT_EQ(result.count, expected_kept.size()) << "cascade " << cascade;
        EXPECT_EQ(std::vector<u32>(indices.begin(), indices.begin() + result.count), expected_kept) << cascade;
        EXPECT_EQ(bytes, expected_bytes) << "cascade " << cascade;
    }
}

// --- The sphere around a slice ----------------------------------------------------------------------------------

f32 distance(const Vector3 &a, const SliceSphere &s)
{
    const f32 x = a.x - s.x, y = a.y - s.y, z = a.z - s.z;
    return std::sqrt(x * x + y * y + z * z);
}

TEST(SliceBoundingSphere, KnownSlicesGiveTheirSphereWhicheverPairComesFirst)
{
    struct Case {
        const char *name;
        Vector3 a0, a1, b0, b1;
        SliceSphere expected;
    };
    const Case cases[] = {
        // The shorter diagonal lies within the longer one's sphere.
        {"a1 inside B's sphere", {-0.5f, 1, 0}, {0.5f, 1, 0}, {-2, 0, 0}, {2, 0, 0}, {0, 0, 0, 2}},
        // Two diagonals of length 2 ten apart: the centre halfway, through all four ends.
        {"equal diagonals", {-1, 10, 0}, {1, 10, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 5, 0, std::sqrt(26.0f)}},
        // Lengths 2 and 6, 4 apart: t^2 + 9 = (4 - t)^2 + 1 gives t = 1, radius sqrt(10), nearer the longer one.
        {"a trapezoid", {-1, 4, 0}, {1, 4, 0}, {-3, 0, 0}, {3, 0, 0}, {0, 1, 0, std::sqrt(10.0f)}},
    };
    for (const Case &c : cases) {
        SliceSphere first, second;
        slice_bounding_sphere(first, c.a0, c.a1, c.b0, c.b1);
        slice_bounding_sphere(second, c.b0, c.b1, c.a0, c.a1);
        EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0) << c.name << ": the pairs are exchanged first";
        EXPECT_NEAR(first.x, c.expected.x, 1e-5f) << c.name;
        EXPECT_NEAR(first.y, c.expected.y, 1e-5f) << c.name;
        EXPECT_NEAR(first.z, c.expected.z, 1e-5f) << c.name;
        EXPECT_NEAR(first.radius, c.expected.radius, 1e-5f) << c.name;
    }
}

// Slices of perspective and orthographic frusta in random poses: the sphere from one pair of opposite diagonals
// holds all eight corners.
TEST(SliceBoundingSphere, OnRandomSlicesTheSphereHoldsEveryCorner)
{
    std::mt19937 random(133);
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f), half_angle(0.05f, 1.5f), depth(0.05f, 200.0f);
    for (u32 n = 0; n < 2000; ++n) {
        // An orthonormal frame from a random rotation (Gram-Schmidt on two random vectors), and a translation.
        Vector3 x{unit(random), unit(random), 2.0f}, t{unit(random), 2.0f, unit(random)};
        const f32 lx = std::sqrt(x.x * x.x + x.y * x.y + x.z * x.z);
        x = {x.x / lx, x.y / lx, x.z / lx};
        const f32 dot = t.x * x.x + t.y * x.y + t.z * x.z;
        Vector3 y{t.x - dot * x.x, t.y - dot * x.y, t.z - dot * x.z};
        const f32 ly = std::sqrt(y.x * y.x + y.y * y.y + y.z * y.z);
        y = {y.x / ly, y.y / ly, y.z / ly};
        const Vector3 z{x.y * y.z - x.z * y.y, x.z * y.x - x.x * y.z, x.x * y.y - x.y * y.x};
        const Vector3 origin{100 * unit(random), 100 * unit(random), 100 * unit(random)};
        const bool orthographic = n % 4 == 0;
        const f32 tx = std::tan(half_angle(random)), tz = std::tan(half_angle(random));
        f32 near_depth = depth(random), far_depth = depth(random);
        if (near_depth > far_depth)
            std::swap(near_depth, far_depth);
        far_depth += 0.01f;
        // Corner (sx, sz) at depth d along the frame's y axis.
        auto corner = [&](f32 d, f32 sx, f32 sz) {
            const f32 spread = orthographic ? 5.0f : d;
            const f32 u = sx * tx * spread, w = sz * tz * spread;
            return Vector3{origin.x + u * x.x + d * y.x + w * z.x, origin.y + u * x.y + d * y.y + w * z.y,
                           origin.z + u * x.z + d * y.z + w * z.z};
        };
        SliceSphere s;
        slice_bounding_sphere(s, corner(near_depth, -1, -1), corner(near_depth, 1, 1), corner(far_depth, -1, -1),
                              corner(far_depth, 1, 1));
        ASSERT_TRUE(std::isfinite(s.radius)) << n;
        const f32 tolerance = 1e-4f * (s.radius + 100.0f);
        for (f32 d : {near_depth, far_depth})
            for (f32 sx : {-1.0f, 1.0f})
                for (f32 sz : {-1.0f, 1.0f})
                    ASSERT_LE(distance(corner(d, sx, sz), s), s.radius + tolerance)
                        << "slice " << n << " corner " << d << " " << sx << " " << sz;
    }
}

} // namespace shadow_culling_buffer_test
} // namespace ironfern
