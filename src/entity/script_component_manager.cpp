/*
 * Binds component instances to Lua modules and turns world events and messages into protected Lua
 * calls. A module name reaches set_script, which loads the module on first use, stores its id on
 * the instance and adds the entity to the module's entity list; those two records must change
 * together. Events are first gathered into lists per script, then sent as begin_call, pushed
 * arguments, finish_call. Lua may destroy entities, set scripts or send further messages in the
 * middle of a call, so bookkeeping is finished before calling, and instances and scripts are
 * looked up again afterwards.
 */
#include "entity/script_component_manager.h"

#include "entity/entity_manager.h"
#include "entity/property_key.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_context.h"
#include "script/lua_environment.h"
#include "script/lua_stack.h"
#include "script/script_call.h"
#include "script/script_value.h"

#include <cstdio>
#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace script_component_detail {

const char CATEGORY[] = "ScriptComponent";

// Stack slots a call takes besides its extra arguments: the function, the world, two lists, the protected call's
// handler, and what pushing the world's cached userdata and filling a list hold for a moment.
constexpr u32 CALL_SLOTS = 12;
// Beyond this many values no Lua stack can grow; asking for more would overflow the int that lua_checkstack takes.
constexpr u32 MAX_CALL_VALUES = 1u << 20;

struct FlaggedFunction {
    u32 flag;
    const char *name;
};
// The functions whose presence is remembered as a bit when a module loads, so that an event can
// skip a script without searching its keys. "set_property" and messages have no bit and are
// searched for by key at each use.
const FlaggedFunction FLAGGED[] = {
    {ScriptType::SPAWNED, "spawned"},
    {ScriptType::UNSPAWNED, "unspawned"},
    {ScriptType::WORLD_CREATED, "world_created"},
    {ScriptType::WORLD_DESTROYED, "world_destroyed"},
    {ScriptType::SET_PARENT, "set_parent"},
};

// Gives "" for a flag that is not in the table; grouped_call passes SPAWNED and UNSPAWNED, which
// both are.
const char *flag_name(u32 flag)
{
    for (const FlaggedFunction &f : FLAGGED)
        if (f.flag == flag)
            return f.name;
    return "";
}

u32 key_of(const char *name)
{
    return IdString32(name).id;
}

// Computed on the first call and kept, since set_property and get_property compare against it each
// time they run.
u32 script_key()
{
    static const u32 key = property_key_from_path("script");
    return key;
}

// Module names come from entity resources, which mods supply: nothing may climb out of or name a path.
bool forbidden_module_name(const char *name)
{
    return std::strstr(name, "..") || std::strchr(name, '/') || std::strchr(name, '\\');
}

// Entities reach Lua as light userdata made by entity_script_value, not as numbers. refresh_listed
// encodes the same value, so lists look alike to a script whichever way they were built.
void push_entity(lua_State *state, Entity entity)
{
    lua_pushlightuserdata(state, entity_script_value(entity));
}

} // namespace script_component_detail

namespace scd = script_component_detail;

// Linear search; keys and references are parallel arrays, so they must grow and be cleared
// together. -1 can mean "absent" because luaL_ref returns it for nil alone, and a table traversal
// never yields a nil value.
i32 ScriptType::function(u32 key) const
{
    for (u32 i = 0; i < keys.size(); ++i)
        if (keys[i] == key)
            return references[i];
    return -1;
}

ScriptComponentManager::ScriptComponentManager(World &world, LuaEnvironment &environment, Allocator &backing)
    : ScriptComponent("script", backing), m_world(&world), m_environment(&environment), m_state(environment.state()),
      m_type(IdString32("script").id), m_scripts(m_allocator)
{
    set_capacity(INITIAL_CAPACITY);
    // Without an entity manager nothing is registered and m_manager_id stays 0; the destructor and
    // on_create make the same test before using the id.
    if (EntityManager *entities = entity_manager())
        m_manager_id = entities->register_component_manager(this);
}

ScriptComponentManager::~ScriptComponentManager()
{
    if (EntityManager *entities = entity_manager())
        entities->unregister_component_manager(m_manager_id);
    // With the Lua state already gone there is nobody to call and no registry to release from, so
    // all that follows is skipped.
    const bool live = lua_usable();
    if (live) {
        // Instance 0 stands for "no instance", so the walk starts at 1. The order of the three
        // steps matters: "unspawned" for what still has a script, then "world_destroyed", and the
        // references last, because both calls need the functions they hold.
        for (u32 i = 1; i < m_size; ++i)
            if (instance_in_use(i))
                on_destroy(i);
        // The references are copied out before the first call, as a callback may load another
        // module and so change m_scripts under a running iteration.
        TempAllocator temp;
        Array<i32> functions(temp);
        for (const auto &entry : m_scripts)
            if (entry.value.flags & ScriptType::WORLD_DESTROYED)
                functions.push_back(entry.value.function(scd::key_of("world_destroyed")));
        for (i32 function : functions) {
            i32 top;
            if (begin_call(function, 0, "world_destroyed", top))
                finish_call(top, 0);
        }
        for (auto &entry : m_scripts)
            release_references(entry.value);
    }
}

