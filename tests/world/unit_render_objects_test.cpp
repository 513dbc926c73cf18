// A unit's render objects: mesh slots bound from the resource's per-slot map or the spawn material set (with the
// fallback material wherever a material cannot be had, at every error level), later material changes, terrains
// without a material, lights whose material is missing, lookups by name, visibility of the unit, its groups and
// single meshes, pooling, and the unit's box over its meshes. Material resources are written by the writers and come
// through the resource manager and the material loader, resolved as a package resolves them.
#include "world/unit.h"

#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/physics_sdk.h"
#include "render/camera.h"
#include "render/light.h"
#include "render/lod_object.h"
#include "render/material.h"
#include "render/material_manager.h"
#include "render/material_resource.h"
#include "render/mesh_object.h"
#include "render/render_globals.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "support/log_lines.h"
#include "support/temp_directory.h"
#include "support/unit_resource_fixture.h"
#include "terrain/terrain.h"
#include "world/world.h"
#include "writers/bundle_writer.h"
#include "writers/shader_library_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace unit_render_objects_test {

using namespace test;


// Slot names of the test geometries.
const u32 SLOT_A = 0x100, SLOT_B = 0x101, SLOT_C = 0x102;
const u64 FALLBACK_SHADER = 0x5eed;

// Material resources of the test bundle. A single material is named after its resource; a listed one carries its
// name in the upper half.
const IdString64 SINGLE("materials/single");
const IdString64 SET_AB("materials/set_ab");   // A and B
const IdString64 SET_XY("materials/set_xy");   // neither: its first entry stands in
const IdString64 EMPTY_SET("materials/empty"); // no materials at all
const IdString64 FALLBACK("materials/fallback");
const IdString64 ABSENT("materials/absent");
const u32 X_NAME = 0x900, Y_NAME = 0x901;

// A material resource written as the data tool writes it: a single material with shader 1, or a set of materials
// with the given names (ascending, as the engine reads them) and shader 2.
std::vector<u8> material_bytes(u32 kind, std::vector<u32> names)
{
    MaterialResourceDesc resource;
    resource.single = kind != 0;
    SingleMaterialDesc material;
    material.shader_name = kind ? 1 : 2;
    if (kind) {
        resource.material_data = write_single_material_data(material);
    } else {
        std::sort(names.begin(), names.end());
        std::vector<std::pair<u32, SingleMaterialDesc>> listed;
        for (u32 n : names)
            listed.push_back({n, material});
        resource.material_data = write_material_list_data(listed);
    }
    return write_material_resource(resource);
}

const std::vector<std::pair<IdString64, std::vector<u8>>> &materials()
{
    static const std::vector<std::pair<IdString64, std::vector<u8>>> list = {
        {SINGLE, material_bytes(1, {})},
        {SET_AB, material_bytes(0, {SLOT_A, SLOT_B})},
        {SET_XY, material_bytes(0, {X_NAME, Y_NAME})},
        {EMPTY_SET, material_bytes(0, {})},
        {FALLBACK, material_bytes(1, {})},
    };
    return list;
}

// A geometry with the given slot names.
UnitGeometryDesc geometry_with_slots(std::vector<u32> slots)
{
    UnitGeometryDesc g = make_triangle_geometry(3, {0, 1, 2}, u32(slots.size()));
    g.material_slots = slots;
    return g;
}

// One geometry of slots A, B, C; meshes as given ({name, node, geometry 1, no skin, flags, bounds}).
UnitResourceDesc unit_with_meshes(std::vector<UnitMeshDesc> meshes)
{
    UnitResourceDesc unit = scene_graph_only_unit();
    unit.geometries.push_back(geometry_with_slots({SLOT_A, SLOT_B, SLOT_C}));
    unit.meshes = std::move(meshes);
    return unit;
}

UnitLODDesc lod(u32 name, u32 node = 0)
{
    UnitLODDesc d;
    d.name = name;
    d.node = node;
    return d;
}

UnitCameraDesc camera(u32 name, u32 node = 0)
{
    UnitCameraDesc d;
    d.name = name;
    d.node = node;
    return d;
}

