// Single shaders and material blobs over a render interface whose device only records, with the renderer thread
// running: a blob reaches the shader manager only for a matching render configuration and with a device, leaves it
// at unload even after the configuration changed, its layer table keeps candidates without conditions, and a blob
// material binds the shader named after its resource.
#include "render/shader_resource.h"

#include "foundation/id_string.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "recording_render_device.h"
#include "render/material.h"
#include "render/material_resource.h"
#include "render/render_interface.h"
#include "render/render_material.h"
#include "render/shader_manager.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "writers/shader_library_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern {
namespace shader_resource_test {

u32 id(const char *name) { return IdString32(name).id; }

// Matches the create_device callback of RenderInterfaceSetup. The device comes from the allocator
// handed in, and the other two arguments are not needed by a device that only records.
RenderDevice *make_device(Allocator &allocator, JobManager *, void *)
{
    return allocator.make_new<test::RecordingRenderDevice>();
}

const IdString64 GLASS("materials/glass");

// Builds a blob with one layer, "default", whose two candidates name the same template. Candidate
// 0 carries the compiled condition "1" and candidate 1 an empty one, so the layer table can be
// checked for both forms. The configs decide for which render configurations the blob counts.
test::ShaderBlobDesc blob_for(u32 shader_name, std::vector<u64> configs)
{
    test::ShaderBlobDesc blob;
    blob.shader_name = shader_name;
    std::vector<u8> condition;
    std::string error;
    // A failed compile is reported here but does not end the function; the blob is then built with
    // whatever the condition holds.
    EXPECT_TRUE(test::compile_shader_condition("1", condition, error));
    blob.layers = {{id("default"), {{id("blob_t"), condition}, {id("blob_t"), {}}}}};
    blob.render_configs = std::move(configs);
    test::LibraryTemplateDesc t;
    t.name = id("blob_t");
    blob.templates = {t};
    blob.program_lists = {{}};
    return blob;
}

class ShaderResourceTest : public test::ThreadingTest {
protected:
    // With rendering false the same setup yields an interface without a device, which the first
    // test uses for its last case.
    RenderInterfaceSetup setup(bool rendering)
    {
        RenderInterfaceSetup s;
        s.rendering = rendering;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.create_device = make_device;
        return s;
    }