// Asks through a static function with the state's address, so m_environment is not touched by the
// test itself.
bool ScriptComponentManager::lua_usable() const
{
    return LuaEnvironment::is_live_state(m_state);
}

// The pointer leads into m_scripts, and loading another module may move the entries. Fetch it
// again after anything that runs Lua instead of keeping it.
const ScriptType *ScriptComponentManager::script_type(u64 id) const
{
    const u32 slot = m_scripts.find(id);
    return slot == m_scripts.END ? nullptr : &m_scripts.value(slot);
}

i32 ScriptComponentManager::function_of(u64 id, u32 key) const
{
    const ScriptType *type = script_type(id);
    return type ? type->function(key) : -1;
}

// Leaves the type without functions: once keys is empty, function() answers -1 and begin_call
// refuses the call.
void ScriptComponentManager::release_references(ScriptType &type)
{
    m_environment->release_reference(type.component_reference);
    type.component_reference = -2;
    for (i32 reference : type.references)
        m_environment->release_reference(reference);
    type.keys.clear();
    type.references.clear();
    type.flags = 0;
}

// --- Calls -------------------------------------------------------------------------------------------------------

void ScriptComponentManager::report_no_room(const char *what, u32 values)
{
    const char *text = format_message("The Lua stack has no room for the %u values of a call of `%s`", values, what);
    // Two slots are enough to hand the text over as a script error: the message becomes a window
    // of one value, whose base is the index below it. If even those cannot be had, the text goes
    // to the log.
    if (lua_checkstack(m_state, 2)) {
        lua_pushstring(m_state, text);
        LuaStack result{m_state, lua_gettop(m_state) - 1, 1};
        m_environment->report_error(result);
        lua_pop(m_state, 1);
    } else {
        log_error(scd::CATEGORY, text);
    }
}

// values counts what goes on top of the function and the world: the fixed arguments plus the
// copied extras. After a true result finish_call must follow, as it is what takes the pushed
// values off again.
bool ScriptComponentManager::begin_call(i32 function, u32 values, const char *what, i32 &out_top)
{
    out_top = lua_gettop(m_state);
    if (function == -1)
        return false;
    // The limit is tested first so that the sum fits an int: at most 1048576 + 12 = 1048588 slots
    // are asked for.
    if (values > scd::MAX_CALL_VALUES || !lua_checkstack(m_state, i32(values + scd::CALL_SLOTS))) {
        report_no_room(what, values);
        return false;
    }
    lua_rawgeti(m_state, LUA_REGISTRYINDEX, function);
    push_cached_userdata(m_state, m_world, "World");
    return true;
}

// Copies the extras instead of moving them, because several scripts may receive the same ones.
// With top 5 and two extras, k = 0 copies index 4 and k = 1 copies index 5, which keeps their
// order.
void ScriptComponentManager::finish_call(i32 top, u32 argument_count)
{
    // The extra values are the argument_count values that were on top when the operation began.
    for (u32 k = 0; k < argument_count; ++k)
        lua_pushvalue(m_state, top - i32(argument_count) + 1 + i32(k));
    // The function sits at top + 1 and is not an argument. With top 5, function 6, world 7, list 8
    // and two extras at 9 and 10, this gives 10 - 5 - 1 = 4.
    const i32 arguments = lua_gettop(m_state) - top - 1;
    LuaStack result;
    // While the depth is above 0, on_entity_destroyed leaves dead instances where they are, so
    // instance numbers held by callers further up stay valid.
    ++m_call_depth;
    pcall_with_traceback(*m_environment, result, m_state, false, arguments, 0);
    --m_call_depth;
    lua_settop(m_state, top);
}

// With 3 values on the stack and 5 named, 3 are passed on. The lowest index copied is then 1, the
// bottom of the stack.
u32 ScriptComponentManager::available_arguments(u32 argument_count) const
{
    // A caller that names more values than the stack holds must not make the copies read below the stack.
    const i32 top = lua_gettop(m_state);
    return argument_count > u32(top) ? u32(top) : argument_count;
}

