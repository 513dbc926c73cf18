// The mesh_renderer modifier over a unit resource that the resource manager loads from a bundle: its keys, the
// geometry key of two parses, a draw record that follows a reload and goes away with an unload, and what its job's
// image holds of the view's camera.
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_registry.h"
#include "drawable_unit_loader.h"
#include "matrix_variables_library.h"
#include "render/draw_record.h"
#include "render/layer_config.h"
#include "render/mesh_renderer_modifier.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/render_resource_set.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/unit_resource.h"
#include "render_config_blob.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "support/unit_resource_fixture.h"
#include "writers/bundle_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace mesh_renderer_modifier_test {

using namespace test;

// Checks a mesh_renderer modifier from its parsed entry to the render job it emits, with a crate
// unit loaded from real bundles. The fixture writes three bundles that hold the crate under one
// id; load() and unload() change what the resource manager serves, and parse() turns the text of
// an entry into a modifier in the fixture's generator. The tests compare the modifier's draw
// record with the geometry that lid() reads straight from the manager. After a change of unit
// prepare() has to run before the record is used again. The last test runs a modifier and reads
// the matrices out of the job's bytes.
u32 id(const char *name) { return IdString32(name).id; }

// Each bundle stores its unit under this one id, so loading from another bundle replaces the crate
// instead of adding a second unit.
const IdString64 CRATE("units/crate");

class MeshRendererTest : public ::testing::Test {
protected:
    // The body runs after the members are built, so manager and shaders exist here. The type
    // record gets its load and unload functions and its allocator before a test can call load().
    // The bundles are pushed in the order in which load() indexes them: 0 is v1, 1 is v2, 2 is v1
    // again.
    MeshRendererTest()
    {
        render_globals_init();
        ResourceTypeRecord *record = manager->register_type(UnitResource::RESOURCE_TYPE);
        record->load = test::load_drawable_unit;
        record->unload = test::unload_drawable_unit;
        record->allocator = &unit_allocator;
        // Two versions of one unit: the second's lid has more vertices and triangles.
        UnitResourceDesc v1 = full_unit();
        v1.meshes[0].name = id("lid");
        v1.meshes[1].name = id("body");
        // Copied after the names are set, so that "lid" and "body" can be found in both versions.
        UnitResourceDesc v2 = v1;
        // Nine indices make 3 triangles over 6 vertices, the numbers the reload test expects. Both
        // geometries are replaced, so the lid gets them whichever of the two it refers to.
        v2.geometries[0] = make_triangle_geometry(6, {0, 1, 2, 2, 1, 3, 3, 4, 5}, 2);
        v2.geometries[0].batches = {{0, 0, 3, 0}};
        v2.geometries[1] = v2.geometries[0];
        bundles.push_back(bundle_of("v1", v1));
        bundles.push_back(bundle_of("v2", v2));
        bundles.push_back(bundle_of("v1_again", v1)); // a bundle reads each resource once
        library.add_to(shaders);
    }
    // Tears down by hand, because members are otherwise destroyed after this body and so after
    // render_globals_shutdown(). The crate is unloaded while its manager and bundle still exist,
    // the generator goes with its modifiers before the library is taken out of shaders, and the
    // manager goes before the globals.
    ~MeshRendererTest() override
    {
        if (loaded)
            manager->unload(UnitResource::RESOURCE_TYPE, CRATE.id, loaded);
        generator.reset();
        library.remove_from(shaders);
        manager.reset();
        render_globals_shutdown();
    }

    // Writes the unit as name and name.stream into the temporary directory, opens a reader on the
    // two and reads the index, so that the bundle is ready for manager->load(). The checks are
    // EXPECTs because gtest's ASSERT macros need a function that returns void.
    std::unique_ptr<BundleReader> bundle_of(const char *name, const UnitResourceDesc &unit)
    {
        const BundleWriter writer = BundleWriter().resource(UnitResource::RESOURCE_TYPE, CRATE.id,
                                                            write_unit_resource(unit).bytes);
        EXPECT_TRUE(write_whole_file(directory / name, writer.bundle()));
        EXPECT_TRUE(write_whole_file(directory / (std::string(name) + ".stream"), writer.stream_file()));
        auto bundle = std::make_unique<BundleReader>(file_system, name, (std::string(name) + ".stream").c_str());
        EXPECT_NE(bundle->read_index(), nullptr);
        return bundle;
    }

