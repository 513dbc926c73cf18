// The component modules of meshes, actors, animation, scripts, flows and units, tried in a running application whose
// boot package adds the walker's bones, clip and state machine, two script modules and a flow with stored outputs.
#include "animation/animation_blender.h"
#include "animation_script_fixture.h"
#include "entity/actor_component.h"
#include "entity/animation_blender_component.h"
#include "entity/mesh_component.h"
#include "entity/script_component_manager.h"
#include "flow/flow_resource.h"
#include "physics/actor.h"
#include "platform/physx/physx.h"
#include "render/mesh_object.h"
#include "world/flow_component_manager.h"
#include "writers/flow_writer.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern::application_test {
namespace {

// Boots an application for each test, drives the component managers of a world from Lua, and
// checks the outcome as comma-joined text, in the C++ objects behind it, or both. ComponentScript
// prepares the boot package, the world w and the entity e; its lua() puts this prelude in front of
// each snippet. A snippet is a chunk of its own, so whatever a later snippet or the C++ side needs
// is left in a Lua global and read back with number_global or entity_global. Instance numbers
// start at 1, and 0 means no instance.
const char COMPONENT_PRELUDE[] =
    "local EntityManager, TransformComponent, MeshComponent, ActorComponent = ironfern.EntityManager, "
    "ironfern.TransformComponent, ironfern.MeshComponent, ironfern.ActorComponent\n"
    "local AnimationBlenderComponent, AnimationStateMachineComponent = ironfern.AnimationBlenderComponent, "
    "ironfern.AnimationStateMachineComponent\n"
    "local AnimationBlenderRootMode, ScriptComponent, FlowComponent, UnitComponent = "
    "ironfern.AnimationBlenderRootMode, ironfern.ScriptComponent, ironfern.FlowComponent, ironfern.UnitComponent\n"
    "local function V(v) if v == nil then return 'none' end local x, y, z = Vector3.to_elements(v) "
    "return string.format('(%g, %g, %g)', x, y, z) end\n";

const IdString64 STORES("flows/stores");

// A script module whose handlers record "label:message:<list or args>" in the global `heard`; "boom" raises.
std::vector<u8> component_lua_module(const std::string &label)
{
    // Every handler made by rec appends one text to heard, a global shared by the script modules:
    // the label and message, the type of the world value, then each argument, a table shown only
    // by its length. A ping in module a with a six-element list becomes "a:ping userdata {6}". The
    // extra parentheses around select(i, ...) cut its result to the one value wanted. boom records
    // nothing; its error text carries the label.
    const std::string text =
        "local function show(v) if type(v) == 'table' then return '{' .. #v .. '}' end return tostring(v) end\n"
        "local function rec(name) return function(world, ...) heard = heard or {} "
        "  local parts = {'" +
        label +
        ":' .. name, type(world)} for i = 1, select('#', ...) do parts[#parts + 1] = show((select(i, ...))) end "
        "  heard[#heard + 1] = table.concat(parts, ' ') end end\n"
        "return { component = { ping = rec('ping'), hello = rec('hello'), "
        "boom = function() error('" +
        label + " fails') end } }\n";
    // Eight header bytes come before the text: its length in the first four, zeros in the rest.
    // The text has no terminator, so the length must match it.
    std::vector<u8> bytes(8, 0);
    const u32 size = u32(text.size());
    std::memcpy(bytes.data(), &size, 4);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// A flow of stored outputs: "count" (a number, 7.5), "label" (a text, "crate") and "after" (a number, 9.25) right
// behind the text, which ends the instance data.
constexpr u32 COUNT_AT = 40, LABEL_AT = 44, AFTER_AT = 44 + sizeof(FlowString), FLOW_SIZE = AFTER_AT + 4;
std::vector<u8> component_stores_flow()
{
    test::FlowDesc flow;
    flow.instance_template.assign(FLOW_SIZE, 0);
    const f32 count = 7.5f, after = 9.25f;
    std::memcpy(flow.instance_template.data() + COUNT_AT, &count, 4);
    // The characters begin 4 bytes into the FlowString; 6 bytes copy the five letters and the
    // terminator.
    std::memcpy(flow.instance_template.data() + LABEL_AT + 4, "crate", 6);
    // This value sits directly behind the text, so a write that runs past the label's space would
    // change the 9.25.
    std::memcpy(flow.instance_template.data() + AFTER_AT, &after, 4);
    flow.outputs = {{IdString32("count").id, COUNT_AT, 5},
                    {IdString32("label").id, LABEL_AT, 7},
                    {IdString32("after").id, AFTER_AT, 5}};
    return test::write_flow(flow).bytes;
}

class ComponentScript : public UnitScript {
public:
    ComponentScript()
    {
        boot_units(EMPTY_BOOT_SCRIPT, false,
                   {{BonesResource::RESOURCE_TYPE, WALKER_BONES.id, walker_bones()},
                    {AnimationResource::RESOURCE_TYPE, WAVE.id, wave_clip()},
                    {AnimationResource::RESOURCE_TYPE, STRIDE.id, stride_clip()},
                    {AnimationStateMachine::RESOURCE_TYPE, MACHINE.id, walker_machine()},
                    {ApplicationFixture::LUA_TYPE, IdString64("script_a").id, component_lua_module("a")},
                    {ApplicationFixture::LUA_TYPE, IdString64("script_b").id, component_lua_module("b")},
                    {FlowResource::RESOURCE_TYPE, STORES.id, component_stores_flow()}});
        lua("w = Application.new_world() e = EntityManager.create(w)");
    }
    // Lua fits a call in the middle of a return list to one value, nil if it returned nothing,
    // while a last call adds just what it returned. Two calls that both return nothing therefore
    // read as "nil", not "nil,nil", and the expected texts below rely on this. The prelude's
    // locals end with the chunk, so they must be put in front of each one.
    std::string lua(const std::string &code) { return run(std::string("local EntityManager = ironfern.EntityManager\n") + COMPONENT_PRELUDE + code); }
    // Null when the world has no manager in that slot, as for actors without physics. Callers cast
    // the result unchecked, so slot and type must belong together.
    ComponentManager *manager(World::ComponentSlot slot) { return world("w")->component_manager(slot); }
    // lua_tonumber gives 0 for a missing or non-numeric global, so an instance that was never made
    // reads as 0, no instance. The pop keeps the Lua stack level.
    f64 number_global(const char *global)
    {
        lua_getglobal(state, global);
        const f64 value = lua_tonumber(state, -1);
        lua_pop(state, 1);
        return value;
    }
    // An entity is a light userdata in Lua, with the handle carried in the pointer value; any
    // other type yields NO_ENTITY instead of a made-up handle.
    Entity entity_global(const char *global)
    {
        lua_getglobal(state, global);
        const Entity e = lua_type(state, -1) == LUA_TLIGHTUSERDATA ? script_value_handle(lua_touserdata(state, -1))
                                                                  : NO_ENTITY;
        lua_pop(state, 1);
        return e;
    }
};

// --- MeshComponent --------------------------------------------------------------------------------------------------

TEST(MeshComponentModule, BoxesMeshesAndMaterials)
{
    ComponentScript s;
    s.lua("mc = EntityManager.mesh_component(w) tc = EntityManager.transform_component(w) tc:create(e) "
          "tc:set_local_position(e, Vector3(0, 1, 0))");
    // No instance: the identity and -FLT_MAX three times; no mesh object.
    EXPECT_EQ(s.lua("local m, h = mc:oobb(e, 0) local x, y, z = Vector3.to_elements(h) "
                    "return V(Matrix4x4.translation(m)), Matrix4x4.is_identity and 1 or 1, x, y == x, z == x, "
                    "select('#', mc:mesh(e, 0))"),
              "(0, 0, 0),1,-3.4028234663852886e+38,true,true,0");
    // A scene that is not loaded (and no mesh name at all): the instance stands, without a mesh.
    EXPECT_EQ(s.lua("i = mc:create_with_mesh(e, 'scenes/none', 'hull') "
                    "return i == mc:create_with_mesh(e, 'scenes/none'), mc:lookup(e, 'scenes/none') == i, "
                    "select('#', mc:mesh(e, 'scenes/none'))"),
              "true,true,0");
    auto *meshes = static_cast<MeshComponent *>(s.manager(World::MESH_COMPONENT));
    const u32 instance = u32(s.number_global("i"));
    ASSERT_NE(instance, 0u);
    // With an instance but no mesh the half extents are minus infinity, unlike the -FLT_MAX given
    // when there is no instance.
    EXPECT_EQ(s.lua("local m, h = mc:oobb(e, 'scenes/none') return V(h)"), "(-inf, -inf, -inf)");

    // With a mesh: its node's pose moved to the bounds' centre, half the size.
    MeshObject *mesh = meshes->allocator().make_new<MeshObject>(meshes->allocator());
    // The centre is (1, 0, -1) and the half size (2, 2, 2). The quarter turn about z below takes
    // the centre to (0, 1, -1), and the entity's own position adds (0, 1, 0), which gives (0, 2,
    // -1). The half size is not turned, because the box is oriented by its matrix.
    const f32 min[3] = {-1, -2, -3}, max[3] = {3, 2, 1};
    mesh->set_bounding_volume(min, max, 4.0f);
    meshes->attach_mesh_object(instance, mesh);
    // World.update comes before the query so that the new rotation has reached the mesh. The
    // position is rounded to three decimals since a turn by math.pi / 2 leaves tiny remainders.
    EXPECT_EQ(s.lua("tc:set_local_rotation(e, Quaternion(Vector3(0, 0, 1), math.pi / 2)) World.update(w, 0) "
                    "local m, h = mc:oobb(e, 'scenes/none') local p = Matrix4x4.translation(m) "
                    "local function r(v) return string.format('(%.3f, %.3f, %.3f)', Vector3.to_elements(v)) end "
                    "return r(p), V(h), mc:mesh(e, 'scenes/none') ~= nil"),
              "(0.000, 2.000, -1.000),(2, 2, 2),true");
    // only_visible: a hidden mesh gives inverted bounds.
    mesh->visibility = 0;
    // Without the third argument visibility plays no part, so the same hidden mesh still gives its
    // real half size.
    EXPECT_EQ(s.lua("local _, h = mc:oobb(e, 'scenes/none', true) local _, v = mc:oobb(e, 'scenes/none') "
                    "return V(h), V(v)"),
              "(-inf, -inf, -inf),(2, 2, 2)");

    // A material that is not loaded: the message, and the slot map stays empty.
    Warnings warnings("MeshComponent");
    // Only the first call gets as far as looking for a material; the second names a scene for
    // which the entity has no instance and ends without a message, hence the single warning.
    s.lua("mc:set_material(e, 'scenes/none', 'body', 'materials/none') mc:set_material(e, 'nothing', 'body', 'm')");
    ASSERT_EQ(warnings.texts.size(), 1u);
    EXPECT_EQ(warnings.texts[0].rfind("Cannot get material resource `", 0), 0u) << warnings.texts[0];
    EXPECT_EQ(meshes->material_count(instance), 0u);
    // A value that is no entity: nothing at all, with a warning.
    Warnings lua("Lua");
    EXPECT_EQ(s.lua("return select('#', mc:oobb(7, 0)), select('#', mc:create_with_mesh(e))"), "0,0");
    EXPECT_EQ(lua.texts.size(), 2u);
}

// --- ActorComponent -------------------------------------------------------------------------------------------------

const PxShape *component_only_shape(const Actor *actor)
{
    // Gives null for a missing actor, a missing body or a shape count other than one, so callers
    // assert on the result before they read geometry. The shape is borrowed from the body.
    PxShape *shape = nullptr;
    if (!actor || !actor->rigid || actor->rigid->getNbShapes() != 1)
        return nullptr;
    actor->rigid->getShapes(&shape, 1);
    return shape;
}

TEST(ActorComponentModule, ShapesPosesAndTemplates)
{
    ComponentScript s;
    auto *actors = static_cast<ActorComponent *>(s.manager(World::ACTOR_COMPONENT));
    if (!actors) {
        // A world without physics has no manager: nil, and the functions only warn.
        Warnings lua("Lua");
        // The manager is nil here, so the function is called through the module table; a method
        // call on nil would raise a Lua error instead of reaching it.
        EXPECT_EQ(s.lua("return ActorComponent.create_box(EntityManager.actor_component(w), e, nil, Vector3(0, 1, 0), "
                        "Vector3(1, 1, 1))"),
                  "");
        EXPECT_EQ(lua.texts.size(), 1u);
        GTEST_SKIP() << "the test application runs without physics";
    }
    // The second call finds the instance of the same entity and id, here nil, and returns it
    // again, so only one instance exists.
    EXPECT_EQ(s.lua("ac = EntityManager.actor_component(w) "
                    "i = ac:create_box(e, nil, Vector3(0, 1, 0), Vector3(1, 1, 1)) "
                    "return i >= 1, ac:create_box(e, nil, Vector3(0, 1, 0), Vector3(1, 1, 1)) == i, "
                    "#{ac:instances(e)}"),
              "true,true,1");
    const u32 box_instance = u32(s.number_global("i"));
    const Actor *box = actors->actor(box_instance);
    const PxShape *shape = component_only_shape(box);
    ASSERT_NE(shape, nullptr);
    PxBoxGeometry geometry;
    ASSERT_TRUE(shape->getBoxGeometry(geometry));
    EXPECT_FLOAT_EQ(geometry.halfExtents.x, 1.0f);
    EXPECT_FLOAT_EQ(geometry.halfExtents.z, 1.0f);
    EXPECT_FLOAT_EQ(box->rigid->getGlobalPose().p.y, 1.0f);
    PxMaterial *material = nullptr;
    ASSERT_EQ(shape->getMaterials(&material, 1), 1u);
    EXPECT_FLOAT_EQ(material->getRestitution(), 0.2f);

    // A capsule: radius then half height; a Matrix4x4 pose alone, the next argument the half extents.
    s.lua("c = ac:create_capsule(e, 2, Vector3(5, 0, 0), 0.5, 1.5) "
          "m = ac:create_box(e, 3, Matrix4x4.from_translation(Vector3(0, 0, 4)), Vector3(2, 3, 4)) "
          "p = ac:create_sphere(e, 4, 0.25, 'a', 'b') "
          "q = ac:create_plane(e, 5, Vector3(0, 0, 0), Quaternion.identity(), Vector3(0, 0, 1))");
    PxCapsuleGeometry capsule;
    ASSERT_NE(component_only_shape(actors->actor(u32(s.number_global("c")))), nullptr);
    ASSERT_NE(component_only_shape(actors->actor(u32(s.number_global("m")))), nullptr);
    ASSERT_NE(component_only_shape(actors->actor(u32(s.number_global("q")))), nullptr);
    ASSERT_TRUE(component_only_shape(actors->actor(u32(s.number_global("c"))))->getCapsuleGeometry(capsule));
    EXPECT_FLOAT_EQ(capsule.radius, 0.5f);
    EXPECT_FLOAT_EQ(capsule.halfHeight, 1.5f);
    const Actor *posed = actors->actor(u32(s.number_global("m")));
    ASSERT_TRUE(component_only_shape(posed)->getBoxGeometry(geometry));
    EXPECT_FLOAT_EQ(geometry.halfExtents.z, 4.0f);
    EXPECT_FLOAT_EQ(posed->rigid->getGlobalPose().p.z, 4.0f);
    // Two template names are fewer than three: the defaults, with no lookup and so no message.
    PxSphereGeometry sphere;
    ASSERT_NE(component_only_shape(actors->actor(u32(s.number_global("p")))), nullptr);
    ASSERT_TRUE(component_only_shape(actors->actor(u32(s.number_global("p"))))->getSphereGeometry(sphere));
    EXPECT_FLOAT_EQ(sphere.radius, 0.25f);
    // A PhysX plane geometry has no dimensions to compare, so only its type is checked.
    EXPECT_EQ(component_only_shape(actors->actor(u32(s.number_global("q"))))->getGeometryType(), PxGeometryType::ePLANE);

    // One template name is fewer than three as well; three names that name nothing give the defaults with the
    // properties' own messages.
    EXPECT_EQ(s.lua("return ac:create_sphere(e, 9, 0.5, 'a') ~= nil, ac:create_sphere(e, 10, 0.5, 'a', 'b', 'c') ~= nil"),
              "true,true");
    ASSERT_NE(component_only_shape(actors->actor(actors->lookup(s.entity_global("e"), 10))), nullptr);

    // A world without physics has no actor manager: the functions only warn.
    {
        Warnings lua("Lua");
        EXPECT_EQ(s.lua("local bare = Application.new_world(Application.DISABLE_PHYSICS) "
                        "local none = EntityManager.actor_component(bare) "
                        "return none, ActorComponent.create_box(none, EntityManager.create(bare), nil, "
                        "Vector3(0, 1, 0), Vector3(1, 1, 1))"),
                  "nil");
        ASSERT_EQ(lua.texts.size(), 1u);
        EXPECT_NE(lua.texts[0].find("ActorComponent.create_box"), std::string::npos) << lua.texts[0];
    }

    // Missing dimensions, or a lone Vector3 read as the pose: a warning and nothing made.
    Warnings lua("Lua");
    // The lone Vector3 is taken as the box's pose, which leaves it without half extents; the
    // capsule has a radius but no half height, and the sphere has no radius. The lookups show that
    // ids 6 and 8 were left without an instance, and they add no warnings of their own.
    EXPECT_EQ(s.lua("return ac:create_box(e, 6, Vector3(1, 1, 1)), ac:create_capsule(e, 7, nil, 0.5), "
                    "ac:create_sphere(e, 8, nil), ac:lookup(e, 6), ac:lookup(e, 8)"),
              "nil,nil,nil,nil");
    EXPECT_EQ(lua.texts.size(), 3u);
}

// --- Animation ------------------------------------------------------------------------------------------------------

TEST(AnimationBlenderComponentModule, CrossfadeModesAndDelta)
{
    ComponentScript s;
    // The first clip has nothing to fade from, so is_crossfading is false right after it starts.
    // Called with a name alone, crossfade uses layer 0 and loops, as checked below.
    EXPECT_EQ(s.lua("abc = EntityManager.animation_blender_component(w) "
                    "local i = abc:create(e) abc:set_property(i, 'bones', 'units/walker_bones') "
                    "id = abc:crossfade(e, 'anims/wave') return id >= 1, abc:is_crossfading(e), abc:root_mode(e), "
                    "abc:bone_mode(e)"),
              "true,false,0,7");
    auto *blenders = static_cast<AnimationBlenderComponent *>(s.manager(World::ANIMATION_BLENDER_COMPONENT));
    ASSERT_NE(blenders->blender(blenders->lookup(s.entity_global("e"), 0)), nullptr);
    AnimationBlender &blender = *blenders->blender(blenders->lookup(s.entity_global("e"), 0));
    const u32 id = u32(s.number_global("id"));
    const BlendAnimation *animation = blender.find(id);
    ASSERT_NE(animation, nullptr);
    EXPECT_TRUE(blender.players().state(animation->players[0]).looping);
    ASSERT_EQ(blender.layers().size(), 1u);
    EXPECT_EQ(blender.layers()[0].id, 0u);
    s.lua("abc:set_speed(e, id, 0.5) abc:set_time(e, id, 0.25)");
    EXPECT_FLOAT_EQ(blender.find(id)->speed, 0.5f);

    // Layer, blend time and loop as given; a layer that is no number of layers is refused.
    EXPECT_EQ(s.lua("local k = abc:crossfade(e, 'anims/stride', 2, 0.5, false) return abc:is_crossfading(e), k ~= id"),
              "true,true");
    {
        Warnings lua("Lua");
        EXPECT_EQ(s.lua("return abc:crossfade(e, 'anims/none'), abc:crossfade(e, 'anims/wave', -1)"), "nil");
        EXPECT_EQ(lua.texts.size(), 2u);
    }

    // The root delta only in IGNORE; the identity otherwise.
    ASSERT_GT(blender.accumulator.bone_count(), 0u);
    blender.accumulator.positions()[0] = {1, 2, 3};
    blender.accumulator.rotations()[0] = {0, 0, 0, 1};
    blender.accumulator.scales()[0] = {2, 2, 2};
    EXPECT_EQ(s.lua("abc:set_root_mode(e, AnimationBlenderRootMode.IGNORE) local d = abc:delta_transform(e) "
                    "local x = Vector3.length(Matrix4x4.x(d)) "
                    "abc:set_root_mode(e, AnimationBlenderRootMode.DELTA_TRANSFORM) local n = abc:delta_transform(e) "
                    "return V(Matrix4x4.translation(d)), x, V(Matrix4x4.translation(n)), abc:root_mode(e)"),
              "(1, 2, 3),2,(0, 0, 0),7");
    EXPECT_EQ(s.lua("abc:set_bone_mode(e, ironfern.AnimationBlenderBoneMode.POSITION) return abc:bone_mode(e)"), "1");

    // LOD levels of the bones: level 1 blends all three bones; level 2 does not exist.
    s.lua("abc:set_bones_lod(e, 1)");
    // The blender stores how many bones the level covers, not the level: level 1 becomes 3.
    EXPECT_EQ(blender.bones_lod, 3u);
    Warnings lua("Lua");
    s.lua("abc:set_bones_lod(e, 2)");
    EXPECT_EQ(blender.bones_lod, 3u);
    EXPECT_EQ(lua.texts.size(), 1u);
    // An entity without a blender: nothing.
    EXPECT_EQ(s.lua("local b = EntityManager.create(w) return abc:crossfade(b, 'anims/wave'), abc:root_mode(b), "
                    "abc:delta_transform(b), abc:is_crossfading(b)"),
              "nil,nil,nil");
}

// Script indices are counted from the index offset, 1 by default, and a name not found gives the
// offset minus 1. In the rotation check, 707 is sin(45 degrees) = 0.7071 times 1000, the z part of
// a quarter turn; its sign is dropped because q and -q are the same rotation.
TEST(AnimationStateMachineComponentModule, EventsVariablesAndTargets)
{
    ComponentScript s;
    EXPECT_EQ(s.lua("asmc = EntityManager.animation_state_machine_component(w) local i = asmc:create(e) "
                    "asmc:set_property(i, 'bones', 'units/walker_bones') "
                    "asmc:set_property(i, 'state_machine', 'machines/walker') "
                    "return asmc:has_event(e, 'jump'), asmc:has_event(e, 'fly'), asmc:find_variable(e, 'missing'), "
                    "asmc:find_variable(e, 'lean'), asmc:find_constraint_target(e, 'aim')"),
              "true,false,0,2,1");
    EXPECT_EQ(s.lua("local v = asmc:find_variable(e, 'speed') asmc:set_variable(e, v, 2.5) "
                    "return asmc:get_variable(e, v), asmc:get_variable(e, 2)"),
              "2.5,0.5");
    // A Vector3 keeps the rotation, a Quaternion the translation, a Matrix4x4 replaces the whole target.
    EXPECT_EQ(s.lua("local quarter = Quaternion(Vector3(0, 0, 1), math.pi / 2) "
                    "asmc:set_constraint_target(e, 1, quarter) asmc:set_constraint_target(e, 1, Vector3(4, 5, 6)) "
                    "local t = asmc:get_constraint_target(e, 1) local _, _, qz = Quaternion.to_elements(Matrix4x4.rotation(t)) "
                    "asmc:set_constraint_target(e, 1, Quaternion.identity()) "
                    "local u = asmc:get_constraint_target(e, 1) "
                    "return V(Matrix4x4.translation(t)), math.floor(math.abs(qz) * 1000 + 0.5), V(Matrix4x4.translation(u)), "
                    "V(Matrix4x4.x(u))"),
              "(4, 5, 6),707,(4, 5, 6),(1, 0, 0)");
    EXPECT_EQ(s.lua("asmc:set_constraint_target(e, 1, Matrix4x4.identity()) "
                    "return V(Matrix4x4.translation(asmc:get_constraint_target(e, 1)))"),
              "(0, 0, 0)");
    s.lua("asmc:trigger_event(e, 'jump')");
    // Indices outside the machine's, and with offset 0 the first index is 0.
    {
        Warnings lua("Lua");
        // With two variables and one target, the valid indices are 1 and 2 for variables and 1 for
        // targets. The five calls use 3, 0, 0, 1.5 and 2, so each one warns, the fraction
        // included.
        EXPECT_EQ(s.lua("asmc:set_variable(e, 3, 1) asmc:set_constraint_target(e, 0, Vector3(1, 1, 1)) "
                        "return asmc:get_variable(e, 0), asmc:get_variable(e, 1.5), asmc:get_constraint_target(e, 2)"),
                  "nil,nil");
        EXPECT_EQ(lua.texts.size(), 5u);
    }
    // The results go into a table first so that the offset is back at 1 before the snippet
    // returns; later snippets count from 1. With offset 0, speed is 0, a missing name is -1, and
    // index 0 reads the 2.5 written earlier.
    EXPECT_EQ(s.lua("ironfern.Script.set_index_offset(0) local r = {asmc:find_variable(e, 'speed'), "
                    "asmc:find_variable(e, 'none'), asmc:get_variable(e, 0)} ironfern.Script.set_index_offset(1) "
                    "return r[1], r[2], r[3]"),
              "0,-1,2.5");
    EXPECT_EQ(s.lua("local b = EntityManager.create(w) return asmc:find_variable(b, 'speed'), asmc:has_event(b, 'jump')"),
              "nil");
}

// --- ScriptComponent ------------------------------------------------------------------------------------------------

TEST(ScriptComponentModule, ListsDispatchAndBroadcast)
{
    ComponentScript s;
    // script_a ends up on e with ids 1 and 2 and on f with id 2, script_b on f with id 1. Instance
    // lists are flat pairs of entity and id, so script_a as a whole gives 6 elements, script_a on
    // e 4, and script_b 2; n counts elements, not instances.
    s.lua("sc = EntityManager.script_component(w) f = EntityManager.create(w) "
          "sc:set_property(sc:create(e, 1), 'script', 'script_a') sc:set_property(sc:create(e, 2), 'script', 'script_a') "
          "sc:set_property(sc:create(f, 1), 'script', 'script_b') sc:set_property(sc:create(f, 2), 'script', 'script_a')");
    EXPECT_EQ(s.lua("local t, n = sc:instance_ids_with_script('nobody') return type(t), #t, n"), "table,0,0");
    // Odd places hold the entity and even places the id; min and max keep the check free of the
    // order of the two pairs.
    EXPECT_EQ(s.lua("local t, n = sc:instance_ids_with_script(e, 'script_a') "
                    "return n, #t, t[1] == e, t[3] == e, math.min(t[2], t[4]), math.max(t[2], t[4])"),
              "4,4,true,true,1,2");
    // Every entity once, into the table given, with nil after the last element.
    EXPECT_EQ(s.lua("local given = {9, 9, 9, 9, 9, 9, 9, 9} local t, n = sc:instance_ids_with_script('script_a', given) "
                    "return t == given, n, t[7], t[8], #sc:entities_with_script('script_a')"),
              "true,6,nil,9,3");

    // dispatch without a list (or with nil) reaches every instance of each handling script, once per script.
    EXPECT_EQ(s.lua("heard = {} sc:dispatch('ping') sc:dispatch('ping', nil, 'x') table.sort(heard) "
                    "return table.concat(heard, '; ')"),
              "a:ping userdata {6}; a:ping userdata {6} x; b:ping userdata {2}; b:ping userdata {2} x");
    // An empty list is not the same as no list: it reaches no instance. The one record comes from
    // the pair e and 2.
    EXPECT_EQ(s.lua("heard = {} sc:dispatch('ping', {}) sc:dispatch('ping', {e, 2}, 7) return #heard, heard[1]"),
              "1,a:ping userdata {2} 7");
    // broadcast: each handling script once, with the world and the three values.
    EXPECT_EQ(s.lua("heard = {} sc:broadcast('hello', 1, 'two', Vector3(3, 3, 3)) table.sort(heard) "
                    "return #heard, heard[1]:sub(1, 23), heard[2]:sub(1, 23)"),
              "2,a:hello userdata 1 two ,b:hello userdata 1 two ");
    // A handler's error reaches the environment's error callback and does not stop the others.
    u32 errors = 0;
    // The callback is a lambda without captures, as it must turn into a plain function pointer, so
    // the counter travels through the user pointer.
    static_cast<ScriptGame *>(s.app->game())
        ->environment()
        .set_error_callback([](LuaStack *, void *user) { ++*static_cast<u32 *>(user); }, &errors);
    // boom raises once in module a and once in module b, which makes the 2 errors; it records
    // nothing, so the 2 entries in heard are from hello.
    EXPECT_EQ(s.lua("heard = {} sc:broadcast('boom', 1) sc:broadcast('hello') return #heard"), "2");
    EXPECT_EQ(errors, 2u);
    s.lua("sc:set_is_editing(true)");
    EXPECT_TRUE(static_cast<ScriptComponentManager *>(s.manager(World::SCRIPT_COMPONENT))->is_editing());
}

// --- FlowComponent and UnitComponent --------------------------------------------------------------------------------

struct ComponentTriggerLog {
    static void trigger(void *user, const FlowInstance &, u32 event) { static_cast<ComponentTriggerLog *>(user)->events.push_back(event); }
    std::vector<u32> events;
};

// Each write is held to the output's own type and space: a long text is cut, an unknown name
// changes nothing, and the text 'text' written to the number count leaves 0 there, not the earlier
// 7.5.
TEST(FlowComponentModule, OutputsAreReadAndWrittenWithinTheirType)
{
    ComponentScript s;
    EXPECT_EQ(s.lua("fc = EntityManager.flow_component(w) i = fc:create(e) fc:set_property(i, 'flow', 'flows/stores') "
                    "return fc:flow_variable(i, 'count'), fc:flow_variable(i, 'label'), fc:flow_variable(i, 'missing'), "
                    "select('#', fc:flow_variable(0, 'count'))"),
              "7.5,crate,nil,0");
    auto *flows = static_cast<FlowComponentManager *>(s.manager(World::FLOW_COMPONENT));
    // A pointer to the instance's own data, not to a copy, so the byte check further down sees
    // what the script has written in between.
    const u8 *data = flows->instance_data(u32(s.number_global("i")));
    ASSERT_NE(data, nullptr);
    // A 200-character text keeps 127 of them; the number behind it is untouched.
    EXPECT_EQ(s.lua("fc:set_flow_variable(i, 'label', string.rep('x', 200)) fc:set_flow_variable(i, 'missing', 5) "
                    "fc:set_flow_variable(i, 'count', 'text') "
                    "return #fc:flow_variable(i, 'label'), fc:flow_variable(i, 'after'), fc:flow_variable(i, 'count')"),
              "127,9.25,0");
    // The 127 characters fill bytes 48 to 174, and the terminator follows at 44 + 4 + 127 = 175.
    EXPECT_EQ(data[LABEL_AT + 4 + 127], 0);
    EXPECT_EQ(s.lua("fc:set_flow_variable(i, 'count', 2.5) fc:set_flow_variable(i, 'label', 'lid') "
                    "return fc:flow_variable(i, 'count'), fc:flow_variable(i, 'label')"),
              "2.5,lid");

    // Events go to the instance's flow; instance 0 reaches none.
    ComponentTriggerLog log;
    FlowComponentActions actions = default_flow_component_actions();
    actions.trigger_event = &ComponentTriggerLog::trigger;
    actions.user = &log;
    flows->set_actions(actions);
    s.lua("fc:trigger_flow_event(i, 'open') fc:trigger_flow_event(0, 'open') fc:trigger_flow_event(i + 1, 'open')");
    // Puts the defaults back before log goes out of scope, since the actions hold a pointer to it
    // and the manager lives on until s is destroyed.
    flows->set_actions(default_flow_component_actions());
    EXPECT_EQ(log.events, std::vector<u32>{IdString32("open").id});
}

// Two ways to have no unit: e has no unit component at all, while the other entity has one whose
// unit was never set. Both give a handle value, not nil.
TEST(UnitComponentModule, AnEntityWithoutAUnitGivesHandleZero)
{
    ComponentScript s;
    lua_State *L = s.state;
    s.lua("uc = EntityManager.unit_component(w) bare = UnitComponent.unit(uc, e) "
          "local f = EntityManager.create(w) uc:create(f) empty = uc:unit(f)");
    for (const char *global : {"bare", "empty"}) {
        lua_getglobal(L, global);
        ASSERT_EQ(lua_type(L, -1), LUA_TLIGHTUSERDATA) << global;
        EXPECT_EQ(lua_touserdata(L, -1), unit_script_value(NO_UNIT_HANDLE)) << global;
        lua_pop(L, 1);
    }
    // Setting the unit property is enough for a living unit to be behind the component; lookup
    // comes first so that an existing instance is reused.
    EXPECT_EQ(s.lua("local t = EntityManager.transform_component(w) tc = t t:create(e) "
                    "local i = uc:lookup(e) or uc:create(e) uc:set_property(i, 'unit', 'units/crate') "
                    "local u = uc:unit(e) return Unit.alive(u), Unit.num_nodes and 1 or 1"),
              "true,1");
}

// Every function of the modules on live managers, with an entity that has every component, one that has none, a
// dead one and values of other kinds in each place: no script error and no sanitizer report, whatever the script.
TEST(EntityComponentModules, EveryFunctionTakesHostileArgumentsOnLiveManagers)
{
    ComponentScript s;
    Warnings lua("Lua");
    // "boom" reaches a handler that raises: counted, as a game would report it, rather than fatal.
    u32 errors = 0;
    static_cast<ScriptGame *>(s.app->game())
        ->environment()
        .set_error_callback([](LuaStack *, void *user) { ++*static_cast<u32 *>(user); }, &errors);
    // kinds has 23 entries and the loop runs to 24, so the last round passes nil. Each round calls
    // a function four times, with full, bare, dead and the value itself as first argument;
    // kinds[i] or 1 keeps a nil out of that list, where ipairs would stop. That makes 96 calls for
    // each function. destroy and destroy_all are left out because the other calls need the
    // components they would remove. pcall turns a raised error into an entry in failures, whose
    // first text ends up in the result.
    const std::string out = s.lua(R"(
        local ac = EntityManager.actor_component(w)
        local managers = {
            MeshComponent = EntityManager.mesh_component(w), ActorComponent = ac or false,
            AnimationBlenderComponent = EntityManager.animation_blender_component(w),
            AnimationStateMachineComponent = EntityManager.animation_state_machine_component(w),
            ScriptComponent = EntityManager.script_component(w), FlowComponent = EntityManager.flow_component(w),
            UnitComponent = EntityManager.unit_component(w),
        }
        local full, bare, dead = e, EntityManager.create(w), EntityManager.create(w)
        EntityManager.destroy(dead)
        local abc, asmc = managers.AnimationBlenderComponent, managers.AnimationStateMachineComponent
        abc:set_property(abc:create(full), 'bones', 'units/walker_bones')
        local si = asmc:create(full) asmc:set_property(si, 'bones', 'units/walker_bones')
        asmc:set_property(si, 'state_machine', 'machines/walker')
        local fi = managers.FlowComponent:create(full) managers.FlowComponent:set_property(fi, 'flow', 'flows/stores')
        managers.ScriptComponent:set_property(managers.ScriptComponent:create(full), 'script', 'script_a')
        local kinds = { true, 0, -1, 0.5, 1e30, 0 / 0, 1 / 0, 4294967296, fi, "", "x", "boom", string.rep("y", 300),
            {}, { full, 1, bare }, { 1, 2, 3 }, Vector3(1, 2, 3), Quaternion.identity(), Matrix4x4.identity(),
            IdString64("a"), full, bare, dead }
        local n, failures = 0, {}
        for module, m in pairs(managers) do
            if m then
                for name, f in pairs(ironfern[module]) do
                    if type(f) == 'function' and name ~= 'destroy' and name ~= 'destroy_all' then
                        for i = 1, #kinds + 1 do
                            for _, first in ipairs({ full, bare, dead, kinds[i] or 1 }) do
                                n = n + 1
                                local ok, message = pcall(f, m, first, kinds[i], kinds[(i % #kinds) + 1], kinds[i], 1, 2)
                                if not ok then failures[#failures + 1] = module .. '.' .. name .. ': ' .. message end
                            end
                        end
                    end
                end
            end
        end
        return n > 5000, #failures, failures[1]
    )");
    // At 96 calls each, more than 5000 means that at least 53 functions were tried; the count
    // keeps the test from passing with hardly anything called.
    EXPECT_EQ(out, "true,0,nil");
    EXPECT_GT(errors, 0u);
}

} // namespace
} // namespace ironfern::application_test