UnitLightDesc light(u32 name)
{
    UnitLightDesc d;
    d.name = name;
    return d;
}

UnitMeshDesc mesh(u32 name, u32 flags = 1)
{
    return {name, 0, 1, 0, flags, {-1, -1, -1, 1, 1, 1, 2}};
}

class UnitRenderObjectsTest : public ::testing::Test {
protected:
    UnitRenderObjectsTest()
    {
        create_unit_manager();
        render_globals_init();
        render_globals_set_fallback_resource(Material::MISSING_SHADER_KEY, FALLBACK_SHADER);
        ResourceTypeRecord *record = manager->register_type(MaterialResource::RESOURCE_TYPE);
        record->load = material_resource_load;
        record->unload = material_resource_unload;
        record->on_flush = material_resource_resolve;
        record->allocator = &material_allocator;
        BundleWriter writer;
        for (const auto &[name, bytes] : materials())
            writer.resource(MaterialResource::RESOURCE_TYPE, name.id, bytes);
        EXPECT_TRUE(write_whole_file(directory / "materials", writer.bundle()));
        EXPECT_TRUE(write_whole_file(directory / "materials.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "materials", "materials.stream");
        EXPECT_NE(bundle->read_index(), nullptr);
        for (const auto &entry : materials())
            manager->load(MaterialResource::RESOURCE_TYPE, entry.first.id, bundle.get());
        manager->flush();
        // What a package does once its resources are in: the sets make their materials.
        for (const auto &entry : materials())
            manager->flush_resource(MaterialResource::RESOURCE_TYPE, entry.first.id);
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics, nullptr,
                                                     nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
    }
    ~UnitRenderObjectsTest() override
    {
        default_allocator()->make_delete(world);
        for (UnitResource *resource : resources)
            resource_allocator.make_delete(resource);
        for (const auto &entry : materials())
            manager->unload(MaterialResource::RESOURCE_TYPE, entry.first.id, bundle.get());
        manager.reset();
        render_globals_shutdown();
        destroy_unit_manager();
    }

    UnitResource *resource(const UnitResourceDesc &desc, u64 name = 0x11)
    {
        const std::vector<u8> bytes = write_unit_resource(desc).bytes;
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            resource_allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), resource_allocator);
        StreamReader reader(resource_allocator, stream);
        UnitResource *unit = resource_allocator.make_new<UnitResource>(resource_allocator);
        const char *error = nullptr;
        EXPECT_TRUE(unit->read(reader, error)) << (error ? error : "");
        unit->name = name;
        resources.push_back(unit);
        return unit;
    }
    Unit *spawn(const UnitResource *r, IdString64 material = IdString64(),
                const Matrix4x4 &pose = Matrix4x4::identity())
    {
        return world->spawn_unit_from_resource(r, material, pose, 0, nullptr, false, IdString64());
    }
    const MaterialResource *material(IdString64 name)
    {
        return static_cast<const MaterialResource *>(manager->get(MaterialResource::RESOURCE_TYPE, name.id));
    }

