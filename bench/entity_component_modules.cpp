// Two of the entity component script bindings, in one run of the script-binding harness
// (support/script_binding_bench.h). ScriptComponent.broadcast of one message with two arguments to the scripts of 100
// entities (100 script modules, one instance each: 100 protected handler calls per broadcast) next to a LuaJIT loop
// calling the same 100 handlers directly with the same arguments; AnimationStateMachineComponent.set_variable next to
// the empty lua_CFunction called with the same arguments. Goals: the broadcast within 1.5x of the Lua loop (compare
// their two lines), the setter within 2x of the empty call.
#include "animation/animation_state_machine.h"
#include "animation/bones_resource.h"
#include "foundation/id_string.h"
#include "support/script_binding_bench.h"
#include "writers/state_machine_writer.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using ironfern::IdString32;
using ironfern::IdString64;
using ironfern::u32;
using ironfern::u64;
using ironfern::u8;

const u64 LUA_TYPE = 0xa14e8dfa2cd117e2ull;
const u32 SCRIPTS = 100;

std::vector<u8> lua_resource(const std::string &text)
{
    std::vector<u8> bytes(8, 0);
    const u32 size = u32(text.size());
    std::memcpy(bytes.data(), &size, 4);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<bench_support::BenchResource> resources;
    for (u32 k = 1; k <= SCRIPTS; ++k) {
        const std::string name = "bench_script_" + std::to_string(k);
        resources.push_back({LUA_TYPE, IdString64(name.c_str()).id,
                             lua_resource("local n = 0 return { component = { ping = function(world, a, b) "
                                          "n = n + a + b end } }")});
    }
    const u32 bones[] = {1, 1, IdString32("root").id, 1};
    std::vector<u8> bone_bytes(sizeof bones);
    std::memcpy(bone_bytes.data(), bones, sizeof bones);
    resources.push_back({ironfern::BonesResource::RESOURCE_TYPE, IdString64("bench/bones").id, bone_bytes});
    ironfern::test::StateMachineDesc machine;
    machine.layers = {{{ironfern::test::StateMachineStateDesc{}}, 0}};
    machine.variable_names = {IdString32("speed").id, IdString32("lean").id};
    machine.variable_defaults = {1.0f, 0.5f};
    resources.push_back({ironfern::AnimationStateMachine::RESOURCE_TYPE, IdString64("bench/machine").id,
                         ironfern::test::write_state_machine(machine)});

    const char *setup = R"(
        local EntityManager, ScriptComponent = ironfern.EntityManager, ironfern.ScriptComponent
        local AnimationStateMachineComponent = ironfern.AnimationStateMachineComponent
        w = ironfern.Application.new_world()
        sc = EntityManager.script_component(w)
        handlers = {}
        for k = 1, 100 do
            local name = 'bench_script_' .. k
            local e = EntityManager.create(w)
            ScriptComponent.set_property(sc, ScriptComponent.create(sc, e), 'script', name)
            -- The module the component required: the same handler functions.
            handlers[k] = require(name).component.ping
        end
        asmc = EntityManager.animation_state_machine_component(w)
        e = EntityManager.create(w)
        local i = AnimationStateMachineComponent.create(asmc, e)
        AnimationStateMachineComponent.set_property(asmc, i, 'bones', 'bench/bones')
        AnimationStateMachineComponent.set_property(asmc, i, 'state_machine', 'bench/machine')
        local v = AnimationStateMachineComponent.find_variable(asmc, e, 'lean')
        if v ~= 2 then error('the bench state machine has no variable lean') end
        local empty, broadcast, set_variable = empty, ScriptComponent.broadcast, AnimationStateMachineComponent.set_variable
        batches = {
            empty = function() for i = 1, 1000 do empty(asmc, e, 2, 0.25) end end,
            set_variable = function() for i = 1, 1000 do set_variable(asmc, e, 2, 0.25) end end,
            broadcast = function() for i = 1, 1000 do broadcast(sc, 'ping', 1, 2) end end,
            lua_loop = function()
                for i = 1, 1000 do for k = 1, 100 do handlers[k](w, 1, 2) end end
            end,
        })";
    return bench_support::run_script_binding_bench(
        argc, argv, resources, setup,
        {{"lua/AnimationStateMachineComponent.set_variable", "set_variable", false},
         {"lua/ScriptComponent.broadcast to 100 scripts, 2 arguments", "broadcast", false},
         {"lua/the same 100 handlers called from a Lua loop", "lua_loop", false}});
}