// Builds one flat table rather than a table per pair: two pairs become {entity, id, entity, id} at
// indices 1 to 4. The table is left on top as the next argument.
void ScriptComponentManager::push_instance_list(const Array<InstancePair> &pairs)
{
    lua_createtable(m_state, i32(pairs.size() * 2), 0);
    i32 n = 0;
    for (const InstancePair &pair : pairs) {
        scd::push_entity(m_state, pair.entity);
        lua_rawseti(m_state, -2, ++n);
        lua_pushinteger(m_state, lua_Integer(pair.id));
        lua_rawseti(m_state, -2, ++n);
    }
}

// While editing, scripts get neither "spawned" nor "unspawned"; other calls do not pass through
// here and are still made. The script is looked up afresh for each group, since the call for the
// previous one may have loaded a module.
void ScriptComponentManager::grouped_call(u32 flag, const Groups &groups)
{
    if (m_is_editing)
        return;
    const char *name = scd::flag_name(flag);
    const u32 key = scd::key_of(name);
    for (const auto &group : groups) {
        const ScriptType *type = script_type(group.key);
        if (!type || !(type->flags & flag))
            continue;
        i32 top;
        if (!begin_call(type->function(key), 1, name, top))
            continue;
        push_instance_list(group.value);
        finish_call(top, 0);
    }
}

// --- Instances and their scripts -----------------------------------------------------------------------------------

void ScriptComponentManager::group_entity(Entity entity, u64 id, Array<InstancePair> &out_pairs) const
{
    for (u32 i = first_instance(entity); i != 0; i = m_next[i])
        if (m_script_id[i] == id)
            out_pairs.push_back({entity, m_id[i]});
}

// Instances without a script are left out. Loading and script changes cannot happen during this
// walk, as it runs no Lua; the groups are a snapshot that later callbacks do not alter.
void ScriptComponentManager::group_instances(const Entity *entities, u32 count, Groups &groups) const
{
    for (u32 e = 0; e < count; ++e)
        for (u32 i = first_instance(entities[e]); i != 0; i = m_next[i])
            if (m_script_id[i] != 0)
                groups.get_or_insert(m_script_id[i]).push_back({entities[e], m_id[i]});
}

// Removes one entry, not all of them: the list holds the entity once per instance that uses the
// script. Taking 7 out of {7, 9, 7} leaves {9, 7}, with the order of the rest kept. An unknown
// script or entity changes nothing.
void ScriptComponentManager::remove_entity_from_script(u64 id, Entity entity)
{
    const u32 slot = m_scripts.find(id);
    if (slot == m_scripts.END)
        return;
    Array<u32> &entities = m_scripts.value(slot).entities;
    for (u32 i = 0; i < entities.size(); ++i) {
        if (entities[i] != entity)
            continue;
        for (u32 j = i + 1; j < entities.size(); ++j)
            entities[j - 1] = entities[j];
        entities.pop_back();
        return;
    }
}

void ScriptComponentManager::release_entity_scripts(Entity entity, Groups &groups)
{
    for (u32 i = first_instance(entity); i != 0; i = m_next[i]) {
        const u64 id = m_script_id[i];
        if (id == 0)
            continue;
        groups.get_or_insert(id).push_back({entity, m_id[i]});
        remove_entity_from_script(id, entity);
        // With the id at 0, on_destroy returns early for this instance, so it is not taken off the
        // list again and gets no second "unspawned".
        set_script_id(i, 0);
    }
}

// Takes off the old script, then sets the new one; a null or empty name stops after the first
// half. spawn passes notify = false because on_spawn_complete later sends "spawned" for the whole
// batch.
void ScriptComponentManager::set_script(u32 instance, const char *name, bool notify)
{
    // Entity and id together identify the instance across Lua calls, which the instance number
    // does not; lookup below turns them back into a number.
    const Entity entity = m_entity[instance];
    const u32 id_in_entity = m_id[instance];
    const u64 old = m_script_id[instance];
    if (old != 0) {
        TempAllocator temp;
        Groups groups(temp);
        if (notify)
            group_entity(entity, old, groups.get_or_insert(old));
        // Taken off before Lua runs: a callback that destroys the entity must not take it off a second time.
        remove_entity_from_script(old, entity);
        // Cleared before "unspawned" runs, so a callback that asks for the script or sends a
        // message finds the instance without one. With notify off, groups is empty and no call is
        // made.
        set_script_id(instance, 0);
        grouped_call(ScriptType::UNSPAWNED, groups);
    }
    if (!name || !*name)
        return;
    const u64 id = find_or_load_script(name);
    // Lua ran ("unspawned", the module's body, "world_created"): the instance may have gone or moved.
    instance = lookup(entity, id_in_entity);
    if (instance == 0)
        return;
    const u64 current = m_script_id[instance];
    if (current != 0) {
        // A callback gave it a script meanwhile; the one set last wins.
        remove_entity_from_script(current, entity);
    }
    set_script_id(instance, id);
    // The find cannot miss: find_or_load_script leaves an entry under the id it returns, even when
    // the module failed to load.
    m_scripts.value(m_scripts.find(id)).entities.push_back(entity);
    if (notify) {
        TempAllocator temp;
        Groups groups(temp);
        group_entity(entity, id, groups.get_or_insert(id));
        grouped_call(ScriptType::SPAWNED, groups);
    }
}

