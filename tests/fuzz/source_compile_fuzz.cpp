// libFuzzer target for the data tool's reading of source files: the first byte picks what the rest is read as (a
// package listing, render configuration text, a strings table or a Lua script), as a game's or a mod's source tree
// hands them over. Any input must end in a compiled resource or a reported error, never a crash or a read past it;
// a compiled strings table must stay inside its own bytes.
#include "foundation/memory.h"
#include "source_files.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The tool reports bad input on stderr, a line per input: run with -close_fd_mask=2 to keep only the
    // fuzzer's own output.
    ironfern::memory_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const ironfern::u8 *data, size_t size)
{
    using namespace ironfern;
    if (size == 0)
        return 0;
    const u8 kind = data[0] % 4;
    std::vector<u8> bytes(data + 1, data + size);
    if (kind == 0) {
        std::vector<std::pair<std::string, std::string>> listed;
        data_tool::parse_listing("fuzz.package", std::string(bytes.begin(), bytes.end()), listed);
        return 0;
    }
    const char *types[] = {"", "render_config", "strings", "lua"};
    if (!data_tool::compile_source(std::string("fuzz.") + types[kind], types[kind], bytes))
        return 0;
    if (kind == 2) {
        // Header words, then every offset of the table must land inside the bytes, on a terminated text.
        if (bytes.size() < 12)
            std::abort();
        u32 words[3];
        std::memcpy(words, bytes.data(), 12);
        const u64 cells = 3 + u64(words[1]) + words[2] + u64(words[1]) * words[2];
        if (cells * 4 > bytes.size())
            std::abort();
        for (u64 i = 3 + u64(words[1]) + words[2]; i < cells; ++i) {
            u32 offset;
            std::memcpy(&offset, bytes.data() + 4 * i, 4);
            if (offset && (offset >= bytes.size() || !std::memchr(bytes.data() + offset, 0, bytes.size() - offset)))
                std::abort();
        }
    }
    return 0;
}
