// The harness of the script-binding benchmarks: the engine booted headless over a development database holding a boot
// script and whatever resources a bench adds, so bindings run as a game's scripts run them, and a Lua table `batches`
// whose functions each call one binding 1,000 times (the pcall around a batch is amortised). Each binding is timed
// against an empty lua_CFunction (the global `empty`) called the same way in the same state; temporaries are staled
// between batches, as each frame does; at the end a table prints each binding's time per call and its ratio to the
// empty call. Main thread only.
#pragma once

#include "foundation/types.h"

#include <vector>

struct lua_State;

namespace bench_support {

struct BenchResource {
    ironfern::u64 type, name;
    std::vector<ironfern::u8> bytes;
};

struct ScriptBinding {
    const char *shown;  // the benchmark's name, e.g. "lua/Unit.local_position"
    const char *batch;  // its function in `batches`
    bool with_vector;   // the batch takes a Vector3 argument
};

// Called with the booted engine's Lua state before setup runs (to install what the engine does not make itself, or
// register C functions for the batches), and once more with null after the engine has shut down, to free it.
using ScriptBenchHook = void (*)(lua_State *state);

// `setup` is Lua run once after start-up: it makes what the batches need and fills the global `batches` with an
// "empty" batch calling `empty` and one batch per binding. Answers the process's exit code.
int run_script_binding_bench(int argc, char **argv, const std::vector<BenchResource> &resources, const char *setup,
                             const std::vector<ScriptBinding> &bindings, ScriptBenchHook hook = nullptr);

// The same with a second anchor: the empty call plus added_ns (the same work done directly in C, measured by the
// caller in the same run, named added_name); each binding's ratio to that sum prints as well.
int run_script_binding_bench(int argc, char **argv, const std::vector<BenchResource> &resources, const char *setup,
                             const std::vector<ScriptBinding> &bindings, double added_ns, const char *added_name);

} // namespace bench_support
