// The deferred shading modifier parsed against a proxy unit that the resource manager loads from a bundle and shaders
// that a shader manager binds by name, then run over free-standing lights: the whole job log (which proxy mesh, which
// shader, which light, in which sub-pass) and what each job's image holds of the draw (the light's pose and the view
// camera's matrices).
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_registry.h"
#include "drawable_unit_loader.h"
#include "matrix_variables_library.h"
#include "recording_render_device.h"
#include "render/clustered_shading.h"
#include "render/deferred_shading.h"
#include "render/draw_record.h"
#include "render/layer_config.h"
#include "render/mesh_geometry.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/render_light.h"
#include "render/render_material.h"
#include "render/render_resource_set.h"
#include "render/render_world.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/shader_manager.h"
#include "render/shader_template.h"
#include "render/unit_resource.h"
#include "render/unit_templates.h"
#include "render_config_blob.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "support/log_lines.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "support/unit_resource_fixture.h"
#include "writers/bundle_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace deferred_shading_proxy_unit_test {

using namespace test;

// Mesh, shader, layer and texture names in this test go through the same 32-bit hash, so a name in
// the parsed settings matches one given here only if the strings are identical.
u32 id(const char *name)
{
    return IdString32(name).id;
}

// Must match the proxy_geometry string in the parsed settings, because the bundle stores the unit
// under this hash.
const IdString64 PROXIES("units/light_proxies");
// Shared by the shader library and the layer config entry, so the templates are set up for the
// config that the render context draws with.
constexpr u32 CONFIG = 1;
using Library = MatrixVariablesLibrary;

// One recorded job: its sub-pass, template, proxy handles and the light it drew (the x of "light_position").
struct Job {
    u32 sub_pass;
    const ShaderTemplate *shader;
    u32 vertex_buffer;
    u32 primitive_count;
    f32 x;