    // The loaders take the address of the interface pointer as their user data, so the caller's
    // slot variable has to outlive the call and is passed again at unload. A type other than the
    // shader type is treated as a material.
    void *load(u64 type, u64 name, const std::vector<u8> &bytes, RenderInterface **slot)
    {
        // The stream reads from the caller's bytes and is owned by the reference. Stream and
        // reader both end with this function, which leaves only the loaded resource in the
        // allocator's count.
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
        StreamReader reader(allocator, stream);
        // Loaded as the loader thread does, brought in as the main thread does.
        void *loaded = type == SHADER_RESOURCE_TYPE ? shader_resource_load(slot, name, reader, allocator, nullptr)
                                                    : material_resource_load(slot, name, reader, allocator, nullptr);
        (type == SHADER_RESOURCE_TYPE ? shader_resource_bring_in : material_resource_bring_in)(slot, loaded);
        return loaded;
    }

    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    ProxyAllocator allocator{"shader_resource_test", *default_allocator()};
};

TEST_F(ShaderResourceTest, ABlobIsAddedOnlyForItsConfigurationWithADeviceAndRemovedExactlyAsAdded)
{
    RenderInterface ri(setup(true));
    ASSERT_TRUE(ri.has_device());
    ShaderManager &manager = *ri.shader_manager();
    // The name has to be set before the load, since bring_in decides by it whether the blob goes
    // to the manager.
    ri.set_render_config_name("forward");
    RenderInterface *slot = &ri;
    const IdString64 NAME("shaders/glow");

    // The blob lists only "deferred" while "forward" is active. The resource still loads, so a
    // null result would be an error, but it stays out of the manager and its unload must cope with
    // that.
    void *other = load(SHADER_RESOURCE_TYPE, NAME.id,
                       test::write_shader_blob(blob_for(id("glow"), {IdString64("deferred").id})), &slot);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(static_cast<ShaderResource *>(other)->added);
    EXPECT_EQ(manager.shader_reference_count(id("glow")), 0u);
    shader_resource_unload(&slot, other, allocator, nullptr);

    // One match in the list is enough, and it need not come first: "forward" is the second of the
    // two names.
    void *matching = load(SHADER_RESOURCE_TYPE, NAME.id,
                          test::write_shader_blob(blob_for(id("glow"), {IdString64("deferred").id,
                                                                        IdString64("forward").id})),
                          &slot);
    ASSERT_NE(matching, nullptr);
    const ShaderResource &shader = *static_cast<ShaderResource *>(matching);
    EXPECT_TRUE(shader.added);
    EXPECT_EQ(manager.shader_reference_count(id("glow")), 1u);
    EXPECT_NE(manager.find_template(id("blob_t")), nullptr);
    const ShaderLayerDesc &layer = shader.selectors[0].layers[0];
    ASSERT_EQ(layer.candidates.size(), 2u);
    EXPECT_FALSE(layer.candidates[0].condition.empty());
    EXPECT_TRUE(layer.candidates[1].condition.empty()) << "offset -1: no condition";
    // A changed compatibility string does not keep what was added.
    ri.set_render_config_name("changed");
    // The active name now matches neither entry of the blob. Unload must go by what was added at
    // bring_in; comparing the names again would leave the shader and its template behind in the
    // manager.
    shader_resource_unload(&slot, matching, allocator, nullptr);
    EXPECT_EQ(manager.shader_reference_count(id("glow")), 0u);
    EXPECT_EQ(manager.find_template(id("blob_t")), nullptr);

    // The configuration matches here, so the missing device is the one thing that can keep the
    // blob out.
    RenderInterface off(setup(false));
    RenderInterface *off_slot = &off;
    off.set_render_config_name("forward");
    void *no_device = load(SHADER_RESOURCE_TYPE, NAME.id,
                           test::write_shader_blob(blob_for(id("glow"), {IdString64("forward").id})), &off_slot);
    ASSERT_NE(no_device, nullptr);
    EXPECT_FALSE(static_cast<ShaderResource *>(no_device)->added) << "without a device nothing is added";
    shader_resource_unload(&off_slot, no_device, allocator, nullptr);
    // Three loads and three unloads went through this allocator, including the two whose blobs
    // were never added, and none may leave a block behind.
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST_F(ShaderResourceTest, ABlobMaterialBindsTheShaderNamedAfterItsResource)
{
    RenderInterface ri(setup(true));
    ri.set_render_config_name("forward");
    RenderInterface *slot = &ri;
    // The material data names another shader on purpose. If that name were used for the binding,
    // the check on render_side.shader would fail.
    test::SingleMaterialDesc data;
    data.shader_name = id("not_this_one");
    test::MaterialResourceDesc desc;
    desc.material_data = test::write_single_material_data(data);
    desc.has_shader_blob = true;
    // The shader's 32-bit name is the upper half of the material's 64-bit resource id. The blob
    // has to be written under exactly this value for the material to find it.
    desc.shader_blob = test::write_shader_blob(blob_for(u32(GLASS.id >> 32), {IdString64("forward").id}));
    void *loaded = load(MaterialResource::RESOURCE_TYPE, GLASS.id, test::write_material_resource(desc), &slot);
    ASSERT_NE(loaded, nullptr);
    const MaterialResource &resource = *static_cast<MaterialResource *>(loaded);
    ASSERT_NE(resource.shader_resource(), nullptr);
    EXPECT_TRUE(resource.shader_resource()->added);

    Material *material = resource.create_material(allocator);
    ASSERT_NE(material, nullptr);
    material->deferred_binding = 0;
    {
        // The inner scope ends the render side before the material it was built from is destroyed,
        // and before the unload takes the bound shader out of the manager.
        RenderMaterial render_side(allocator, *material, ri.shader_manager());
        EXPECT_EQ(render_side.shader, u32(GLASS.id >> 32));
        ASSERT_EQ(render_side.instance.state, SHADER_INSTANCE_BOUND);
        // Layer indices are handed out by the manager, so the index is looked up by name; a
        // negative result means the layer is unknown and must not be used as an index.
        const i32 layer = ri.shader_manager()->layer_index(id("default"));
        ASSERT_GE(layer, 0);
        EXPECT_EQ(render_side.instance.layer(u32(layer))->shader_template,
                  ri.shader_manager()->find_template(id("blob_t")));
    }
    Material::destroy(allocator, material);
    material_resource_unload(&slot, loaded, allocator, nullptr);
    // The shader blob was part of the material resource, so unloading the material must also drop
    // the shader's one reference.
    EXPECT_EQ(ri.shader_manager()->shader_reference_count(u32(GLASS.id >> 32)), 0u);
}

} // namespace shader_resource_test
} // namespace ironfern
