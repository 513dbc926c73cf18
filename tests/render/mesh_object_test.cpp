// Mesh objects on both sides of the thread boundary: the game side's messages (what each operation posts, to which
// list, with which bytes, and what it leaves alone), the render side built from a mesh and its messages applied by a
// render world, merge hashes against an independent MurmurHash64A, batch depths, mirrored draws, skin palettes
// against a reference, and geometry device objects recorded in a resource context.
#include "render/mesh_object.h"

#include "foundation/static_allocator.h"
#include "foundation/threading_fixture.h"
#include "recording_render_device.h"
#include "render/draw_record.h"
#include "render/layer_config_set.h"
#include "render/material.h"
#include "render/mesh_geometry.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_data_commands.h"
#include "render/render_material.h"
#include "render/render_mesh_object.h"
#include "render/render_scene_graph.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/shader_manager.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/skin_data.h"
#include "render/state_reflection_stream.h"
#include "scene/scene_graph.h"
#include "support/log_lines.h"
#include "support/state_reflection_decoder.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ironfern {
namespace mesh_object_test {

using test::DecodedMessage;

// Checks a mesh object from the calls that change it, through the messages those calls post, to
// the batches and draw jobs the render side makes of them. Most fixture tests open a state record,
// act on a game-side mesh whose link points at the newest record, then either decode the posted
// bytes or let a render world apply them. Expected merge keys come from a separate hash over a
// word list built here, so the engine's hash is not checked against itself. The later tests call
// depth, palette and geometry code directly and need no render world. A record has to be opened
// before the operation whose message it is to carry.
constexpr u32 SLOT_A = 0x100, SLOT_B = 0x101;
constexpr u32 VB = 0x05000001, DECL = 0x09000002, IB = 0x06000003;
// One depth step between neighbouring batches. It is a power of two, so the expected depths are
// exact floats and can be compared with plain equality; 0.5 is 32768 steps.
constexpr f32 STEP = 1.0f / 65536.0f;

// MurmurHash64A as published, over whole words: the check for the engine's streamed hash.
u64 reference_murmur(const std::vector<u32> &words)
{
    const u64 m = 0xc6a4a7935bd1e995ull;
    const int r = 47;
    const u64 len = 4 * words.size();
    std::vector<u8> bytes(len);
    std::memcpy(bytes.data(), words.data(), len);
    // The seed is zero and the length mixed in is in bytes, not words: a key of 9 words starts
    // from 36 * m.
    u64 h = 0 ^ (len * m);
    const u64 blocks = len / 8;
    for (u64 i = 0; i < blocks; ++i) {
        u64 k;
        std::memcpy(&k, bytes.data() + 8 * i, 8);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const u8 *tail = bytes.data() + 8 * blocks;
    // Whole words leave a remainder of 0 or 4 bytes. An odd word count enters at case 4 and falls
    // through to the final multiply: 9 words are 36 bytes, four blocks and a tail of 4. An even
    // count skips the switch.
    switch (len & 7) {
    case 7: h ^= u64(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= u64(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= u64(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= u64(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= u64(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= u64(tail[1]) << 8; [[fallthrough]];
    case 1: h ^= u64(tail[0]); h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

// The key of a batch as the words it is made of.
std::vector<u32> merge_key(const DrawRecord &record, const RenderMaterial *material, u32 group)
{
    // The order of the words is part of the key. A batch without a material puts 0 in the shader's
    // place and adds no override handles at the end, so the shortest key is these six words.
    std::vector<u32> key = {record.first_index, record.primitive_count, record.base_vertex, record.vertex_count,
                            material ? material->shader : 0u, group};
    for (u32 i = 0; i < record.handle_count; ++i)
        key.push_back(record.handles()[i]);
    if (material)
        for (u32 h : material->override_handles)
            key.push_back(h);
    return key;
}

// Row i of a times column j of b, with rows stored one after another. The sum builds up in r,
// which is why r has to start at zero.
Matrix4x4 multiply(const Matrix4x4 &a, const Matrix4x4 &b)
{
    Matrix4x4 r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                r.m[4 * i + j] += a.m[4 * i + k] * b.m[4 * k + j];
    return r;
}

// Scale on the diagonal and translation in the last row, so points are row vectors: in multiply(a,
// b), a takes effect first and b second.
Matrix4x4 transform(f32 sx, f32 sy, f32 sz, f32 tx, f32 ty, f32 tz)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[0] = sx;
    m.m[5] = sy;
    m.m[10] = sz;
    m.m[12] = tx;
    m.m[13] = ty;
    m.m[14] = tz;
    return m;
}

// Shared setup: a three-batch geometry with made-up device handles, a render world with its proxy,
// and the records lent to the test. Game-side objects reach the current record through the address
// of slot, so opening a new record redirects every mesh and material made here without touching
// them.
class MeshObjectTest : public test::ThreadingTest {
protected:
    MeshObjectTest()
    {
        world.proxy = &proxy;
        geometry.material_slots.push_back(SLOT_A);
        geometry.material_slots.push_back(SLOT_B);
        // Slot A twice: its material is shared by batches 0 and 2.
        geometry.batches.push_back({0, 0, 2, 0});
        // The fields are material slot, first triangle, triangle count and bone set. The render
        // side turns triangles into indices by three, so this batch, starting at triangle 2, gets
        // first index 6.
        geometry.batches.push_back({1, 2, 1, 1});
        geometry.batches.push_back({0, 3, 4, 0});
        geometry.vertex_buffer.handle = VB;
        geometry.declaration.handle = DECL;
        geometry.index_buffer.handle = IB;
    }
    ~MeshObjectTest() override
    {
        // The records go back while the world still exists: members are destroyed only after this
        // body has run.
        for (StateReflectionStream *s : lent)
            world.release_state_stream(s);
    }

    // Opens a record under the next frame number and makes it the target of later operations.
    // Records opened earlier stay lent until the fixture goes, so a test can still apply or decode
    // them, but new messages no longer land there.
    StateReflectionStream &stream()
    {
        StateReflectionStream *s = world.acquire_state_stream(frame++, &frame_memory);
        lent.push_back(s);
        slot = s;
        return *s;
    }

    // A unit-like mesh over the test geometry with a material per slot (handles 10 and 11), registered under
    // handle 20 with the current record as its stream.
    MeshObject &mesh(u32 flags = 0x1)
    {
        // Held through pointers so a reference returned earlier stays good when the vector grows;
        // one test keeps using its first mesh after asking for a second.
        meshes.push_back(std::make_unique<MeshObject>(m_locked));
        MeshObject &m = *meshes.back();
        m.flags = flags;
        m.geometry = &geometry;
        for (u32 i = 0; i < 2; ++i) {
            Material *material = m_locked.make_new<Material>(m_locked);
            material->handle = i32(10 + i);
            material->stream_link = &slot;
            material->shader = 0x5000 + i;
            m.materials.push_back(material);
        }
        m.handle = 20;
        m.stream_link = &slot;
        return m;
    }

    // Render-side materials for handles 10 and 11 and the mesh's render side, created in s.
    RenderMeshObject *create_on_render_side(StateReflectionStream &s, MeshObject &m)
    {
        // The handles, shaders and slots mirror those given to the game-side materials in mesh(),
        // so handle 11 means shader 0x5001 on both sides. The override handles 0x700 and 0x701
        // differ per material, which makes the merge key depend on which one a batch has.
        for (u32 i = 0; i < 2; ++i) {
            auto *material = s.render_allocator->make_new<RenderMaterial>(*s.render_allocator);
            material->shader = 0x5000 + i;
            material->override_handles.push_back(0x700 + i);
            s.post_create(10 + i, RENDER_OBJECT_TYPE_MATERIAL, material);
        }
        // The constructor posts a message of its own into the current record, so s has to be the
        // record opened last for that message to be applied together with the creation.
        auto *render_side = s.render_allocator->make_new<RenderMeshObject>(*s.render_allocator, m);
        s.post_create(u32(m.handle), RENDER_OBJECT_TYPE_MESH, render_side);
        return render_side;
    }

    // Runs a whole world update instead of calling the object directly, so finding the object by
    // handle and working through the record's lists are tested as well.
    void apply(StateReflectionStream &s)
    {
        world.update(0.0f, 0.0f, &s, nullptr, nullptr, device, nullptr, 0, commands, false);
    }

    std::vector<DecodedMessage> messages(const StateReflectionStream &s) { return test::decode_stream(s); }

    MeshGeometry geometry{m_locked};
    RenderWorldProxy proxy;
    RenderWorld world{nullptr, nullptr, nullptr};
    StaticAllocator frame_memory{"frame", m_locked, 0x10000, 1};
    std::vector<StateReflectionStream *> lent;
    StateReflectionStream *slot = nullptr;
    u32 frame = 0;
    test::RecordingRenderDevice device;
    RenderDataCommands commands;
    std::vector<std::unique_ptr<MeshObject>> meshes;
};

// --- Game side ------------------------------------------------------------------------------------------------

TEST_F(MeshObjectTest, VisibilityAndFlagsPostOnlyWhatTheMaskArithmeticAsksFor)
{
    StateReflectionStream &s = stream();
    MeshObject &m = mesh(0x1);
    struct Step {
        bool flags_step;
        u32 flags;
        bool visible;
        u8 mask;
        bool posts;
        u8 visibility;
    };
    // The steps run in order on one mesh, and each expected visibility builds on the one before.
    // Hiding with mask 2 gives 255 & ~2 = 253; showing with mask 6 finds bit 2 missing and gives
    // 253 | 6 = 255. In the flags rows, visible and mask are not used.
    const Step steps[] = {
        {false, 0, true, 2, false, 255},  // every bit already set
        {false, 0, false, 2, true, 253},  //
        {false, 0, false, 2, true, 253},  // clearing clear bits still posts
        {false, 0, true, 6, true, 255},   // not every bit set: set them
        {true, 0x1, false, 0, false, 255}, // the stored flags
        {true, 0x3, false, 0, true, 255},  //
    };
    for (const Step &step : steps) {
        // Emptied for each step, so the count below covers this step's message alone.
        s.create_list.clear();
        if (step.flags_step)
            m.set_flags(step.flags);
        else
            m.set_visibility(step.visible, step.mask);
        const std::vector<DecodedMessage> out = messages(s);
        EXPECT_EQ(m.visibility, step.visibility);
        ASSERT_EQ(out.size(), step.posts ? 1u : 0u) << int(step.mask);
        if (!step.posts)
            continue;
        EXPECT_EQ(out[0].list, "create");
        EXPECT_EQ(out[0].sub_operation(), u32(MESH_SET_FLAGS));
        // 32 bytes come before the first value, then the flags word at 32 and the visibility byte
        // at 36. Both values travel in the one message, so a change of either sends the other
        // along.
        EXPECT_EQ(out[0].size(), 40u);
        EXPECT_EQ(out[0].type_id(), u32(RENDER_OBJECT_TYPE_MESH));
        EXPECT_EQ(out[0].handle(), 20u);
        EXPECT_EQ(out[0].u32_at(32), m.flags);
        EXPECT_EQ(out[0].field(36, 1), step.visibility);
    }

    // This mesh was given neither a handle nor a link to a record. The call has to leave
    // visibility at its starting 255 rather than store a value no render side would hear of.
    MeshObject unregistered(m_locked);
    unregistered.set_visibility(false, 255);
    EXPECT_EQ(unregistered.visibility, 255) << "a mesh with no render side keeps its visibility";
}

TEST_F(MeshObjectTest, EachOperationPostsItsMessageToItsList)
{
    StateReflectionStream &s = stream();
    MeshObject &m = mesh();
    const f32 min[3] = {-1, -2, -3}, max[3] = {4, 5, 6};
    struct Case {
        const char *name;
        // A plain function pointer accepts only lambdas without captures, so the bounds are handed
        // in as arguments; the bounds case is the one that reads them.
        void (*operation)(MeshObject &, const f32 *, const f32 *);
        u32 sub_operation;
        const char *list;
        u32 size;
        std::vector<std::pair<u32, u32>> words; // offset, value
    };
    // The decoder hands back raw words, so expected floats are compared by their bit pattern.
    auto f = [](f32 v) {
        u32 w;
        std::memcpy(&w, &v, 4);
        return w;
    };
    // Sort values are divided by 65536, so 65536 arrives as 1.0. The 64-bit pass flags 0x300000001
    // split into low word 1 at offset 32 and high word 3 at 36. The handle list has one entry per
    // batch, not per slot: 10, 11, 10 for slots 0, 1, 0.
    const Case cases[] = {
        {"sort 0", [](MeshObject &o, const f32 *, const f32 *) { o.set_explicit_sort_value(0); }, 7, "create", 36,
         {{32, f(0.0f)}}},
        {"sort 65536", [](MeshObject &o, const f32 *, const f32 *) { o.set_explicit_sort_value(65536); }, 7,
         "create", 36, {{32, f(1.0f)}}},
        {"add", [](MeshObject &o, const f32 *, const f32 *) { o.add_draw_resource(0x04000009); }, 4, "create", 36,
         {{32, 0x04000009}}},
        {"remove", [](MeshObject &o, const f32 *, const f32 *) { o.remove_draw_resource(0x04000009); }, 5, "create",
         36, {{32, 0x04000009}}},
        {"clear", [](MeshObject &o, const f32 *, const f32 *) { o.clear_draw_resources(); }, 6, "create", 32, {}},
        {"refresh", [](MeshObject &o, const f32 *, const f32 *) { o.refresh_merge_keys(); }, 3, "update 0", 36,
         {{32, 0xffffffffu}}},
        {"group", [](MeshObject &o, const f32 *, const f32 *) { o.set_merge_group(5); }, 3, "update 0", 36,
         {{32, 5}}},
        {"pass flags", [](MeshObject &o, const f32 *, const f32 *) { o.post_shader_pass_flags(0x300000001ull); }, 1,
         "update 0", 40, {{32, 1}, {36, 3}}},
        {"bounds",
         [](MeshObject &o, const f32 *lo, const f32 *hi) {
             // The operation takes references to arrays of three floats. The pointers passed in do
             // come from such arrays, so the cast only restores the type lost in the function
             // pointer's signature.
             o.set_bounding_volume(*reinterpret_cast<const f32(*)[3]>(lo), *reinterpret_cast<const f32(*)[3]>(hi),
                                   7.0f);
         },
         9, "update 0", 64, {{32, 1}, {36, f(-1)}, {44, f(-3)}, {48, f(4)}, {56, f(6)}, {60, f(7)}}},
        {"handles", [](MeshObject &o, const f32 *, const f32 *) { o.post_material_handles(); }, 2, "create", 52,
         {{32, 3}, {36, 16}, {40, 10}, {44, 11}, {48, 10}}},
        {"materials", [](MeshObject &o, const f32 *, const f32 *) { o.post_materials(); }, 8, "update 0", 72,
         {{32, 0}, {36, 3}, {40, 0}, {44, 24}}},
    };
    for (const Case &c : cases) {
        // The record is emptied and given its memory again before each case, so exactly one
        // message is expected and a stray second one fails the size check.
        s.reset();
        s.attach(&frame_memory);
        c.operation(m, min, max);
        const std::vector<DecodedMessage> out = messages(s);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0].sub_operation(), c.sub_operation) << c.name;
        EXPECT_EQ(out[0].list, c.list) << c.name;
        EXPECT_EQ(out[0].size(), c.size) << c.name;
        EXPECT_EQ(out[0].handle(), 20u) << c.name;
        for (const auto &[offset, value] : c.words)
            EXPECT_EQ(out[0].u32_at(offset), value) << c.name << " at " << offset;
    }

    // The same pass flags again, and every operation on a mesh that has no render side, post nothing.
    s.reset();
    s.attach(&frame_memory);
    // This relies on the loop above having already sent the same value from this mesh; with a
    // different value a message would be posted and the final check would fail.
    m.post_shader_pass_flags(0x300000001ull);
    MeshObject &bare = mesh();
    // A handle of -1 stands for no render side. The mesh still has its link to the open record, so
    // it is the handle alone that must stop the posts.
    bare.handle = -1;
    for (const Case &c : cases)
        c.operation(bare, min, max);
    EXPECT_TRUE(messages(s).empty());
}

TEST_F(MeshObjectTest, OverridesReplaceTheGeometrysBatchesInWhatIsPosted)
{
    StateReflectionStream &s = stream();
    MeshObject &m = mesh();
    BatchOverride records[2] = {};
    // The header is raw bytes laid out like the start of a draw record, with the primitive count
    // at offset 8. Its low byte comes first, so 5 here is read as the count 5.
    records[0].header[8] = 5; // primitive count
    records[0].material_slot = 1;
    records[0].bone_set = 3;
    records[1].material_slot = 0;
    m.set_batch_overrides(records, 2);
    m.post_material_handles();
    m.post_materials();
    const std::vector<DecodedMessage> out = messages(s);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].sub_operation(), u32(MESH_SET_BATCH_OVERRIDES));
    // Each record takes 36 bytes: 28 of header, then the material slot at 28 and the bone set at
    // 32. Two of them make 72, after a lead of 40 that ends with the count and the array offset.
    EXPECT_EQ(out[0].size(), 40u + 72u);
    EXPECT_EQ(out[0].u32_at(32), 2u);
    EXPECT_EQ(out[0].u32_at(36), 16u);
    EXPECT_EQ(out[0].field(40 + 8, 1), 5u);
    EXPECT_EQ(out[0].u32_at(40 + 28), 1u);
    EXPECT_EQ(out[0].u32_at(40 + 32), 3u);
    EXPECT_EQ(out[1].sub_operation(), u32(MESH_SET_MATERIAL_HANDLES));
    // The geometry has three batches but two overrides were set, so two handles go out, in the
    // order of the overrides: slot 1 gives 11, slot 0 gives 10.
    EXPECT_EQ(out[1].u32_at(32), 2u);
    EXPECT_EQ(out[1].u32_at(40), 11u) << "the override's slot";
    EXPECT_EQ(out[1].u32_at(44), 10u);
    EXPECT_EQ(out[2].u32_at(32), 0u) << "no skin weights with overrides";
    EXPECT_EQ(out[2].u32_at(36), 2u);
}

TEST_F(MeshObjectTest, AnUnknownSlotNameChangesNothing)
{
    MeshObject &m = mesh();
    Material *before = m.materials[0];
    // 0x999 is neither of the geometry's two slot names. No record is open in this test and slot
    // is still null, so the call has to come back without posting.
    const MaterialChange change = m.set_material(0x999, nullptr, 0);
    EXPECT_EQ(change.previous_handle, -1);
    EXPECT_EQ(change.previous_name, 0u);
    EXPECT_EQ(change.material, nullptr);
    EXPECT_EQ(m.materials[0], before);
    EXPECT_EQ(m.materials.size(), 2u);
}

// --- Render side --------------------------------------------------------------------------------------------

TEST_F(MeshObjectTest, TheRenderSideBuildsBatchesFromTheGeometryAndJoinsTheSetsOfItsFlags)
{
    StateReflectionStream &s = stream();
    MeshObject &m = mesh(0x1 | 0x2);
    RenderMeshObject *r = create_on_render_side(s, m);
    const std::vector<DecodedMessage> posted = messages(s);
    // Two materials and the mesh in the create list, then the message the mesh's constructor
    // posted. The decoder lists that one last although it was posted before the mesh's creation.
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[3].list, "update 0");
    EXPECT_EQ(posted[3].sub_operation(), u32(MESH_SET_MATERIALS)) << "the constructor posts the materials";
    apply(s);

    ASSERT_EQ(r->batches.size(), 3u);
    // First indices are three times the first triangles 0, 2 and 3. Batches 0 and 2 use slot 0, so
    // both resolve to handle 10 and share its render material.
    const u32 first_index[3] = {0, 6, 9}, primitives[3] = {2, 1, 4}, material[3] = {10, 11, 10};
    for (u32 i = 0; i < 3; ++i) {
        const MeshBatch &b = r->batches[i];
        EXPECT_EQ(b.draw_record->first_index, first_index[i]);
        EXPECT_EQ(b.draw_record->primitive_count, primitives[i]);
        EXPECT_EQ(b.draw_record->instance_count, 1u);
        // Has to hold before the next check, which reads three handles straight from the record.
        ASSERT_EQ(b.draw_record->handle_count, 3u);
        EXPECT_EQ(std::vector<u32>(b.draw_record->handles(), b.draw_record->handles() + 3),
                  (std::vector<u32>{VB, DECL, IB}));
        EXPECT_EQ(b.material_handle, material[i]);
        ASSERT_NE(b.render_material, nullptr);
        EXPECT_EQ(b.render_material->shader, 0x5000 + material[i] - 10);
        EXPECT_EQ(u64(b.draw_record->batch_key), reference_murmur(merge_key(*b.draw_record, b.render_material, 0)));
    }
    EXPECT_EQ(r->batches[1].bone_set, 1u);
    const u32 index = world.index_by_handle(20);
    EXPECT_EQ(world.viewport_set().entries()[index].active, 1);
    EXPECT_EQ(world.shadow_caster_set().entries()[index].active, 1);
    // The occluder set may hold fewer entries than this index, so the size is tested first; a
    // missing entry counts as inactive.
    EXPECT_EQ(world.occluder_set().entries().size() > index && world.occluder_set().entries()[index].active, false);

    // Hidden from shadows, then its bounds moved: only the sets it joined change.
    StateReflectionStream &next = stream();
    // Clears bit 2 only, so visibility becomes 253: the object leaves the shadow casters and stays
    // in the viewport set. The later flags message carries this visibility along and must not undo
    // it.
    m.set_visibility(false, 2);
    m.set_flags(0x1 | 0x2 | 0x10);
    const f32 min[3] = {-2, -2, -2}, max[3] = {2, 2, 2};
    m.set_bounding_volume(min, max, 3.0f);
    apply(next);
    EXPECT_EQ(world.viewport_set().entries()[index].active, 1);
    EXPECT_EQ(world.shadow_caster_set().entries()[index].active, 0);
    EXPECT_EQ(r->visibility, 253);
    // The volume is stored as min, max, radius: six floats of box, then the radius at index 6.
    EXPECT_EQ(r->bounding_volume[6], 3.0f);

    StateReflectionStream &last = stream();
    proxy.destroy_mesh_object(m);
    last.post_destroy(20);
    // Applying the destroy message ends the render side, so r must not be used from here on.
    apply(last);
    EXPECT_EQ(world.object_by_handle(20), nullptr);
    EXPECT_EQ(world.viewport_set().store().live_count(), 0u);
}

TEST_F(MeshObjectTest, MessagesChangeBatchesHandlesAndMergeKeys)
{
    StateReflectionStream &s = stream();
    MeshObject &m = mesh();
    RenderMeshObject *r = create_on_render_side(s, m);
    apply(s);
    // Rebuilds each key from the batch's present record and material, so it detects a hash left
    // stale by a message. It reads through r on each call and can be used again after further
    // updates.
    auto hash_is_reference = [&](u32 group) {
        for (const MeshBatch &b : r->batches)
            if (u64(b.draw_record->batch_key) != reference_murmur(merge_key(*b.draw_record, b.render_material, group)))
                return false;
        return true;
    };

    // 2 with one handle: only the first batch changes.
    {
        StateReflectionStream &n = stream();
        // Written by hand because the game side sends a handle for each batch, and a shorter list
        // is wanted here. The words are the count 1, the array's offset 16 from the payload start,
        // and handle 11; the copy starts 8 bytes into the payload, where the count belongs.
        MessageHeader *h = n.create_list.append(RENDER_OBJECT_TYPE_MESH, 20, MESH_SET_MATERIAL_HANDLES, 12);
        const u32 words[3] = {1, 16, 11};
        std::memcpy(message_payload(h) + 8, words, sizeof words);
        apply(n);
        EXPECT_EQ(r->batches[0].material_handle, 11u);
        EXPECT_EQ(r->batches[1].material_handle, 11u);
        EXPECT_EQ(r->batches[2].material_handle, 10u);
        EXPECT_EQ(r->batches[0].render_material, r->batches[1].render_material);
        EXPECT_TRUE(hash_is_reference(0));
    }
    // 3: a group, then -1 keeps it.
    {
        StateReflectionStream &n = stream();
        m.set_merge_group(5);
        apply(n);
        EXPECT_EQ(r->merge_group, 5u);
        // The refresh goes into a second record, applied after the group is stored. It sends
        // 0xffffffff, which must rehash with the stored 5 and not become the group itself.
        StateReflectionStream &again = stream();
        m.refresh_merge_keys();
        apply(again);
        EXPECT_EQ(r->merge_group, 5u);
        EXPECT_TRUE(hash_is_reference(5));
    }
    // 4 appends to every batch, 5 takes it off, 6 empties every list, the geometry's handles too; 7 stores.
    {
        StateReflectionStream &n = stream();
        m.add_draw_resource(0x04000009);
        m.set_explicit_sort_value(32768);
        apply(n);
        for (const MeshBatch &b : r->batches) {
            ASSERT_EQ(b.draw_record->handle_count, 4u);
            EXPECT_EQ(b.draw_record->handles()[3], 0x04000009u);
        }
        EXPECT_EQ(r->explicit_sort_value, 0.5f);
        StateReflectionStream &removed = stream();
        // Taking off the first of four handles must close the gap in order: the declaration moves
        // to the front. Moving the last handle into the gap would put 0x04000009 there instead.
        m.remove_draw_resource(VB);
        apply(removed);
        EXPECT_EQ(r->batches[2].draw_record->handle_count, 3u);
        EXPECT_EQ(r->batches[2].draw_record->handles()[0], DECL);
        StateReflectionStream &cleared = stream();
        m.clear_draw_resources();
        apply(cleared);
        for (const MeshBatch &b : r->batches)
            EXPECT_EQ(b.draw_record->handle_count, 0u);
    }
}

TEST_F(MeshObjectTest, OverridesPatchHeadersForTheSameCountAndRebuildOtherwise)
{
    StateReflectionStream &s = stream();
    MeshObject &m = mesh();
    RenderMeshObject *r = create_on_render_side(s, m);
    apply(s);
    // Kept to show later that new headers alone do not change the key.
    const u64 key0 = u64(r->batches[0].draw_record->batch_key);

    BatchOverride same[3] = {};
    for (u32 i = 0; i < 3; ++i) {
        DrawRecord header{};
        header.primitive_count = 40 + i;
        header.first_index = 3 * i;
        header.instance_count = 2;
        // Only the leading 28 bytes of a draw record fit the override's header. The handle list is
        // not among them, which is why each batch still has its three handles afterwards.
        std::memcpy(same[i].header, &header, 28);
        same[i].bone_set = 7 + i;
    }
    StateReflectionStream &n = stream();
    m.set_batch_overrides(same, 3);
    apply(n);
    ASSERT_EQ(r->batches.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(r->batches[i].draw_record->primitive_count, 40 + i);
        EXPECT_EQ(r->batches[i].draw_record->instance_count, 2u);
        EXPECT_EQ(r->batches[i].bone_set, 7 + i);
        EXPECT_EQ(r->batches[i].draw_record->handle_count, 3u);
    }
    EXPECT_EQ(r->batches[0].material_handle, 10u);
    EXPECT_EQ(u64(r->batches[0].draw_record->batch_key), key0) << "the hash waits for message 2 or 3";

    // Four records: rebuilt over the first batch's handles, materials kept where there were batches.
    StateReflectionStream &more = stream();
    // The size is 8 bytes for count and array offset plus four records of 36. Written by hand to
    // send a count unlike the three batches in place, which takes the rebuilding path.
    MessageHeader *h = more.create_list.append(RENDER_OBJECT_TYPE_MESH, 20, MESH_SET_BATCH_OVERRIDES, 8 + 4 * 36);
    const u32 words[2] = {4, 16};
    std::memcpy(message_payload(h) + 8, words, 8);
    BatchOverride four[4] = {};
    for (u32 i = 0; i < 4; ++i)
        four[i].bone_set = i;
    std::memcpy(message_payload(h) + 16, four, sizeof four);
    apply(more);
    ASSERT_EQ(r->batches.size(), 4u);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(r->batches[i].draw_record->handle_count, 3u) << i;
        EXPECT_EQ(r->batches[i].draw_record->handles()[2], IB) << i;
        // Rebuilt records start with key 0 and get a real one only when a later message rehashes
        // them.
        EXPECT_EQ(r->batches[i].draw_record->batch_key, 0) << i;
        EXPECT_EQ(r->batches[i].bone_set, i);
    }
    EXPECT_EQ(r->batches[2].material_handle, 10u);
    // There was no fourth batch to take a material from, so the new one gets the marker for none.
    EXPECT_EQ(r->batches[3].material_handle, RenderMeshObject::NO_MATERIAL);
}

// Returns the number packed into the user data pointer and ignores the other arguments, so a test
// can tell whether a condition came through with its own user data.
u32 answer_user_data(const u32 *, u32, void *user_data)
{
    return u32(reinterpret_cast<uintptr_t>(user_data));
}

// Message 8 binds each render material once, however many batches draw with it, under the caller's conditions
// followed by the mesh's skin-weight count. The manager knows no shader, so each bind says so once.
TEST_F(MeshObjectTest, MaterialsAreBoundOnceUnderTheCallersConditionsAndTheSkinWeightCount)
{
    StateReflectionStream &s = stream();
    MeshObject &m = mesh();
    RenderMeshObject r(m_locked, m);
    RenderMaterial a(m_locked), b(m_locked);
    a.shader = 0x5000;
    b.shader = 0x5001;
    // No world is there to resolve handles, so the materials are set directly. Batches 0 and 2
    // share one, which makes two materials for three batches.
    r.batches[0].render_material = &a;
    r.batches[1].render_material = &b;
    r.batches[2].render_material = &a;
    ShaderManager manager(m_locked, 0);
    const RenderIntrinsic caller[2] = {{0x77, answer_user_data, reinterpret_cast<void *>(uintptr_t(5))},
                                       {0x78, answer_user_data, reinterpret_cast<void *>(uintptr_t(6))}};
    m.post_materials(caller, 2);
    std::vector<DecodedMessage> posted;
    for (const DecodedMessage &d : messages(s))
        if (d.sub_operation() == MESH_SET_MATERIALS)
            posted.push_back(d);
    ASSERT_EQ(posted.size(), 2u) << "the constructor's and the caller's";
    struct Case {
        u32 message;
        std::vector<u32> names;
    };
    // Message 0 is the constructor's, with no caller conditions. The mesh's own condition comes
    // last. The second bind replaces the first's conditions: three names are expected, not four.
    const Case cases[] = {{0, {0x7f9e89fd}}, {1, {0x77, 0x78, 0x7f9e89fd}}};
    for (const Case &c : cases) {
        // A new log for each case, so the two warnings counted are this case's binds; binding once
        // per batch would give three.
        test::LogLines log;
        r.apply_message(MESH_SET_MATERIALS, posted[c.message].bytes + MESSAGE_PAYLOAD_OFFSET, &manager);
        EXPECT_EQ(log.warnings.size(), 2u) << "a shared material is bound once";
        for (const RenderMaterial *material : {&a, &b}) {
            std::vector<u32> names;
            for (const RenderIntrinsic &condition : material->conditions)
                names.push_back(condition.name_id);
            EXPECT_EQ(names, c.names) << c.message;
        }
        const RenderIntrinsic &own = a.conditions.back();
        // The skin-weight count must travel with the condition, since its function is called here
        // with no other input.
        EXPECT_EQ(own.function(nullptr, 0, own.user_data), geometry.skin_weight_count());
        if (c.message == 1)
            EXPECT_EQ(a.conditions[1].function(nullptr, 0, a.conditions[1].user_data), 6u);
    }
}

TEST(MeshMergeHash, EqualsMurmurHash64AOfTheKeyWordsAlsoPastTwentyFourWords)
{
    struct Case {
        u32 record_handles;
        u32 material_handles;
        bool material;
        u32 group;
    };
    // Keys are six words plus both handle lists: 9, 11, 24, 30 and 86 words. That covers odd and
    // even counts, a key of exactly twenty-four words and two beyond it.
    const Case cases[] = {{3, 0, false, 0}, {3, 2, true, 9}, {18, 0, true, 1}, {20, 4, true, 0}, {40, 40, true, 3}};
    for (const Case &c : cases) {
        std::vector<u32> handles(c.record_handles);
        // Each handle is different, so dropping, repeating or swapping one changes the reference
        // hash.
        for (u32 i = 0; i < c.record_handles; ++i)
            handles[i] = 0x05000000 + i * 17;
        DrawRecord header{};
        header.first_index = 33;
        header.primitive_count = 12;
        header.base_vertex = 4;
        header.vertex_count = 8;
        DrawRecord *record = DrawRecord::create(*default_allocator(), header, handles.data(), c.record_handles);
        RenderMaterial material(*default_allocator());
        material.shader = 0xabcdef;
        for (u32 i = 0; i < c.material_handles; ++i)
            material.override_handles.push_back(0x400 + i);
        const RenderMaterial *used = c.material ? &material : nullptr;
        EXPECT_EQ(mesh_merge_hash(*record, used, c.group), reference_murmur(merge_key(*record, used, c.group)))
            << merge_key(*record, used, c.group).size() << " words";
        // The record was created from the default allocator and is the test's to free, once both
        // hashes have read it.
        default_allocator()->deallocate(record);
    }
}

TEST(MeshBatchDepth, BatchesSortInOrderBelowTheMeshDepth)
{
    struct Case {
        f32 depth;
        f32 expected[3];
    };
    // The first batch lies three steps below the mesh depth, held to the range 0 to 1, and each
    // further batch adds a step. At 0.5 that starts at 0.5 - 3 steps; at 0 it would be negative
    // and starts at 0; at 2 it starts at 1, so later batches go slightly above 1. A depth that is
    // not a number starts at 0.
    const Case cases[] = {
        {0.0f, {0.0f, STEP, 2 * STEP}},
        {0.5f, {0.5f - 3 * STEP, 0.5f - 2 * STEP, 0.5f - STEP}},
        {2.0f, {1.0f, 1.0f + STEP, 1.0f + 2 * STEP}},
        {NAN, {0.0f, STEP, 2 * STEP}},
    };
    for (const Case &c : cases)
        for (u32 i = 0; i < 3; ++i)
            EXPECT_EQ(mesh_batch_depth(c.depth, 3, i), c.expected[i]) << c.depth << " batch " << i;
}

// Drawing through a context whose layer config sorts front to back, so each job's depth shows in its key.
TEST_F(MeshObjectTest, MirroredWorldMatricesKeepTheHashAndUnmirroredOnesFlipItsLowestBit)
{
    test::TestAllocator backing{"heap"};
    TaggedHeap heap{backing, 4096, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    LayerConfigSetEntry config{*default_allocator()};
    config.index = 0;
    RenderContext context{*default_allocator()};
    context.set_packet_allocator(packets);
    context.set_layer_config(&config, nullptr);

    ShaderTemplateDesc desc(*default_allocator());
    desc.layout.data_size = 16;
    desc.passes.resize(1);
    // Pass slot 0 matches the config index 0 set above. The explicit bit 55 lies clear of the
    // sixteen depth bits read from the key further down.
    desc.passes[0].slots[0] = {0, LAYER_SORT_FRONT_BACK, u64(1) << 55};
    ShaderTemplate shader;
    shader.handle = 0x0a000007;
    shader.desc = &desc;
    alignas(16) char data[16] = {};
    ShaderDataBlock block{&desc.layout, data, 0, nullptr};

    MeshObject &m = mesh();
    RenderMeshObject r(m_locked, m);
    RenderMaterial material(m_locked);
    material.instance.layers.push_back({&shader, &block});
    for (MeshBatch &b : r.batches)
        b.render_material = &material;
    // Computes the batch keys now that the materials are in place; the jobs' keys are compared
    // with these.
    r.set_merge_group(0);
    // The handle alone keeps the batch from being drawn, as its render material pointer is still
    // set. It keeps its place in the depth order, so the drawn batches are steps 0 and 2, not 0
    // and 1.
    r.batches[1].material_handle = RenderMeshObject::NO_MATERIAL; // not drawn

    SceneGraph graph(1, m_locked);
    RenderCamera camera;
    camera.far_range = 100.0f;
    // The plane faces along y through the origin, so depth is y over the far range: a mesh at y =
    // 50 with range 100 gets depth 0.5.
    camera.planes[0] = {0, 1, 0, 0};
    struct Case {
        Matrix4x4 world;
        u32 winding;
        u64 flip;
        u32 depth_bits[2]; // of the two drawn batches
    };
    // A negative scale on one axis mirrors the mesh and gives winding 1 with the key unchanged.
    // Otherwise the job's lowest key bit is flipped, so jobs of equal batches with opposite
    // winding do not share a key. At 0.5 the batches sit 3 steps and 1 step below 32768.
    const Case cases[] = {
        {transform(1, 1, 1, 0, 0, 0), 0, 1, {0, 2}},                   // depth 0: 0 and 2 steps
        {transform(-1, 1, 1, 0, 50, 0), 1, 0, {32768 - 3, 32768 - 1}}, // depth 0.5
    };
    for (const Case &c : cases) {
        context.reset();
        graph.world[0] = c.world;
        // Built after the world matrix is written, and anew for each case. It lives for one pass
        // of the loop, so the mesh's pointer to it is set again each time before rendering.
        RenderSceneGraph render_graph(graph, m_locked);
        r.scene_graph = &render_graph;
        r.render(context, camera, 0);
        ASSERT_EQ(context.entries().size(), 2u);
        const u32 drawn[2] = {0, 2};
        for (u32 k = 0; k < 2; ++k) {
            const RenderContextEntry &entry = context.entries()[k];
            const auto *job = reinterpret_cast<const DrawRecord *>(entry.packet->payload());
            EXPECT_EQ(job->winding, c.winding);
            // The batch's own record must keep its key: the flip belongs to the copy in the
            // packet, or the first case would compare equal values.
            EXPECT_EQ(u64(job->batch_key), u64(r.batches[drawn[k]].draw_record->batch_key) ^ c.flip);
            EXPECT_EQ((entry.sort_key >> 3) & 0xffff, c.depth_bits[k]) << k;
        }
    }
    // The packets are given back only after the last job has been read, since the entries point
    // into this memory.
    heap.free_tag(0);
    heap.release_tag(0);
    heap.release_allocator(packets);
}

TEST(SkinPalette, EqualsTheTransposedProductAndNeverPassesTheDeclaredCount)
{
    SkinData skin(*default_allocator());
    for (u32 b = 0; b < 4; ++b) {
        skin.offsets.push_back(transform(1.0f + 0.5f * b, 1, 2, f32(b), -1, 0.25f));
        // Nodes run opposite to bones, so bone 2 follows node 1. Code that used the bone number as
        // the node number would fail.
        skin.nodes.push_back(3 - b);
    }
    skin.bone_sets.resize(1);
    for (u32 b : {2u, 0u, 3u})
        skin.bone_sets[0].push_back(b);
    Matrix4x4 world[4];
    for (u32 i = 0; i < 4; ++i)
        world[i] = transform(1, 1.0f + f32(i), 1, 2.0f * f32(i), 3, -f32(i));
    const Matrix4x4 w = transform(2, 2, 2, 1, 2, 3);
    const Matrix4x4 inverse = Matrix4x4::inverse(w);

    struct Case {
        u32 bone_set;
        u32 capacity;
        std::vector<u32> bones;
    };
    // Set 0 lists bones 2, 0, 3 and the palette keeps that order. Room for 8 still writes 3, room
    // for 2 cuts the list to 2, 0. Without a set, bones are taken from 0 upwards until the room is
    // used up.
    const Case cases[] = {{0, 8, {2, 0, 3}}, {0, 2, {2, 0}}, {RenderMeshObject::ALL_BONES, 4, {0, 1, 2, 3}},
                          {RenderMeshObject::ALL_BONES, 1, {0}}};
    for (const Case &c : cases) {
        // Exactly the declared room on the heap: a write past it is caught by the address sanitizer.
        std::vector<f32> out(16 * c.capacity);
        const u32 written = skin_palette(out.data(), c.capacity, inverse, world, 4, skin, c.bone_set);
        ASSERT_EQ(written, c.bones.size());
        for (u32 k = 0; k < written; ++k) {
            const u32 b = c.bones[k];
            // Offset first, then the node's world matrix, then the mesh's inverse. For bone 2 the
            // x translation goes 2, then 2 * 1 + 2 = 4 at node 1, then (4 - 1) / 2 = 1.5, found at
            // out[3] of its matrix because rows and columns are swapped in the output.
            const Matrix4x4 expected = multiply(multiply(skin.offsets[b], world[skin.nodes[b]]), inverse);
            for (u32 i = 0; i < 4; ++i)
                for (u32 j = 0; j < 4; ++j)
                    EXPECT_NEAR(out[16 * k + 4 * j + i], expected.m[4 * i + j], 1e-5) << k;
        }
    }
}

// --- Device objects of a geometry -----------------------------------------------------------------------------

TEST(MeshGeometryDevice, AContextRecordsTheBuffersWithTheirBytesAndTakesThemBack)
{
    test::TestAllocator backing{"heap"};
    TaggedHeap heap{backing, 4096, 0x20000};
    test::RecordingRenderDevice device;
    // The device gets its heap before the first resource context is asked for.
    device.set_tagged_heap(&heap);
    MeshGeometry g(*default_allocator());
    g.vertex_buffer.vertex_count = 3;
    g.vertex_buffer.stride = 8;
    // Three vertices of 8 bytes make 24, and the values run from 1 to 116, so no two are alike and
    // a shifted or cut copy shows.
    for (u32 i = 0; i < 24; ++i)
        g.vertex_data.push_back(u8(i * 5 + 1));
    g.index_buffer.index_count = 3;
    // The indices 0, 1, 2 as 16-bit values with the low byte first.
    for (u8 b : {0, 0, 1, 0, 2, 0})
        g.index_data.push_back(b);
    g.declaration.channel_count = 1;

    RenderResourceContext *context = device.new_resource_context();
    g.create_render_resources(context);
    // The geometry records into the context; the packets are looked at only after the device has
    // executed it, and the context is handed back afterwards.
    device.execute_resource_contexts(1, &context, 0);
    device.release_resource_context(context);
    ASSERT_EQ(device.packets.size(), 3u);
    EXPECT_EQ(device.packets[0].kind, u32(CREATE_VERTEX_BUFFER));
    EXPECT_EQ(device.packets[1].kind, u32(CREATE_VERTEX_DESCRIPTION));
    EXPECT_EQ(device.packets[2].kind, u32(CREATE_INDEX_BUFFER));
    EXPECT_EQ(device.packets[0].handle(), g.vertex_buffer.handle);
    EXPECT_EQ(g.vertex_buffer.handle >> 24, u32(HANDLE_VERTEX_BUFFER));
    EXPECT_NE(g.vertex_buffer.handle & 0xffffff, 0xffffffu);
    // The vertex bytes start 48 into the payload, the index bytes 40 into theirs. Comparing
    // through to the end also rules out extra bytes behind them.
    EXPECT_EQ(std::vector<u8>(device.packets[0].payload.begin() + 48, device.packets[0].payload.end()),
              std::vector<u8>(g.vertex_data.begin(), g.vertex_data.end()));
    EXPECT_EQ(std::vector<u8>(device.packets[2].payload.begin() + 40, device.packets[2].payload.end()),
              std::vector<u8>(g.index_data.begin(), g.index_data.end()));

    device.packets.clear();
    context = device.new_resource_context();
    g.release_render_resources(context);
    device.execute_resource_contexts(1, &context, 0);
    device.release_resource_context(context);
    ASSERT_EQ(device.packets.size(), 3u);
    EXPECT_EQ(device.packets[0].kind, u32(RELEASE_VERTEX_BUFFER));
    EXPECT_EQ(device.packets[1].kind, u32(RELEASE_VERTEX_DESCRIPTION));
    EXPECT_EQ(device.packets[2].kind, u32(RELEASE_INDEX_BUFFER));
    // After a release the low 24 bits are all ones, the value a live handle was checked above not
    // to have.
    EXPECT_EQ(g.index_buffer.handle & 0xffffff, 0xffffffu);

    // Without a context nothing is made, and a later release through one frees nothing that is not the geometry's.
    MeshGeometry plain(*default_allocator());
    plain.create_render_resources(nullptr);
    // The handle stays 0, and the release that follows has to treat 0 as nothing to free.
    EXPECT_EQ(plain.vertex_buffer.handle, 0u);
    device.packets.clear();
    context = device.new_resource_context();
    plain.release_render_resources(context);
    device.execute_resource_contexts(1, &context, 0);
    device.release_resource_context(context);
    EXPECT_TRUE(device.packets.empty());
}

} // namespace mesh_object_test
} // namespace ironfern
