// The Unit module's render and physics sub-objects over a booted game: meshes by index and name, per-context mesh
// visibility, visibility groups, materials by slot, the bounding box, property paths, the deprecated landscape
// names; actors, movers, joints, the vehicle and cloths of a unit with physics; and a destroyed unit answering
// nothing anywhere.
#include "physics/actor.h"
#include "physics/joint.h"
#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "plugin/unit_c_api_physics_objects.h"
#include "plugin/unit_c_api_render_objects.h"
#include "platform/physx/px_joint.h"
#include "platform/window/headless_window_backend.h"
#include "render/find_global_light_modifier.h"
#include "render/light.h"
#include "render/material.h"
#include "render/mesh_object.h"
#include "render/render_interface.h"
#include "render/render_light.h"
#include "render/render_world.h"
#include "script_api/id_key_cache.h"
#include "unit_script_fixture.h"
#include "world/animation_curves.h"

#include <bit>
#include <cstdio>
#include <string>

namespace ironfern::application_test {
namespace unit_module_objects_test {

// Boots a game on unit resources written in memory and runs short Lua snippets that call the Unit
// functions. What comes back, as joined text or as raw pointers, is compared with the C++ Unit's
// own lists of meshes, lights, actors, joints and movers, and failed calls are matched to the
// exact warning they log. The tests on UnitObjectsRendering share the Lua globals `w` and `u` that
// its constructor leaves behind, while the physics tests boot a UnitScript of their own and spawn
// a unit built in the test body. Script indices count from 1 and the C++ lists from 0, so script
// mesh 1 is `meshes[0]`.
const IdString64 LIT("units/lit");
const IdString64 SUN("units/sun");

// A unit with one mesh "hull" (bounds -1..1, in the visibility group "shell") and one light "lamp".
test::UnitResourceDesc lit_unit()
{
    test::UnitResourceDesc unit = test::scene_graph_only_unit();
    // One triangle whose corners are, in the unit's own space, (0, 0, 0), (1, 1, 0) and (2, 0, 0).
    // The material query test depends on this shape, so a change here moves the points it expects
    // to hit.
    test::UnitGeometryDesc geometry = test::make_triangle_geometry(3, {0, 1, 2}, 2);
    // Two slots are named so that the mesh ends up with two materials and set_material has a known
    // slot, "body", to change at position 0.
    geometry.material_slots = {IdString32("body").id, IdString32("trim").id};
    unit.geometries.push_back(geometry);
    // The bounds are written by hand and don't follow the triangle, which reaches x = 2. The box
    // test expects half extents of 1, so it can tell that the answer comes from these bounds and
    // not from the vertices.
    unit.meshes.push_back({IdString32("hull").id, 0, 1, 0, 1, {-1, -1, -1, 1, 1, 1, 2}});
    test::UnitLightDesc lamp;
    lamp.name = IdString32("lamp").id;
    unit.lights.push_back(lamp);
    // The group lists its members by position in the mesh list, so the 0 means "hull".
    unit.visibility_groups.push_back({IdString32("shell").id, {0}});
    return unit;
}

// A unit with one directional light "sun" of intensity 1.
test::UnitResourceDesc sun_unit()
{
    test::UnitResourceDesc unit = test::scene_graph_only_unit();
    test::UnitLightDesc sun;
    sun.name = IdString32("sun").id;
    sun.values = {1, 1, 1, 1};
    // The type is what sets this light apart from "lamp", which keeps the default one; the global
    // light test relies on there being a single directional light.
    sun.type = LIGHT_TYPE_DIRECTIONAL;
    unit.lights.push_back(sun);
    return unit;
}

// Holds a rendering game that has one lit unit spawned in it. Members are destroyed in reverse
// order, so the script, and the app in it, goes before the backend it was booted on.
class UnitObjectsRendering : public ::testing::Test {
protected:
    UnitObjectsRendering() : backend(*default_allocator())
    {
        // The backend has to be in place before the boot, because the booting app with rendering
        // on needs a window and must find the headless one.
        set_window_backend(&backend);
        s.rendering = true;
        s.boot_units(EMPTY_BOOT_SCRIPT, true,
                     {{UnitResource::RESOURCE_TYPE, LIT.id, test::write_unit_resource(lit_unit()).bytes},
                      {UnitResource::RESOURCE_TYPE, SUN.id, test::write_unit_resource(sun_unit()).bytes}});
        // The unit stands at x = 2 and not at the origin, so that answers in world space, such as
        // the box centre and the segment hits, differ from those in the unit's own space.
        s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/lit', Vector3(2, 0, 0))");
    }
    ~UnitObjectsRendering() override
    {
        // The app is ended by hand while the backend is still installed. Left to the member
        // destructors, it would shut down after the backend had already been taken away.
        s.app.reset();
        set_window_backend(nullptr);
    }

