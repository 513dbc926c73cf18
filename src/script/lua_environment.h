// The one Lua state of the game (LuaJIT, Lua 5.1 interface) with everything it needs from the engine: its own heap
// ("lua" over "lua_heap"), the collector pacing (GcBudget), the registry entries every binding relies on (reference 1:
// the environment as light userdata; reference 2: the weak cache of object userdata; the message handler of
// protected calls), the base functions (print and its variants to the log and console, dofile over "lua" resources,
// no load or loadfile), require over "lua" resources, the ring of temporaries and the error callback.
// Owned by the script game; main thread only. The object holds the 10 MB ring inline: allocate it, never put it on a
// stack. A Lua state that cannot be created, or a Lua error outside every protected call, is fatal (crash report,
// exit code 1); script errors are returned in LuaStack results and reported through the error callback.
//
// Trust: scripts run with the whole standard library plus ffi, io and os, which reach any memory, file or program
// the process can. Game scripts are trusted code. The Lua library does not verify bytecode, so a precompiled chunk
// can corrupt memory as freely as ffi can; text_chunks_only refuses precompiled chunks (use it for mod content).
#pragma once

#include "foundation/proxy_allocator.h"
#include "script/gc_budget.h"
#include "script/lua_allocator.h"
#include "script/lua_stack.h"
#include "script/temp_value_ring.h"

struct lua_State;

namespace ironfern {

class ResourceManager;

// A function, or a value whose metatable has __call.
bool is_callable(lua_State *state, i32 index);

// Registry references fixed by the order of construction; bindings read them as constants.
inline constexpr i32 ENVIRONMENT_REGISTRY_REF = 1;
inline constexpr i32 USERDATA_CACHE_REGISTRY_REF = 2;

struct LuaEnvironmentSettings {
    // Where the "LuaEnvironment" allocator and the heap's record come from; the default allocator when null.
    Allocator *backing = nullptr;
    // Where the "lua_heap" takes its regions; the low-address page allocator when null.
    Allocator *heap_regions = nullptr;
    u64 heap_first_region_size = LuaAllocator::FIRST_REGION_SIZE;
    // Script resources and run_string accept source text only; precompiled chunks fail to load with an error.
    bool text_chunks_only = false;
};

using ScriptErrorCallback = void (*)(LuaStack *result, void *user_data);

class LuaEnvironment {
public:
    // Builds the state, its registry entries, base functions and resource loader. resource_manager is where "lua"
    // resources are found (it may be null: every script resource is then missing).
    explicit LuaEnvironment(ResourceManager *resource_manager, const LuaEnvironmentSettings &settings = {});
    // Closes the state before the heap that holds its memory goes.
    ~LuaEnvironment();
    LuaEnvironment(const LuaEnvironment &) = delete;
    LuaEnvironment &operator=(const LuaEnvironment &) = delete;

    // The environment of a state built by this class (registry reference 1); null for any other state.
    static LuaEnvironment *from_state(lua_State *state);
    // True when state is the main state of an environment alive now (any thread); for pointers that come from
    // stored data and must not be trusted.
    static bool is_live_state(lua_State *state);

    lua_State *state() const { return m_state; }
    ResourceManager *resource_manager() const { return m_resource_manager; }
    ProxyAllocator &allocator() { return m_allocator; }
    LuaAllocator &lua_allocator() { return m_lua_allocator; }
    TempValueRing &temporaries() { return m_temporaries; }
    GcBudget &gc() { return m_gc; }
    i32 error_handler_ref() const { return m_error_handler_ref; }
    bool text_chunks_only() const { return m_text_chunks_only; }

    void set_error_callback(ScriptErrorCallback callback, void *user_data);
    // Calls the error callback with a failed call's result.
    void report_error(LuaStack &result);

    void set_global_number(const char *name, f32 value);
    void set_global_bool(const char *name, bool value);

    // One full collection.
    void collect_garbage();
    // The collector's time-budgeted step (full false) or a full collection, inside a protected call: an error a
    // script finaliser raises fails the result (its error text names the finaliser and where, then the script
    // traceback) and reaches the error callback unless quiet, instead of unwinding through engine frames.
    // where: what the collection ran for, as in "the collection step before `update`". The stack is left as it was
    // on success; on failure the error table is above the result's base.
    LuaStack collect_garbage_protected(bool full, const char *where, bool quiet);
    // Releases a registry reference (luaL_unref); references below 1 (none, nil) release nothing.
    void release_reference(i32 reference);

    // Compiles text as a chunk and leaves the function (or the compiler's message, with error set) on the stack;
    // the chunk is not called. Unless quiet, a compile error goes to the error callback.
    LuaStack run_string(const char *text, bool quiet);
    // Runs the "lua" resource called name (dots stay dots), with name as its one argument; the results (or the error
    // value) are above the result's base. A missing resource or a compile error fails without calling the chunk.
    LuaStack do_file(const char *name, bool quiet);

    // Pushes the global name (raw lookup): {state, top - 1, no error}.
    LuaStack push_global(const char *name);
    // call_script_function without staling temporaries (script_call.h). A global that is not callable fails
    // without a call, its error naming the global ("Function not found: `update`").
    LuaStack call_global(const char *name, bool quiet, LuaStack arguments);

    // Loads chunk bytes as the resource loader and do_file do (text only when the settings say so); leaves the
    // function or the message on the stack and answers the Lua status (0 on success).
    i32 load_chunk(const char *bytes, u64 size, const char *chunk_name);

private:
    void open_base_functions();

    lua_State *m_state = nullptr;
    ProxyAllocator m_allocator;
    LuaAllocator m_lua_allocator;
    ResourceManager *m_resource_manager;
    i32 m_error_handler_ref = -1;
    bool m_text_chunks_only;
    GcBudget m_gc;
    ScriptErrorCallback m_error_callback;
    void *m_error_callback_data = nullptr;
    TempValueRing m_temporaries;
};

} // namespace ironfern
