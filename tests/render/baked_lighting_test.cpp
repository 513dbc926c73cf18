// A world's baked lighting against a resource manager holding a baked_lighting resource and two raw textures, with
// units standing in for the world's: registration, map, unmap, the unit and mesh switches, reapplying, and what each
// leaves on the meshes (texture overrides and vector messages on their registered materials, the render-data posts
// and refreshes the unit records). Also the resource's load check.
#include "render/baked_lighting.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/property_blob.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "render/baked_lighting_resource.h"
#include "render/material.h"
#include "render/mesh_object.h"
#include "render/render_config_conditions.h"
#include "render/render_interface.h"
#include "render/state_reflection_stream.h"
#include "render/texture_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"
#include "support/log_lines.h"
#include "support/state_reflection_decoder.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "writers/baked_lighting_writer.h"
#include "writers/bundle_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

namespace ironfern {
namespace baked_lighting_test {

u32 id32(const char *name) { return IdString32(name).id; }
u64 id64(const char *name) { return IdString64(name).id; }

// Keys that set_switch writes under: SWITCHES names a table at the root of a unit's script data,
// UNIT_ENABLED a value directly in that table, and MESH_ENABLED a value in a sub-table keyed by
// the mesh's name hash.
constexpr u32 SWITCHES = 0x4e8fdc14u;
constexpr u32 UNIT_ENABLED = 0xf298010fu;
constexpr u32 MESH_ENABLED = 0x1d3deacfu;

// One post of a mesh's materials: its name and each record as {id, what its function yields}.
struct Post {
    u32 mesh;
    std::vector<std::pair<u32, u32>> records;
    // Lets the tests compare whole lists of posts at once, so the order of posts and of the
    // records inside each one counts too.
    bool operator==(const Post &) const = default;
};

// A unit as baked lighting sees it: meshes with one registered material each, writing into a stream of its own.
class FakeUnit final : public BakedLightingUnit {
public:
    FakeUnit(Allocator &allocator, u64 id, std::vector<const char *> mesh_names)
        : m_allocator(allocator), m_id(id), m_script_data(allocator), m_stream(m_messages)
    {
        m_stream.attach(&m_messages);
        for (const char *name : mesh_names) {
            auto *mesh = allocator.make_new<MeshObject>(allocator);
            mesh->name = id32(name);
            Material *material = allocator.make_new<Material>(allocator);
            // Handles count from 1 in the order of mesh_names, so for {"body", "lid"} the body's
            // material is 1 and the lid's is 2. These are the first numbers in the tuples that
            // vectors() returns.
            material->handle = i32(meshes.size() + 1);
            // The material gets the address of the member m_slot, not the stream itself, so a
            // FakeUnit has to stay where it was built for as long as its meshes exist.
            material->stream_link = &m_slot;
            mesh->materials.push_back(material);
            meshes.push_back(mesh);
        }
    }
    ~FakeUnit()
    {
        for (MeshObject *mesh : meshes)
            m_allocator.make_delete(mesh);
    }

    u64 baked_lighting_id() const override { return m_id; }
    const PropertyBlob *baked_lighting_script_data() const override { return &m_script_data; }
    MeshObject *baked_lighting_mesh(u32 name) const override
    {
        for (MeshObject *mesh : meshes)
            if (mesh->name == name)
                return mesh;
        // Null tells the caller that the unit lacks the mesh; the "missing" record of the yard
        // resource takes this path.
        return nullptr;
    }
    // Each record's function is called here and only the resulting value is kept, so the records
    // need not outlive the call. A count of 0 still adds a Post, with no records, which is how
    // cleared render data shows up in the tests.
    void post_baked_materials(MeshObject &mesh, const RenderIntrinsic *records, u32 count) override
    {
        Post post{mesh.name, {}};
        for (u32 i = 0; i < count; ++i)
            post.records.push_back({records[i].name_id, records[i].function(nullptr, 0, records[i].user_data)});
        posts.push_back(post);
    }
    void refresh_baked_materials(MeshObject &mesh) override { refreshes.push_back(mesh.name); }

