// A booted script game whose boot package also holds two unit resources: "units/crate" (nodes root, arm, hand, each
// linked to the one before, arm at x = 2, and script data health = 5) and "units/small" (root and arm at y = 7);
// "units/meshed" (on request) has one mesh whose geometry has the material slots "body" and "trim".
// Units and worlds made by snippets are reached from C++ through the globals that hold them.
//   UnitScript s;  s.boot_units();  s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate')");
#pragma once

#include "application_module_fixture.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/property_blob.h"
#include "plugin/world_c_api.h"
#include "render/unit_resource.h"
#include "script/lua_stack.h"
#include "script/script_data.h"
#include "support/unit_resource_fixture.h"
#include "world/unit.h"
#include "world/world.h"

#include <cstring>

namespace ironfern::application_test {

inline const IdString64 CRATE("units/crate");
inline const IdString64 SMALL("units/small");
inline const IdString64 MESHED("units/meshed");

// The bytes of a script-data blob holding key = value.
inline std::vector<u8> script_data_bytes(const char *key, double value)
{
    lua_State *L = luaL_newstate();
    std::vector<u8> bytes;
    {
        PropertyBlob blob(*default_allocator());
        lua_pushstring(L, key);
        lua_pushnumber(L, value);
        script_set_data(blob, LuaStack{L, 0, 0});
        bytes.assign(blob.bytes(), blob.bytes() + blob.size());
    }
    lua_close(L);
    return bytes;
}

inline test::UnitResourceDesc chain_unit(u32 count, u32 axis, f32 offset)
{
    static const char *const names[] = {"root", "arm", "hand"};
    test::UnitResourceDesc unit = test::scene_graph_only_unit();
    unit.nodes.resize(count);
    for (u32 i = 0; i < count; ++i) {
        unit.nodes[i] = test::UnitNodeDesc{};
        unit.nodes[i].name = IdString32(names[i]).id;
        if (i > 0) {
            unit.nodes[i].link_kind = 1;
            unit.nodes[i].parent = u16(i - 1);
        }
    }
    unit.nodes[1].local[9 + axis] = offset;
    unit.nodes[1].world[12 + axis] = offset;
    if (count > 2)
        unit.nodes[2].world[12 + axis] = offset;
    return unit;
}

class UnitScript : public AppScript {
public:
    void boot_units(const char *script = EMPTY_BOOT_SCRIPT, bool with_meshed = false,
                    const std::vector<ApplicationFixture::BootResource> &extra = {})
    {
        test::UnitResourceDesc crate = chain_unit(3, 0, 2.0f);
        crate.script_data = script_data_bytes("health", 5);
        const test::UnitResourceDesc small = chain_unit(2, 1, 7.0f);
        std::vector<ApplicationFixture::BootResource> resources = {
            {UnitResource::RESOURCE_TYPE, CRATE.id, test::write_unit_resource(crate).bytes},
            {UnitResource::RESOURCE_TYPE, SMALL.id, test::write_unit_resource(small).bytes}};
        if (with_meshed) {
            test::UnitResourceDesc meshed = test::scene_graph_only_unit();
            test::UnitGeometryDesc geometry = test::make_triangle_geometry(3, {0, 1, 2}, 2);
            geometry.material_slots = {IdString32("body").id, IdString32("trim").id};
            meshed.geometries.push_back(geometry);
            meshed.meshes.push_back({IdString32("hull").id, 0, 1, 0, 1, {-1, -1, -1, 1, 1, 1, 2}});
            resources.push_back({UnitResource::RESOURCE_TYPE, MESHED.id, test::write_unit_resource(meshed).bytes});
        }
        resources.insert(resources.end(), extra.begin(), extra.end());
        boot("", script, resources);
    }

    // The unit a global holds (null for a dead one or another value).
    Unit *unit(const char *global)
    {
        lua_getglobal(state, global);
        Unit *u = lua_type(state, -1) == LUA_TLIGHTUSERDATA ? c_api_unit(script_value_handle(lua_touserdata(state, -1)))
                                                            : nullptr;
        lua_pop(state, 1);
        return u;
    }

    World *world(const char *global)
    {
        lua_getglobal(state, global);
        void *payload = nullptr;
        if (lua_type(state, -1) == LUA_TUSERDATA && lua_objlen(state, -1) == sizeof(void *))
            std::memcpy(&payload, lua_touserdata(state, -1), sizeof payload);
        lua_pop(state, 1);
        return static_cast<World *>(payload);
    }

    void set_unit_global(const char *global, const Unit *u)
    {
        lua_pushlightuserdata(state, unit_script_value(u->handle));
        lua_setglobal(state, global);
    }
};

} // namespace ironfern::application_test
