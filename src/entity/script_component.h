// What scripts and plug-ins call of a world's "script" component: the entities and instances that use a script
// module, and messages sent to some instances, to every instance or once to every script that handles them. The
// world holds the one implementation (ScriptComponentManager); callers never own it. Main thread only, in the Lua
// state of the world's environment. Messages are IdString32 values; argument_count names the values on top of the
// Lua stack that every call receives after its fixed arguments (the caller pushed them and removes them). Nothing
// is reported here: an unknown name or message, or a stale (entity, id) pair, makes no call.
#pragma once

#include "entity/multi_instance_component_manager.h"
#include "foundation/array.h"

namespace ironfern {

class ScriptComponent : public MultiInstanceComponentManager {
public:
    // Appends the entities that use the script name, once per instance, in the order the script was set.
    virtual void entities_with_script(const char *name, Array<u32> &out_entities) = 0;
    // Appends the ids of the entity's instances that use the script name, newest instance first.
    virtual void instance_ids_with_script(const char *name, Entity entity, Array<u32> &out_ids) = 0;
    // message(world, {entity, id, ...}, arguments...) once per script among the listed instances.
    virtual void dispatch(u32 message, const Entity *entities, const u32 *ids, u32 count, u32 argument_count) = 0;
    // message(world, every instance of the script, arguments...) once per script that has the message.
    virtual void dispatch_all(u32 message, u32 argument_count) = 0;
    // message(world, arguments...) once per script that has the message.
    virtual void broadcast(u32 message, u32 argument_count) = 0;
    // Does nothing.
    virtual void reserved() = 0;
    // While editing, "spawned" and "unspawned" are not called.
    virtual void set_is_editing(bool is_editing) = 0;

protected:
    ScriptComponent(const char *name, Allocator &backing) : MultiInstanceComponentManager(name, backing) {}
};

} // namespace ironfern