    // Script data: "enabled" of the unit, or of one mesh's sub-table.
    void set_switch(bool on, const char *mesh = nullptr)
    {
        // The table is looked up before one is made, so a second call writes into the same table:
        // the unit can be switched on first and one of its meshes off afterwards.
        u32 table = m_script_data.find_table(PropertyBlob::ROOT, SWITCHES);
        if (table == PropertyBlob::END)
            table = m_script_data.reset_u32(PropertyBlob::ROOT, SWITCHES);
        if (mesh)
            table = m_script_data.reset_u32(table, id32(mesh));
        const u32 value = on ? 1 : 0;
        m_script_data.set(table, mesh ? MESH_ENABLED : UNIT_ENABLED, 1, 4, &value);
    }
    // The texture override of the mesh's material, and the vector2 messages its material sent, as (variable, x, y).
    const void *texture(u32 mesh, const char *variable) const
    {
        // Only the mesh's first material is searched, which is enough because the constructor
        // gives each mesh exactly one.
        for (const MaterialOverride &o : meshes[mesh]->materials[0]->overrides)
            if (o.variable == id32(variable))
                return o.resource;
        // Kept apart from null on purpose: null means an override exists but holds no resource, as
        // after an unmap, while this value means the material has no override for the variable at
        // all.
        return reinterpret_cast<const void *>(1); // none
    }
    std::vector<std::tuple<u32, u32, f32, f32>> vectors() const
    {
        std::vector<std::tuple<u32, u32, f32, f32>> out;
        // Messages of other kinds are passed over. In this one the variable's id sits at byte 32,
        // x at byte 36 and y at byte 40; the floats are copied out bytewise instead of being read
        // through a cast pointer.
        for (const test::DecodedMessage &m : test::decode_stream(m_stream))
            if (m.sub_operation() == MATERIAL_SET_VECTOR2) {
                f32 x, y;
                std::memcpy(&x, m.bytes + 36, 4);
                std::memcpy(&y, m.bytes + 40, 4);
                out.push_back({m.handle(), m.u32_at(32), x, y});
            }
        return out;
    }
    // Drops what was recorded so that the next checks see only what follows. The overrides on the
    // materials stay, so texture() still reports what was set before.
    void forget()
    {
        posts.clear();
        refreshes.clear();
        m_stream.drop_messages();
    }

    std::vector<MeshObject *> meshes;
    std::vector<Post> posts;
    std::vector<u32> refreshes;

private:
    Allocator &m_allocator;
    u64 m_id;
    PropertyBlob m_script_data;
    // Declared ahead of m_stream, which is constructed from it and must be destroyed before it.
    ProxyAllocator m_messages{"baked lighting messages", *default_allocator()};
    StateReflectionStream m_stream;
    StateReflectionStream *m_slot = &m_stream;
};

// The same value that FakeUnit::texture() returns when no override is found; the two must change
// together.
const void *const NONE = reinterpret_cast<const void *>(1);

class BakedLightingTest : public test::ThreadingTest {
protected:
    BakedLightingTest()
    {
        // Both types are registered before give() asks the manager to load resources of them.
        ResourceTypeRecord *record = manager->register_type(BAKED_LIGHTING_RESOURCE_TYPE);
        record->load = baked_lighting_resource_load;
        record->unload = baked_lighting_resource_unload;
        // Each mesh entry gives its name, its mesh value, its textures and its vectors. The 7 of
        // unit 11's body comes back as lit(7) and the 5 of unit 12's body as lit(5); the lid's 9
        // appears in no expected post, since the lid has no textures.
        manager->register_type(TEXTURE_RESOURCE_TYPE); // raw bytes: the first word stands for the render handle
        // "yard" lights unit 11 (body lit, lid with values only, a mesh the unit lacks) and unit 12 (body).
        const std::vector<test::BakedUnitDesc> yard = {
            {11,
             {{id32("body"), 7, {{id32("light_map"), 2, id64("maps/a")}}, {{id32("scale"), 0.5f, 2.0f}}},
              {id32("lid"), 9, {}, {{id32("offset"), 1.0f, -1.0f}}},
              {id32("missing"), 3, {{id32("light_map"), 0, id64("maps/a")}}, {}}}},
            {12, {{id32("body"), 5, {{id32("light_map"), 0, id64("maps/b")}}, {}}}},
        };
        give({{BAKED_LIGHTING_RESOURCE_TYPE, "yard", test::write_baked_lighting(yard)},
              {TEXTURE_RESOURCE_TYPE, "maps/a", {0x41, 0, 0, 0}},
              {TEXTURE_RESOURCE_TYPE, "maps/b", {0x42, 0, 0, 0}}});
        renderer = std::make_unique<RenderInterface>(setup());
        baked = std::make_unique<BakedLighting>(m_locked, renderer.get());
    }
    ~BakedLightingTest() override
    {
        // Teardown runs against the order of use: the baked lighting holds a pointer to the
        // renderer, and the renderer was given one to the manager. The resources are unloaded
        // while both the manager and the bundle still exist.
        baked.reset();
        renderer.reset();
        for (auto &[type, name] : m_loaded)
            manager->unload(type, name, bundle.get());
        manager.reset();
    }