    // A crate that is already loaded goes out first, with the bundle it came from, so two calls in
    // a row act as a reload. The flush comes last because callers look the unit up as soon as this
    // returns.
    void load(u32 version)
    {
        if (loaded)
            manager->unload(UnitResource::RESOURCE_TYPE, CRATE.id, loaded);
        loaded = bundles[version].get();
        manager->load(UnitResource::RESOURCE_TYPE, CRATE.id, loaded);
        manager->flush();
    }

    // Needs a loaded crate. Clearing loaded keeps the next load() and the destructor from
    // unloading the same crate a second time.
    void unload()
    {
        manager->unload(UnitResource::RESOURCE_TYPE, CRATE.id, loaded);
        loaded = nullptr;
    }

    // Appends to the generator's modifiers and returns the last element. The array holds pointers,
    // so a modifier from an earlier call stays valid while later calls grow the array. The crate
    // has to be loaded before this call if the draw record is to exist straight after it.
    MeshRendererModifier *parse(const std::string &members)
    {
        blobs.push_back(std::make_unique<RenderConfigBlob>("e = {type = \"mesh_renderer\" " + members + "}"));
        ModifierParseArgs args;
        args.resource_manager = manager.get();
        args.shader_manager = &shaders;
        Array<Modifier *> &out = generator->modifiers();
        ResourceGenerator::parse_modifier(*generator, out, (*blobs.back())["e"], args);
        EXPECT_FALSE(out.empty());
        EXPECT_EQ(out.back()->type(), u32(MODIFIER_MESH_RENDERER));
        return static_cast<MeshRendererModifier *>(out.back());
    }

    // The unit's current lid geometry, read without the modifier.
    const MeshGeometry *lid() const
    {
        // The unit is dereferenced without a test, so the crate must be loaded. Null means that no
        // mesh carries the name.
        auto *unit = static_cast<const UnitResource *>(manager->get(UnitResource::RESOURCE_TYPE, CRATE.id));
        for (const MeshTemplate *t : unit->meshes)
            if (t->name == id("lid"))
                return t->geometry;
        return nullptr;
    }

