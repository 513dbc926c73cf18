// The fuzz targets' common frame. Each target file defines one function over an input of outside bytes with
//   IRONFERN_FUZZ_TARGET(config_text) { ...data, size... }
// which registers it under that name. Linked with libfuzzer_main.cpp it becomes a libFuzzer program (Clang); linked
// into the replay test (any compiler) it runs every file of tests/fuzz/corpus/<name>/. A target must not depend on
// state left by an earlier input. A broken invariant calls fuzz_fail, which prints and aborts, so both the fuzzer
// and the replay test stop at the input that broke it. One thread.
#pragma once

#include "foundation/types.h"

#include <cstddef>

namespace ironfern::fuzz {

using TargetFunction = void (*)(const u8 *data, size_t size);

struct Target {
    const char *name;
    TargetFunction run;
};

// Registers a target; called by IRONFERN_FUZZ_TARGET during static initialisation.
struct TargetRegistration {
    TargetRegistration(const char *name, TargetFunction run);
};

// Every registered target, in registration order.
const Target *targets(u32 &out_count);
// Memory start-up and silenced logs, once per process.
void start_up();

[[noreturn]] void fuzz_fail(const char *target, const char *what);

// A folder of this process's own for targets whose reader takes a path (removed at exit), and a file in it written
// with the given bytes; answers the file's path.
const char *scratch_directory();
const char *write_scratch_file(const char *name, const void *bytes, size_t size);

} // namespace ironfern::fuzz

#define IRONFERN_FUZZ_TARGET(name)                                                                                    \
    static void name##_fuzz_input(const ::ironfern::u8 *data, size_t size);                                           \
    static const ::ironfern::fuzz::TargetRegistration name##_fuzz_registration(#name, &name##_fuzz_input);            \
    static void name##_fuzz_input([[maybe_unused]] const ::ironfern::u8 *data, [[maybe_unused]] size_t size)

// Aborts with the target's name and the broken invariant when cond is false.
#define FUZZ_CHECK(target, cond)                                                                                      \
    do {                                                                                                              \
        if (!(cond))                                                                                                  \
            ::ironfern::fuzz::fuzz_fail(target, #cond);                                                               \
    } while (0)