    ProxyAllocator thread_allocator{"unit_render_objects_threads", *default_allocator(), 1};
    ProxyAllocator material_allocator{"unit_render_objects_materials", *default_allocator(), 1};
    ProxyAllocator resource_allocator{"unit_render_objects_resources", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    PhysicsSdk physics{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    std::vector<UnitResource *> resources;
    World *world = nullptr;
};

// The name word of each slot's material: a resource's single material carries the resource name, a listed one its
// name in the upper half, the fallback 0 (with the fallback shader).
std::vector<u64> slot_names(const MeshObject &m)
{
    std::vector<u64> out;
    for (const Material *material : m.materials)
        out.push_back(material ? material->name : ~0ull);
    return out;
}

bool is_fallback(const Material *m)
{
    return m && m->name == 0 && m->shader == FALLBACK_SHADER;
}

std::string slot_warning(u32 slot, u32 mesh_name, u64 unit)
{
    return std::string("Unit: Failed assigning a material to slot `") + format_id32(IdString32::from_id(slot)) +
           "` in mesh `" + format_id32(IdString32::from_id(mesh_name)) + "` and unit `" +
           format_id64(IdString64::from_id(unit)) + "`";
}

TEST_F(UnitRenderObjectsTest, FindOperationsAnswerNotFoundOnAUnitWithoutObjectsAndTheFirstOfDuplicateNames)
{
    Unit *bare = spawn(resource(scene_graph_only_unit()));
    ASSERT_NE(bare, nullptr);
    for (u32 name : {0u, 0x2001u, 0xffffffffu}) {
        const IdString32 id = IdString32::from_id(name);
        EXPECT_EQ(bare->find_mesh_index(id), Unit::NOT_FOUND);
        EXPECT_EQ(bare->find_camera_index(id), Unit::NOT_FOUND);
        EXPECT_EQ(bare->find_light_index(id), Unit::NOT_FOUND);
        EXPECT_EQ(bare->find_lod_object(id), Unit::NOT_FOUND);
        EXPECT_EQ(bare->find_terrain(id), Unit::NOT_FOUND);
    }

    UnitResourceDesc desc = unit_with_meshes({mesh(0x21), mesh(0x22), mesh(0x22), mesh(0x23)});
    desc.cameras = {camera(0x31), camera(0x32), camera(0x31)};
    desc.lights = {light(0x41), light(0x41)};
    desc.lod_objects = {lod(0x51), lod(0x52)};
    Unit *unit = spawn(resource(desc), SINGLE);
    ASSERT_NE(unit, nullptr);
    struct Case {
        u32 (Unit::*find)(IdString32) const;
        u32 name, expected;
    };
    const Case cases[] = {
        {&Unit::find_mesh_index, 0x22, 1},
        {&Unit::find_mesh_index, 0x23, 3},
        {&Unit::find_mesh_index, 0x24, Unit::NOT_FOUND},
        {&Unit::find_camera_index, 0x31, 0},
        {&Unit::find_camera_index, 0x32, 1},
        {&Unit::find_light_index, 0x41, 0},
        {&Unit::find_light_index, 0x42, Unit::NOT_FOUND},
        {&Unit::find_lod_object, 0x52, 1},
        {&Unit::find_terrain, 0x52, Unit::NOT_FOUND},
    };
    for (const Case &c : cases)
        EXPECT_EQ((unit->*c.find)(IdString32::from_id(c.name)), c.expected) << std::hex << c.name;
}

TEST_F(UnitRenderObjectsTest, VisibilityGroupsAreFoundByBinarySearchAndAnUnknownGroupChangesNothing)
{
    UnitResourceDesc desc = unit_with_meshes({mesh(0x21), mesh(0x22), mesh(0x23)});
    // Sorted as the resource stores them; an odd count so both halves of the search are walked.
    const std::vector<u32> names = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    for (u32 n : names)
        desc.visibility_groups.push_back({n, {n == 0x40 ? 2u : 0u}});
    desc.visibility_groups[2].list = {0, 1};
    Unit *unit = spawn(resource(desc));
    ASSERT_NE(unit, nullptr);
    for (u32 n : names) {
        EXPECT_TRUE(unit->has_visibility_group(IdString32::from_id(n))) << std::hex << n;
        EXPECT_FALSE(unit->has_visibility_group(IdString32::from_id(n + 1))) << std::hex << n + 1;
    }
    EXPECT_FALSE(unit->has_visibility_group(IdString32::from_id(0)));
    EXPECT_FALSE(unit->has_visibility_group(IdString32::from_id(0xffffffffu)));

    LogLines log;
    unit->set_visibility(IdString32::from_id(0x35), false);
    for (const UnitMesh &m : unit->meshes)
        EXPECT_EQ(m.mesh->visibility, 255);
    unit->set_visibility(IdString32::from_id(0x30), false);
    EXPECT_EQ(unit->meshes[0].mesh->visibility, 0);
    EXPECT_EQ(unit->meshes[1].mesh->visibility, 0);
    EXPECT_EQ(unit->meshes[2].mesh->visibility, 255);
    unit->set_visibility(IdString32::from_id(0x30), true);
    EXPECT_EQ(unit->meshes[0].mesh->visibility, 255);
    EXPECT_TRUE(log.warnings.empty() && log.errors.empty());
}

TEST_F(UnitRenderObjectsTest, APerSlotMapWinsOverTheSpawnMaterialAndAMissingSlotFallsBackAtEveryLevel)
{
    // A from a single material, B from a set that lacks it (its first entry stands in), C missing from the map.
    UnitResourceDesc desc = unit_with_meshes({mesh(0x21), mesh(0x22)});
    desc.material_slots = {{SLOT_A, SINGLE.id}, {SLOT_B, SET_XY.id}};
    const UnitResource *r = resource(desc, 0x77);
    for (bool warnings : {true, false}) {
        SCOPED_TRACE(warnings ? "missing materials are warnings" : "missing materials are errors");
        render_globals_set_missing_material_is_error(!warnings);
        LogLines log;
        Unit *unit = spawn(r, SET_AB); // the spawn set holds A and B, and is ignored
        ASSERT_NE(unit, nullptr);
        for (const UnitMesh &m : unit->meshes) {
            EXPECT_EQ(slot_names(*m.mesh), (std::vector<u64>{SINGLE.id, u64(X_NAME) << 32, 0}));
            EXPECT_TRUE(is_fallback(m.mesh->materials[2]));
        }
        if (warnings)
            EXPECT_EQ(log.warnings,
                      (std::vector<std::string>{slot_warning(SLOT_C, 0x21, 0x77), slot_warning(SLOT_C, 0x22, 0x77)}));
        else
            EXPECT_TRUE(log.warnings.empty());
        world->destroy_unit(unit);
    }

    // A map entry whose material is not loaded falls back the same way.
    render_globals_set_missing_material_is_error(false);
    UnitResourceDesc absent = unit_with_meshes({mesh(0x21)});
    absent.material_slots = {{SLOT_A, ABSENT.id}, {SLOT_B, SET_AB.id}, {SLOT_C, EMPTY_SET.id}};
    LogLines log;
    Unit *unit = spawn(resource(absent, 0x78));
    ASSERT_NE(unit, nullptr);
    const MeshObject &m = *unit->meshes[0].mesh;
    // An empty set does not stand in a first entry, and holds nothing to clone.
    EXPECT_EQ(slot_names(m), (std::vector<u64>{0, u64(SLOT_B) << 32, 0}));
    EXPECT_TRUE(is_fallback(m.materials[0]) && is_fallback(m.materials[2]));
    EXPECT_EQ(log.warnings, std::vector<std::string>{slot_warning(SLOT_A, 0x21, 0x78)});
}

TEST_F(UnitRenderObjectsTest, WithoutAMapTheSpawnSetBindsEverySlotItHolds)
{
    const UnitResource *r = resource(unit_with_meshes({mesh(0x21)}), 0x79);
    struct Case {
        IdString64 spawn_material;
        std::vector<u64> names;
        u32 warnings; // at the warning level
    };
    const Case cases[] = {
        {SET_AB, {u64(SLOT_A) << 32, u64(SLOT_B) << 32, 0}, 1},
        {IdString64(), {0, 0, 0}, 3},
        {SINGLE, {0, 0, 0}, 3}, // a single material is no set: nothing binds by name
    };
    render_globals_set_missing_material_is_error(false);
    for (const Case &c : cases) {
        LogLines log;
        Unit *unit = spawn(r, c.spawn_material);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(slot_names(*unit->meshes[0].mesh), c.names) << format_id64(c.spawn_material);
        EXPECT_EQ(log.warnings.size(), c.warnings);
        EXPECT_TRUE(is_fallback(unit->meshes[0].mesh->materials[2]));
        world->destroy_unit(unit);
    }
    LogLines log;
    Unit *unit = spawn(r, SET_AB);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0], std::string("MeshObject: Failed looking up material: `") +
                                   format_id32(IdString32::from_id(SLOT_C)) + "` in material manager for mesh `" +
                                   format_id32(IdString32::from_id(0x21)) + "` in unit `" +
                                   format_id64(IdString64::from_id(0x79)) + "`");
    // At the error level the slot still gets the fallback, silently.
    render_globals_set_missing_material_is_error(true);
    LogLines quiet;
    Unit *second = spawn(r, SET_AB);
    EXPECT_TRUE(quiet.warnings.empty());
    EXPECT_TRUE(is_fallback(second->meshes[0].mesh->materials[2]));
    EXPECT_NE(unit, nullptr);
}