// A name is loaded once. A refused or failed module is stored as well, without functions, so later
// instances that name it neither run require nor report again.
u64 ScriptComponentManager::find_or_load_script(const char *name)
{
    for (const auto &entry : m_scripts)
        if (std::strcmp(entry.value.name.c_str(), name) == 0)
            return entry.key;

    const u64 id = IdString64(name).id;
    // Loaded into a local and not straight into m_scripts, since the module's body may itself add
    // scripts and move the map's entries during the load.
    ScriptType loaded(m_allocator);
    loaded.id = id;
    loaded.name.assign(name);
    if (scd::forbidden_module_name(name)) {
        log_error(scd::CATEGORY, format_message("Script module `%s` refused: a module name may not hold \"..\", "
                                                "\"/\" or \"\\\"; its instances get no calls",
                                                name));
    } else {
        load_module(name, loaded);
    }

    // The module's own body may have set its script already (a load within the load): the first entry stays.
    if (m_scripts.find(id) != m_scripts.END) {
        // The local's registry references belong to nobody else, so they are given back here;
        // otherwise they would stay in the registry unreachable.
        release_references(loaded);
        return id;
    }
    ScriptType &stored = m_scripts.get_or_insert(id);
    stored.id = id;
    stored.component_reference = loaded.component_reference;
    stored.flags = loaded.flags;
    // The swaps hand the references over to the stored entry, which from here on is the one that
    // must release them.
    stored.name.swap(loaded.name);
    stored.keys.swap(loaded.keys);
    stored.references.swap(loaded.references);

    // Comes after the entry is complete, so a "world_created" that sets this same script finds it
    // and does not load it again. stored is not touched after the call, which may have moved it.
    if (stored.flags & ScriptType::WORLD_CREATED) {
        i32 top;
        if (begin_call(stored.function(scd::key_of("world_created")), 0, "world_created", top))
            finish_call(top, 0);
    }
    return id;
}

// Leaves out_type without functions when anything fails, and brings the stack back to where it was
// before the name was pushed.
void ScriptComponentManager::load_module(const char *name, ScriptType &out_type)
{
    if (!lua_checkstack(m_state, i32(scd::CALL_SLOTS))) {
        report_no_room("require", 1);
        return;
    }
    LuaStack window = LuaStack::from_top(m_state);
    lua_pushstring(m_state, name);
    // The module's body is script code like any callback and may destroy entities, so compaction
    // has to be held off during require too.
    ++m_call_depth;
    const LuaStack result = m_environment->call_global("require", false, window);
    --m_call_depth;
    // A failed require has been reported with its error; reading a field of its error value would be meaningless.
    if (!result.error) {
        bool found = false;
        if (lua_gettop(m_state) > window.base && lua_istable(m_state, -1) && lua_checkstack(m_state, 4)) {
            // Raw: a metatable's __index would run script code outside any protected call.
            lua_pushliteral(m_state, "component");
            lua_rawget(m_state, -2);
            if (lua_istable(m_state, -1)) {
                // Passed as an absolute index: the pushes inside would make a negative one point
                // at something else.
                load_component_table(out_type, lua_gettop(m_state));
                found = true;
            }
        }
        if (!found)
            log_error(scd::CATEGORY, format_message("Script module `%s` has no \"component\" table; its instances get "
                                                    "no calls",
                                                    name));
    }
    lua_settop(m_state, window.base);
}

// Keeps a reference to every named field's value without checking that it is a function; a value
// that cannot be called shows up as an error of the protected call.
void ScriptComponentManager::load_component_table(ScriptType &type, i32 table)
{
    lua_pushvalue(m_state, table);
    type.component_reference = luaL_ref(m_state, LUA_REGISTRYINDEX);
    const u32 name_key = scd::key_of("name");
    const LuaStack reader{m_state, 0, 0};
    lua_pushnil(m_state);
    while (lua_next(m_state, table) != 0) {
        // Only strings and id values name functions; other keys (numbers, tables, ...) have no name to call.
        if (reader.is_id_key(-2)) {
            const u32 key = reader.read_id_string32(-2);
            if (key != name_key) {
                // luaL_ref pops what it stores, so it gets a copy. The pop below then removes the
                // value and leaves the key, which lua_next needs to go on.
                lua_pushvalue(m_state, -1);
                type.keys.push_back(key);
                type.references.push_back(luaL_ref(m_state, LUA_REGISTRYINDEX));
            }
        }
        lua_pop(m_state, 1);
    }
    // Runs after the traversal, when all keys are known, and turns the presence of the names into
    // the bits that events test.
    for (const scd::FlaggedFunction &f : scd::FLAGGED)
        if (type.function(scd::key_of(f.name)) != -1)
            type.flags |= f.flag;
}

