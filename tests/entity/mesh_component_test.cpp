// The mesh component: material maps, building meshes on the entity's scene graph or its transform's render graph,
// flags between the two encodings, boxes, properties, spawn records (good and damaged), destroy callbacks and
// graphs replaced or destroyed under a mesh. Material resources come through a resource manager from a bundle
// with the real material loader; geometries are made in place, or read from a scene resource in the bundle.
#include "entity/actor_component.h"
#include "entity/entity_manager.h"
#include "entity/mesh_component.h"
#include "entity/property_key.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_registry.h"
#include "physics/physics_sdk.h"
#include "recording_physics_world.h"
#include "render/material.h"
#include "render/material_resource.h"
#include "render/mesh_geometry.h"
#include "render/mesh_object.h"
#include "render/render_world_proxy.h"
#include "render/scene_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/scene_graph.h"
#include "support/entity_manager_scope.h"
#include "support/log_lines.h"
#include "support/scene_resource_fixture.h"
#include "support/temp_directory.h"
#include "writers/bundle_writer.h"
#include "writers/entity_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace mesh_component_test {

using namespace test;

// The fixture's geometry lists its slots in this order, so A, B and C are indices 0, 1 and 2 of a
// built mesh's materials.
const u32 SLOT_A = 0x100, SLOT_B = 0x101, SLOT_C = 0x102;
const IdString64 ROCK("materials/rock");
const IdString64 MOSS("materials/moss");
const IdString64 IRON("materials/iron");
const IdString64 ABSENT("materials/absent");
const IdString64 SCENE("scenes/cliff");
const u32 NODE_NAME_BASE = 0x700;

// A single material with an empty record (no shader, textures, pairs, variables or values): 28 bytes of data.
std::vector<u8> material_bytes()
{
    // The third word equals the size of this header and the fourth the 28 zero bytes that follow
    // it, so both must change together with the layout built here.
    const u32 header[6] = {0, 1, 24, 28, MaterialResource::NO_SHADER_BLOB, 0};
    std::vector<u8> out(sizeof(header) + 28, 0);
    std::memcpy(out.data(), header, sizeof(header));
    return out;
}

std::string warning_of(const char *text, const char *name)
{
    // The caller's text carries the opening backtick and the caller appends the closing one,
    // because some warnings go on after the name.
    return std::string("MeshComponent: ") + text + name;
}

const IdString32 HULL_MESH("hull");

// The application's scene callbacks without the application: no physics, no device objects.
void *load_scene(void *, u64, StreamReader &reader, Allocator &allocator, void *)
{
    // The scene is made in the allocator handed in and unload_scene deletes it through the one it
    // is given. A failed read deletes the half-read scene here, since returning null leaves the
    // caller nothing to unload.
    SceneResource *scene = allocator.make_new<SceneResource>(allocator);
    const char *error = nullptr;
    if (scene->read(reader, error))
        return scene;
    allocator.make_delete(scene);
    return nullptr;
}

void unload_scene(void *, void *scene, Allocator &allocator, void *)
{
    allocator.make_delete(static_cast<SceneResource *>(scene));
}

// The scene fixture with its first mesh named "hull": slots A and B, a skin of two bone sets, a three-node graph.
std::vector<u8> scene_bytes()
{
    SceneResourceDesc desc = full_scene();
    // The name is replaced by the hash of a readable string, so a test can ask for this mesh with
    // the string property "hull".
    desc.meshes[0].name = HULL_MESH.id;
    return write_scene_resource(desc).bytes;
}