    // Declared before the script so that it outlives it.
    HeadlessWindowBackend backend;
    UnitScript s;
};

TEST_F(UnitObjectsRendering, SubObjectsByIndexAndNameAndNothingForOnesTheUnitLacks)
{
    Unit *u = s.unit("u");
    ASSERT_TRUE(u && u->meshes.size() == 1 && u->lights.size() == 1);
    // Counts and has_ questions always have an answer here, 0 or false for what the unit lacks. A
    // name counts only within its own kind: "lamp" is a light and so no camera, and "hull" is a
    // mesh and so no terrain.
    EXPECT_EQ(s.run("return Unit.num_meshes(u), Unit.has_mesh(u, 'hull'), Unit.has_mesh(u, 'nope'), "
                    "Unit.num_lights(u), Unit.has_light(u, ironfern.IdString32('lamp')), Unit.num_cameras(u), "
                    "Unit.has_camera(u, 'lamp'), Unit.num_lod_objects(u), Unit.num_terrains(u), "
                    "Unit.has_terrain(u, 'hull')"),
              "1,true,false,1,true,0,false,0,0,false");
    // The same object by script index and by name, as the pointer it is.
    s.run("m1 = Unit.mesh(u, 1) m2 = Unit.mesh(u, 'hull') l1 = Unit.light(u, 'lamp')");
    lua_State *L = s.state;
    for (const char *name : {"m1", "m2"}) {
        lua_getglobal(L, name);
        // lua_touserdata gives back the very address of the mesh, which shows that the script
        // holds a plain pointer and no wrapper object. Index 1 and the name "hull" must both lead
        // to it.
        EXPECT_EQ(lua_touserdata(L, -1), u->meshes[0].mesh) << name;
        lua_pop(L, 1);
    }
    lua_getglobal(L, "l1");
    EXPECT_EQ(lua_touserdata(L, -1), u->lights[0]);
    lua_pop(L, 1);

    struct Case {
        const char *call, *warning;
    };
    // Each call fails for one reason: an unknown name, an index past the end, index 0 (script
    // indices start at 1), an argument of the wrong type, or an object of the wrong kind. The
    // warning names the function and quotes the value as the script gave it.
    const Case cases[] = {
        {"Unit.mesh(u, 'nope')", "Unit.mesh: the unit has no mesh \"nope\"; nothing done"},
        {"Unit.mesh(u, 2)", "Unit.mesh: mesh 2 is not among the unit's 1; nothing done"},
        {"Unit.mesh(u, 0)", "Unit.mesh: mesh 0 is not among the unit's 1; nothing done"},
        {"Unit.mesh(u, {})", "Unit.mesh: argument 2 is a table, not a mesh index or name; nothing done"},
        {"Unit.light(u, 'hull')", "Unit.light: the unit has no light \"hull\"; nothing done"},
        {"Unit.camera(u, 1)", "Unit.camera: camera 1 is not among the unit's 0; nothing done"},
        {"Unit.lod_object(u, 'x')", "Unit.lod_object: the unit has no LOD object \"x\"; nothing done"},
        {"Unit.terrain(u, 1)", "Unit.terrain: terrain 1 is not among the unit's 0; nothing done"},
        {"Unit.set_mesh_visibility(u, 'nope', false)",
         "Unit.set_mesh_visibility: the unit has no mesh \"nope\"; nothing done"},
        {"Unit.set_light_material(u, m1, 'x')",
         "Unit.set_light_material: argument 2 is not a light of the unit; nothing done"},
    };
    for (const Case &c : cases) {
        // Made anew in every round, so the count of one belongs to this call alone.
        Warnings warnings("Lua");
        // select('#', ...) counts the values returned. That tells a call that returns nothing,
        // "0", from one that returns nil, which would give "1".
        EXPECT_EQ(s.run(std::string("return select('#', ") + c.call + ")"), "0") << c.call;
        ASSERT_EQ(warnings.texts.size(), 1u) << c.call;
        EXPECT_EQ(warnings.texts[0], c.warning);
    }
    // The failed set_mesh_visibility among the cases asked to hide a mesh called "nope"; the one
    // mesh there is must still show in every context.
    EXPECT_EQ(u->meshes[0].mesh->visibility, 255);

    // The deprecated names warn and then answer as the new ones.
    Warnings warnings("Lua");
    EXPECT_EQ(s.run("return Unit.num_landscapes(u), select('#', Unit.landscape(u, 1))"), "0,0");
    // At least two, not exactly two: the landscape call goes on to answer as Unit.terrain does,
    // and index 1 on a unit without terrains brings a warning of its own after the two about the
    // names.
    ASSERT_GE(warnings.texts.size(), 2u);
    EXPECT_EQ(warnings.texts[0],
              "2016-09-28 Landscape has changed name to Terrain. Please use Unit.num_terrains instead.");
    EXPECT_EQ(warnings.texts[1], "2016-09-28 Landscape has changed name to Terrain. Please use Unit.terrain instead.");
}

// Calls the C functions directly, with indices from 0 and hashed names. First the unit is alive
// and the arguments miss, then the unit is destroyed and the same handle is used again. Unlike the
// script functions, these must return something, so each has an empty value: 0, -1, false, a null
// pointer or NO_VALUE.
TEST_F(UnitObjectsRendering, TheCApiEntriesAnswerEmptyValuesPastTheirListsAndForADeadUnit)
{
    Unit *u = s.unit("u");
    ASSERT_NE(u, nullptr);
    // The handle is copied out while the unit lives. After the destroy below, `u` points at
    // nothing usable and only the handle may still be passed around.
    const UnitHandle h = u->handle;
    const u32 hull = IdString32("hull").id, lamp = IdString32("lamp").id;
    EXPECT_EQ(unit_c_api_num_meshes(h), 1u);
    EXPECT_EQ(unit_c_api_find_mesh(h, hull), 0);
    EXPECT_EQ(unit_c_api_find_mesh(h, lamp), -1);
    EXPECT_EQ(unit_c_api_mesh(h, 0, nullptr), u->meshes[0].mesh);
    EXPECT_EQ(unit_c_api_light(h, unit_c_api_find_light(h, lamp), nullptr), u->lights[0]);
    // Indices past the lists, including the -1 of a failed lookup taken as an index.
    EXPECT_EQ(unit_c_api_mesh(h, 1, nullptr), nullptr);
    // "hull" is no light, so the lookup gives -1, and as a u32 that is 4294967295. The index check
    // has to be made on the unsigned value for this to count as past the list.
    EXPECT_EQ(unit_c_api_light(h, u32(unit_c_api_find_light(h, hull)), nullptr), nullptr);
    EXPECT_EQ(unit_c_api_camera(h, 0, nullptr), nullptr);
    EXPECT_EQ(unit_c_api_lod_object(h, 0, nullptr), nullptr);
    EXPECT_EQ(unit_c_api_terrain(h, 0, nullptr), nullptr);
    EXPECT_EQ(unit_c_api_actor(h, 0, nullptr), nullptr);
    EXPECT_EQ(unit_c_api_cloth(h, 0, nullptr), nullptr);
    EXPECT_FALSE(unit_c_api_mover_fits_at(h, 0, {0, 0, 0}, 0.0f).fits);
    // Index 1 is one past the only mesh, so the call must leave mesh 0 as it was.
    unit_c_api_set_mesh_visibility(h, 1, 0, false, 0, nullptr);
    EXPECT_EQ(u->meshes[0].mesh->visibility, 255);
    // The context table, and a light of no unit left alone.
    EXPECT_EQ(visibility_context_mask(0), 255);
    // A context is one bit of the visibility byte: "occluder" is 16, the fifth bit. No context at
    // all (0) stands for all eight bits, 255, and a name that is no context gives 0, so a change
    // made through it touches no bit.
    EXPECT_EQ(visibility_context_mask(IdString32("occluder").id), 16);
    EXPECT_EQ(visibility_context_mask(hull), 0);
    Light *const own = u->lights[0];
    // A mesh's address is passed where a light is expected. It matches no entry in the unit's
    // lights, and that comparison has to come before anything is done with it as a light.
    unit_c_api_set_light_material(h, reinterpret_cast<Light *>(u->meshes[0].mesh), 0);
    EXPECT_EQ(u->lights[0], own);
    // The path is passed without a length, so the closing 0 marks its end. Leaving it out would
    // let the reader run past the array.
    const u32 intensity_path[] = {IdString32("lights").id, lamp, IdString32("intensity").id, 0};
    unit_c_api_set_property(h, 2.0f, intensity_path);
    EXPECT_EQ(unit_c_api_get_property(h, intensity_path), 2.0f);

    // From here on each call gets the handle of a unit that is gone.
    s.run("World.destroy_unit(w, u)");
    UnitOrientedBox box;
    EXPECT_FALSE(unit_c_api_box(h, false, &box));
    EXPECT_EQ(unit_c_api_num_meshes(h), 0u);
    EXPECT_EQ(unit_c_api_find_mesh(h, hull), -1);
    EXPECT_EQ(unit_c_api_mesh(h, 0, nullptr), nullptr);
    // Zero is a value a property can really have, so the C side reports "nothing there" by a
    // special number and not by 0.
    EXPECT_EQ(unit_c_api_get_property(h, intensity_path), AnimationCurves::NO_VALUE);
    EXPECT_EQ(unit_c_api_set_material(h, IdString32("body").id, IdString64("materials/x").id, nullptr), 0u);
    EXPECT_FALSE(unit_c_api_has_visibility_group(h, IdString32("shell").id));
    EXPECT_EQ(unit_c_api_num_actors(h), 0u);
    EXPECT_EQ(unit_c_api_find_actor(h, hull, nullptr), -1);
    EXPECT_EQ(unit_c_api_create_joint(h, hull, nullptr), nullptr);
    EXPECT_EQ(unit_c_api_create_custom_joint(h, hull, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(unit_c_api_set_mover(h, 0), nullptr);
    EXPECT_FALSE(unit_c_api_has_vehicle(h));
    const u32 ids[2] = {1, 2};
    // Filled with 7 beforehand, so that a write to the output would show. With no unit the query
    // returns a count of 0 and leaves the array alone.
    u32 out[2] = {7, 7};
    EXPECT_EQ(unit_c_api_query_material(h, {0, 0, 0}, {0, 0, 0}, 2, ids, out), 0u);
    EXPECT_EQ(out[0], 7u);
}

TEST_F(UnitObjectsRendering, MeshVisibilityChangesOnlyTheContextsBitsAndGroupsReachTheirMeshes)
{
    // Kept as a reference, so every check below reads the mesh as it is at that moment, after the
    // script call before it.
    const MeshObject &mesh = *s.unit("u")->meshes[0].mesh;
    ASSERT_TRUE(mesh.is_registered());
    struct Case {
        const char *context;
        u8 hidden;
    };
    // Hiding clears the context's bits from 255: "default" is bit 1 and leaves 254,
    // "shadow_caster" is 2 and leaves 253, "occluder" is 16 and leaves 239. An unknown name has no
    // bits and leaves 255, while nil counts as no context given and clears the whole byte.
    const Case cases[] = {{"'default'", 254},
                          {"'shadow_caster'", 253},
                          {"'occluder'", 239},
                          {"'unknown'", 255},
                          {"ironfern.IdString32('shadow_caster')", 253},
                          {"nil", 0}};
    for (const Case &c : cases) {
        // Brings all eight bits back before each case, since otherwise the bits cleared by one
        // case would still be missing in the next.
        s.run("Unit.set_mesh_visibility(u, 1, true)");
        ASSERT_EQ(mesh.visibility, 255);
        s.run(std::string("Unit.set_mesh_visibility(u, 'hull', false, ") + c.context + ")");
        EXPECT_EQ(mesh.visibility, c.hidden) << c.context;
    }
    // The last case, nil, left the byte at 0. Showing only the shadow caster therefore sets bit 2
    // and nothing else, which proves that setting, like clearing, keeps to its own bit.
    s.run("Unit.set_mesh_visibility(u, 1, true, 'shadow_caster')");
    EXPECT_EQ(mesh.visibility, 2);

    // A number is not a group name, yet the answer is still false and not an empty return.
    EXPECT_EQ(s.run("return Unit.has_visibility_group(u, 'shell'), Unit.has_visibility_group(u, 'nope'), "
                    "Unit.has_visibility_group(u, 3)"),
              "true,false,false");
    // The byte is 2 when this runs. Showing the group without a context sets every bit of its
    // meshes, so 2 becomes 255.
    s.run("Unit.set_visibility(u, 'shell', true)");
    EXPECT_EQ(mesh.visibility, 255);
    s.run("Unit.set_visibility(u, 'nope', false)");
    EXPECT_EQ(mesh.visibility, 255);
    s.run("Unit.set_visibility(u, 'shell', false)");
    EXPECT_EQ(mesh.visibility, 0);
    // Works on the whole unit without naming a group or mesh, and brings back the mesh that hiding
    // its group had just cleared to 0.
    s.run("Unit.set_unit_visibility(u, true)");
    EXPECT_EQ(mesh.visibility, 255);
}

TEST_F(UnitObjectsRendering, MaterialsBySlotAndTheirIds)
{
    const MeshObject &mesh = *s.unit("u")->meshes[0].mesh;
    ASSERT_EQ(mesh.materials.size(), 2u);
    // The id comes back as a plain Lua number, so it's compared with the hex text of the same hash
    // read in base 16. A table is no name and gives no value.
    EXPECT_EQ(
        s.run(
            "return Unit.material_id('body') == tonumber(ironfern.IdString32.to_hex(ironfern.IdString32('body')), 16), "
            "select('#', Unit.material_id({}))"),
        "true,0");
    // A slot no mesh has changes nothing and answers 0.
    EXPECT_EQ(s.run("return ironfern.IdString64.to_hex(Unit.set_material(u, 'nothing', 'materials/x'))"),
              "0000000000000000");
    // Setting and then resetting a slot answers the material the slot held before each call.
    ASSERT_NE(mesh.materials[0], nullptr);
    // Sixteen hex digits for a 64-bit id and one byte for the closing zero.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(mesh.materials[0]->name));
    EXPECT_EQ(s.run("return ironfern.IdString64.to_hex(Unit.set_material(u, 'body', 'materials/x'))"), hex);
    ASSERT_NE(mesh.materials[0], nullptr);
    // The name is read again from the mesh after the change, not worked out from 'materials/x'.
    // The check then holds for whichever material now fills the slot: the reset must answer
    // exactly that one.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(mesh.materials[0]->name));
    EXPECT_EQ(s.run("return ironfern.IdString64.to_hex(Unit.set_material(u, 'body'))"), hex);
}

TEST_F(UnitObjectsRendering, LightMaterialsMustBeLoadedAndMaterialQueriesAnswerZerosWhereASegmentMeetsAMesh)
{
    {
        // This message is logged under "Unit" and not under "Lua", so the collector listens there.
        // The braces end it before the next one starts.
        Warnings warnings("Unit");
        EXPECT_EQ(s.run("return select('#', Unit.set_light_material(u, Unit.light(u, 1), 'materials/missing'))"), "0");
        ASSERT_EQ(warnings.texts.size(), 1u);
        EXPECT_EQ(warnings.texts[0], std::string("Cannot retrieve material resource: `") +
                                         format_id64(IdString64("materials/missing")) + "` to bind to light");
    }
    // The unit's triangle spans (2, 0, 0), (3, 1, 0) and (4, 0, 0) in the world. A hit answers one value per name,
    // 0 for every name (mesh data carries no material values); a miss, or a segment of no length, answers none.
    struct Case {
        const char *from, *to, *expected;
    };
    // The triangle lies in the plane z = 0, and at y = 0.4 it covers x from 2.4 to 3.6, so x = 3
    // is inside. From z = -5 to 5 the segment crosses it, and the reverse hits too, so the facing
    // doesn't matter. Ending at z = -1 stops short, and x = 0 passes beside it. On a miss the
    // table is empty, hence a length of 0 and two nils.
    for (const Case &c : {Case{"3, 0.4, -5", "3, 0.4, 5", "2,0,0"}, Case{"3, 0.4, 5", "3, 0.4, -5", "2,0,0"},
                          Case{"3, 0.4, -5", "3, 0.4, -1", "0,nil,nil"}, Case{"0, 0, -5", "0, 0, 5", "0,nil,nil"},
                          Case{"3, 0.4, 0", "3, 0.4, 0", "0,nil,nil"}}) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        EXPECT_EQ(s.run(std::string("local t = Unit.query_material(u, Vector3(") + c.from + "), Vector3(" + c.to +
                        "), {'body', 'trim'}) return #t, t[1], t[2]"),
                  c.expected);
    }
    Warnings warnings("Lua");
    EXPECT_EQ(s.run("return select('#', Unit.query_material(u, Vector3(0, 0, 0), Vector3(0, 0, 1), 'body')), "
                    "select('#', Unit.query_material(u, 1, Vector3(0, 0, 1), {}))"),
              "0,0");
    // One warning for each call: the first gives a string where the table of names belongs, the
    // second a number where a Vector3 belongs.
    EXPECT_EQ(warnings.texts.size(), 2u);
}

// Unit.box returns a frame, whose translation is the centre of the box, and the half extents along
// the frame's axes. Bounds of -1..1 give centre (0, 0, 0) and half extents of 1; the root at x = 2
// moves the centre to (2, 0, 0).
TEST_F(UnitObjectsRendering, BoxIsTheMeshBoundsAroundTheRootAndPropertyPathsStopAtEightKeys)
{
    EXPECT_EQ(s.run("local p, h = Unit.box(u) return Vector3.to_string(Matrix4x4.translation(p)), "
                    "Vector3.to_string(h)"),
              "(2, 0, 0),(1, 1, 1)");
    // A mirroring root gives a frame without the mirror (rows turned round) around the same box.
    EXPECT_EQ(s.run("local m = World.spawn_unit(w, 'units/lit', Matrix4x4(-2, 0, 0, 0, 1, 0, 0, 0, 1, 5, 0, 0)) "
                    "local p, h = Unit.box(m) "
                    "return Vector3.to_string(Matrix4x4.translation(p)), Vector3.to_string(h), "
                    "Vector3.to_string(Matrix4x4.x(p)), Vector3.to_string(Matrix4x4.y(p))"),
              "(5, 0, 0),(2, 1, 1),(1, -0, -0),(-0, -1, -0)");
    EXPECT_EQ(s.run("Unit.set_property(u, 'lights', 'lamp', 'intensity', 3) "
                    "return Unit.get_property(u, 'lights', 'lamp', 'intensity')"),
              "3");
    // Key strings made anew, collected, and crowded out by others still read the same property; so does an id.
    EXPECT_EQ(s.run("local found = 0 "
                    "for i = 1, 200 do "
                    "  Unit.get_property(u, 'lights', 'lamp', 'k' .. i) "
                    "  if i % 50 == 0 then collectgarbage() end "
                    "  if Unit.get_property(u, 'lig' .. 'hts', 'lamp', 'inten' .. 'sity') == 3 then found = found + 1 end "
                    "end "
                    "return found, Unit.get_property(u, ironfern.IdString32('lights'), 'lamp', "
                    "ironfern.IdString64('intensity'))"),
              "200,3");
    // An unknown property or object reads nothing.
    EXPECT_EQ(s.run("return select('#', Unit.get_property(u, 'lights', 'lamp', 'nope')), "
                    "select('#', Unit.get_property(u, 'lights', 'nope', 'color')), "
                    "select('#', Unit.get_property(u))"),
              "0,0,0");
    // Nine keys: the ninth never lands past the key array.
    EXPECT_EQ(s.run("return select('#', Unit.get_property(u, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i')), "
                    "select('#', Unit.set_property(u, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 1))"),
              "0,0");
    // The last argument of set_property is the value to write. Here that place holds the string
    // 'x', so nothing is written and one warning is logged.
    Warnings warnings("Lua");
    EXPECT_EQ(s.run("return select('#', Unit.set_property(u, 'lights', 'lamp', 'x'))"), "0");
    EXPECT_EQ(warnings.texts.size(), 1u);
}

// The key cache is found from the running call: every way Lua can call the binding reads the same value, and
// keys that share a cache slot, made anew after a collection, are told apart.
TEST_F(UnitObjectsRendering, PropertyReadsAgreeThroughEveryKindOfCallAndAcrossCrowdedCacheSlots)
{
    // Two properties with different values, one of them a key deeper than the other. A read that
    // mixed up its keys would then come back with the wrong number or with none.
    s.run("Unit.set_property(u, 'lights', 'lamp', 'intensity', 3) "
          "Unit.set_property(u, 'lights', 'lamp', 'color', 'y', 0.5)");
    // The forms differ in what sits below the binding on the Lua stack: a plain call, pcall, a
    // coroutine with a stack of its own, an __index metamethod, a function passing on its varargs,
    // and a local copy of the function. A cache located from the calling frame has to work out, or
    // be passed over, in each of them.
    const char *calls[] = {
        "return Unit.get_property(u, 'lights', 'lamp', 'intensity')",
        "return select(2, pcall(Unit.get_property, u, 'lights', 'lamp', 'intensity'))",
        "return coroutine.wrap(function() return Unit.get_property(u, 'lights', 'lamp', 'intensity') end)()",
        "local t = setmetatable({}, {__index = function(_, k) return Unit.get_property(u, 'lights', 'lamp', k) end}) "
        "return t.intensity",
        "local f = function(...) return Unit.get_property(...) end return f(u, 'lights', 'lamp', 'intensity')",
        "local get = Unit.get_property return get(u, 'lights', 'lamp', 'intensity')",
    };
    for (const char *call : calls)
        EXPECT_EQ(s.run(call), "3") << call;
    // Where LuaJIT's layout is known, the cache was read from the frame (checked against the C API first).
    if (luajit_layout::layout_known())
        EXPECT_EQ(id_key_cache_detail::g_frame_read.load(), 1);
    // 600 fresh keys fill every slot many times over between reads of paths made anew.
    EXPECT_EQ(s.run("local found = 0 "
                    "for i = 1, 600 do "
                    "  if Unit.get_property(u, 'lights', 'lamp', 'x' .. i) ~= nil then found = found - 1 end "
                    "  if i % 100 == 0 then collectgarbage() end "
                    "  local p, c = 'inten' .. 'sity', 'co' .. 'lor' "
                    "  if Unit.get_property(u, 'lights', 'lamp', p) == 3 and "
                    "     Unit.get_property(u, 'lights', 'lamp', c, 'y') == 0.5 and "
                    "     Unit.get_property(u, 'lights', 'lamp', c, 'x' .. (i % 7)) == nil then found = found + 1 end "
                    "end "
                    "return found"),
              "600");
}

TEST_F(UnitObjectsRendering, PropertyWritesReachTheRenderLightAndTheGlobalLightIsAUnitsSun)
{
    // Unit.set_property writes through the same function a story's curves call.
    s.run("sun = World.spawn_unit(w, 'units/sun')\n"
          "Unit.set_property(u, 'lights', 'lamp', 'intensity', 3)\n"
          "Unit.set_property(u, 'lights', 'lamp', 'color', 'y', 0.25)\nWorld.update(w, 0.016)");
    World *world = s.world("w");
    RenderInterface &ri = *s.app->render_interface();
    // The renderer keeps its own RenderLight for each Light. The new values are looked for there
    // only after a frame has been rendered and finished, so that the changes made by the script
    // have had their chance to cross over.
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    RenderWorld &render_world = *ri.find_render_world(world);
    Unit *u = s.unit("u");
    Unit *sun = s.unit("sun");
    ASSERT_TRUE(u && sun && u->lights.size() == 1 && sun->lights.size() == 1);
    // The two sides are tied together by the handle. The lookup gives a general render object, and
    // the cast is right only because this handle was taken from a light.
    const auto *lamp = static_cast<const RenderLight *>(render_world.object_by_handle(u->lights[0]->handle));
    ASSERT_NE(lamp, nullptr);
    EXPECT_EQ(lamp->description.intensity, 3.0f);
    // The script's key 'y' is the second component of the colour, index 1.
    EXPECT_EQ(lamp->description.color[1], 0.25f);

    // The lamp now has intensity 3 against the sun's 1, so the choice must rest on the light's
    // type and not on which is brighter.
    const RenderLight *chosen = choose_global_light(render_world.lights.data(), render_world.lights.size());
    EXPECT_EQ(chosen, render_world.object_by_handle(sun->lights[0]->handle)) << "the only directional light";
}

// Properties that make template 0xd1 dynamic for as long as they live.
struct DynamicProperties {
    DynamicProperties() : properties(*default_allocator())
    {
        ActorTemplate dynamic;
        dynamic.flags = 0x01;
        properties.actor_templates.push_back({0xd1, dynamic});
        // Only the address is handed over, so the global points into this object. It must not be
        // copied or moved while set, and the destructor clears the pointer before the member goes
        // away.
        set_global_physics_properties(&properties);
    }
    ~DynamicProperties() { set_global_physics_properties(nullptr); }
    PhysicsProperties properties;
};

TEST(UnitModuleObjects, ActorsMoversJointsVehicleAndCloths)
{
    // Two actors on separate nodes, "base" and "lid". Their order in the resource gives the slots:
    // "lid" is `actors[1]` in C++ and actor 2 in scripts.
    test::UnitResourceDesc body = chain_unit(2, 0, 1.0f);
    test::UnitShapeDesc box;
    box.type = 1;
    // Geometry is stored as 32-bit words that hold the raw bits of floats. A plain conversion
    // would turn 0.5f into the integer 0, so the bits are copied instead.
    box.geometry = {std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f)};
    test::UnitActorDesc first;
    first.name = IdString32("base").id;
    first.actor_template = 0xd1;
    first.shapes = {box};
    test::UnitActorDesc second = first;
    second.name = IdString32("lid").id;
    second.node = 1;
    body.actors = {first, second};
    const IdString64 BODY("units/body");
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false,
                 {{UnitResource::RESOURCE_TYPE, BODY.id, test::write_unit_resource(body).bytes}});
    // Must exist before the spawn, since that is when the unit's actors are made from their
    // template. Declared after the script, it's also taken down first.
    DynamicProperties properties;
    s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/body')");
    Unit *u = s.unit("u");
    ASSERT_TRUE(u && u->actors.size() == 2 && u->actors[0] && u->actors[1]);

