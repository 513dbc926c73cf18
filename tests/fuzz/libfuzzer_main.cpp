// libFuzzer's entry points for a program built from one target file: every input goes to the one registered target.
#include "fuzz_target.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ironfern::fuzz::start_up();
    ironfern::u32 count = 0;
    ironfern::fuzz::targets(count);
    if (count != 1) {
        std::fprintf(stderr, "a fuzz program holds one target, this one %u\n", count);
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const ironfern::u8 *data, size_t size)
{
    ironfern::u32 count = 0;
    ironfern::fuzz::targets(count)[0].run(data, size);
    return 0;
}