// The process's entity manager for one test; a member made before the components, which register with it.
class MeshComponentTest : public ::testing::Test {
protected:
    // The order matters: the callbacks are registered before anything is loaded, and both bundle
    // files are on disk before the reader opens them. The three materials are loaded for every
    // test, while the scene is only written to the bundle; a test that wants it loads it itself,
    // and the others rely on it being unavailable.
    MeshComponentTest()
    {
        ResourceTypeRecord *scenes = resources->register_type(SceneResource::RESOURCE_TYPE);
        scenes->load = load_scene;
        scenes->unload = unload_scene;
        ResourceTypeRecord *record = resources->register_type(MaterialResource::RESOURCE_TYPE);
        record->load = material_resource_load;
        record->unload = material_resource_unload;
        record->allocator = &material_allocator;
        BundleWriter writer;
        for (IdString64 name : {ROCK, MOSS, IRON})
            writer.resource(MaterialResource::RESOURCE_TYPE, name.id, material_bytes());
        writer.resource(SceneResource::RESOURCE_TYPE, SCENE.id, scene_bytes());
        EXPECT_TRUE(write_whole_file(directory / "materials", writer.bundle()));
        EXPECT_TRUE(write_whole_file(directory / "materials.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "materials", "materials.stream");
        EXPECT_NE(bundle->read_index(), nullptr);
        for (IdString64 name : {ROCK, MOSS, IRON})
            resources->load(MaterialResource::RESOURCE_TYPE, name.id, bundle.get());
        // Waits for the queued loads, because set_material refuses a material that the manager
        // cannot give yet.
        resources->flush();
        geometry.material_slots.push_back(SLOT_A);
        geometry.material_slots.push_back(SLOT_B);
        geometry.material_slots.push_back(SLOT_C);
        // The seven floats are the minimum corner, the maximum corner and the radius. All differ,
        // so a test that reads the wrong element fails.
        const f32 volume[7] = {-1, -2, -3, 1, 2, 3, 4};
        std::memcpy(geometry.bounding_volume, volume, sizeof(volume));
    }
    ~MeshComponentTest() override
    {
        // The components go in reverse order of construction: meshes refer to graphs and
        // transforms, and graphs refer to transforms. All of them must be gone before the
        // materials and the manager they use are released. A test may have reset graphs already,
        // in which case the second reset does nothing.
        meshes.reset();
        graphs.reset();
        transforms.reset();
        for (IdString64 name : {ROCK, MOSS, IRON})
            resources->unload(MaterialResource::RESOURCE_TYPE, name.id, bundle.get());
        // Only some tests load the scene, so it is unloaded only when the manager has it.
        if (resources->can_get(SceneResource::RESOURCE_TYPE, SCENE.id))
            resources->unload(SceneResource::RESOURCE_TYPE, SCENE.id, bundle.get());
        resources.reset();
    }

    Entity entity() { return entity_manager()->create(nullptr); }
    // A graph of n nodes, node k named NODE_NAME_BASE + k, node k > 0 one step along x from node k - 1.
    u32 give_graph(Entity e, u32 nodes)
    {
        SceneGraph description(nodes);
        for (u32 k = 0; k < nodes; ++k) {
            description.local[k] = LocalTransform::identity();
            description.local[k].position = {k ? 1.0f : 0.0f, 0, 0};
            // A link holds the parent's index in its upper 16 bits, with 1 in the lower half for a
            // child of the node before it. Node 2 gets (1 << 16) | 1 = 0x10001, and the root gets
            // 0.
            description.links[k] = k ? ((k - 1) << 16) | 1u : 0u;
            description.names[k] = IdString32::from_id(NODE_NAME_BASE + k);
            // The world matrices start as identity even for nodes that are offset, so a test that
            // sees a node's position sees one worked out from the local transforms.
            description.world[k] = Matrix4x4::identity();
        }
        const u32 s = graphs->create(e, 0);
        graphs->set_scene(s, &description);
        return s;
    }
    // An instance of a new entity with materials for slots A and B, built with the settings given.
    u32 built(MeshSettings settings = {}, Entity e = 0)
    {
        // An entity of 0 asks for a new one. The instance id is 1, which is what later lookups
        // must use. The materials go in before the build because a build with an empty map makes
        // no mesh, and slot C is left out so that tests can see an unmapped slot.
        const u32 i = meshes->create(e ? e : entity(), 1);
        meshes->set_material(i, SLOT_A, ROCK.id);
        meshes->set_material(i, SLOT_B, MOSS.id);
        meshes->create_with_mesh(i, SCENE.id, &geometry, settings);
        return i;
    }

    EntityManagerScope entity_manager_scope;
    // Members are destroyed in reverse order, so the allocators, thread registry, file system,
    // proxy and geometry declared here outlive the components and the manager that refer to them.
    // Moving one below its users would leave them with a dangling reference.
    ProxyAllocator thread_allocator{"mesh_component_test_threads", *default_allocator(), 1};
    ProxyAllocator material_allocator{"mesh_component_test_materials", *default_allocator(), 1};
    ProxyAllocator backing{"mesh_component_test", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> resources = std::make_unique<ResourceManager>(loader);
    RenderWorldProxy proxy;
    MeshGeometry geometry{backing};
    std::unique_ptr<TransformComponent> transforms = std::make_unique<TransformComponent>(proxy, backing);
    // Held by pointer so that a test can destroy this component while the mesh component is still
    // alive, and so that the fixture can choose the order of teardown.
    std::unique_ptr<SceneGraphComponent> graphs =
        std::make_unique<SceneGraphComponent>(proxy, resources.get(), *transforms, backing);
    std::unique_ptr<MeshComponent> meshes =
        std::make_unique<MeshComponent>(proxy, resources.get(), *transforms, graphs.get(), backing);
};

TEST_F(MeshComponentTest, TheMaterialMapKeepsFirstInsertionOrderReplacesInPlaceAndRefusesMissingMaterials)
{
    LogLines log;
    const u32 i = meshes->create(entity(), 3);
    meshes->set_material(i, SLOT_C, ROCK.id);
    meshes->set_material(i, SLOT_A, MOSS.id);
    meshes->set_material(i, SLOT_B, IRON.id);
    // SLOT_C already has the first place, so only its material changes from ROCK to IRON and the
    // order stays C, A, B. The next call names a material that was never loaded: it warns, and
    // SLOT_A keeps MOSS.
    meshes->set_material(i, SLOT_C, IRON.id);
    meshes->set_material(i, SLOT_A, ABSENT.id);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0], warning_of("Cannot get material resource `", format_id64(ABSENT)) + "`");
    const std::vector<std::pair<u32, u64>> expected = {{SLOT_C, IRON.id}, {SLOT_A, MOSS.id}, {SLOT_B, IRON.id}};
    ASSERT_EQ(meshes->material_count(i), expected.size());
    for (u32 k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(meshes->material_slot(i, k), expected[k].first) << k;
        EXPECT_EQ(meshes->material_name(i, k), expected[k].second) << k;
    }
    EXPECT_EQ(meshes->mesh_object(i), nullptr) << "materials alone build nothing";
}

TEST_F(MeshComponentTest, BuildingWithoutMaterialsOrWithoutAGeometryWarnsAndLeavesNoMesh)
{
    LogLines log;
    const u32 empty = meshes->create(entity(), 1);
    // The object is made in the component's own allocator and handed over; the test never deletes
    // it. Being attached and not built, it must not count as built here, yet the failed build
    // below still has to remove it.
    MeshObject *attached = meshes->allocator().make_new<MeshObject>(meshes->allocator());
    meshes->attach_mesh_object(empty, attached);
    ASSERT_EQ(meshes->mesh_object(empty), attached);
    EXPECT_FALSE(meshes->built_here(empty));
    meshes->create_with_mesh(empty, SCENE.id, &geometry, {});
    EXPECT_EQ(meshes->mesh_object(empty), nullptr) << "the old mesh goes first";
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0],
              warning_of("Cannot create mesh from scene `", format_id64(SCENE)) + "` without materials");

    log.clear();
    const u32 i = built();
    ASSERT_NE(meshes->mesh_object(i), nullptr);
    // This time the materials are there and the geometry is missing. The working mesh is still
    // dropped, so a failed build never leaves the previous mesh showing.
    meshes->create_with_mesh(i, SCENE.id, nullptr, {});
    EXPECT_EQ(meshes->mesh_object(i), nullptr);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_NE(log.warnings[0].find(format_id64(SCENE)), std::string::npos) << log.warnings[0];
}

