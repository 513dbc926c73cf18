// A world with a Lua environment whose "lua" resources are written for the test, for the script component's
// tests: recording modules log every call they receive as one line of text ("spawned W {e5,1,e6,1}": W the world,
// eN entity handle N, tables in braces), script errors and log lines are counted, and entities are spawned from
// entity resources written with the writers' library. Main thread.
#pragma once

#include "entity/entity_manager.h"
#include "entity/entity_spawner.h"
#include "entity/script_component_manager.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "render/render_world_proxy.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "script/lua_environment.h"
#include "script/lua_resource_loader.h"
#include "script/script_value.h"
#include "support/temp_directory.h"
#include "world/world.h"
#include "writers/bundle_writer.h"
#include "writers/entity_writer.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern::script_component_test {

// Every call is logged as its name and arguments. "unspawned" is among the functions, so a module is a fresh table
// of functions per require.
inline std::string recording_module(const std::string &label)
{
    // The label goes unescaped into a single-quoted Lua string, so it must hold no quote,
    // backslash or line break. Each rec(name) returns a closure that puts label and name before
    // the caller's arguments: ping on a module labelled a is logged as "a:ping ...".
    return "local label = '" + label +
           "'\n"
           "local function rec(name)\n"
           "  return function(...) record(label, name, ...) end\n"
           "end\n"
           "return { component = {\n"
           "  name = 'ignored',\n"
           "  world_created = rec('world_created'), world_destroyed = rec('world_destroyed'),\n"
           "  spawned = rec('spawned'), unspawned = rec('unspawned'), set_parent = rec('set_parent'),\n"
           "  set_property = rec('set_property'), ping = rec('ping'), hello = rec('hello'),\n"
           "} }\n";
}

// The recorder: record(label, name, ...) appends "label:name args" to the global list `calls`; an entity is eN, the
// world W, and the first world value seen must stay the same object (W! otherwise). A test may set the global
// on_record(label, name), called after each record.
const char RECORDER[] = R"(
calls = {}
local world_seen
local function describe(v)
  local t = type(v)
  if t == "userdata" then
    local handle = handle_of(v)
    if handle then return "e" .. handle end
    world_seen = world_seen or v
    return rawequal(world_seen, v) and "W" or "W!"
  end
  if t == "table" then
    local parts = {}
    for i = 1, #v do parts[#parts + 1] = describe(v[i]) end
    return "{" .. table.concat(parts, ",") .. "}"
  end
  return tostring(v)