    RenderInterfaceSetup setup()
    {
        RenderInterfaceSetup s;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.resource_manager = manager.get();
        return s;
    }

    struct Given {
        u64 type;
        const char *name;
        std::vector<u8> bytes;
    };
    // Kept apart from the constructor because the ASSERT macros return from the function they
    // stand in, which a constructor does not allow. If one fails here, nothing has been loaded
    // yet, m_loaded is empty and the destructor unloads nothing.
    void give(const std::vector<Given> &resources)
    {
        test::BundleWriter writer;
        for (const Given &g : resources)
            writer.resource(g.type, id64(g.name), g.bytes);
        ASSERT_TRUE(test::write_whole_file(directory / "b", writer.bundle()));
        ASSERT_TRUE(test::write_whole_file(directory / "b.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "b", "b.stream");
        ASSERT_NE(bundle->read_index(), nullptr);
        for (const Given &g : resources) {
            manager->load(g.type, id64(g.name), bundle.get());
            m_loaded.push_back({g.type, id64(g.name)});
        }
        manager->flush();
    }
    const void *texture(const char *name) { return manager->get(TEXTURE_RESOURCE_TYPE, id64(name)); }
    // The records a lit mesh is expected to be posted, in this order: the fixed lit value first,
    // then the mesh's own value from the resource.
    std::vector<std::pair<u32, u32>> lit(u32 value)
    {
        return {{BakedLighting::LIT_ID, BakedLighting::LIT_VALUE}, {BakedLighting::MESH_VALUE_ID, value}};
    }

    // The order of these members matters: the file system takes its path from the directory, and
    // the manager is built on the loader. Destruction runs in reverse, so the bundle goes before
    // the file system and directory it reads from.
    test::TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    ResourceLoader resource_loader{m_registry, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(resource_loader);
    std::unique_ptr<RenderInterface> renderer;
    std::unique_ptr<BakedLighting> baked;
    // Memory for the fake units' meshes and materials. The units are locals of the test bodies, so
    // they are gone before the fixture and this allocator are.
    ProxyAllocator units{"units", m_locked};

private:
    std::vector<std::pair<u64, u64>> m_loaded;
};

TEST_F(BakedLightingTest, MappingAppliesEachRegisteredUnitsBlockAndUnmappingTakesItOff)
{
    // The textures must be non-null, or the later checks could not tell a light map that was
    // applied from one set to none.
    ASSERT_NE(texture("maps/a"), nullptr);
    ASSERT_NE(texture("maps/b"), nullptr);
    FakeUnit a(units, 11, {"body", "lid"});
    FakeUnit b(units, 12, {"body"});
    FakeUnit unlisted(units, 13, {"body"});
    baked->add_unit(&a);
    baked->add_unit(&unlisted);
    baked->map(IdString64("yard"));
    EXPECT_EQ(baked->mapped_resource(), id64("yard"));

    // The body has textures: render data with the mesh value, the light map, the values, a refresh. The lid has
    // none: no post, but its values and a refresh. The record of a mesh the unit lacks is skipped.
    EXPECT_EQ(a.posts, (std::vector<Post>{{id32("body"), lit(7)}}));
    EXPECT_EQ(a.texture(0, "light_map"), texture("maps/a"));
    EXPECT_EQ(a.texture(1, "light_map"), NONE);
    EXPECT_EQ(a.vectors(), (std::vector<std::tuple<u32, u32, f32, f32>>{{1, id32("scale"), 0.5f, 2.0f},
                                                                        {2, id32("offset"), 1.0f, -1.0f}}));
    EXPECT_EQ(a.refreshes, (std::vector<u32>{id32("body"), id32("lid")}));
    EXPECT_TRUE(unlisted.posts.empty() && unlisted.refreshes.empty()) << "an id without a block";

    // A unit added after the map gets its block as it comes.
    baked->add_unit(&b);
    EXPECT_EQ(b.posts, (std::vector<Post>{{id32("body"), lit(5)}}));
    EXPECT_EQ(b.texture(0, "light_map"), texture("maps/b"));

    a.forget();
    // Unmapping overwrites what mapping set: a post without records, a null texture and zero
    // vectors. The lid, which got no post when mapped, gets none here either.
    baked->unmap();
    EXPECT_EQ(baked->mapped_resource(), 0u);
    EXPECT_EQ(a.posts, (std::vector<Post>{{id32("body"), {}}})) << "render data cleared";
    EXPECT_EQ(a.texture(0, "light_map"), nullptr) << "the texture set to none";
    EXPECT_EQ(a.vectors(), (std::vector<std::tuple<u32, u32, f32, f32>>{{1, id32("scale"), 0.0f, 0.0f},
                                                                        {2, id32("offset"), 0.0f, 0.0f}}));
    EXPECT_EQ(baked->block_of(11), BakedLighting::NO_BLOCK);
    a.forget();
    baked->reapply_unit(&a);
    EXPECT_TRUE(a.posts.empty() && a.refreshes.empty()) << "nothing mapped, nothing to apply again";
}

TEST_F(BakedLightingTest, RegistrationRules)
{
    FakeUnit placed(units, 11, {"body"});
    FakeUnit spawned(units, 0, {"body"});
    FakeUnit other(units, 12, {"body"});
    baked->add_unit(&spawned);
    EXPECT_EQ(baked->unit_count(), 0u) << "a unit without a level id";
    baked->add_unit(&placed);
    baked->add_unit(&placed);
    EXPECT_EQ(baked->unit_count(), 1u) << "added twice, listed once";
    baked->remove_unit(&other);
    EXPECT_EQ(baked->unit_count(), 1u) << "removing an unlisted unit changes nothing";
    baked->map(IdString64("yard"));
    EXPECT_TRUE(spawned.posts.empty() && spawned.refreshes.empty());
    baked->reapply_unit(&spawned);
    EXPECT_TRUE(spawned.posts.empty()) << "id 0 never receives data";

    // Reapplying after a material change sends the block again; a removed unit keeps what it had and gets nothing.
    placed.forget();
    // Reapplying sends the block once, with no clearing post before it, unlike mapping the same
    // resource again further down.
    baked->reapply_unit(&placed);
    EXPECT_EQ(placed.posts, (std::vector<Post>{{id32("body"), lit(7)}}));
    baked->remove_unit(&placed);
    EXPECT_EQ(baked->unit_count(), 0u);
    // Only the recorded posts are dropped, so the light map still found after the unmap shows that
    // a removed unit's materials are left alone.
    placed.forget();
    baked->unmap();
    EXPECT_TRUE(placed.posts.empty());
    EXPECT_EQ(placed.texture(0, "light_map"), texture("maps/a"));

    // Mapping what is mapped unmaps it first; a resource that cannot be had maps nothing.
    baked->add_unit(&placed);
    baked->map(IdString64("yard"));
    placed.forget();
    baked->map(IdString64("yard"));
    EXPECT_EQ(placed.posts, (std::vector<Post>{{id32("body"), {}}, {id32("body"), lit(7)}}));
    // The yard is still mapped at this point, so the zero below shows that a failed map also drops
    // the previous mapping instead of keeping it.
    baked->map(IdString64("no_such_lighting"));
    EXPECT_EQ(baked->mapped_resource(), 0u);
    EXPECT_EQ(baked->block_of(11), BakedLighting::NO_BLOCK);
}

TEST_F(BakedLightingTest, SwitchesOffTheUnitOrOneMesh)
{
    FakeUnit off(units, 11, {"body", "lid"});
    off.set_switch(false);
    baked->add_unit(&off);
    baked->map(IdString64("yard"));
    // The lid has no textures, so even the empty post goes to the body alone.
    EXPECT_EQ(off.posts, (std::vector<Post>{{id32("body"), {}}})) << "empty render data for the mesh with textures";
    EXPECT_EQ(off.texture(0, "light_map"), NONE);
    EXPECT_TRUE(off.vectors().empty());
    EXPECT_TRUE(off.refreshes.empty()) << "no material changes";

    FakeUnit lid_off(units, 11, {"body", "lid"});
    // The body gets no switch of its own and is still lit, so a missing mesh switch counts as on.
    // The first test sets no switches at all and shows the same for the unit.
    lid_off.set_switch(true);
    lid_off.set_switch(false, "lid");
    // Added while the yard is mapped, so its block arrives at once. It shares id 11 with the unit
    // that is switched off, yet follows its own script data.
    baked->add_unit(&lid_off);
    EXPECT_EQ(lid_off.posts, (std::vector<Post>{{id32("body"), lit(7)}}));
    EXPECT_EQ(lid_off.vectors(), (std::vector<std::tuple<u32, u32, f32, f32>>{{1, id32("scale"), 0.5f, 2.0f}}));
    EXPECT_EQ(lid_off.refreshes, (std::vector<u32>{id32("body")}));
}

TEST(BakedLightingResource, ACountPastTheBytesIsRefusedNamingTheResource)
{
    // One unit with one mesh, one texture and one vector, so each count is 1 and raising it to 2
    // promises one entry more than the bytes hold. The offsets patched below fit only this layout.
    const std::vector<u8> whole = test::write_baked_lighting(
        {{11, {{id32("body"), 7, {{id32("light_map"), 2, id64("maps/a")}}, {{id32("scale"), 0.5f, 2.0f}}}}}});
    struct Case {
        const char *what;
        std::vector<u8> bytes;
        bool loads;
    };
    std::vector<u8> more_units = whole, more_textures = whole, more_vectors = whole, huge = whole;
    more_units[0] = 2;
    more_textures[32] = 2;                        // texture count of the one mesh record
    more_vectors[36] = 2;                         // its vector count
    // With 0xffffffff entries of n bytes each, the size in 32 bits comes out as 2^32 - n, so an
    // offset advanced by it would step back n bytes instead of running past the end.
    std::memset(huge.data() + 32, 0xff, 4);       // a count whose size wraps 32 bits
    // "no units" and "empty" differ: the first is a written resource that lists nothing and loads,
    // the second has no bytes at all and is refused.
    const Case cases[] = {
        {"whole", whole, true},
        {"no units", test::write_baked_lighting({}), true},
        {"truncated", std::vector<u8>(whole.begin(), whole.end() - 1), false},
        {"more units than given", more_units, false},
        {"more textures than given", more_textures, false},
        {"more vectors than given", more_vectors, false},
        {"a huge texture count", huge, false},
        {"empty", {}, false},
    };
    Allocator &allocator = *default_allocator();
    for (const Case &c : cases) {
        // A new capture for each case, so the error count below belongs to that case alone: one
        // for a refusal, none for a load.
        test::LogLines log;
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(c.bytes.data(), c.bytes.size()),
                                          allocator);
        StreamReader reader(allocator, stream);
        void *loaded = baked_lighting_resource_load(nullptr, id64("levels/yard"), reader, allocator, nullptr);
        EXPECT_EQ(loaded != nullptr, c.loads) << c.what;
        EXPECT_EQ(log.errors.size(), c.loads ? 0u : 1u) << c.what;
        // EXPECT does not stop the test, so the list is checked again before its first line is
        // read.
        if (!c.loads && !log.errors.empty())
            EXPECT_NE(log.errors[0].find("BakedLighting: baked lighting `"), std::string::npos) << log.errors[0];
        if (loaded)
            baked_lighting_resource_unload(nullptr, loaded, allocator, nullptr);
    }
}

} // namespace baked_lighting_test
} // namespace ironfern