TEST_F(MeshComponentTest, ABuiltMeshTakesTheMappedSlotsTheNamedNodeTheBoundsAndConvertedFlags)
{
    const Entity e = entity();
    const u32 s = give_graph(e, 3);
    const u32 handles_before = proxy.handle_count(); // the graph took one
    MeshSettings settings;
    // In the mesh object's encoding 0x2 becomes 0x1 and 0x100 becomes 0x8, so the built mesh must
    // carry 0x9.
    settings.flags = 0x2 | 0x100;
    settings.node_name = NODE_NAME_BASE + 2;
    const u32 i = built(settings, e);
    const MeshObject *mesh = meshes->mesh_object(i);
    ASSERT_NE(mesh, nullptr);
    EXPECT_TRUE(meshes->built_here(i));
    EXPECT_EQ(meshes->scene_name(i), SCENE.id);
    EXPECT_EQ(mesh->scene_graph, graphs->scene_graph(s));
    EXPECT_EQ(mesh->node, 2u);
    EXPECT_EQ(mesh->flags, 0x1u | 0x8u);
    EXPECT_EQ(mesh->bounding_volume[6], 4.0f) << "the geometry's own volume";
    ASSERT_EQ(mesh->materials.size(), 3u);
    EXPECT_NE(mesh->materials[0], nullptr);
    EXPECT_NE(mesh->materials[1], nullptr);
    EXPECT_EQ(mesh->materials[2], nullptr) << "slot C has no material in the map";
    EXPECT_TRUE(mesh->is_registered());
    EXPECT_TRUE(mesh->materials[0]->handle != -1 && mesh->materials[1]->handle != -1);
    EXPECT_EQ(proxy.handle_count() - handles_before, 2u + 1u) << "two materials and the mesh";

    // Without a scene graph the mesh hangs on node 0 of the transform's render graph; given bounds replace the
    // geometry's.
    MeshSettings bounded;
    bounded.has_bounds = 1;
    const f32 volume[7] = {0, 0, 0, 5, 6, 7, 9};
    std::memcpy(bounded.bounding_volume, volume, sizeof(volume));
    // The node name is set here as well, to show that it does not keep the mesh from landing on
    // node 0 when the transform's graph is used.
    bounded.node_name = NODE_NAME_BASE + 2;
    const Entity bare = entity();
    const MeshObject *lone = meshes->mesh_object(built(bounded, bare));
    ASSERT_NE(lone, nullptr);
    // The test never made a transform for this entity; the build did, under id 0. Lookup returns 0
    // when there is no instance, hence the check before the index is used.
    const u32 t = transforms->lookup(bare, 0);
    ASSERT_NE(t, 0u) << "the transform is made for it";
    EXPECT_EQ(lone->scene_graph, transforms->render_scene_graph(t));
    EXPECT_EQ(lone->node, 0u);
    EXPECT_EQ(lone->bounding_volume[4], 6.0f);
    EXPECT_EQ(lone->bounding_volume[6], 9.0f);

    // An entity whose graph has no nodes: node 0 would not exist there, the transform's graph has it.
    const Entity hollow = entity();
    give_graph(hollow, 0);
    const MeshObject *on_transform = meshes->mesh_object(built({}, hollow));
    ASSERT_NE(on_transform, nullptr);
    EXPECT_EQ(on_transform->scene_graph, transforms->render_scene_graph(transforms->lookup(hollow, 0)));
}