    // find_actor answers with the script index, so "lid" is 2, and an unknown name gives no value
    // at all.
    EXPECT_EQ(s.run("return Unit.num_actors(u), Unit.find_actor(u, 'lid'), select('#', Unit.find_actor(u, 'x'))"),
              "2,2,0");
    s.run("a = Unit.actor(u, 'lid')");
    lua_State *L = s.state;
    lua_getglobal(L, "a");
    EXPECT_EQ(lua_touserdata(L, -1), u->actors[1]);
    lua_pop(L, 1);

    // An emptied slot answers nothing, destroying it again does nothing, and creating it fills it anew.
    s.run("Unit.destroy_actor(u, 2)");
    EXPECT_EQ(u->actors[1], nullptr);
    EXPECT_EQ(s.run("Unit.destroy_actor(u, 'lid') return select('#', Unit.actor(u, 2))"), "0");
    s.run("c = Unit.create_actor(u, 'lid', 1)");
    ASSERT_NE(u->actors[1], nullptr);
    lua_getglobal(L, "c");
    EXPECT_EQ(lua_touserdata(L, -1), u->actors[1]);
    lua_pop(L, 1);
    // Both values are the same bare address, and Lua treats such userdata as equal by address.
    EXPECT_EQ(s.run("return Unit.actor(u, 2) == c"), "true");