    ProxyAllocator thread_allocator{"mesh_renderer_threads", *default_allocator(), 1};
    ProxyAllocator unit_allocator{"mesh_renderer_units", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::vector<std::unique_ptr<BundleReader>> bundles;
    // The bundle the crate is loaded from at the moment, null while it is not loaded; each unload
    // passes it back to the manager.
    BundleReader *loaded = nullptr;
    ResourceLoader loader{threads, nullptr};
    // Held by pointer, like generator, so that the destructor can end it before the render globals
    // shut down.
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    ShaderManager shaders{*default_allocator(), 0};
    MatrixVariablesLibrary library{{{"crate_shader", "crate_template"}}, 1};
    std::vector<std::unique_ptr<RenderConfigBlob>> blobs;
    TestAllocator backing{"generator"};
    std::unique_ptr<ResourceGenerator> generator = std::make_unique<ResourceGenerator>(backing);
};

TEST_F(MeshRendererTest, OutputsDepthAndMaterial)
{
    struct Case {
        const char *members;
        // Expected ids of the eight output slots; a slot without a name is 0.
        std::vector<u32> slots;
        u32 depth, material;
    };
    const std::vector<u32> first_eight = {id("0"), id("1"), id("2"), id("3"), id("4"), id("5"), id("6"), id("7")};
    // Names are split at single spaces: "a  b" has an empty piece between its two spaces, which
    // takes slot 1 as 0 and moves b to slot 2. Past eight names the rest is dropped, so "8" and
    // "9" leave no trace, and the keys after them are still read.
    const Case cases[] = {
        {R"(output = "a b c")", {id("a"), id("b"), id("c"), 0, 0, 0, 0, 0}, 0, 0},
        {R"(output = "a  b")", {id("a"), 0, id("b"), 0, 0, 0, 0, 0}, 0, 0},
        {R"(output = ["0", "1", "2", "3", "4", "5", "6", "7", "8", "9"])", first_eight, 0, 0},
        {R"(output = "0 1 2 3 4 5 6 7 8 9" depth_stencil_target = "ds" material = "mat")", first_eight, id("ds"),
         id("mat")},
        {R"(output = 5 depth_stencil_target = 5)", {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
    };
    for (const Case &c : cases) {
        MeshRendererModifier *m = parse(c.members);
        EXPECT_EQ(std::vector<u32>(m->outputs, m->outputs + 8), c.slots) << c.members;
        EXPECT_EQ(m->depth_stencil_target, c.depth) << c.members;
        EXPECT_EQ(m->material, c.material) << c.members;
        // No unit resource named: no geometry, nothing to draw.
        EXPECT_EQ(m->draw_record, nullptr) << c.members;
        EXPECT_EQ(m->prepare(manager.get()), nullptr) << c.members;
    }
}

TEST_F(MeshRendererTest, TheDrawRecordFollowsReloadsAndGoesWithAnUnload)
{
    load(0);
    MeshRendererModifier *first = parse(R"(unit_resource = "units/crate" mesh = "lid" output = "o")");
    MeshRendererModifier *second = parse(R"(unit_resource = "units/crate" mesh = "lid" output = "o")");
    EXPECT_EQ(first->unit_resource, CRATE.id);
    EXPECT_EQ(first->mesh, id("lid"));
    const MeshGeometry *v1 = lid();
    ASSERT_NE(v1, nullptr);
    // Copied as numbers now, because v1 points into the unit that load(1) unloads; the checks
    // after the reload must not read through it.
    const u32 v1_vertices = v1->vertex_buffer.vertex_count, v1_triangles = v1->index_buffer.index_count / 3;
    // Both parses made their record from the same geometry, with equal keys.
    const DrawRecord *record = first->draw_record;
    ASSERT_NE(record, nullptr);
    ASSERT_NE(second->draw_record, nullptr);
    EXPECT_EQ(first->geometry_key, second->geometry_key);
    EXPECT_EQ(first->geometry_key, MeshRendererModifier::geometry_key_of(*v1));
    EXPECT_EQ(record->primitive_type, u32(PRIMITIVE_TRIANGLE_LIST));
    EXPECT_EQ(record->primitive_count, v1_triangles);
    EXPECT_EQ(record->first_index, 0u);
    EXPECT_EQ(record->vertex_count, v1_vertices);
    EXPECT_EQ(record->instance_count, 1u);
    ASSERT_EQ(record->handle_count, 3u);
    EXPECT_EQ(record->handles()[0], v1->vertex_buffer.handle);
    EXPECT_EQ(record->handles()[1], v1->index_buffer.handle);
    EXPECT_EQ(record->handles()[2], v1->declaration.handle);
    // The three handles take 4 bytes each after the header, hence 12.
    EXPECT_EQ(record->size, DrawRecord::HEADER_SIZE + 12);
    EXPECT_EQ(first->prepare(manager.get()), record) << "an unchanged geometry keeps its record";

    load(1); // a reload: the geometry the record was made from is gone
    const DrawRecord *reloaded = first->prepare(manager.get());
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(reloaded->primitive_count, 3u);
    EXPECT_EQ(reloaded->vertex_count, 6u);
    // Shows that the versions differ in vertex count; were they equal, a stale count would pass
    // the check above.
    EXPECT_NE(reloaded->vertex_count, v1_vertices);

    unload();
    // prepare() both returns null and clears draw_record, so the modifier keeps no record of a
    // geometry that is gone.
    EXPECT_EQ(first->prepare(manager.get()), nullptr);
    EXPECT_EQ(first->draw_record, nullptr);
    EXPECT_EQ(first->geometry(manager.get()), nullptr);

    // The same modifier gets a record back after having none, without being parsed again.
    load(2);
    ASSERT_NE(first->prepare(manager.get()), nullptr);
    EXPECT_EQ(first->draw_record->vertex_count, v1_vertices);
}

TEST_F(MeshRendererTest, MissingUnitOrMeshDrawsNothing)
{
    load(0);
    const char *entries[] = {
        R"(mesh = "lid")",                                    // no unit resource
        R"(unit_resource = "units/not_loaded" mesh = "lid")", // not loaded
        R"(unit_resource = "units/crate" mesh = "no_such")",  // no such mesh
        R"(unit_resource = "units/crate")",                   // no mesh named
        R"(unit_resource = 5 mesh = "lid")",
    };
    // Each entry still yields a modifier; what it lacks is a record, both after the parse and
    // after prepare(). A null manager gives null as well.
    for (const char *e : entries) {
        MeshRendererModifier *m = parse(e);
        EXPECT_EQ(m->draw_record, nullptr) << e;
        EXPECT_EQ(m->prepare(manager.get()), nullptr) << e;
        EXPECT_EQ(m->prepare(nullptr), nullptr) << e;
    }
    // The counterpart: with the same loaded unit, a mesh name that exists gives a record, so the
    // nulls above come from the entries and not from the fixture.
    MeshRendererModifier *body = parse(R"(unit_resource = "units/crate" mesh = "body")");
    EXPECT_NE(body->draw_record, nullptr);
}

// The job draws the mesh where it stands, seen by the view's camera: its image holds the camera's view and
// projection and an identity world, transposed; the shader instance's own image keeps none of them.
TEST_F(MeshRendererTest, TheJobTakesTheViewCamerasMatrices)
{
    load(0);
    MeshRendererModifier *m = parse(R"(unit_resource = "units/crate" mesh = "lid" shader = "crate_shader")");
    ASSERT_NE(m->draw_record, nullptr);
    TaggedHeap heap{backing, 4096, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    LayerConfigSetEntry config{*default_allocator()};
    config.index = 1;
    RenderResourceSet resources{*default_allocator()};
    RenderContext render_context{*default_allocator()};
    render_context.set_packet_allocator(packets);
    render_context.set_layer_config(&config, &resources);
    // One index serves twice: the context renders with it, and the shader binding checked at the
    // end is looked up by it.
    const i32 layer = shaders.layer_index(id("default"));
    render_context.set_render_layer_index(layer);
    RenderCamera camera;
    // Two different matrices, so that a swap of view and projection would fail the checks.
    camera.view = MatrixVariablesLibrary::numbered(1);
    camera.projection = MatrixVariablesLibrary::numbered(100);
    ResourceGeneratorContext context;
    context.resources = &resources;
    context.camera = &camera;
    context.resource_manager = manager.get();

    m->run(render_context, 0, context);
    const DrawRecord *job = nullptr;
    for (const RenderContextEntry &e : render_context.entries())
        if (e.flags & ENTRY_RENDER_JOB)
            job = reinterpret_cast<const DrawRecord *>(e.packet->payload());
    ASSERT_NE(job, nullptr);
    // The constants lie constants_offset bytes from the start of the job itself.
    const u8 *image = reinterpret_cast<const u8 *>(job) + job->constants_offset;
    using Library = MatrixVariablesLibrary;
    EXPECT_EQ(Library::matrix_at(image, Library::VIEW_AT), Library::transposed(camera.view));
    EXPECT_EQ(Library::matrix_at(image, Library::PROJ_AT), Library::transposed(camera.projection));
    EXPECT_EQ(Library::matrix_at(image, Library::WORLD_AT), Library::transposed(Matrix4x4::identity()));
    const ShaderInstanceLayer *binding = m->shader.layer(u32(layer));
    ASSERT_NE(binding, nullptr);
    // All 16 values at the view's place are still 0 here, so run() wrote the camera into the job's
    // image and left the instance's block alone.
    EXPECT_EQ(Library::matrix_at(binding->block->data, Library::VIEW_AT), std::vector<f32>(16, 0.0f));

    // The context lets go of its entries first, since they refer to packets from the heap; then
    // the tag's memory is freed, the tag released, and last the allocator.
    render_context.reset();
    heap.free_tag(0);
    heap.release_tag(0);
    heap.release_allocator(packets);
}

} // namespace mesh_renderer_modifier_test
} // namespace ironfern