TEST_F(MeshComponentTest, FlagWordsConvertBothWaysAndDropBitsWithoutACounterpart)
{
    struct Case {
        u32 settings, object;
    };
    // The fifth case combines the four single bits: 0x2 + 0x4 + 0x100 + 0x10000 = 0x10106 against
    // 0x1 + 0x2 + 0x8 + 0x10 = 0x1b. Each row is run in both directions, so it may hold only bits
    // that have a counterpart; bits without one are tested after the loop, where they must come
    // out as 0.
    const Case cases[] = {{0x2, 0x1}, {0x4, 0x2}, {0x100, 0x8}, {0x10000, 0x10}, {0x10106, 0x1b}, {0, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(mesh_object_flags(c.settings), c.object) << std::hex << c.settings;
        EXPECT_EQ(mesh_settings_flags(c.object), c.settings) << std::hex << c.object;
    }
    EXPECT_EQ(mesh_object_flags(0x1 | 0x8 | 0x200), 0u);
    EXPECT_EQ(mesh_settings_flags(0x4 | 0x20), 0u);
}

TEST_F(MeshComponentTest, TheBoxIsTheNodesMatrixWithTheBoundsOrTheIdentityWithTheInvertedBox)
{
    // The largest finite float. An empty box has this as its minimum and its negative as its
    // maximum, so merging it into another box by taking minima and maxima leaves the other box
    // unchanged.
    const f32 big = 3.4028235e38f;
    const u32 none = meshes->create(entity(), 1);
    const Entity e = entity();
    give_graph(e, 2);
    MeshSettings settings;
    settings.node_name = NODE_NAME_BASE + 1;
    const u32 i = built(settings, e);
    MeshObject *mesh = meshes->mesh_object(i);
    ASSERT_NE(mesh, nullptr);

    // The corners stay in the node's space and the pose carries the position: the minimum is still
    // the geometry's own, while the step along x shows up only in the matrix.
    const MeshBox box = meshes->oobb(i, true);
    EXPECT_EQ(box.pose.m[12], 1.0f) << "node 1 sits one step along x";
    EXPECT_EQ(box.min.y, -2.0f);
    EXPECT_EQ(box.max.z, 3.0f);

    // This clears the lowest visibility bit and leaves the seven above it set, which is enough to
    // make the mesh hidden when only visible meshes are asked for.
    mesh->visibility = 0xfe;
    const Matrix4x4 identity = Matrix4x4::identity();
    // Two different reasons must give the same empty answer: an instance that has no mesh at all,
    // and a mesh that is hidden.
    for (const MeshBox &empty : {meshes->oobb(none, false), meshes->oobb(i, true)}) {
        EXPECT_EQ(std::memcmp(&empty.pose, &identity, sizeof(Matrix4x4)), 0);
        EXPECT_EQ(empty.min.x, big);
        EXPECT_EQ(empty.max.z, -big);
    }
    EXPECT_EQ(meshes->oobb(i, false).min.x, -1.0f) << "only visible meshes are hidden by the mask";
}

TEST_F(MeshComponentTest, PropertiesChangeFlagsBoundsNodeAndMaterialsOfTheMeshOnly)
{
    const Entity e = entity();
    give_graph(e, 3);
    const u32 i = built({}, e);
    MeshObject *mesh = meshes->mesh_object(i);
    ASSERT_NE(mesh, nullptr);
    struct Case {
        const char *key;
        PropertyValue value;
        u32 flags;
    };
    // The cases build on each other, since each starts from the flags the one before left. Four
    // bits are switched on up to 0x1b, then clearing viewport_visible takes off 0x1 and leaves
    // 0x1a. The last two pass values that are not booleans and must change nothing; if 0.0 were
    // read as false, occluder would drop out and give 0xa.
    const Case flag_cases[] = {
        {"viewport_visible", PropertyValue::boolean(true), 0x1},
        {"shadow_caster", PropertyValue::boolean(true), 0x3},
        {"disable_culling", PropertyValue::boolean(true), 0xb},
        {"occluder", PropertyValue::boolean(true), 0x1b},
        {"viewport_visible", PropertyValue::boolean(false), 0x1a},
        {"occluder", PropertyValue::from_float(0.0f), 0x1a},
        {"shadow_caster", PropertyValue::none(), 0x1a},
    };
    for (const Case &c : flag_cases) {
        meshes->set_property(i, property_key_from_path(c.key), c.value);
        EXPECT_EQ(mesh->flags, c.flags) << c.key;
    }

    const f32 corner[3] = {7, 8, 9};
    meshes->set_property(i, property_key_from_path("bounding_volume.max"), PropertyValue::float_array(corner, 3));
    meshes->set_property(i, property_key_from_path("bounding_volume.radius"), PropertyValue::from_float(12));
    // The minimum is given two floats and then a boolean, and neither is a three-float array, so
    // it keeps -1, -2, -3 while the maximum and the radius take their new values.
    meshes->set_property(i, property_key_from_path("bounding_volume.min"), PropertyValue::float_array(corner, 2));
    meshes->set_property(i, property_key_from_path("bounding_volume.min"), PropertyValue::boolean(true));
    const f32 expected[7] = {-1, -2, -3, 7, 8, 9, 12};
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(mesh->bounding_volume[k], expected[k]) << k;

    // A name that the graph lacks leaves the mesh on node 0, where it was built.
    meshes->set_property(i, property_key_from_path("node"), PropertyValue::string("no such node"));
    EXPECT_EQ(mesh->node, 0u);
    // Node 2 is renamed in the live graph, past the component, so the same property can now find a
    // match and move the mesh there.
    graphs->scene_graph(graphs->lookup(e, 0))->names[2] = IdString32("tip");
    meshes->set_property(i, property_key_from_path("node"), PropertyValue::string("tip"));
    EXPECT_EQ(mesh->node, 2u);
    EXPECT_EQ(meshes->node_name(i), IdString32("tip").id);

    // A slot of the mesh takes the material; a slot it lacks, or another value type, is ignored.
    const u32 handles = proxy.handle_count();
    // The key for one material extends the key of "material_map" with the slot id. Turning it back
    // into a slot goes by the mesh's own slots, not the map: slot C is found although nothing is
    // mapped to it yet, while 0x999 gives 0.
    const u32 slot_key = property_key_append_id(property_key_from_path("material_map"), SLOT_C);
    EXPECT_EQ(meshes->material_slot_for_key(i, slot_key), SLOT_C);
    meshes->set_property(i, slot_key, PropertyValue::string("materials/iron"));
    EXPECT_NE(mesh->materials[2], nullptr);
    EXPECT_EQ(proxy.handle_count(), handles + 1) << "one new material registered";
    const u32 foreign_key = property_key_append_id(property_key_from_path("material_map"), 0x999);
    EXPECT_EQ(meshes->material_slot_for_key(i, foreign_key), 0u);
    meshes->set_property(i, foreign_key, PropertyValue::string("materials/iron"));
    meshes->set_property(i, slot_key, PropertyValue::from_float(1));
    // A and B came from the build and C was added here; the foreign slot and the float value must
    // not add an entry.
    EXPECT_EQ(meshes->material_count(i), 3u);
    EXPECT_EQ(proxy.handle_count(), handles + 1);
}

TEST_F(MeshComponentTest, ReplacingASlotsMaterialOnABuiltMeshMakesOneNewMaterial)
{
    const u32 i = built();
    MeshObject *mesh = meshes->mesh_object(i);
    ASSERT_NE(mesh, nullptr);
    const u32 handles = proxy.handle_count();
    meshes->set_material(i, SLOT_A, IRON.id);
    // One new handle shows that only the replaced material was made again. Rebuilding the whole
    // mesh would have taken three, two for the materials and one for the mesh.
    EXPECT_EQ(proxy.handle_count(), handles + 1);
    EXPECT_NE(mesh->materials[0], nullptr);
    EXPECT_NE(mesh->materials[0]->handle, -1);
    EXPECT_EQ(meshes->material_count(i), 2u);
    EXPECT_EQ(meshes->material_name(i, 0), IRON.id);
}

TEST_F(MeshComponentTest, TheMeshRebuildReadsTheSceneNamedBeforeAndWarnsWhileScenesCannotBeHad)
{
    LogLines log;
    const u32 i = built();
    // Setting "scene" only stores the name; setting "mesh" does the build with whatever scene name
    // is stored. A caller that changes both must therefore set the scene first. This scene was
    // never loaded, so the build fails, the old mesh goes and one warning names the scene.
    meshes->set_property(i, property_key_from_path("scene"), PropertyValue::string("scenes/other"));
    EXPECT_EQ(meshes->scene_name(i), IdString64("scenes/other").id);
    EXPECT_NE(meshes->mesh_object(i), nullptr) << "\"scene\" alone changes nothing else";
    EXPECT_TRUE(log.warnings.empty());
    meshes->set_property(i, property_key_from_path("mesh"), PropertyValue::string("rock_01"));
    EXPECT_EQ(meshes->mesh_object(i), nullptr);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_NE(log.warnings[0].find(format_id64(IdString64("scenes/other"))), std::string::npos);
    EXPECT_EQ(meshes->material_count(i), 2u) << "the map stays for a later build";
}

TEST_F(MeshComponentTest, AMeshNamedInALoadedSceneIsBuiltFromItsGeometryAndSkin)
{
    resources->load(SceneResource::RESOURCE_TYPE, SCENE.id, bundle.get());
    resources->flush();
    const auto *scene = static_cast<const SceneResource *>(resources->get(SceneResource::RESOURCE_TYPE, SCENE.id));
    ASSERT_NE(scene, nullptr);
    LogLines log;
    const u32 i = built();
    // The scene name needs no setting here, because built() already stored SCENE along with the
    // hand-made geometry. The named mesh then replaces that geometry with the scene's own and
    // brings its skin.
    meshes->set_property(i, property_key_from_path("mesh"), PropertyValue::string("hull"));
    const MeshObject *mesh = meshes->mesh_object(i);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->geometry, scene->geometries[0]);
    EXPECT_EQ(mesh->skin, scene->skins[0]);
    // The streamed message is evaluated only when the check fails, so the first warning is never
    // read from an empty list.
    EXPECT_TRUE(log.warnings.empty()) << log.warnings[0];

    // The entity's scene-graph component takes the scene's graph by the scene's name.
    const Entity e = entity();
    const u32 g = graphs->create(e, 0);
    graphs->set_property(g, property_key_from_path("scene"), PropertyValue::string("scenes/cliff"));
    const SceneGraph *graph = graphs->scene_graph(g);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->node_count, 3u);
    EXPECT_EQ(graph->names[1].id, 0x1002u);
}

