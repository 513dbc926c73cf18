/*
 * Reports unusable arguments in the log under the calling function's name and leaves it to the
 * caller to return without acting.
 */
#include "script_api/module_arguments.h"

#include "foundation/log.h"

namespace ironfern {

const f32 *temp_argument(lua_State *state, i32 index, u32 tag, const char *function)
{
    const f32 *payload = temp_of_kind(state, index, tag);
    if (!payload)
        log_warning("Lua", format_message("%s: argument %d is a %s, not a %s; nothing done", function, index,
                                          lua_type_name(state, index), script_tag_name(tag)));
    return payload;
}

void warn_not_unit(lua_State *state, i32 index, const char *function)
{
    log_warning("Lua", format_message("%s: argument %d is a %s, not a Unit; nothing done", function, index,
                                      lua_type_name(state, index)));
}

bool node_argument(lua_State *state, i32 index, u32 node_count, const char *function, u32 &out_node)
{
    // Compared as a number: a script index far outside the graph (or NaN) must not wrap into it.
    const f64 node = lua_tonumber(state, index) - f64(script_index_offset());
    // With an offset of 1 and 10 nodes, script indices 1 to 10 give 0 to 9, while 0 gives -1 and
    // 11 gives 10, both refused. NaN fails the comparisons as well. On failure out_node keeps its
    // old value.
    if (node >= 0.0 && node < f64(node_count)) {
        out_node = u32(node);
        return true;
    }
    log_warning("Lua", format_message("%s: node %g is not in the unit's scene graph of %u nodes; nothing done",
                                      function, node + f64(script_index_offset()), node_count));
    return false;
}

} // namespace ironfern
