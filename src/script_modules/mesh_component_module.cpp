/*
 * Lets scripts put mesh instances and single-shape physics actors on entities and query the
 * meshes. A binding first turns its arguments into a manager, an entity and a component id, and
 * returns nothing when one of them is wrong. The mesh queries share mesh_instance for this, and
 * the four actor constructors share create_shape, which checks its arguments before it creates an
 * instance. Instances live in the managers and scripts hold just their numbers, with 0 meaning
 * none. The box arithmetic is kept free of Lua so that other code can call it.
 */
#include "script_modules/mesh_component_module.h"

#include "entity/actor_component.h"
#include "entity/entity_manager.h"
#include "entity/mesh_component.h"
#include "foundation/temp_allocator.h"
#include "physics/actor_description.h"
#include "physics/physics_properties.h"
#include "render/scene_resource.h"
#include "resource/resource_manager.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "script_modules/component_functions.h"
#include "script_modules/entity_manager_module.h"
#include "world/world.h"

#include <lua.hpp>

namespace ironfern {
namespace mesh_component_module {

const char *const M = MESH_COMPONENT_MODULE;
const char *const A = ACTOR_COMPONENT_MODULE;
constexpr f32 FLOAT_MAXIMUM = 3.4028235e38f;

// The downcast relies on the manager having been asked for under the name M. A null result stays
// null through the cast, so callers test the returned pointer.
MeshComponent *mesh_manager(lua_State *state, const char *function)
{
    return static_cast<MeshComponent *>(component_manager_argument(state, M, function));
}

// The entity's instance with the id at argument 3 (0 when there is none); false when an argument is wrong.
bool mesh_instance(lua_State *state, const char *function, MeshComponent *&out, u32 &instance)
{
    // Cleared before any check, so a caller that ignores the returned false still reads a defined
    // value.
    instance = 0;
    out = mesh_manager(state, function);
    Entity entity;
    if (!out || !entity_argument(state, 2, M, function, entity))
        return false;
    instance = out->lookup(entity, component_id_argument(state, 3));
    return true;
}

// Without an entity manager every entity counts as dead, so the create functions refuse instead of
// dereferencing null.
bool alive(Entity entity)
{
    return entity_manager() && entity_manager()->alive(entity);
}

int create_with_mesh(lua_State *state)
{
    MeshComponent *mc = mesh_manager(state, "create_with_mesh");
    Entity entity;
    if (!mc || !entity_argument(state, 2, M, "create_with_mesh", entity))
        return 0;
    const LuaStack stack{state, 0, 0};
    // Argument 3 serves twice, as the instance's component id and as the name of the scene
    // resource, so it has to be something that can name a resource.
    if (!stack.is_id_key(3)) {
        warn_component_call(M, "create_with_mesh", "expected a scene name, got ", lua_type_name(state, 3));
        return 0;
    }
    // An instance made for a dead entity would only wait for the clean-up that removes it.
    if (!alive(entity)) {
        warn_component_call(M, "create_with_mesh", "the entity is not alive", "");
        return 0;
    }
    const u32 instance = mc->create(entity, component_id_argument(state, 3));
    if (!instance)
        return 0;
    // The mesh name is optional: without it the new instance is returned bare. The instance number
    // is also returned when the lookup below finds no mesh.
    if (!lua_isnoneornil(state, 4)) {
        const u64 scene_name = stack.read_id_string64(3);
        World *world = world_owning_manager(mc);
        ResourceManager *resources = world ? world->resource_manager() : nullptr;
        // can_get is asked first, so get runs just for a scene the resource manager reports as
        // available. In the other cases find_mesh receives null.
        const SceneResource *scene =
            resources && resources->can_get(SceneResource::RESOURCE_TYPE, scene_name)
                ? static_cast<const SceneResource *>(resources->get(SceneResource::RESOURCE_TYPE, scene_name))
                : nullptr;
        // A scene that is not loaded, or a mesh it lacks, leaves the instance without a mesh (the manager says so).
        const SceneMesh found = SceneResource::find_mesh(scene, stack.read_id_string32(4));
        mc->create_with_mesh(instance, scene_name, found.geometry, MeshSettings{});
    }
    lua_pushnumber(state, instance);
    return 1;
}

int oobb(lua_State *state)
{
    MeshComponent *mc;
    u32 instance;
    if (!mesh_instance(state, "oobb", mc, instance))
        return 0;
    const LuaStack stack{state, 0, 0};
    // A missing instance still yields two results: the identity and half extents of
    // -FLOAT_MAXIMUM, an inverted box that a script can recognise by its negative size. Wrong
    // arguments yield no results at all.
    if (!instance) {
        stack.push_matrix4x4(Matrix4x4::identity());
        stack.push_vector3(-FLOAT_MAXIMUM, -FLOAT_MAXIMUM, -FLOAT_MAXIMUM);
        return 2;
    }
    // A missing argument 4 reads as false.
    const MeshBox box = mc->oobb(instance, lua_toboolean(state, 4) != 0);
    Matrix4x4 pose;
    Vector3 half;
    oobb_from_pose_and_bounds(box.pose, box.min, box.max, pose, half);
    stack.push_matrix4x4(pose);
    stack.push_vector3(half.x, half.y, half.z);
    return 2;
}

int mesh(lua_State *state)
{
    MeshComponent *mc;
    u32 instance;
    // The && runs left to right, so mesh_instance has filled mc and instance before they are read,
    // and mesh_object is never asked about instance 0.
    MeshObject *object = mesh_instance(state, "mesh", mc, instance) && instance ? mc->mesh_object(instance) : nullptr;
    if (!object)
        return 0;
    lua_pushlightuserdata(state, object);
    return 1;
}

int set_material(lua_State *state)
{
    MeshComponent *mc;
    u32 instance;
    if (mesh_instance(state, "set_material", mc, instance) && instance) {
        const LuaStack stack{state, 0, 0};
        mc->set_material(instance, stack.read_id_string32(4), stack.read_id_string64(5));
    }
    return 0;
}

// --- ActorComponent --------------------------------------------------------------------------------------------------

// What a script's actor is made of when it names no templates. The shape is of no collision type of its own but
// collides with every type, so the world's shapes still meet it.
ShapeTemplate script_shape_template()
{
    ShapeTemplate shape;
    shape.filter.is = 0;
    shape.filter.collides_with = 0x3fffffffffffffffull;
    return shape;
}

// Tests the type itself, so a numeric string such as "2" is refused although lua_isnumber would
// take it. out is written only on success.
bool number_at(lua_State *state, i32 index, const char *function, f32 &out)
{
    if (lua_type(state, index) != LUA_TNUMBER) {
        warn_component_call(A, function, "expected a number, got ", lua_type_name(state, index));
        return false;
    }
    out = f32(lua_tonumber(state, index));
    return true;
}

int create_shape(lua_State *state, ShapeKind kind, const char *function)
{
    ActorComponent *ac = static_cast<ActorComponent *>(component_manager_argument(state, A, function));
    Entity entity;
    if (!ac || !entity_argument(state, 2, A, function, entity))
        return 0;
    const u32 id = component_id_argument(state, 3);
    const LuaStack stack{state, 0, 0};
    Matrix4x4 pose;
    // `at` is a cursor over the arguments. It starts behind what read_pose took, and each case
    // below moves it past the dimensions it reads, so the template names are found at `at`. If the
    // pose takes one argument, a sphere's radius is argument 5 and the names start at 6.
    i32 at = 4 + i32(stack.read_pose(4, pose));

    // The shape's dimensions follow the pose.
    f32 values[2] = {0.0f, 0.0f};
    Vector3 vector = {0.0f, 0.0f, 0.0f};
    switch (kind) {
    case SHAPE_BOX:
    case SHAPE_PLANE: {
        const f32 *v = math_argument(state, at, VECTOR3_TAG, "Vector3", A, function);
        if (!v)
            return 0;
        vector = {v[0], v[1], v[2]};
        at += 1;
        break;
    }
    case SHAPE_CAPSULE:
        // Radius first, then half height. The || stops at the first bad value, so one call gives
        // one warning.
        if (!number_at(state, at, function, values[0]) || !number_at(state, at + 1, function, values[1]))
            return 0;
        at += 2;
        break;
    default:
        if (!number_at(state, at, function, values[0]))
            return 0;
        at += 1;
        break;
    }
    if (!alive(entity)) {
        warn_component_call(A, function, "the entity is not alive", "");
        return 0;
    }

    // Named templates only as the full three; fewer names are ignored.
    const bool named = lua_gettop(state) - at + 1 >= 3;
    // The names follow in the order actor, shape, material. With at = 6 and eight arguments, 8 - 6
    // + 1 = 3 and all are looked up; with seven arguments the defaults apply to all three.
    const ActorTemplate &actor = named ? actor_template(stack.read_id_string32(at)) : default_actor_template();
    const ShapeTemplate shape = named ? shape_template(stack.read_id_string32(at + 1)) : script_shape_template();
    const PhysicsMaterial &material =
        named ? material_template(stack.read_id_string32(at + 2)) : default_physics_material();

    // Declared before the description that uses it: locals are destroyed in reverse order, so the
    // allocator outlives the description.
    TempAllocator scratch;
    ActorDescription description(scratch);
    description.actor_template = actor;
    switch (kind) {
    case SHAPE_BOX: description.add_box_shape(vector, material, shape); break;
    case SHAPE_PLANE: description.add_plane_shape(vector, material, shape); break;
    // Scripts give the capsule's half height; the description takes the length of its cylinder.
    case SHAPE_CAPSULE: description.add_capsule_shape(values[0], 2.0f * values[1], material, shape); break;
    default: description.add_sphere_shape(values[0], material, shape); break;
    }
    // Created last, after the argument checks, so a call with wrong arguments leaves no actor
    // without a shape on the entity.
    const u32 instance = ac->create(entity, id);
    if (!instance)
        return 0;
    ac->create_with_shape(instance, 0, description, pose, shape.flags);
    lua_pushnumber(state, instance);
    return 1;
}

int create_box(lua_State *state)
{
    return create_shape(state, SHAPE_BOX, "create_box");
}
int create_sphere(lua_State *state)
{
    return create_shape(state, SHAPE_SPHERE, "create_sphere");
}
int create_plane(lua_State *state)
{
    return create_shape(state, SHAPE_PLANE, "create_plane");
}
int create_capsule(lua_State *state)
{
    return create_shape(state, SHAPE_CAPSULE, "create_capsule");
}

} // namespace mesh_component_module

void oobb_from_pose_and_bounds(const Matrix4x4 &pose, const Vector3 &min, const Vector3 &max, Matrix4x4 &out_pose,
                               Vector3 &out_half_extents)
{
    // The centre is in the pose's own axes, not in world axes. Bounds (0, 0, 0) to (2, 4, 6) have
    // the centre (1, 2, 3) and the half extents (1, 2, 3).
    const f32 c[3] = {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f, (min.z + max.z) * 0.5f};
    out_half_extents = {(max.x - min.x) * 0.5f, (max.y - min.y) * 0.5f, (max.z - min.z) * 0.5f};
    out_pose = pose;
    // Carries the centre through rows 0-2 and adds it to the translation: with identity axes at
    // (10, 0, 0), that centre moves the pose to (11, 2, 3). The rows are copied unchanged, so a
    // scale in them stays in the pose and is not multiplied into the half extents.
    for (u32 k = 0; k < 3; ++k)
        out_pose.m[12 + k] += c[0] * pose.m[k] + c[1] * pose.m[4 + k] + c[2] * pose.m[8 + k];
}

void register_mesh_component_module(lua_State *state)
{
    namespace m = mesh_component_module;
    static const ScriptFunctionEntry entries[] = {
        {"create_with_mesh", m::create_with_mesh},
        {"oobb", m::oobb},
        {"mesh", m::mesh},
        {"set_material", m::set_material},
    };
    register_component_module_functions(state, MESH_COMPONENT_MODULE, entries);
}

void register_actor_component_module(lua_State *state)
{
    namespace m = mesh_component_module;
    static const ScriptFunctionEntry entries[] = {
        {"create_box", m::create_box},
        {"create_sphere", m::create_sphere},
        {"create_plane", m::create_plane},
        {"create_capsule", m::create_capsule},
    };
    register_component_module_functions(state, ACTOR_COMPONENT_MODULE, entries);
}

} // namespace ironfern
