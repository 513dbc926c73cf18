/*
 * Answers script queries about display adapters by narrowing in steps: adapters fetches the list
 * through the host kept in upvalue 1, adapter_argument picks an entry with script argument 1, and
 * output_argument picks one of its outputs with argument 2. A null from an earlier step passes
 * through the later ones, so a binding tests only the last pointer it gets. Every call walks from
 * the host again and keeps nothing for the next.
 */
#include "script_api/display_adapter_module.h"

#include "plugin/application_host.h"
#include "render/render_interface.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <lua.hpp>

namespace ironfern {
namespace display_adapter_module {

const char M[] = "DisplayAdapter";

const DisplayAdapterList *adapters(lua_State *state)
{
    ApplicationHost *host = static_cast<ApplicationHost *>(lua_touserdata(state, lua_upvalueindex(1)));
    RenderInterface *render_interface = host ? host->render_interface() : nullptr;
    return render_interface ? &render_interface->display_adapters() : nullptr;
}

// The engine index of the script index at index when it is below count.
bool index_argument(lua_State *state, i32 index, u32 count, u32 &out)
{
    // With an offset of 1 and a count of 2, script index 2 gives 1 and passes, while 3 gives 2 and
    // 0 gives -1, both refused. The negated test below also turns away NaN, which would slip past
    // a plain number < 0.0.
    const lua_Number number = lua_tonumber(state, index) - lua_Number(script_index_offset());
    if (!(number >= 0.0) || number >= lua_Number(count))
        return false;
    out = u32(number);
    return true;
}

const DisplayAdapterInfo *adapter_argument(lua_State *state)
{
    const DisplayAdapterList *list = adapters(state);
    u32 adapter = 0;
    return list && index_argument(state, 1, list->size(), adapter) ? &(*list)[adapter] : nullptr;
}

const DisplayOutputModes *output_argument(lua_State *state)
{
    const DisplayAdapterInfo *adapter = adapter_argument(state);
    u32 output = 0;
    return adapter && index_argument(state, 2, adapter->outputs.size(), output) ? &adapter->outputs[output] : nullptr;
}

int num_adapters(lua_State *state)
{
    const DisplayAdapterList *list = adapters(state);
    // A missing list still gives a result here, 0, so a script can loop up to the count without
    // testing for nil.
    lua_pushinteger(state, list ? lua_Integer(list->size()) : 0);
    return 1;
}

int num_outputs(lua_State *state)
{
    const DisplayAdapterInfo *adapter = adapter_argument(state);
    if (!adapter)
        return 0;
    lua_pushinteger(state, lua_Integer(adapter->outputs.size()));
    return 1;
}

int num_modes(lua_State *state)
{
    const DisplayOutputModes *modes = output_argument(state);
    if (!modes)
        return 0;
    lua_pushinteger(state, lua_Integer(modes->size()));
    return 1;
}

int name(lua_State *state)
{
    const DisplayAdapterInfo *adapter = adapter_argument(state);
    if (!adapter)
        return 0;
    lua_pushstring(state, adapter->name.size() ? adapter->name.c_str() : "");
    return 1;
}

int mode(lua_State *state)
{
    const DisplayOutputModes *modes = output_argument(state);
    u32 mode = 0;
    if (!modes || !index_argument(state, 3, modes->size(), mode))
        return 0;
    lua_pushinteger(state, lua_Integer((*modes)[mode].width));
    lua_pushinteger(state, lua_Integer((*modes)[mode].height));
    return 2;
}

} // namespace display_adapter_module

void register_display_adapter_module(lua_State *state, ApplicationHost &host)
{
    namespace da = display_adapter_module;
    static const ScriptFunctionEntry functions[] = {{"num_adapters", da::num_adapters},
                                                    {"num_outputs", da::num_outputs},
                                                    {"num_modes", da::num_modes},
                                                    {"name", da::name},
                                                    {"mode", da::mode}};
    // The host pointer passed along here is what adapters reads back from upvalue 1; a function
    // registered without it would find no list.
    for (const ScriptFunctionEntry &entry : functions)
        register_script_function(state, da::M, entry.name, entry.function, &host);
}

} // namespace ironfern