    // No movers, joints, vehicle or cloths in this unit: nothing back, a warning where a name was given.
    {
        Warnings warnings("Lua");
        EXPECT_EQ(s.run("return Unit.num_movers(u), select('#', Unit.set_mover(u)), select('#', Unit.mover(u)), "
                        "select('#', Unit.find_mover(u, 'walk')), select('#', Unit.set_mover(u, 'walk')), "
                        "select('#', Unit.mover_fits_at(u, 'walk', Vector3(0, 0, 0))), "
                        "select('#', Unit.create_joint(u, 'hinge')), select('#', Unit.destroy_joint(u, 'hinge')), "
                        "select('#', Unit.vehicle(u)), select('#', Unit.create_vehicle(u)), "
                        "select('#', Unit.destroy_vehicle(u)), Unit.num_cloths(u), "
                        "select('#', Unit.find_cloth(u, 'cape')), select('#', Unit.cloth(u, 1)), "
                        "select('#', Unit.create_cloth(u, 'cape')), select('#', Unit.destroy_cloth(u, 1)), "
                        "select('#', Unit.set_cloth_visibility(u, 1, false, 'default'))"),
                  "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
        // The calls run from left to right, so the first warning being set_mover's shows that
        // find_mover before it, and set_mover without a name, were silent. A find_ call that finds
        // nothing has given its answer, while acting on a name that isn't there is reported.
        // mover_fits_at accounts for the one between the two checked texts.
        EXPECT_EQ(warnings.texts.size(), 8u);
        EXPECT_EQ(warnings.texts[0], "Unit.set_mover: the unit has no mover \"walk\"; nothing done");
        EXPECT_EQ(warnings.texts[2], "Unit.create_joint: the unit has no joint \"hinge\"; nothing done");
    }
    EXPECT_EQ(u->current_mover, nullptr);

    // Physics off and on again: slots stay, objects go and come back.
    s.run("Unit.disable_physics(u)");
    EXPECT_EQ(s.run("return select('#', Unit.actor(u, 1))"), "0");
    s.run("Unit.enable_physics(u) Unit.apply_initial_actor_velocities(u)");
    EXPECT_EQ(s.run("return Unit.actor(u, 1) ~= nil"), "true");
}

TEST(UnitModuleObjects, CustomJointsTakeTheirOptionsInPairsAndStayTheScriptsOwn)
{
    test::UnitResourceDesc body = chain_unit(2, 0, 1.0f);
    test::UnitShapeDesc box;
    box.type = 1;
    box.geometry = {std::bit_cast<u32>(0.25f), std::bit_cast<u32>(0.25f), std::bit_cast<u32>(0.25f)};
    test::UnitActorDesc first;
    first.name = IdString32("base").id;
    first.actor_template = 0xd1;
    first.shapes = {box};
    test::UnitActorDesc second = first;
    second.name = IdString32("lid").id;
    second.node = 1;
    body.actors = {first, second};
    // A hinge between them with both frames unturned at their actors' origins.
    test::UnitJointDesc hinge;
    hinge.name = IdString32("hinge").id;
    hinge.first_actor = first.name;
    hinge.second_actor = second.name;
    hinge.kind = JOINT_REVOLUTE;
    // The description is one flat array of words, and the two tables give the place where each
    // end's axis starts. Writing 1 at the start of the x axis makes it (1, 0, 0), and writing 1
    // one word into the y axis makes it (0, 1, 0). The anchors aren't written and stay at the
    // origin.
    for (int end = 0; end < 2; ++end) {
        hinge.values[JOINT_X_AXIS[end]] = std::bit_cast<u32>(1.0f);
        hinge.values[JOINT_Y_AXIS[end] + 1] = std::bit_cast<u32>(1.0f);
    }
    body.joints = {hinge};
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false,
                 {{UnitResource::RESOURCE_TYPE, IdString64("units/body").id, test::write_unit_resource(body).bytes}});
    DynamicProperties properties;
    s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/body')");
    Unit *u = s.unit("u");
    ASSERT_TRUE(u && u->actors.size() == 2 && u->joints.size() == 1 && u->joints[0]);
    // The joint made at spawn from the description. Custom joints are built from the same
    // description but must never take its place in the unit.
    Joint *const kept = u->joints[0];
    // Reads a Lua global as a Joint pointer and pops it again, so the stack is level for the next
    // script run.
    const auto joint_of = [&](const char *global) {
        lua_getglobal(s.state, global);
        auto *joint = static_cast<Joint *>(lua_touserdata(s.state, -1));
        lua_pop(s.state, 1);
        return joint;
    };