// Stands in for the application's physics SDK at bring-in: the meshes it makes are addresses of its own.
class MeshMakingPhysics : public PhysicsSdk {
public:
    MeshMakingPhysics() : PhysicsSdk(*reinterpret_cast<JobManager *>(this), PhysicsSdkConfig{}) {}
    // The two kinds return different addresses, so a test can tell from the pointer which kind of
    // mesh a shape received. Nothing is allocated, which is why the release calls have nothing to
    // do.
    void *create_triangle_mesh(const u8 *, u32) override { return &meshes[0]; }
    void *create_convex_mesh(const u8 *, u32) override { return &meshes[1]; }
    void release_triangle_mesh(void *) override {}
    void release_convex_mesh(void *) override {}
    int meshes[2] = {};
};

TEST_F(MeshComponentTest, AnActorShapeNamingTheScenesTriangleMeshGetsItOnceTheSceneIsBroughtIn)
{
    resources->load(SceneResource::RESOURCE_TYPE, SCENE.id, bundle.get());
    resources->flush();
    auto *scene = static_cast<SceneResource *>(resources->get(SceneResource::RESOURCE_TYPE, SCENE.id));
    ASSERT_NE(scene, nullptr);
    MeshMakingPhysics sdk;
    // The physics meshes must exist before the actor is spawned, since the shape only names the
    // scene and the mesh and takes the pointer that the scene holds by then.
    scene->create_physics_meshes(sdk);

    ProxyAllocator physics_allocator{"mesh_component_test_physics", *default_allocator(), 1};
    RecordingPhysicsWorld physics{physics_allocator};
    ActorComponent actors(resources.get(), physics, *transforms, graphs.get(), backing);
    LogLines log;
    std::vector<u8> bytes =
        actor_instance(0, 1.0f, {}, 0, {{SHAPE_TRIANGLE_MESH, 0, 0, {}, {}, SCENE.id, SCENE_GROUND}});
    const Entity e = entity();
    const u32 index = 0, id = 1;
    actors.spawn(&e, 1, &index, &id, bytes.data(), u32(bytes.size()));
    // The checks on the physics world come after both calls, spawn for the record and
    // on_spawn_complete for the end of the batch, as a real spawn would make them.
    actors.on_spawn_complete(&e, 1);
    ASSERT_EQ(physics.created.size(), 1u);
    ASSERT_EQ(physics.created[0].shapes.size(), 1u);
    EXPECT_EQ(physics.created[0].shapes[0].kind, u32(SHAPE_TRIANGLE_MESH));
    EXPECT_EQ(physics.created[0].shapes[0].geometry.mesh, &sdk.meshes[0]);
    // Other warnings are allowed; only one about a physics mesh would mean that the shape did not
    // find its mesh.
    for (const std::string &warning : log.warnings)
        EXPECT_EQ(warning.find("Physics mesh"), std::string::npos) << warning;
    // Done while the SDK is still alive: it is a local of this test, whereas the scene stays
    // loaded until the fixture is torn down.
    scene->release_physics_meshes(sdk);
}