// --- Component manager operations --------------------------------------------------------------------------------

void ScriptComponentManager::entity_destroyed(ComponentManager *manager, Entity entity)
{
    // The cast holds because on_create registers this callback under the id this manager was
    // given.
    static_cast<ScriptComponentManager *>(manager)->on_entity_destroyed(entity);
}

void ScriptComponentManager::on_entity_destroyed(Entity entity)
{
    // If a Lua call is running, the dead instances stay in place after this and can be collected
    // by a later destruction made outside any call.
    destroy_all(entity);
    // Compaction moves instances: not while a Lua call below holds instance numbers.
    if (m_call_depth == 0) {
        collect_dead_instances();
        gc_step();
    }
}

// Sends one "unspawned" per script that lists all the entity's instances together, instead of one
// per instance, and does so while the instances still exist. The base class removes them
// afterwards.
void ScriptComponentManager::destroy_all(Entity entity)
{
    {
        TempAllocator temp;
        Groups groups(temp);
        release_entity_scripts(entity, groups);
        grouped_call(ScriptType::UNSPAWNED, groups);
    }
    MultiInstanceComponentManager::destroy_all(entity);
}

void ScriptComponentManager::on_create(u32 instance)
{
    // The slot may hold an id left from earlier use of the memory, which would count as a script
    // that never listed this entity.
    set_script_id(instance, 0);
    if (EntityManager *entities = entity_manager())
        entities->add_destroy_callback(m_entity[instance], m_manager_id, &ScriptComponentManager::entity_destroyed);
}

// For instances destroyed one at a time. If an entity's ids 1 and 2 share a script and go one
// after the other, the first call lists both and the second lists the one that is left.
void ScriptComponentManager::on_destroy(u32 instance)
{
    const u64 id = m_script_id[instance];
    if (id == 0)
        return;
    const Entity entity = m_entity[instance];
    TempAllocator temp;
    Groups groups(temp);
    // Every instance of the entity that uses the script is listed, the one going included.
    group_entity(entity, id, groups.get_or_insert(id));
    remove_entity_from_script(id, entity);
    set_script_id(instance, 0);
    // The bookkeeping above is done either way; just the call depends on a usable state.
    if (lua_usable())
        grouped_call(ScriptType::UNSPAWNED, groups);
}

void ScriptComponentManager::move_instance_data(u32 to, u32 from)
{
    m_script_id[to] = m_script_id[from];
    // The vacated slot must not keep the id, or the script would appear to have one more instance
    // than its entity list says.
    m_script_id[from] = 0;
    ++m_listed_version;
}

void ScriptComponentManager::relocate_instance_data(void *area, u32, u32 count)
{
    u64 *ids = static_cast<u64 *>(area);
    // The first area is given while m_script_id is still null; with count 0 there is nothing to
    // copy and memcpy must not see the null pointer.
    if (count)
        std::memcpy(ids, m_script_id, u64(count) * sizeof(u64));
    m_script_id = ids;
    ++m_listed_version;
}

// Creates instances one by one from packed names. Damaged data ends the batch: instances already
// made stay, the remaining ones are not created. Null data counts as 0 bytes and is reported at
// the first instance.
void ScriptComponentManager::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids,
                                   const void *data, u32 data_size)
{
    const char *at = static_cast<const char *>(data);
    u32 left = data ? data_size : 0;
    for (u32 i = 0; i < count; ++i) {
        // The search is bounded by the bytes left, so a name without its terminator cannot lead
        // past the end of the data.
        const void *end = left ? std::memchr(at, '\0', left) : nullptr;
        if (!end) {
            log_error(scd::CATEGORY, format_message("Spawn data of \"script\" is damaged at instance %u of %u: no "
                                                    "terminated module name within its %u bytes",
                                                    i, count, data_size));
            return;
        }
        const u32 length = u32(static_cast<const char *>(end) - at);
        const u32 instance = create(entities[entity_indices[i]], ids[i]);
        set_script(instance, at, false);
        // The stride leaves at least the terminator and is a multiple of 4: length 2 gives 0 + 4 =
        // 4, length 3 gives 4 + 4 = 8, length 4 gives 4 + 4 = 8.
        const u32 stride = ((length + 1) & ~3u) + 4;
        // The last name may come without its full padding; clamping keeps left from wrapping
        // around to a huge unsigned number.
        const u32 step = stride < left ? stride : left;
        at += step;
        left -= step;
    }
}