    // Both global values place both ends; an unknown option is passed over with its value.
    s.run("j = Unit.create_custom_joint(u, 'hinge', 'global_anchor', Vector3(0.5, 0, 0), 'colour', 5, "
          "'global_axis', Vector3(0, 0, 2))");
    Joint *joint = joint_of("j");
    // The pair 'colour', 5 must be skipped as a whole. If only the name were dropped, 5 would be
    // read as the next option's name and every pair after it would be out of step.
    ASSERT_TRUE(joint && joint != kept && joint->tag == Joint::TAG);
    EXPECT_EQ(u->joints[0], kept) << "the unit keeps only its own joint";
    // The anchor (0.5, 0, 0) is given in the world and stored relative to each actor. The base
    // stands at the origin, so its end is 0.5. The lid stands at x = 1, so its end is 0.5 - 1 =
    // -0.5.
    const PxTransform base_frame = joint->joint->getLocalPose(PxJointActorIndex::eACTOR0);
    const PxTransform lid_frame = joint->joint->getLocalPose(PxJointActorIndex::eACTOR1);
    EXPECT_LT((base_frame.p - PxVec3(0.5f, 0, 0)).magnitude(), 1e-5f);
    EXPECT_LT((lid_frame.p - PxVec3(-0.5f, 0, 0)).magnitude(), 1e-5f);
    // The joint's axis is the x axis of its frame, so turning (1, 0, 0) by the frame must give the
    // axis asked for. The script passed (0, 0, 2) and the result has length 1, so only the
    // direction counts. These values are calculated, hence a tolerance and not an exact match.
    EXPECT_LT((lid_frame.q.rotate({1, 0, 0}) - PxVec3(0, 0, 1)).magnitude(), 1e-5f);

