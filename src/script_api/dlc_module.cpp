/*
 * Lets scripts start a content scan, poll it and fetch its records. Each binding asks dlc_list()
 * anew and copes with a null scanner by itself.
 */
#include "script_api/dlc_module.h"

#include "foundation/temp_allocator.h"
#include "resource/dlc_scanner.h"
#include "script/script_registration.h"

#include <lua.hpp>

namespace ironfern {
namespace dlc_module {

const char M[] = "DLC";

int scan_for_dlc(lua_State *)
{
    if (DlcList *list = dlc_list())
        list->start_scan();
    return 0;
}

int scan_done(lua_State *state)
{
    DlcList *list = dlc_list();
    // No scanner counts as done, otherwise a script polling for the end would wait forever.
    lua_pushboolean(state, !list || list->is_done());
    return 1;
}

int scan_result(lua_State *state)
{
    // The Lua table is built from this local array, not from the scanner's own list, which the
    // scan thread may still be filling.
    TempAllocator scratch;
    Array<DlcEntry> entries(scratch);
    if (DlcList *list = dlc_list())
        list->copy_result(entries);
    lua_createtable(state, i32(entries.size()), 0);
    for (u32 i = 0; i < entries.size(); ++i) {
        lua_createtable(state, 0, 2);
        lua_pushstring(state, entries[i].name.c_str());
        lua_setfield(state, -2, "name");
        lua_pushstring(state, entries[i].package.c_str());
        lua_setfield(state, -2, "package");
        // Stores and pops the record, leaving the outer table on top for the next round; entry 0
        // goes to key 1.
        lua_rawseti(state, -2, i32(i) + 1);
    }
    return 1;
}

} // namespace dlc_module

void register_dlc_module(lua_State *state)
{
    static const ScriptFunctionEntry functions[] = {{"scan_for_dlc", dlc_module::scan_for_dlc},
                                                    {"scan_done", dlc_module::scan_done},
                                                    {"scan_result", dlc_module::scan_result}};
    register_script_functions(state, dlc_module::M, functions);
}

} // namespace ironfern