TEST_F(MeshComponentTest, DestroyingAnEntityDestroysEveryMeshOfItThroughTheCallback)
{
    const Entity e = entity(), other = entity();
    const u32 first = built({}, e);
    // The second instance has a material but no mesh, so the destruction has to cope with both a
    // built instance and one that holds only a map.
    const u32 second = meshes->create(e, 2);
    meshes->set_material(second, SLOT_A, ROCK.id);
    const u32 kept = built({}, other);
    const u64 live_bytes = meshes->allocator().total_allocated();
    entity_manager()->destroy(e);
    EXPECT_EQ(meshes->first_instance(e), 0u);
    EXPECT_FALSE(meshes->instance_in_use(first));
    EXPECT_FALSE(meshes->instance_in_use(second));
    EXPECT_NE(meshes->mesh_object(kept), nullptr);
    EXPECT_LT(meshes->allocator().total_allocated(), live_bytes) << "meshes and maps are freed";
    // Compaction moves the survivor down; its node name and mesh go with it.
    meshes->set_property(kept, property_key_from_path("node"), PropertyValue::string("tip"));
    MeshObject *mesh = meshes->mesh_object(kept);
    // Index 0 stands for no instance, so one survivor leaves a size of 2. The limit of 64 steps
    // turns a collector that makes no progress into a failed check instead of an endless loop.
    for (u32 step = 0; step < 64 && meshes->size() > 2; ++step)
        meshes->gc_step();
    // The old index may no longer be valid after compaction, so the instance is found again by its
    // entity and id.
    const u32 moved = meshes->lookup(other, 1);
    ASSERT_NE(moved, 0u);
    EXPECT_EQ(meshes->mesh_object(moved), mesh);
    EXPECT_EQ(meshes->node_name(moved), IdString32("tip").id);
}

