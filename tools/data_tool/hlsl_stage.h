// A shader library stage written in HLSL, compiled for the Vulkan device (shader_compiler/shader_compiler.h) into
// the byte code the library stores. Files are named from the game's source folder ("shaders/lit.hlsl"); an #include
// resolves beside the file that includes it ("..." and <...> alike, <...> also from the source folder) and never
// outside the source folder. Compiled results are kept in a cache folder by the hash of everything that makes them
// (the source, the entry point, the profile, the defines and the compiler's version); an entry also records the
// includes the compile read and their hashes, so an include that changed recompiles just the shaders that read it.
// A cache entry that does not read back is compiled again. Tool's only thread.
#pragma once

#include "foundation/types.h"
#include "platform/d3d11/shader_bytecode.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ironfern::data_tool {

struct HlslStageSource {
    std::string file;                                         // from the source folder, "shaders/lit.hlsl"
    std::string entry_point;                                  // "vs_main"
    std::string profile;                                      // "vs_5_0" .. "cs_5_0"
    std::vector<std::pair<std::string, std::string>> defines; // {name, value}
};

// The stage a profile compiles for; false when it is not one of vs, ps, cs, gs, hs, ds "_5_0".
bool profile_stage(const std::string &profile, ShaderStage &out);

// One kept result: the includes its compile read, each with the hash of its text, then the container.
struct HlslCacheEntry {
    std::vector<std::pair<std::string, u64>> includes;
    std::vector<u8> container;
};
std::vector<u8> write_hlsl_cache_entry(const HlslCacheEntry &entry);
// False when the bytes are not an entry of this version (every read bounded by them) or the container does not read
// back; that only means the stage is compiled again.
bool read_hlsl_cache_entry(const std::vector<u8> &bytes, HlslCacheEntry &out);

class HlslCompiler {
public:
    // root: the game's source folder. cache: the folder of kept results (empty: none). read_only: the cache is used
    // but never written (an inspection must not change the data it looks at).
    explicit HlslCompiler(std::filesystem::path root, std::filesystem::path cache = {}, bool read_only = false);

    // The stage's container; false with *out_error, the lines of the compiler's errors ("shaders/lit.hlsl:42:
    // error: ...", one a line) or why the file could not be read.
    bool compile(const HlslStageSource &source, std::vector<u8> &out_container, std::string &out_error);

    u32 compiled() const { return m_compiled; }     // stages the compiler ran for
    u32 from_cache() const { return m_from_cache; } // stages taken from the cache
    f64 seconds() const { return m_seconds; }       // spent compiling and in the cache

private:
    bool compile_uncached(const HlslStageSource &source, const std::string &text, std::vector<u8> &out_container,
                          std::vector<std::pair<std::string, u64>> &out_includes, std::string &out_error);
    bool read_source(const std::string &file, std::string &out_text, std::string &out_error) const;

    std::filesystem::path m_root, m_cache;
    bool m_read_only;
    u32 m_compiled = 0, m_from_cache = 0;
    f64 m_seconds = 0;
};

} // namespace ironfern::data_tool