// Each script with "set_parent" gets the whole batch, not just its own entities, because the
// parents are indices into that batch. The groups serve to find which scripts take part; their
// pairs are not passed.
void ScriptComponentManager::on_entities_spawned(const Entity *entities, u32 count, const u32 *parents)
{
    TempAllocator2048 temp;
    Groups groups(temp);
    group_instances(entities, count, groups);
    const u32 key = scd::key_of("set_parent");
    for (const auto &group : groups) {
        const ScriptType *type = script_type(group.key);
        if (!type || !(type->flags & ScriptType::SET_PARENT))
            continue;
        i32 top;
        if (!begin_call(type->function(key), 2, "set_parent", top))
            continue;
        lua_createtable(m_state, i32(count), 0);
        for (u32 i = 0; i < count; ++i) {
            scd::push_entity(m_state, entities[i]);
            lua_rawseti(m_state, -2, i32(i + 1));
        }
        lua_createtable(m_state, i32(count), 0);
        for (u32 i = 0; i < count; ++i) {
            // An entity without a parent gets false, as nil would leave a hole and the two tables
            // must match index by index. Other indices are shifted from this code's counting from
            // 0 to the scripts' own.
            if (!parents || parents[i] == 0xffffffffu)
                lua_pushboolean(m_state, 0);
            else
                lua_pushinteger(m_state, lua_Integer(parents[i]) + script_index_offset());
            lua_rawseti(m_state, -2, i32(i + 1));
        }
        finish_call(top, 0);
    }
}

void ScriptComponentManager::on_spawn_complete(const Entity *entities, u32 count)
{
    TempAllocator2048 temp;
    Groups groups(temp);
    group_instances(entities, count, groups);
    grouped_call(ScriptType::SPAWNED, groups);
}

// A string under "script" changes the script; another type under that key is forwarded like any
// property. Without a script or without a "set_property" function the value is dropped silently.
void ScriptComponentManager::set_property(u32 instance, u32 key, const PropertyValue &value)
{
    if (!instance_in_use(instance))
        return;
    if (key == scd::script_key() && value.type == PropertyType::String) {
        set_script(instance, value.text, true);
        return;
    }
    const i32 function = function_of(m_script_id[instance], scd::key_of("set_property"));
    if (function == -1)
        return;
    // Counts the key and the value's parts; the instance list is added below. An array of 3 floats
    // gives 1 + 3, and + 1 makes 5. None passes no value after the key.
    u32 values = 1;
    if (value.type == PropertyType::Bool || value.type == PropertyType::Float || value.type == PropertyType::String)
        values += 1;
    else if (value.type == PropertyType::FloatArray)
        values += value.count;
    i32 top;
    if (!begin_call(function, values + 1, "set_property", top))
        return;
    TempAllocator temp;
    Array<InstancePair> pair(temp);
    pair.push_back({m_entity[instance], m_id[instance]});
    push_instance_list(pair);
    // The key as the signed number scripts compare with their own keys.
    lua_pushinteger(m_state, lua_Integer(i32(key)));
    switch (value.type) {
    case PropertyType::None: break;
    case PropertyType::Bool: lua_pushboolean(m_state, value.bits != 0); break;
    case PropertyType::Float: lua_pushnumber(m_state, value.number); break;
    case PropertyType::String: lua_pushstring(m_state, value.text ? value.text : ""); break;
    // The floats become separate arguments rather than a table, so the script's function receives
    // them as varargs.
    case PropertyType::FloatArray:
        for (u32 i = 0; i < value.count; ++i)
            lua_pushnumber(m_state, value.floats[i]);
        break;
    }
    finish_call(top, 0);
}

PropertyValue ScriptComponentManager::get_property(u32 instance, u32 key, Allocator &)
{
    if (key != scd::script_key() || !instance_in_use(instance))
        return PropertyValue::none();
    const ScriptType *type = script_type(m_script_id[instance]);
    return PropertyValue::string(type ? type->name.c_str() : "");
}

// --- Script operations -------------------------------------------------------------------------------------------

void ScriptComponentManager::entities_with_script(const char *name, Array<u32> &out_entities)
{
    const ScriptType *type = script_type(IdString64(name ? name : "").id);
    if (!type)
        return;
    for (u32 entity : type->entities)
        out_entities.push_back(entity);
}

void ScriptComponentManager::instance_ids_with_script(const char *name, Entity entity, Array<u32> &out_ids)
{
    const u64 id = IdString64(name ? name : "").id;
    // Instances without a script carry id 0; the extra test keeps a name whose id is 0 from
    // matching them.
    for (u32 i = first_instance(entity); i != 0; i = m_next[i])
        if (m_script_id[i] == id && id != 0)
            out_ids.push_back(m_id[i]);
}