TEST_F(MeshComponentTest, AGraphReplacedUnderAMeshMovesItToTheNodeOfTheSameNameAndADestroyedOneReleasesIt)
{
    const Entity e = entity();
    const u32 s = give_graph(e, 2);
    MeshSettings settings;
    settings.node_name = NODE_NAME_BASE + 1;
    const u32 i = meshes->create(e, 1);
    meshes->set_material(i, SLOT_A, ROCK.id);
    // Neither of these two calls may decide the node: the settings name node 1, and that is where
    // the build must put the mesh.
    meshes->set_property(i, property_key_from_path("node"), PropertyValue::string("unused"));
    meshes->set_property(i, property_key_from_path("node"), PropertyValue::none());
    meshes->create_with_mesh(i, SCENE.id, &geometry, settings);
    MeshObject *mesh = meshes->mesh_object(i);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->node, 1u);

    // The stored node name (set by "node") selects the node in the new graph.
    meshes->set_property(i, property_key_from_path("node"), PropertyValue::string("ignored by graph"));
    SceneGraph description(4);
    for (u32 k = 0; k < 4; ++k) {
        description.local[k] = LocalTransform::identity();
        description.links[k] = 0;
        // The new names run from 0x70a and share none with the old graph, so only the stored name
        // can lead to the right node. It is given to node 3, the last, so falling back to node 0
        // or keeping node 1 would be noticed.
        description.names[k] = IdString32::from_id(NODE_NAME_BASE + 10 + k);
        description.world[k] = Matrix4x4::identity();
    }
    description.names[3] = IdString32("ignored by graph");
    graphs->set_scene(s, &description);
    EXPECT_EQ(meshes->mesh_object(i), mesh);
    EXPECT_EQ(mesh->scene_graph, graphs->scene_graph(s));
    EXPECT_EQ(mesh->node, 3u);
    EXPECT_EQ(meshes->oobb(i, false).min.x, -1.0f) << "reads the new graph (ASan: not the freed one)";

    // Without the graph the mesh object is released, but the instance stays usable and answers
    // with the empty box.
    graphs->destroy(s);
    EXPECT_EQ(meshes->mesh_object(i), nullptr);
    EXPECT_EQ(meshes->oobb(i, false).min.x, 3.4028235e38f);

    // The scene-graph component going first leaves the mesh component working.
    const Entity late = entity();
    give_graph(late, 2);
    const u32 j = built({}, late);
    ASSERT_NE(meshes->mesh_object(j), nullptr);
    graphs.reset();
    EXPECT_EQ(meshes->mesh_object(j), nullptr);
    // The scene-graph component is gone by now, so this must clean up the instance without
    // reaching into it.
    meshes->destroy_all(late);
}