    // Exact comparison of x is sound: the expected values are small whole numbers and the recorded
    // ones are copied bit for bit.
    bool operator==(const Job &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Job &j)
{
    return out << "job " << j.sub_pass << " template " << j.shader << " vb " << j.vertex_buffer << " prims "
               << j.primitive_count << " x " << j.x;
}

// The constructor writes a real bundle to disk, loads the proxy unit from it and registers the
// shaders. A test then calls parse() to build the modifier, add() to list lights and run() to
// record into render_context, and reads the result back with job_log() or recorded_jobs(). Parsing
// has to follow the load, since the proxies are looked up in the loaded unit.
class DeferredShadingProxyUnitTest : public ::testing::Test {
protected:
    DeferredShadingProxyUnitTest()
    {
        render_globals_init();
        // The resource type needs its load and unload callbacks and its allocator before the load
        // is requested below.
        ResourceTypeRecord *record = manager->register_type(UnitResource::RESOURCE_TYPE);
        record->load = test::load_drawable_unit;
        record->unload = test::unload_drawable_unit;
        record->allocator = &unit_allocator;
        // Two meshes of different geometry: the sphere for omni lights, the cone for spot lights.
        UnitResourceDesc unit = full_unit();
        // The settings pick a proxy by these mesh names; the unit has no mesh named "cube", which
        // the test relies on.
        unit.meshes[0].name = id("sphere");
        unit.meshes[1].name = id("cone");
        const BundleWriter writer =
            BundleWriter().resource(UnitResource::RESOURCE_TYPE, PROXIES.id, write_unit_resource(unit).bytes);
        EXPECT_TRUE(write_whole_file(directory / "proxies", writer.bundle()));
        EXPECT_TRUE(write_whole_file(directory / "proxies.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "proxies", "proxies.stream");
        // The index is read before the load is requested, as the manager finds the unit through
        // this reader.
        EXPECT_NE(bundle->read_index(), nullptr);
        manager->load(UnitResource::RESOURCE_TYPE, PROXIES.id, bundle.get());
        // Completes the requested load here, so that parse() and mesh() can fetch the unit
        // straight away.
        manager->flush();

        library.add_to(shaders);
        config.index = CONFIG;
        device.set_tagged_heap(&heap);
        render_context.set_packet_allocator(packets);
        render_context.set_layer_config(&config, &resources);
        // The layer index comes from the shader manager, so it is asked for after the library has
        // added its shaders.
        render_context.set_render_layer_index(shaders.layer_index(id("default")));
        contexts.push_back(&render_context);
        context.device = &device;
        context.render_contexts = &contexts;
        context.resources = &resources;
        context.render_world = &world;
        context.camera = &camera;
        context.modifier_registry = &registry;
        // View and projection are numbered from different starting values, so that one written in
        // the other's place would fail the matrix checks.
        camera.view = Library::numbered(1);
        camera.projection = Library::numbered(100);
    }
    // Teardown goes from users to what they use: the modifier and the material hold shaders of the
    // library, so both go before it is removed, and the unit is unloaded while its manager,
    // callbacks and bundle still exist.
    ~DeferredShadingProxyUnitTest() override
    {
        // The world lists raw pointers to lights owned by the fixture, and the lights member is
        // destroyed before the world.
        world.visible_lights.clear();
        modifier.reset();
        material.reset();
        library.remove_from(shaders);
        manager->unload(UnitResource::RESOURCE_TYPE, PROXIES.id, bundle.get());
        manager.reset();
        render_globals_shutdown();
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }

    void parse(const std::string &settings)
    {
        blob = std::make_unique<RenderConfigBlob>("m = {" + settings + "}");
        modifier = std::make_unique<DeferredShading>(*default_allocator());
        ModifierParseArgs args;
        args.generator_name = "lighting";
        args.resource_manager = manager.get();
        // With both managers given, parsing can resolve mesh names against the unit and shader
        // names against the library.
        args.shader_manager = &shaders;
        modifier->parse((*blob)["m"], args);
    }

    // The world matrix keeps its translation in elements 12 to 14, so x becomes the light's x
    // position and identifies it in the job log. The returned reference survives later calls,
    // because growing the vector moves the owning pointers and not the lights.
    RenderLight &add(LightDescription d, f32 x)
    {
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[12] = x;
        pose.m[13] = 10;
        lights.push_back(std::make_unique<RenderLight>(d, pose));
        world.visible_lights.push_back(lights.back().get());
        return *lights.back();
    }

    // Looks the mesh up in the loaded unit, so expectations follow the unit's actual geometry. An
    // unknown name fails the test and still returns the first mesh, to give the caller a valid
    // reference.
    const MeshGeometry &mesh(const char *name) const
    {
        auto *unit = static_cast<const UnitResource *>(manager->get(UnitResource::RESOURCE_TYPE, PROXIES.id));
        for (const MeshTemplate *t : unit->meshes)
            if (t->name == id(name))
                return *t->geometry;
        ADD_FAILURE() << name;
        return *unit->meshes[0]->geometry;
    }
    Job job(u32 sub_pass, const char *shader, const char *proxy, f32 x) const
    {
        const MeshGeometry &g = mesh(proxy);
        // Three indices make one triangle, so a mesh of 36 indices is expected to draw 12
        // primitives.
        return {sub_pass, shaders_find(shader), g.vertex_buffer.handle, g.index_buffer.index_count / 3, x};
    }
    const ShaderTemplate *shaders_find(const char *name) const
    {
        // The lookup needs a non-const manager while job() is const. Templates are compared by
        // address, so this must return the very object that the modifier bound.
        return const_cast<ShaderManager &>(shaders).find_template(id(name));
    }

    std::vector<const DrawRecord *> recorded_jobs()
    {
        std::vector<const DrawRecord *> out;
        // Entries without the job flag are command streams, whose payload is not a draw record and
        // must not be read as one.
        for (const RenderContextEntry &e : render_context.entries())
            if (e.flags & ENTRY_RENDER_JOB)
                out.push_back(reinterpret_cast<const DrawRecord *>(e.packet->payload()));
        return out;
    }
    std::vector<Job> job_log()
    {
        std::vector<Job> out;
        for (const RenderContextEntry &e : render_context.entries()) {
            if (!(e.flags & ENTRY_RENDER_JOB))
                continue;
            const auto *r = reinterpret_cast<const DrawRecord *>(e.packet->payload());
            // The sub-pass is the 16 bits of the sort key from bit 30 up: a key holding 7 << 30
            // yields 7. The first handle is taken as the proxy's vertex buffer, and a record
            // without handles logs 0.
            Job j{u32(e.sort_key >> 30 & 0xffff), r->shader_template, r->handle_count ? r->handles()[0] : 0,
                  r->primitive_count, 0};
            // Copies the first float of "light_position", its x, out of the job's own constants.
            std::memcpy(&j.x, constants(*r) + Library::POSITION_AT, 4);
            out.push_back(j);
        }
        return out;
    }
    // The offset counts bytes from the start of the record itself.
    static const u8 *constants(const DrawRecord &r) { return reinterpret_cast<const u8 *>(&r) + r.constants_offset; }

    // Members are built in this order and destroyed in reverse: allocators come before the thread
    // registry, the registry before the loader, and the loader before the manager that uses it.
    ProxyAllocator thread_allocator{"deferred_proxy_threads", *default_allocator(), 1};
    ProxyAllocator unit_allocator{"deferred_proxy_units", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    ShaderManager shaders{*default_allocator(), 0};
    // Each pair is a shader name, as the settings use it, and its template name, as the expected
    // jobs use it.
    Library library{{{"plain", "t_plain"}, {"shadowed", "t_shadowed"}, {"own", "t_own"}}, CONFIG};

    TestAllocator backing{"deferred_proxy"};
    TaggedHeap heap{backing, 4096, 0x20000};
    // Packets come from this tagged heap, so recorded entries are read before the destructor frees
    // the tag.
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    RecordingRenderDevice device;
    LayerConfigSetEntry config{*default_allocator()};
    RenderResourceSet resources{*default_allocator()};
    RenderContext render_context{*default_allocator()};
    Array<RenderContext *> contexts{*default_allocator()};
    RenderWorld world{nullptr, nullptr, nullptr};
    RenderCamera camera;
    HashMap<u32, Modifier *> registry{*default_allocator()};
    ResourceGeneratorContext context;
    std::vector<std::unique_ptr<RenderLight>> lights;
    std::unique_ptr<RenderMaterial> material;
    std::unique_ptr<RenderConfigBlob> blob;
    std::unique_ptr<DeferredShading> modifier;
};

LightDescription light(u32 type, f32 falloff_end, u32 flags = 0)
{
    LightDescription d;
    d.type = type;
    d.falloff_end = falloff_end;
    d.flags = flags;
    return d;
}

TEST_F(DeferredShadingProxyUnitTest, EveryDrawnLightIsOneJobOfItsTypesProxyWithItsShader)
{
    // Starts capturing before parsing, so that the warning about the missing mesh is caught.
    LogLines log;
    parse(R"(proxy_geometry = "units/light_proxies" light_types = [
        {type = "omni" proxy_mesh = "sphere" lighting_shader = "plain" lighting_and_shadow_shader = "shadowed"}
        {type = "spot" proxy_mesh = "cone" lighting_shader = "plain" lighting_and_shadow_shader = "shadowed"}
        {type = "box" proxy_mesh = "cube" lighting_shader = "plain"}
    ])");
    // The unit has no "cube": the box type gets no draw record, and says so.
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_NE(log.warnings[0].find("\"box\""), std::string::npos) << log.warnings[0];
    EXPECT_NE(log.warnings[0].find("\"cube\""), std::string::npos) << log.warnings[0];
    EXPECT_NE(log.warnings[0].find("units/light_proxies"), std::string::npos) << log.warnings[0];
    EXPECT_EQ(modifier->light_types[LIGHT_TYPE_BOX].proxy, nullptr);
    ASSERT_NE(modifier->light_types[LIGHT_TYPE_OMNI].proxy, nullptr);
    ASSERT_NE(modifier->light_types[LIGHT_TYPE_SPOT].proxy, nullptr);
    // Drops the parse warning, so that the later count covers the run alone.
    log.clear();

    // Volumes: omni of radius r (2r)^3; the spot 7.4; the box 0 (it sorts first and takes sub-pass 6, undrawn).
    add(light(LIGHT_TYPE_OMNI, 3, LIGHT_CASTS_SHADOWS), 0);
    // Volume 2^3 = 8 against 6^3 = 216 for the light above, so this one is drawn first although it
    // was added second.
    add(light(LIGHT_TYPE_OMNI, 1, LIGHT_CASTS_SHADOWS), 1);
    LightDescription spot = light(LIGHT_TYPE_SPOT, 2, LIGHT_CASTS_SHADOWS); // its shadow view was not drawn
    spot.spot_angle_end = 1.0f;
    add(spot, 2);
    // Volume 1: after the box at 0 and before the spot at 7.4, which gives it sub-pass 7.
    add(light(LIGHT_TYPE_OMNI, 0.5f), 3);
    add(light(LIGHT_TYPE_BOX, 8), 4);
    material = std::make_unique<RenderMaterial>(*default_allocator());
    // The light's own shader replaces the one of its type, while the proxy is still the omni
    // sphere.
    ASSERT_TRUE(shaders.bind_shader(id("own"), material->instance));
    material->set_resource_override(id("light_map"), 0x0400abcd);
    add(light(LIGHT_TYPE_OMNI, 2), 5).material = material.get();

    // Entry i is the first shadow view of visible light i. Only views 0 and 1 are active, so
    // lights 0 and 1 take the shadowed shader and the spot at index 2 falls back to the plain one.
    const u32 first_view[6] = {0, 1, 2, 3, 4, 5};
    ShadowView views[6] = {};
    views[0].active = views[1].active = 1;
    ClusterAtlas atlas;
    atlas.first_view = first_view;
    atlas.first_view_count = 6;
    atlas.views = views;
    atlas.view_count = 6;
    RenderConfigBlob settings("s = {deferred_local_lights_cast_shadows = true}");
    // Without this setting, lights with drawn shadow views would join the plain list too.
    load_render_settings(settings["s"]);

    // Shadowed jobs start at sub-pass 2 and take 2 and 3. Two sub-passes of set-up follow, so the
    // plain list starts at 6 with the box, then 7, 8 and 9.
    modifier->run(render_context, 0, context, &atlas);
    const std::vector<Job> expected = {
        job(2, "t_shadowed", "sphere", 1), job(3, "t_shadowed", "sphere", 0), job(7, "t_plain", "sphere", 3),
        job(8, "t_plain", "cone", 2),      job(9, "t_own", "sphere", 5),
    };
    EXPECT_EQ(job_log(), expected);
    // The box light is skipped with one warning for the run.
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_NE(log.warnings[0].find("type 2"), std::string::npos) << log.warnings[0];

    // Each job's image holds the draw's automatic variables: the light's pose as world matrix and the view camera's
    // matrices, transposed; the material's texture reaches its light's job only (the others find none).
    const f32 xs[] = {1, 0, 3, 2, 5};
    const std::vector<const DrawRecord *> jobs = recorded_jobs();
    ASSERT_EQ(jobs.size(), 5u);
    for (u32 i = 0; i < jobs.size(); ++i) {
        const u8 *image = constants(*jobs[i]);
        EXPECT_EQ(Library::matrix_at(image, Library::VIEW_AT), Library::transposed(camera.view)) << i;
        EXPECT_EQ(Library::matrix_at(image, Library::PROJ_AT), Library::transposed(camera.projection)) << i;
        // Lights were added with x equal to their index, so the x of a job also finds its light.
        EXPECT_EQ(Library::matrix_at(image, Library::WORLD_AT), Library::transposed(lights[u32(xs[i])]->world_matrix()))
            << i;
        u32 texture;
        std::memcpy(&texture, image + Library::TEXTURE_AT, 4);
        // Job 4 is the light with its own material; the others read the value that stands for no
        // texture.
        EXPECT_EQ(texture, i == 4 ? 0x0400abcdu : 0xffffffu) << i;
    }
    // The instances' own images keep nothing of any light's draw.
    const ShaderInstanceLayer *own = material->instance.layer(u32(render_context.render_layer_index()));
    ASSERT_NE(own, nullptr);
    // Draw values go into each job's copy of the constants. Writing them to the shared block
    // instead would carry one light's values into later draws, and this matrix would no longer be
    // zero.
    EXPECT_EQ(Library::matrix_at(own->block->data, Library::VIEW_AT), std::vector<f32>(16, 0.0f));
}

} // namespace deferred_shading_proxy_unit_test
} // namespace ironfern