TEST_F(UnitRenderObjectsTest, OnlyMeshesWithRenderFlagsAreRegisteredAndTakeMaterialChanges)
{
    // Flags 0x4 and 0x8 hold none of 0x13.
    Unit *unit = spawn(resource(unit_with_meshes(
                           {mesh(0x21, 0x1), mesh(0x22, 0x4), mesh(0x23, 0x10), mesh(0x24, 0x8), mesh(0x25, 0x2)})),
                       SET_AB);
    ASSERT_NE(unit, nullptr);
    const bool registered[] = {true, false, true, false, true};
    for (u32 i = 0; i < 5; ++i) {
        const MeshObject &m = *unit->meshes[i].mesh;
        EXPECT_EQ(m.is_registered(), registered[i]) << i;
        for (const Material *material : m.materials)
            EXPECT_EQ(material->is_registered(), registered[i]) << i;
    }
    // An unregistered mesh keeps its visibility.
    unit->set_mesh_visibility(1, false, 255);
    EXPECT_EQ(unit->meshes[1].mesh->visibility, 255);

    const Material *skipped = unit->meshes[1].mesh->materials[0];
    u32 handles = proxy.handle_count();
    EXPECT_EQ(unit->set_material(IdString32::from_id(SLOT_A), material(SINGLE)),
              IdString64::from_id(u64(SLOT_A) << 32));
    // One new registered material per mesh changed, none for the others.
    EXPECT_EQ(proxy.handle_count(), handles + 3);
    EXPECT_EQ(unit->meshes[1].mesh->materials[0], skipped);
    for (u32 i : {0u, 2u, 4u}) {
        const Material *changed = unit->meshes[i].mesh->materials[0];
        EXPECT_EQ(changed->name, SINGLE.id);
        EXPECT_TRUE(changed->is_registered());
    }
    // The previous name now is the single material's; a set lacking the slot gives its first entry; null gives the
    // fallback material; a slot no mesh has changes nothing and answers 0.
    EXPECT_EQ(unit->set_material(IdString32::from_id(SLOT_A), material(SET_XY)), SINGLE);
    EXPECT_EQ(unit->meshes[0].mesh->materials[0]->name, u64(X_NAME) << 32);
    EXPECT_EQ(unit->set_material(IdString32::from_id(SLOT_A), nullptr), IdString64::from_id(u64(X_NAME) << 32));
    EXPECT_TRUE(is_fallback(unit->meshes[4].mesh->materials[0]));
    handles = proxy.handle_count();
    EXPECT_EQ(unit->set_material(IdString32::from_id(0x999), material(SINGLE)), IdString64());
    EXPECT_EQ(proxy.handle_count(), handles);
}