    // Only global_axis: the description's anchors stay; actors given replace the named ones.
    s.run("k = Unit.create_custom_joint(u, 'hinge', 'global_axis', Vector3(0, 1, 0), 'actor_1', Unit.actor(u, 'lid'), "
          "'actor_2', Unit.actor(u, 'base'), 'anchor_2', Vector3(0, 0, 0.25))");
    joint = joint_of("k");
    ASSERT_NE(joint, nullptr);
    PxRigidActor *ends[2];
    joint->joint->getActors(ends[0], ends[1]);
    // The script named the lid as the first actor and the base as the second, the reverse of the
    // description, and the joint has to follow the script.
    EXPECT_EQ(ends[0], u->actors[1]->rigid);
    EXPECT_EQ(ends[1], u->actors[0]->rigid);
    EXPECT_EQ(joint->joint->getLocalPose(PxJointActorIndex::eACTOR0).p, PxVec3(0, 0, 0));
    // anchor_2 is already relative to its own actor, so it's stored as given and can be compared
    // exactly. The first end had no anchor option and keeps the description's (0, 0, 0).
    EXPECT_EQ(joint->joint->getLocalPose(PxJointActorIndex::eACTOR1).p, PxVec3(0, 0, 0.25f));
    EXPECT_LT((joint->joint->getLocalPose(PxJointActorIndex::eACTOR0).q.rotate({1, 0, 0}) - PxVec3(0, 1, 0)).magnitude(),
              1e-5f);