void ScriptComponentManager::call_groups(u32 message, const Groups &groups, u32 argument_count)
{
    char what[24];
    // Messages are known by number here, so error texts show that instead of a name: 4 + 8 + 1
    // characters and the terminator fit the 24 bytes.
    std::snprintf(what, sizeof what, "#ID[%08x]", message);
    for (const auto &group : groups) {
        i32 top;
        if (!begin_call(function_of(group.key, message), argument_count + 1, what, top))
            continue;
        push_instance_list(group.value);
        finish_call(top, argument_count);
    }
}

void ScriptComponentManager::dispatch(u32 message, const Entity *entities, const u32 *ids, u32 count,
                                      u32 argument_count)
{
    argument_count = available_arguments(argument_count);
    TempAllocator2048 temp;
    Groups groups(temp);
    for (u32 i = 0; i < count; ++i) {
        // Pairs that no longer exist are skipped at this point. One destroyed by a callback during
        // the calls below is still in its group's list, so scripts may be handed an instance that
        // has just gone.
        const u32 instance = lookup(entities[i], ids[i]);
        if (instance != 0 && m_script_id[instance] != 0)
            groups.get_or_insert(m_script_id[instance]).push_back({entities[i], ids[i]});
    }
    call_groups(message, groups, argument_count);
}

void ScriptComponentManager::list_script_instances(const ScriptType &type, Array<u32> &out_pairs) const
{
    TempAllocator2048 temp;
    HashMap<u32, u32, U32PlainKeyHash> walked(temp);
    out_pairs.clear();
    if (out_pairs.capacity() < type.entities.size() * 2)
        out_pairs.set_capacity(type.entities.size() * 2);
    for (Entity entity : type.entities) {
        const u32 before = out_pairs.size();
        for (u32 i = first_instance(entity); i != 0; i = m_next[i]) {
            if (m_script_id[i] == type.id) {
                out_pairs.push_back(entity);
                out_pairs.push_back(m_id[i]);
            }
        }
        // An entity is listed once per instance that uses the script, and one walk finds them all: each instance
        // gets the message once.
        if (out_pairs.size() - before > 2) {
            if (walked.find(entity) != walked.END)
                out_pairs.resize(before);
            else
                walked.get_or_insert(entity) = 1;
        }
    }
}

void ScriptComponentManager::refresh_listed(ScriptType &type)
{
    list_script_instances(type, type.listed);
    // Set before the raw values are tried: the plain list is current even when those cannot be
    // made, and push_listed then uses it alone.
    type.listed_version = m_listed_version;
    type.listed_values.clear();
    // The layout is tested on first use and the answer kept for the life of the component.
    if (m_raw_lists == 0) {
        // Entity values are below 2^34: they share the segment of address 0.
        m_raw_lists = luajit_layout::layout_verified(m_state) ? 1 : 2;
        if (m_raw_lists == 1)
            m_entity_values.learn(m_state, entity_script_value(0));
    }
    if (m_raw_lists != 1)
        return;
    const u32 n = type.listed.size();
    type.listed_values.resize(n);
    u64 *values = type.listed_values.data();
    for (u32 i = 0; i < n; i += 2) {
        if (!m_entity_values.encode(entity_script_value(type.listed[i]), values[i])) {
            // One value that cannot be encoded discards them all, since push_listed needs either a
            // complete set or none.
            type.listed_values.clear();
            return;
        }
        // LuaJIT stores a number as the bits of its double, and a double holds any 32-bit id
        // exactly.
        const f64 id = f64(type.listed[i + 1]);
        std::memcpy(&values[i + 1], &id, 8);
    }
}

void ScriptComponentManager::push_listed(const Array<u32> &pairs, const Array<u64> &values)
{
    const u32 n = pairs.size();
    lua_createtable(m_state, i32(n), 0);
    // Sizes that differ mean there are no raw values for this list. If the fill declines, the same
    // table is filled through the C API instead.
    if (values.size() == n && luajit_layout::fill_new_array(m_state, -1, values.data(), n))
        return;
    for (u32 i = 0; i < n; i += 2) {
        scd::push_entity(m_state, pairs[i]);
        lua_rawseti(m_state, -2, i32(i + 1));
        lua_pushinteger(m_state, lua_Integer(pairs[i + 1]));
        lua_rawseti(m_state, -2, i32(i + 2));
    }
}

