// Nodes of the script node types for the flow writer: the static blocks of LuaFunction, LuaCallFunction, LuaChunk
// and WorldCallback, with the texts and tables they point at appended to the resource (FlowNodeDesc::appended), so
// a test or the data tool describes names and types and gets resource offsets. Plain values, any thread.
//   FlowNodeDesc node = lua_function_node(desc);  flow.nodes.push_back(node);
#pragma once

#include "writers/flow_writer.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace ironfern::test {

inline constexpr u32 LUA_FUNCTION_NODE = 0xa9a0423eu;
inline constexpr u32 LUA_CALL_FUNCTION_NODE = 0x1fc974f6u;
inline constexpr u32 LUA_CHUNK_NODE = 0x28a05d4fu;
inline constexpr u32 WORLD_CALLBACK_NODE = 0x7a3d57acu;

// kind 0: a global function (first); 1: table first, function second; 2: Lua text (first) returning the function.
struct LuaFunctionReference {
    u8 kind = 0;
    std::string first, second;

    LuaFunctionReference() = default;
    LuaFunctionReference(u8 kind_, std::string first_, std::string second_ = {})
        : kind(kind_), first(std::move(first_)), second(std::move(second_))
    {
    }
};

struct LuaFunctionPort {
    u32 type = 0;
    u32 data_offset = FLOW_WRITER_UNCONNECTED;
    std::string name;
};

struct LuaFunctionNodeDesc {
    // Data offsets of the private area and of the function cache (12 bytes per function).
    u32 area = 40;
    u32 cache = 40;
    // One per input event.
    std::vector<LuaFunctionReference> functions;
    std::vector<LuaFunctionPort> inputs;
    // Their ids are the IdString32 of the names.
    std::vector<LuaFunctionPort> outputs;
    std::vector<std::string> events;
    // One list of references per output event.
    std::vector<std::vector<u32>> event_targets;
};

FlowNodeDesc lua_function_node(const LuaFunctionNodeDesc &desc);
// The instance data a LuaFunction's cache starts with: count records {-2, 0, generation 0}.
std::vector<u8> lua_function_cache(u32 count);

struct LuaCallArgument {
    u32 type = 0;
    u32 data_offset = FLOW_WRITER_UNCONNECTED;
};
using LuaCallArguments = std::array<LuaCallArgument, 5>;

// An empty table calls the global function.
FlowNodeDesc lua_call_function_node(const std::string &table, const std::string &function,
                                    const LuaCallArguments &arguments, const std::vector<u32> &done = {});
// cache: the data offset of the chunk's i32 cache, which the template must hold as -2.
FlowNodeDesc lua_chunk_node(const std::string &text, u32 cache, const LuaCallArguments &arguments,
                            const std::vector<u32> &done = {});
// method empty: no name (offset 0).
FlowNodeDesc world_callback_node(u32 unit_slot, const std::string &method, const std::vector<u32> &done = {});

} // namespace ironfern::test