    struct Case {
        const char *arguments, *warning;
    };
    // Options come in pairs after the joint's name. The second case puts a complete unknown pair
    // first, to show that skipping it doesn't hide the missing value of the option behind it.
    const Case cases[] = {
        {"'hinge', 'global_axis'", "Unit.create_custom_joint: option global_axis has no value; nothing done"},
        {"'hinge', 'colour', 1, 'anchor_1'", "Unit.create_custom_joint: option anchor_1 has no value; nothing done"},
        {"'hinge', 'actor_1', 3",
         "Unit.create_custom_joint: the value of \"actor_1\" is a number, not an actor; nothing done"},
        {"'door'", "Unit.create_custom_joint: the unit has no joint \"door\"; nothing done"},
    };
    for (const Case &c : cases) {
        Warnings warnings("Lua");
        EXPECT_EQ(s.run(std::string("return select('#', Unit.create_custom_joint(u, ") + c.arguments + "))"), "0")
            << c.arguments;
        ASSERT_EQ(warnings.texts.size(), 1u) << c.arguments;
        EXPECT_EQ(warnings.texts[0], c.warning);
    }
}

TEST(UnitModuleObjects, AMoverFitsWhereNothingStandsAndNotInsideABox)
{
    test::UnitResourceDesc walker = chain_unit(1, 0, 0.0f);
    test::UnitMoverDesc walk;
    walk.name = IdString32("walk").id;
    // As with the box geometry, the floats are stored as raw bits next to plain integers.
    walk.settings = {
        std::bit_cast<u32>(1.8f), std::bit_cast<u32>(0.4f), 0, std::bit_cast<u32>(0.7f), 0xffffffffu, 0xffffffffu};
    walker.movers = {walk};
    test::UnitResourceDesc wall = chain_unit(1, 0, 0.0f);
    test::UnitShapeDesc box;
    box.type = 1;
    box.geometry = {std::bit_cast<u32>(2.0f), std::bit_cast<u32>(2.0f), std::bit_cast<u32>(2.0f)};
    test::UnitActorDesc block;
    block.name = IdString32("block").id;
    block.shapes = {box};
    wall.actors = {block};
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false,
                 {{UnitResource::RESOURCE_TYPE, IdString64("units/walker").id, test::write_unit_resource(walker).bytes},
                  {UnitResource::RESOURCE_TYPE, IdString64("units/wall").id, test::write_unit_resource(wall).bytes}});
    // The walker stands at z = 20, away from the points tested below, so the answers can only come
    // from the position passed in and not from where the unit is.
    s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/walker', Vector3(0, 0, 20)) "
          "World.spawn_unit(w, 'units/wall', Vector3(10, 0, 0))");
    Unit *u = s.unit("u");
    ASSERT_TRUE(u && u->movers.size() == 1 && u->movers[0]);
    // The left side is read before set_mover runs, so the comparison shows that the unit had its
    // first mover current from the spawn on, without the script choosing one.
    EXPECT_EQ(s.run("return Unit.num_movers(u), Unit.find_mover(u, 'walk'), Unit.mover(u) == Unit.set_mover(u, 1)"),
              "1,1,true");
    EXPECT_EQ(s.run("local fits, at = Unit.mover_fits_at(u, 'walk', Vector3(-10, 0, 0)) "
                    "return fits, Vector3.to_string(at)"),
              "true,(-10, 0, 0)");
    // Where the mover doesn't fit, the script gets no values at all, not false, hence the count of
    // 0. At (10, 0, 10) it's clear of the wall and both values come back. The position is printed
    // here without Vector3.to_string, which is why its type name appears in the text.
    EXPECT_EQ(s.run("return select('#', Unit.mover_fits_at(u, 1, Vector3(10, 0, -1), 0)), "
                    "Unit.mover_fits_at(u, 1, Vector3(10, 0, 10))"),
              "0,true,Vector3(10, 0, 10)");
    // No mover current afterwards; an unknown one keeps it so.
    EXPECT_EQ(s.run("return select('#', Unit.set_mover(u)), select('#', Unit.set_mover(u, 'run'))"), "0,0");
    // Calling set_mover without a mover clears the current one, and the failed 'run' after it must
    // not bring back an earlier choice.
    EXPECT_EQ(u->current_mover, nullptr);
}