TEST_F(MeshComponentTest, ATransformDestroyedUnderAMeshReleasesItOrMovesItToTheEntitysSceneGraph)
{
    const Entity bare = entity();
    const u32 lone = built({}, bare);
    ASSERT_NE(meshes->mesh_object(lone), nullptr);
    // The bare entity has no scene graph to fall back on, so the mesh is released along with the
    // transform.
    transforms->destroy(transforms->lookup(bare, 0));
    EXPECT_EQ(meshes->mesh_object(lone), nullptr);

    // A graph without nodes sends the mesh to the transform; once the graph has nodes it takes the mesh over.
    const Entity e = entity();
    const u32 s = give_graph(e, 0);
    const u32 i = built({}, e);
    MeshObject *mesh = meshes->mesh_object(i);
    ASSERT_NE(mesh, nullptr);
    SceneGraph description(2);
    for (u32 k = 0; k < 2; ++k) {
        description.local[k] = LocalTransform::identity();
        description.links[k] = 0;
        description.names[k] = IdString32::from_id(NODE_NAME_BASE + k);
        description.world[k] = Matrix4x4::identity();
    }
    graphs->set_scene(s, &description);
    EXPECT_NE(mesh->scene_graph, graphs->scene_graph(s)) << "a mesh on the transform stays there";
    // Now the scene graph has nodes, so losing the transform moves the mesh there instead of
    // releasing it. The MeshObject itself is kept, and only its graph changes.
    transforms->destroy(transforms->lookup(e, 0));
    EXPECT_EQ(meshes->mesh_object(i), mesh);
    EXPECT_EQ(mesh->scene_graph, graphs->scene_graph(s));
    EXPECT_EQ(meshes->oobb(i, false).max.y, 2.0f) << "reads the scene graph (ASan: not the freed one)";
}

TEST_F(MeshComponentTest, SpawnRecordsFillMapsAndNodeNamesAndDamagedOnesStopTheSpawn)
{
    LogLines log;
    const std::vector<u8> first =
        mesh_instance(SCENE.id, 0x55, 0x6, {}, NODE_NAME_BASE + 1, {{ROCK.id, SLOT_A}, {MOSS.id, SLOT_B}});
    // The records are packed end to end and vary in length with their materials: this one has a
    // single material where the first has two, so it is read correctly only if the reader steps
    // over the first by its real size.
    const std::vector<u8> second = mesh_instance(SCENE.id, 0x56, 0x2, {0, 0, 0, 1, 1, 1, 1}, 0, {{IRON.id, SLOT_C}});
    std::vector<u8> data = first;
    data.insert(data.end(), second.begin(), second.end());
    const Entity entities[2] = {entity(), entity()};
    const u32 indices[2] = {0, 1}, ids[2] = {4, 5};
    meshes->spawn(entities, 2, indices, ids, data.data(), u32(data.size()));
    const u32 a = meshes->lookup(entities[0], 4), b = meshes->lookup(entities[1], 5);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(meshes->material_count(a), 2u);
    EXPECT_EQ(meshes->material_name(b, 0), IRON.id);
    EXPECT_EQ(meshes->node_name(a), NODE_NAME_BASE + 1);
    EXPECT_EQ(meshes->mesh_object(a), nullptr) << "no scene can be had yet";
    EXPECT_EQ(log.warnings.size(), 2u) << "one per mesh that cannot be found";
    EXPECT_TRUE(log.errors.empty());

    // The same records again: the maps keep one entry per slot.
    meshes->spawn(entities, 2, indices, ids, data.data(), u32(data.size()));
    EXPECT_EQ(meshes->material_count(a), 2u);

    struct Damage {
        const char *what;
        u32 keep;     // bytes of data kept
        u32 count_at; // where to write a material count (0: none)
        u32 count;
        u32 instances; // instances that must come out
    };
    // Records before the damage are kept, and reading stops at the first bad one. The first row
    // keeps the whole first record and 20 bytes of the second, so one instance comes out. The
    // second row claims two materials where the second record has one. The third damages the first
    // record, so the intact one behind it is lost too; its count would wrap a 32-bit size when
    // multiplied by the entry size, so the length check must withstand that.
    const Damage damages[] = {
        {"shorter than a fixed part", u32(first.size()) + 20, 0, 0, 1},
        {"material count past the data", u32(data.size()), u32(first.size()) + 52, 2, 1},
        {"huge material count", u32(data.size()), 52, 0xffffffffu, 0},
        {"nothing at all", 0, 0, 0, 0},
    };
    for (const Damage &d : damages) {
        log.clear();
        std::vector<u8> bytes(data.begin(), data.begin() + d.keep);
        if (d.count_at)
            std::memcpy(bytes.data() + d.count_at, &d.count, 4);
        // New entities for each row, so that an instance left by an earlier row cannot be counted
        // as a result of this one.
        const Entity fresh[2] = {entity(), entity()};
        meshes->spawn(fresh, 2, indices, ids, bytes.data(), u32(bytes.size()));
        EXPECT_EQ(u32(meshes->lookup(fresh[0], 4) != 0) + u32(meshes->lookup(fresh[1], 5) != 0), d.instances) << d.what;
        // One error per spawn call, even when several records are left unread, because the first
        // damage ends the reading.
        ASSERT_EQ(log.errors.size(), 1u) << d.what;
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix and leaves the instance number after it open.
        EXPECT_EQ(log.errors[0].rfind("MeshComponent: Spawn data of \"mesh\" is damaged at instance ", 0), 0u)
            << d.what;
    }
}

} // namespace mesh_component_test
} // namespace ironfern