TEST_F(UnitRenderObjectsTest, HidingTheUnitAndShowingItRestoresMeshesAndLights)
{
    UnitResourceDesc desc = unit_with_meshes({mesh(0x21), mesh(0x22)});
    desc.lights = {light(0x41), light(0x42)};
    desc.lights[1].flags = 0x3; // disabled in the resource, casts shadows
    desc.lod_objects = {lod(0x51)};
    Unit *unit = spawn(resource(desc));
    ASSERT_NE(unit, nullptr);
    EXPECT_TRUE(unit->lights[0]->is_enabled());
    EXPECT_FALSE(unit->lights[1]->is_enabled());

    // Mask arithmetic of a single mesh: setting bits already set does nothing, clearing twice stays cleared.
    MeshObject &first = *unit->meshes[0].mesh;
    const struct {
        bool visible;
        u8 mask, expected;
    } steps[] = {{true, 2, 255}, {false, 2, 253}, {false, 2, 253}, {false, 1, 252}, {true, 3, 255}};
    for (const auto &s : steps) {
        unit->set_mesh_visibility(0, s.visible, s.mask);
        EXPECT_EQ(first.visibility, s.expected);
    }
    unit->set_mesh_visibility(1, false, 4);
    unit->set_unit_visibility(false);
    for (const UnitMesh &m : unit->meshes)
        EXPECT_EQ(m.mesh->visibility, 0);
    EXPECT_FALSE(unit->lights[0]->is_enabled());
    unit->set_unit_visibility(true);
    for (const UnitMesh &m : unit->meshes)
        EXPECT_EQ(m.mesh->visibility, 255);
    for (const Light *light : unit->lights) {
        EXPECT_TRUE(light->is_enabled());
        EXPECT_EQ(light->description.flags & 0x1, 0x1u * (light == unit->lights[1]));
    }

    // A mesh index from a script past the unit's meshes is refused.
    LogLines log;
    unit->set_mesh_visibility(2, false, 255);
    unit->set_mesh_visibility(0xffffffffu, false, 255);
    EXPECT_EQ(log.warnings.size(), 2u);
    for (const UnitMesh &m : unit->meshes)
        EXPECT_EQ(m.mesh->visibility, 255);

    // Pooling hides the unit and brings it back shown.
    world->remove_pooled_unit(unit);
    EXPECT_EQ(first.visibility, 0);
    EXPECT_FALSE(unit->lights[0]->is_enabled());
    world->add_pooled_unit(unit, Matrix4x4::identity());
    EXPECT_EQ(first.visibility, 255);
    EXPECT_TRUE(unit->lights[1]->is_enabled());
}

