// A world's "script" component: each instance names a Lua module, required once per world; every field of its
// "component" table (but "name") is kept as a registry reference and called by its name with the world's userdata
// and batched instance lists {entity, id, ...}: "world_created", "set_parent", "spawned", "unspawned",
// "set_property", "world_destroyed" and any message sent through dispatch and broadcast.
// The world makes it with its LuaEnvironment and destroys it; every reference is released then. Main thread only.
// Failure: script errors reach the environment's error callback and change nothing here; a module whose require
// fails, that has no "component" table or whose name holds "..", "/" or "\" is reported once ("ScriptComponent")
// and its instances keep a script without functions.
#pragma once

#include "entity/script_component.h"
#include "foundation/dynamic_string.h"
#include "foundation/hash_map.h"
#include "script/luajit_layout.h"

struct lua_State;

namespace ironfern {

class LuaEnvironment;
class World;

// One module loaded by a component. Its arrays use the component's allocator.
struct ScriptType {
    static constexpr u32 SPAWNED = 0x02;
    static constexpr u32 UNSPAWNED = 0x04;
    static constexpr u32 WORLD_CREATED = 0x08;
    static constexpr u32 WORLD_DESTROYED = 0x10;
    static constexpr u32 SET_PARENT = 0x20;

    explicit ScriptType(Allocator &allocator)
        : name(allocator), entities(allocator), keys(allocator), references(allocator), listed(allocator),
          listed_values(allocator)
    {}

    // The registry reference of the field whose name has that IdString32, or -1.
    i32 function(u32 key) const;

    u64 id = 0;
    // -2 (none) when the module gave no "component" table.
    i32 component_reference = -2;
    u32 flags = 0;
    DynamicString name;
    // One entry per instance that uses the script, in the order the script was set.
    Array<u32> entities;
    // IdString32 of each field name and its value's registry reference, in table traversal order.
    Array<u32> keys;
    Array<i32> references;
    // What dispatch_all lists, kept between calls: entity, id, entity, id, ... and, when LuaJIT's layout is
    // verified, the same as raw Lua values ready to be copied into a new table. Current while listed_version equals
    // the component's version of its instances' scripts.
    Array<u32> listed;
    Array<u64> listed_values;
    u64 listed_version = 0;
};

class ScriptComponentManager : public ScriptComponent {
public:
    ScriptComponentManager(World &world, LuaEnvironment &environment, Allocator &backing);
    ~ScriptComponentManager() override;

    u32 component_type() const override { return m_type; }
    // "script" with a string sets the instance's script ("" removes it); anything else goes to its "set_property".
    void set_property(u32 instance, u32 key, const PropertyValue &value) override;
    // "script" gives the instance's script name ("" without one), lent by the component.
    PropertyValue get_property(u32 instance, u32 key, Allocator &data_allocator) override;
    // data: one NUL-terminated module name per instance, each padded to (length + 1) / 4 * 4 + 4 bytes.
    void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
               u32 data_size) override;
    void on_entities_spawned(const Entity *entities, u32 count, const u32 *parents) override;
    void on_spawn_complete(const Entity *entities, u32 count) override;
    // "unspawned" for the entity's scripted instances before they go.
    void destroy_all(Entity entity) override;

    void entities_with_script(const char *name, Array<u32> &out_entities) override;
    void instance_ids_with_script(const char *name, Entity entity, Array<u32> &out_ids) override;
    void dispatch(u32 message, const Entity *entities, const u32 *ids, u32 count, u32 argument_count) override;
    void dispatch_all(u32 message, u32 argument_count) override;
    void broadcast(u32 message, u32 argument_count) override;
    void reserved() override {}
    void set_is_editing(bool is_editing) override { m_is_editing = is_editing; }

    bool is_editing() const { return m_is_editing; }
    // The instance's script id (IdString64 of its name), 0 for none.
    u64 script_id(u32 instance) const { return instance_in_use(instance) ? m_script_id[instance] : 0; }
    const ScriptType *script_type(u64 id) const;
    u32 script_type_count() const { return m_scripts.size(); }

protected:
    void on_create(u32 instance) override;
    void on_destroy(u32 instance) override;
    void on_move(u32, u32) override {}
    void move_instance_data(u32 to, u32 from) override;
    u32 instance_data_size() const override { return 8; }
    void relocate_instance_data(void *area, u32 capacity, u32 count) override;

private:
    struct InstancePair {
        Entity entity;
        u32 id;
    };
    // Script id -> its instances, in the order collected.
    using Groups = HashMap<u64, Array<InstancePair>>;

    static void entity_destroyed(ComponentManager *manager, Entity entity);
    void on_entity_destroyed(Entity entity);
    // Takes the entity's instances off their scripts and groups them for "unspawned".
    void release_entity_scripts(Entity entity, Groups &groups);
    void set_script(u32 instance, const char *name, bool notify);
    u64 find_or_load_script(const char *name);
    void load_module(const char *name, ScriptType &out_type);
    void load_component_table(ScriptType &type, i32 table);
    void release_references(ScriptType &type);
    void remove_entity_from_script(u64 id, Entity entity);
    void group_instances(const Entity *entities, u32 count, Groups &groups) const;
    // Appends the entity's instances that use script id, newest first.
    void group_entity(Entity entity, u64 id, Array<InstancePair> &out_pairs) const;
    i32 function_of(u64 id, u32 key) const;
    bool lua_usable() const;

    // A call: begin_call remembers the top, makes room for values more, pushes the function and the world (false
    // and nothing pushed for an absent function or, reported as a script error, too little room); the caller
    // pushes its fixed arguments; finish_call copies the argument_count values below the remembered top, makes
    // the protected call and restores the top.
    bool begin_call(i32 function, u32 values, const char *what, i32 &out_top);
    void finish_call(i32 top, u32 argument_count);
    void report_no_room(const char *what, u32 values);
    u32 available_arguments(u32 argument_count) const;
    void push_instance_list(const Array<InstancePair> &pairs);
    // The instance list of entity/id pairs, from raw values when there is one per element.
    void push_listed(const Array<u32> &pairs, const Array<u64> &values);
    // Every instance {entity, id} of the script once, in the order dispatch_all lists them.
    void list_script_instances(const ScriptType &type, Array<u32> &out_pairs) const;
    void refresh_listed(ScriptType &type);
    // Stores an instance's script id; every change makes the kept lists stale.
    void set_script_id(u32 instance, u64 id)
    {
        m_script_id[instance] = id;
        ++m_listed_version;
    }
    // "spawned" or "unspawned" for each group whose script has it, unless editing.
    void grouped_call(u32 flag, const Groups &groups);
    // message(world, group's list, arguments...) for each group whose script has it.
    void call_groups(u32 message, const Groups &groups, u32 argument_count);

    World *m_world;
    LuaEnvironment *m_environment;
    lua_State *m_state;
    u32 m_type;
    u64 *m_script_id = nullptr;
    HashMap<u64, ScriptType> m_scripts;
    bool m_is_editing = false;
    u32 m_manager_id = 0;
    // Lua calls running now: instance numbers may not be compacted under them.
    u32 m_call_depth = 0;
    // Bumped whenever an instance's script or number changes: lists kept from an older version are stale.
    u64 m_listed_version = 1;
    // dispatch_all calls running now: their kept lists are not rebuilt under them.
    u32 m_dispatch_all_depth = 0;
    // 0 not yet known, 1 lists are copied raw into new tables, 2 they are pushed through the C API.
    u8 m_raw_lists = 0;
    luajit_layout::LightUserdataDecoder m_entity_values;
};

} // namespace ironfern