// Reaches scripts that have instances, each with one list of them all, unlike broadcast, which
// also calls scripts nobody uses and passes no list.
void ScriptComponentManager::dispatch_all(u32 message, u32 argument_count)
{
    argument_count = available_arguments(argument_count);
    // Every list is gathered before the first call. Lists are kept between calls and rebuilt only after their
    // instances changed; a dispatch_all made from a callback of another one gathers stale lists apart, as the
    // outer one still has calls to make with the kept ones.
    TempAllocator2048 temp;
    Array<u64> ids(temp);
    HashMap<u64, Array<u32>> apart(temp);
    for (auto &entry : m_scripts) {
        ScriptType &type = entry.value;
        if (type.entities.empty() && m_dispatch_all_depth == 0 && type.listed.capacity() != 0) {
            // Nobody uses the script any more: its kept list need not hold the memory of its busiest time.
            type.listed.set_capacity(0);
            type.listed_values.set_capacity(0);
            // The component's version starts at 1 and only rises, so 0 marks the list as stale and
            // the next use rebuilds it.
            type.listed_version = 0;
        }
        if (type.function(message) == -1 || type.entities.empty())
            continue;
        ids.push_back(type.id);
        // A current list serves a nested dispatch_all as well; sharing it is fine because nobody
        // rewrites it while the depth is above 0.
        if (type.listed_version == m_listed_version)
            continue;
        if (m_dispatch_all_depth == 0)
            refresh_listed(type);
        else
            list_script_instances(type, apart.get_or_insert(type.id));
    }
    char what[24];
    std::snprintf(what, sizeof what, "#ID[%08x]", message);
    const Array<u64> no_values(temp);
    ++m_dispatch_all_depth;
    for (u64 id : ids) {
        // Looked up by id in each round, as the previous script's callback may have loaded a
        // module and moved the entries.
        const ScriptType *type = script_type(id);
        i32 top;
        if (!begin_call(type->function(message), argument_count + 1, what, top))
            continue;
        const u32 slot = apart.find(id);
        if (slot != apart.END)
            push_listed(apart.value(slot), no_values);
        else
            push_listed(type->listed, type->listed_values);
        finish_call(top, argument_count);
    }
    --m_dispatch_all_depth;
}

// Calls the function once per script, with the world and the arguments. Does the work of
// begin_call and finish_call itself to share the pushes between scripts.
void ScriptComponentManager::broadcast(u32 message, u32 argument_count)
{
    argument_count = available_arguments(argument_count);
    // Copied before any call, because callbacks may add to m_scripts. The references stay good
    // meanwhile: stored ones are released in the destructor.
    TempAllocator temp;
    Array<i32> functions(temp);
    for (const auto &entry : m_scripts) {
        const i32 function = entry.value.function(message);
        if (function != -1)
            functions.push_back(function);
    }
    if (functions.empty())
        return;
    const i32 top = lua_gettop(m_state);
    if (argument_count > scd::MAX_CALL_VALUES || !lua_checkstack(m_state, i32(argument_count + scd::CALL_SLOTS))) {
        char what[24];
        std::snprintf(what, sizeof what, "#ID[%08x]", message);
        report_no_room(what, argument_count);
        return;
    }
    // One message reaches many scripts: the world and the message handler are pushed once and copied into each
    // protected call, which is otherwise what pcall_with_traceback makes of it.
    push_cached_userdata(m_state, m_world, "World");
    lua_rawgeti(m_state, LUA_REGISTRYINDEX, m_environment->error_handler_ref());
    const i32 world = top + 1, handler = top + 2;
    // The slot may belong to a script call further out, which made this broadcast. It is put back
    // right after each call, before result goes out of scope and leaves the slot pointing at
    // nothing.
    void *outer = thread_context_is_set(SCRIPT_CALL_CONTEXT_SLOT) ? thread_context_get(SCRIPT_CALL_CONTEXT_SLOT)
                                                                  : nullptr;
    ++m_call_depth;
    for (i32 function : functions) {
        LuaStack result{m_state, handler, 0};
        thread_context_set(SCRIPT_CALL_CONTEXT_SLOT, &result);
        lua_rawgeti(m_state, LUA_REGISTRYINDEX, function);
        lua_pushvalue(m_state, world);
        for (u32 k = 0; k < argument_count; ++k)
            lua_pushvalue(m_state, top - i32(argument_count) + 1 + i32(k));
        const i32 status = lua_pcall(m_state, i32(argument_count) + 1, 0, handler);
        thread_context_set(SCRIPT_CALL_CONTEXT_SLOT, outer);
        if (status != 0) {
            result.error = 1;
            m_environment->report_error(result);
        }
        // Drops an error value but keeps the world at top + 1 and the handler at top + 2 for the
        // next script.
        lua_settop(m_state, handler);
    }
    --m_call_depth;
    lua_settop(m_state, top);
}

} // namespace ironfern