TEST_F(UnitRenderObjectsTest, RenderObjectsAreRegisteredInOrderAndLightMaterialsFallBackToNone)
{
    UnitResourceDesc desc = unit_with_meshes({mesh(0x21), mesh(0x22, 0x4)});
    desc.cameras = {camera(0x31, 2)};
    desc.lights = {light(0x41), light(0x42), light(0x43)};
    desc.lights[0].material = ABSENT.id;
    desc.lights[1].material = SET_AB.id;
    desc.lights[0].values[3] = 7.0f; // intensity
    desc.lod_objects = {lod(0x51, 1)};
    LogLines log;
    Unit *unit = spawn(resource(desc));
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(log.warnings, std::vector<std::string>{"Unit: Cannot retrieve material resource: `" +
                                                     std::string(format_id64(ABSENT)) + "` to bind to light"});
    // Registration order, one counter for every kind: the scene graph, the first mesh's materials and the mesh, the
    // camera, the light's material and the lights, then the LOD object over the meshes.
    EXPECT_EQ(unit->scene_graph.render_handle, 0u);
    const MeshObject &m = *unit->meshes[0].mesh;
    EXPECT_EQ(m.materials[0]->handle, 1);
    EXPECT_EQ(m.handle, 4);
    EXPECT_EQ(unit->meshes[1].mesh->handle, -1);
    EXPECT_EQ(unit->cameras[0]->handle, 5);
    EXPECT_EQ(unit->cameras[0]->node, 2u);
    EXPECT_EQ(unit->cameras[0]->scene_graph, &unit->scene_graph);
    EXPECT_EQ(unit->lights[0]->material, nullptr);
    EXPECT_EQ(unit->lights[0]->handle, 6);
    EXPECT_EQ(unit->lights[0]->description.intensity, 7.0f);
    ASSERT_NE(unit->lights[1]->material, nullptr);
    EXPECT_EQ(unit->lights[1]->material->name, u64(SLOT_A) << 32); // the set's first material
    EXPECT_EQ(unit->lights[1]->material->handle, 7);
    EXPECT_EQ(unit->lights[1]->handle, 8);
    EXPECT_EQ(unit->lights[2]->material, nullptr);
    EXPECT_EQ(unit->lod_objects[0]->handle, 10);
    EXPECT_EQ(unit->lod_objects[0]->node, 1u);

    // Light materials change only while the world renders.
    const Material *kept = unit->lights[1]->material;
    unit->set_light_material(*unit->lights[1], SINGLE);
    EXPECT_EQ(unit->lights[1]->material, kept);
    world->destroy_unit(unit);
}