// Runs through the script functions with a unit that no longer exists. Here even counts and has_
// questions return no value, where a living unit would give 0 or false, so a script can tell a
// missing unit from an empty one.
TEST(UnitModuleObjects, ADestroyedUnitAnswersNothingAnywhere)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, true);
    // The mesh pointer `m` is taken before the destroy and passed on to two of the calls below. By
    // then its unit is gone, so those calls have to give up on the unit before they make use of
    // it.
    s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/meshed') m = Unit.mesh(u, 1) "
          "World.destroy_unit(w, u)");
    // Started after the spawn and kept for the whole list, so one check at the end covers every
    // call.
    Warnings warnings("Lua");
    // Each entry is the text after "Unit.", with arguments of the right kind where possible, so
    // that it's the dead unit that ends the call and not a badly formed argument. A new function
    // that takes a unit belongs in this list.
    const char *const calls[] = {"num_meshes(u)",
                                 "has_mesh(u, 'hull')",
                                 "mesh(u, 1)",
                                 "set_material(u, 'body')",
                                 "set_light_material(u, m, 'x')",
                                 "num_lights(u)",
                                 "has_light(u, 'x')",
                                 "light(u, 1)",
                                 "num_cameras(u)",
                                 "has_camera(u, 'x')",
                                 "camera(u, 1)",
                                 "num_lod_objects(u)",
                                 "has_lod_object(u, 'x')",
                                 "lod_object(u, 1)",
                                 "num_terrains(u)",
                                 "has_terrain(u, 'x')",
                                 "terrain(u, 1)",
                                 "has_visibility_group(u, 'x')",
                                 "set_visibility(u, 'x', true)",
                                 "set_mesh_visibility(u, 1, true)",
                                 "set_unit_visibility(u, true)",
                                 "box(u)",
                                 "get_property(u, 'meshes', 'hull')",
                                 "query_material(u, Vector3(0, 0, 0), Vector3(0, 0, 1), {})",
                                 "set_property(u, 'meshes', 'hull', 'x', 1)",
                                 "num_actors(u)",
                                 "find_actor(u, 'x')",
                                 "actor(u, 1)",
                                 "create_actor(u, 1)",
                                 "destroy_actor(u, 1)",
                                 "apply_initial_actor_velocities(u)",
                                 "enable_physics(u)",
                                 "disable_physics(u)",
                                 "terrain_update_height_field(u, m)",
                                 "num_movers(u)",
                                 "find_mover(u, 'x')",
                                 "set_mover(u, 1)",
                                 "mover(u)",
                                 "mover_fits_at(u, 1, Vector3(0, 0, 0))",
                                 "create_joint(u, 'x')",
                                 "destroy_joint(u, 'x')",
                                 "create_custom_joint(u, 'x', 'global_axis', Vector3(0, 0, 1))",
                                 "create_vehicle(u)",
                                 "vehicle(u)",
                                 "destroy_vehicle(u)",
                                 "num_cloths(u)",
                                 "find_cloth(u, 'x')",
                                 "cloth(u, 1)",
                                 "create_cloth(u, 1)",
                                 "destroy_cloth(u, 1)",
                                 "set_cloth_visibility(u, 1, true)"};
    for (const char *call : calls)
        EXPECT_EQ(s.run(std::string("return select('#', Unit.") + call + ")"), "0") << call;
    // A dead unit is passed over in silence, with no warning from any of the calls. The text after
    // << is only evaluated when the check fails, and then the list has a first entry, so front()
    // is never called on an empty one.
    EXPECT_TRUE(warnings.texts.empty()) << warnings.texts.front();
}

} // namespace unit_module_objects_test
} // namespace ironfern::application_test