end
function record(label, name, ...)
  local parts = {label .. ":" .. name}
  for i = 1, select("#", ...) do parts[#parts + 1] = describe((select(i, ...))) end
  calls[#calls + 1] = table.concat(parts, " ")
  if on_record then on_record(label, name) end
end
)";

// Tests read their outcome from three places: take_calls() for what the modules received,
// script_errors for errors raised in Lua, and log_errors for lines logged as errors. The
// constructor leaves one world ready; further worlds come from make_world().
class ScriptWorldTest : public ::testing::Test {
protected:
    // The order matters: the resource type and its loader come before the modules, the modules
    // before the Lua environment, and the recorder with its helper before the first world, whose
    // scripts call record().
    ScriptWorldTest()
    {
        create_unit_manager();
        create_entity_manager();
        lua_record = manager->register_type(lua_resource_type());
        lua_record->allocator = &resource_allocator;
        lua_record->load = load_lua_resource;
        add_module("scripts.recorder", recording_module("a"));
        add_module("scripts.other", recording_module("b"));
        add_module("scripts.broken", "error('the module breaks')");
        add_module("scripts.no_component", "return { update = function() end }");
        add_module("scripts.not_a_table", "return 42");
        add_module("scripts.component_not_a_table", "return { component = 7 }");
        // Keys that are a number, a boolean or a table, and one value that is no function, sit
        // beside a single usable entry, spawned, labelled o.
        add_module("scripts.odd_keys", "return { component = { [1] = function() end, [true] = function() end,\n"
                                       "  [{}] = function() end, [2.5] = 3,\n"
                                       "  spawned = function(...) record('o', 'spawned', ...) end } }");
        load_modules();
        environment = std::make_unique<LuaEnvironment>(manager.get());
        environment->set_error_callback(&ScriptWorldTest::on_script_error, this);
        lua_State *state = environment->state();
        lua_pushcfunction(state, &ScriptWorldTest::handle_of);
        lua_setglobal(state, "handle_of");
        // The chunk is only left on the stack here; the lua_pcall below runs it, which defines
        // calls and record().
        EXPECT_EQ(environment->run_string(RECORDER, false).error, 0);
        EXPECT_EQ(lua_pcall(state, 0, 0, 0), 0);
        // Installed after the setup, so log_errors starts with what the first world logs.
        set_log_sink(&ScriptWorldTest::on_log, this);
        world = make_world();
    }
    ~ScriptWorldTest() override
    {
        // The sink holds a pointer to this object, so it goes first; whatever teardown logs is not
        // collected.
        set_log_sink(nullptr, nullptr);
        // Worlds go while the Lua environment still exists, because their script components call
        // unspawned and world_destroyed on the way out.
        for (World *w : worlds)
            default_allocator()->make_delete(w);
        environment.reset();
        // Pairs every load of load_modules() with an unload, while both the manager and the bundle
        // are alive.
        for (u64 name : module_names)
            manager->unload(lua_resource_type(), name, bundle.get());
        // Reset by hand rather than left to member destruction, so that the manager ends before
        // the entity and unit managers, which are then destroyed in the reverse of their creation
        // order.
        manager.reset();
        destroy_entity_manager();
        destroy_unit_manager();
    }

    // The fixture owns the result through the worlds list; a test ends it early with
    // destroy_world(), otherwise the destructor does.
    World *make_world()
    {
        World *w =
            default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, nullptr, nullptr, nullptr,
                                                 environment.get(), WorldConfig{}, nullptr, nullptr, nullptr);
        worlds.push_back(w);
        return w;
    }
    // Taking the world off the list first keeps the destructor from deleting it again. The member
    // named world is not cleared, so a test that passes it here sets it to null itself.
    void destroy_world(World *w)
    {
        std::erase(worlds, w);
        default_allocator()->make_delete(w);
    }

    // Without an argument this is the manager of the fixture's first world. The reference is good
    // only as long as that world lives.
    ScriptComponentManager &scripts(World *w = nullptr)
    {
        return *static_cast<ScriptComponentManager *>((w ? w : world)->component_manager(World::SCRIPT_COMPONENT));
    }

    // Entities 0 .. parents.size() - 1 (parents[i] is entity i's parent index or 0xFFFFFFFF); each instance is
    // {entity index, id, module}.
    struct InstanceDesc {
        // An index into the parents list of the same spawn() call, not an entity handle.
        u32 entity;
        // The number that follows the entity in recorded pairs: id 3 on entity 5 shows as "e5,3".
        u32 id;
        std::string module;
    };
    // Handles come back in the order of parents, which the tests rely on when they index the
    // result. Parents {0xffffffff, 0} make a root and its child, returned as elements 0 and 1.
    std::vector<Entity> spawn(const std::vector<u32> &parents, const std::vector<InstanceDesc> &instances,
                              World *w = nullptr)
    {
        w = w ? w : world;
        test::EntityWriter writer;
        for (u32 parent : parents)
            writer.entity(parent);
        test::EntityWriter::Component &component = writer.component(IdString32("script").id);
        // Instance guids count up from 1 and start again with each call, so they are distinct
        // within one spawn only.
        u64 guid = 1;
        for (const InstanceDesc &instance : instances) {
            component.instance(instance.entity, guid++, instance.id);
            component.data(test::script_record(instance.module));
        }
        const std::vector<u8> bytes = writer.bytes();
        Array<u32> entities(*default_allocator());
        w->entity_spawner()->spawn(bytes.data(), bytes.size(), w, nullptr, nullptr, entities, nullptr, nullptr);
        return std::vector<Entity>(entities.begin(), entities.end());
    }

    // The calls recorded since the last take, and the list emptied.
    std::vector<std::string> take_calls()
    {
        lua_State *state = environment->state();
        std::vector<std::string> out;
        lua_getglobal(state, "calls");
        // Lua lists count from 1 and record() appends without gaps, so the first nil marks the
        // end.
        for (int i = 1;; ++i) {
            lua_rawgeti(state, -1, i);
            if (lua_isnil(state, -1)) {
                lua_pop(state, 1);
                break;
            }
            // Copied into a std::string before the pop, since Lua guarantees the text only while
            // its value is on the stack.
            out.emplace_back(lua_tostring(state, -1));
            lua_pop(state, 1);
        }
        lua_pop(state, 1);
        // A new table replaces the old one. This works because record() looks up the global calls
        // each time instead of keeping the table.
        lua_newtable(state);
        lua_setglobal(state, "calls");
        return out;
    }

    // Must give the same text as describe() in the recorder, so that expected calls can be
    // compared as whole strings.
    static std::string e(Entity entity) { return "e" + std::to_string(entity); }

    lua_State *state() const { return environment->state(); }

    std::vector<std::string> script_errors;
    std::vector<std::string> log_errors;

private:
    // The id is the hash of the path with slashes, so "scripts.recorder" is stored under
    // "scripts/recorder". Modules must be added before load_modules() writes the bundle.
    void add_module(const std::string &name, const std::string &chunk)
    {
        std::string path = name;
        for (char &c : path)
            if (c == '.')
                c = '/';
        // Eight bytes of header, then the source without a terminator. The first four hold the
        // source length and the next four stay zero: "return 42" has 9 characters, so it takes 17
        // bytes and starts with 9.
        std::vector<u8> bytes(8 + chunk.size());
        const u32 size = u32(chunk.size());
        std::memcpy(bytes.data(), &size, 4);
        std::memcpy(bytes.data() + 8, chunk.data(), chunk.size());
        const u64 id = IdString64(path.c_str()).id;
        bundle_writer.resource(lua_resource_type(), id, bytes);
        module_names.push_back(id);
    }
    void load_modules()
    {
        // Both files have to be on disk before the reader below opens them by name.
        EXPECT_TRUE(test::write_whole_file(directory / "scripts", bundle_writer.bundle()));
        EXPECT_TRUE(test::write_whole_file(directory / "scripts.stream", bundle_writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "scripts", "scripts.stream");
        EXPECT_NE(bundle->read_index(), nullptr);
        for (u64 name : module_names)
            manager->load(lua_resource_type(), name, bundle.get());
        manager->flush();
    }
    // The entity handle of an entity value, nil for anything else (the world's full userdata).
    static int handle_of(lua_State *state)
    {
        // Returning no results makes the handle nil in describe(), which then treats the userdata
        // as a world. The check for light userdata comes first, so the pointer of a full userdata
        // is not examined as an entity value.
        if (!lua_islightuserdata(state, 1) || !is_entity_script_value(lua_touserdata(state, 1)))
            return 0;
        lua_pushnumber(state, script_value_handle(lua_touserdata(state, 1)));
        return 1;
    }
    static void on_script_error(LuaStack *result, void *user)
    {
        auto *self = static_cast<ScriptWorldTest *>(user);
        lua_State *state = result->state;
        // The error value lies in the first slot above the base of the result.
        const i32 error = result->base + 1;
        std::string text = "(no text)";
        // An error is either a table whose "error" field holds the text, or a plain string.
        // Anything else is still recorded, as "(no text)", so the size of script_errors equals the
        // number of reports.
        if (lua_istable(state, error)) {
            lua_getfield(state, error, "error");
            if (lua_isstring(state, -1))
                text = lua_tostring(state, -1);
            lua_pop(state, 1);
        } else if (lua_isstring(state, error)) {
            text = lua_tostring(state, error);
        }
        self->script_errors.push_back(text);
    }
    static void on_log(LogLevel level, const char *category, const char *text, void *user)
    {
        if (level == LogLevel::Error)
            static_cast<ScriptWorldTest *>(user)->log_errors.push_back(std::string(category) + ": " + text);
    }

    // Members are destroyed in reverse order of declaration: the allocators outlive the registry,
    // the pool and the job manager that are built on them.
    ProxyAllocator thread_allocator{"script_component_test_threads", *default_allocator(), 1};
    ProxyAllocator resource_allocator{"script_component_test_resources", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    test::TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    test::BundleWriter bundle_writer;
    std::vector<u64> module_names;
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    ResourceTypeRecord *lua_record = nullptr;
    RenderWorldProxy proxy;

protected:
    std::unique_ptr<LuaEnvironment> environment;
    // Owning raw pointers to the worlds still alive.
    std::vector<World *> worlds;
    // Points into worlds and owns nothing; it is null after a test has destroyed the first world.
    World *world = nullptr;
};

} // namespace ironfern::script_component_test