TEST_F(UnitRenderObjectsTest, TerrainsWithoutAMaterialTakeTheFallbackOrAreNotMade)
{
    UnitResourceDesc desc = unit_with_meshes({});
    UnitTerrainDesc shown, hidden;
    shown.name = 0x71;
    shown.third_word = 0x1;
    hidden.name = 0x72;
    desc.terrains = {shown, hidden};
    const UnitResource *r = resource(desc, 0x7a);
    const std::string unit_text = format_id64(IdString64::from_id(0x7a));
    const std::string missing = "Unit: Terrain unit `" + unit_text + "` is missing its material";

    Unit *with = spawn(r, SINGLE);
    ASSERT_EQ(with->terrains.size(), 2u);
    EXPECT_NE(with->terrains[0]->handle, -1);
    EXPECT_EQ(with->terrains[1]->handle, -1); // flags without 0x3: no render side
    EXPECT_EQ(with->find_terrain(IdString32::from_id(0x72)), 1u);

    {
        LogLines log;
        Unit *without = spawn(r);
        EXPECT_EQ(log.warnings, std::vector<std::string>{missing});
        EXPECT_EQ(log.errors, std::vector<std::string>{"Unit: Could not create terrain in unit `" + unit_text +
                                                       "` since it does not have a material"});
        EXPECT_EQ(without->terrains.size(), 0u);
        EXPECT_EQ(without->find_terrain(IdString32::from_id(0x71)), Unit::NOT_FOUND);
    }
    ASSERT_TRUE(manager->set_fallback(MaterialResource::RESOURCE_TYPE, FALLBACK.id));
    LogLines log;
    Unit *fallen_back = spawn(r);
    EXPECT_EQ(log.warnings, std::vector<std::string>{missing});
    EXPECT_TRUE(log.errors.empty());
    EXPECT_EQ(fallen_back->terrains.size(), 2u);
}

TEST_F(UnitRenderObjectsTest, TheBoxCoversTheMeshesAndTerrainsAtTheirNodes)
{
    UnitResourceDesc desc = unit_with_meshes({mesh(0x21), mesh(0x22)});
    desc.meshes[1].node = 1;
    desc.meshes[1].bounding_volume = {0, 0, 0, 1, 2, 3, 4};
    // Node 1 sits 10 along x under the root, in its template world matrix and its local.
    desc.nodes[1].local[9] = 10.0f;
    desc.nodes[1].world[12] = 10.0f;
    UnitTerrainDesc terrain;
    terrain.second_word = 0;
    terrain.bounding_volume = {-5, -5, -1, 5, 5, 0, 0};
    desc.terrains = {terrain};
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[14] = 100.0f;
    Unit *unit = spawn(resource(desc), SINGLE, pose);
    ASSERT_NE(unit, nullptr);
    const UnitBox all = unit->box(false);
    EXPECT_EQ(all.pose.m[14], 100.0f);
    EXPECT_EQ(all.min.x, -5.0f);
    EXPECT_EQ(all.max.x, 11.0f);
    EXPECT_EQ(all.max.y, 5.0f);
    EXPECT_EQ(all.min.z, -1.0f);
    EXPECT_EQ(all.max.z, 3.0f);
    // Visible only: hidden meshes leave the box; terrains stay.
    unit->set_mesh_visibility(1, false, 1);
    EXPECT_EQ(unit->box(true).max.x, 5.0f);
    EXPECT_EQ(unit->box(true).max.z, 1.0f);
}

} // namespace unit_render_objects_test
} // namespace ironfern
