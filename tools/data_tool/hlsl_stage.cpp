/*
 * Compiles HLSL stages into shader container bytes and keeps the results in an on-disk cache. A
 * request reads its source from under the source folder, hashes all the inputs known up front into
 * an entry name, and looks that entry up. Included files are only known once a compile has run, so
 * an entry lists them with their hashes, and a hit counts only if each still reads and hashes the
 * same. Otherwise the stage is compiled and, unless the cache is absent or read-only, the entry is
 * written anew. The compiler object carries counters and total seconds across calls.
 */
#include "hlsl_stage.h"

#include "foundation/murmur_hash.h"
#include "platform/vulkan/vulkan_shader_container.h"
#include "shader_compiler/shader_compiler.h"
#include "writers/bundle_writer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ironfern::data_tool {

namespace hlsl_stage_detail {

namespace fs = std::filesystem;

// An HLSL file or include: far more than any shader's text, and what a 32-bit hash length can take.
constexpr u64 MAX_HLSL_BYTES = 16u << 20;
constexpr u8 CACHE_MAGIC[4] = {'I', 'F', 'H', 'C'};
// Raise this whenever the entry layout changes: entries holding another number are refused on
// reading and compiled again.
constexpr u32 CACHE_VERSION = 1;
// The largest container, at four bytes a word, plus 1 MiB for the header and the include names
// with their hashes.
constexpr u64 MAX_ENTRY_BYTES = u64(SHADER_CONTAINER_MAX_WORDS) * 4 + (1u << 20);

// A 32-bit length, then the bytes without a terminator; EntryReader::text reads the same form. In
// a cache key the length keeps neighbouring texts apart: "ab" then "c" gives other bytes than "a"
// then "bc".
void append_text(std::vector<u8> &out, const std::string &text)
{
    test::append_u32(out, u32(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// The seed is part of the cache format, since these hashes are stored in entries; another seed
// would make every entry with includes look stale. The narrowing to i32 holds because the texts
// come from read_source, which caps them at 16 MiB.
u64 hash_of(const std::string &text)
{
    return murmur_hash_64(text.data(), i32(text.size()), 0x1f0e5);
}

// Reads a cache entry; false when its bytes are not one, which only means it is compiled again.
class EntryReader {
public:
    explicit EntryReader(const std::vector<u8> &bytes) : m_bytes(bytes) {}
    bool u32_(u32 &out) { return take(&out, 4); }
    bool u64_(u64 &out) { return take(&out, 8); }
    bool text(std::string &out)
    {
        u32 n = 0;
        // Compares with the bytes left instead of adding to m_at, so a huge length cannot wrap
        // round. With 20 bytes and m_at at 12, a length of 8 passes and 9 is refused.
        if (!u32_(n) || n > m_bytes.size() - m_at)
            return false;
        out.assign(reinterpret_cast<const char *>(m_bytes.data() + m_at), n);
        m_at += n;
        return true;
    }
    // Takes whatever is left, with no length of its own, so it has to be the last read of an
    // entry.
    bool rest(std::vector<u8> &out)
    {
        out.assign(m_bytes.begin() + i64(m_at), m_bytes.end());
        return true;
    }

private:
    bool take(void *out, size_t n)
    {
        if (n > m_bytes.size() - m_at)
            return false;
        std::memcpy(out, m_bytes.data() + m_at, n);
        m_at += n;
        return true;
    }
    // A reference, so the bytes must outlive the reader.
    const std::vector<u8> &m_bytes;
    size_t m_at = 0;
};

bool read_whole(const fs::path &path, std::vector<u8> &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Compares whole path elements, not characters: with root /src, /src/a.hlsl is inside, while
// /src2/a.hlsl differs at the second element and is not. The second test accepts a root ending in
// a slash, whose last element is empty. Both paths should already be canonical, as dots and links
// are not resolved here.
bool inside(const fs::path &root, const fs::path &path)
{
    auto end = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return end.first == root.end() || (end.first->empty() && std::next(end.first) == root.end());
}

} // namespace hlsl_stage_detail

namespace hsd = hlsl_stage_detail;

// The match is exact, case included; an unknown profile leaves `out` untouched.
bool profile_stage(const std::string &profile, ShaderStage &out)
{
    static const struct {
        const char *profile;
        ShaderStage stage;
    } PROFILES[] = {{"vs_5_0", ShaderStage::vertex},   {"ps_5_0", ShaderStage::pixel}, {"cs_5_0", ShaderStage::compute},
                    {"gs_5_0", ShaderStage::geometry}, {"hs_5_0", ShaderStage::hull},  {"ds_5_0", ShaderStage::domain}};
    for (const auto &p : PROFILES)
        if (profile == p.profile) {
            out = p.stage;
            return true;
        }
    return false;
}

// Layout: magic, version, include count, each include as text and 64-bit hash, then the container
// up to the end. With the single include "a.hlsl" the container starts at byte 12 + 4 + 6 + 8 =
// 30. read_hlsl_cache_entry must follow the same order.
std::vector<u8> write_hlsl_cache_entry(const HlslCacheEntry &entry)
{
    std::vector<u8> bytes(hsd::CACHE_MAGIC, hsd::CACHE_MAGIC + 4);
    test::append_u32(bytes, hsd::CACHE_VERSION);
    test::append_u32(bytes, u32(entry.includes.size()));
    for (const auto &[included, hash] : entry.includes) {
        hsd::append_text(bytes, included);
        test::append_u64(bytes, hash);
    }
    bytes.insert(bytes.end(), entry.container.begin(), entry.container.end());
    return bytes;
}

bool read_hlsl_cache_entry(const std::vector<u8> &bytes, HlslCacheEntry &out)
{
    out = {};
    hsd::EntryReader reader(bytes);
    u32 magic = 0, version = 0, includes = 0;
    if (!reader.u32_(magic) || std::memcmp(&magic, hsd::CACHE_MAGIC, 4) != 0 || !reader.u32_(version) ||
        version != hsd::CACHE_VERSION || !reader.u32_(includes))
        return false;
    // The count comes from the file, so nothing is reserved by it; a count that is too high ends
    // at the first read that runs out of bytes.
    for (u32 i = 0; i < includes; ++i) {
        std::string included;
        u64 hash = 0;
        if (!reader.text(included) || !reader.u64_(hash))
            return false;
        out.includes.emplace_back(std::move(included), hash);
    }
    static ShaderContainer read; // large; the tool's only thread
    const char *why = nullptr;
    // The container is parsed only to prove it well formed; the parsed form is dropped and the raw
    // bytes are what the caller gets. On failure `out` may be partly filled.
    return reader.rest(out.container) && read_shader_container(out.container.data(), out.container.size(), &read, &why);
}

HlslCompiler::HlslCompiler(std::filesystem::path root, std::filesystem::path cache, bool read_only)
    : m_root(std::move(root)), m_cache(std::move(cache)), m_read_only(read_only)
{}

// A file named from the source folder that stays inside it, whatever its dots and links say.
bool HlslCompiler::read_source(const std::string &file, std::string &out_text, std::string &out_error) const
{
    // Normalising first lets "a/../b.hlsl" through as "b.hlsl", while "a/../../b.hlsl" becomes
    // "../b.hlsl" and is refused below.
    const std::filesystem::path relative = std::filesystem::path(file).lexically_normal();
    std::error_code error;
    const std::filesystem::path root = std::filesystem::weakly_canonical(std::filesystem::absolute(m_root), error);
    const std::filesystem::path where =
        std::filesystem::weakly_canonical(std::filesystem::absolute(m_root / relative), error);
    // The first tests judge the name alone; an absolute name would replace the root when joined to
    // it. The last judges the resolved location, which catches a link inside the folder that leads
    // out of it.
    if (relative.is_absolute() || relative.empty() || *relative.begin() == ".." || !hsd::inside(root, where)) {
        out_error = "\"" + file + "\" lies outside the source folder";
        return false;
    }
    const bool regular = std::filesystem::is_regular_file(where, error);
    const u64 size = regular ? std::filesystem::file_size(where, error) : 0;
    if (!regular || error) {
        out_error = "cannot read \"" + file + "\"";
        return false;
    }
    // Checked before reading, so an oversized file is not loaded into memory.
    if (size > hsd::MAX_HLSL_BYTES) {
        out_error = "\"" + file + "\" holds more than " + std::to_string(hsd::MAX_HLSL_BYTES) + " bytes";
        return false;
    }
    std::vector<u8> bytes;
    if (!hsd::read_whole(where, bytes)) {
        out_error = "cannot read \"" + file + "\"";
        return false;
    }
    out_text.assign(bytes.begin(), bytes.end());
    return true;
}

// Runs the compiler and records each include it is served, in order. The defines pass through as
// given, and a failed compile leaves `out_container` alone.
bool HlslCompiler::compile_uncached(const HlslStageSource &source, const std::string &text,
                                    std::vector<u8> &out_container,
                                    std::vector<std::pair<std::string, u64>> &out_includes, std::string &out_error)
{
    ShaderStage stage;
    if (!profile_stage(source.profile, stage)) {
        out_error = "\"" + source.profile + "\" is not a profile";
        return false;
    }
    tools::HlslOptions options;
    options.defines = source.defines;
    options.include = [this, &out_includes](const std::string &requested, bool standard, const std::string &includer,
                                            std::string *out_name, std::string *out_text, std::string *out_why) {
        // Looks beside the including file first: "common.hlsl" asked for by "water/a.hlsl" is
        // tried as "water/common.hlsl". Only a standard include then falls back to "common.hlsl"
        // from the source folder; for the other kind the first failure is final.
        std::filesystem::path beside = std::filesystem::path(includer).parent_path() / requested;
        std::string name = beside.lexically_normal().generic_string();
        std::string why;
        if (!read_source(name, *out_text, why)) {
            if (!standard) {
                *out_why = why;
                return false;
            }
            name = std::filesystem::path(requested).lexically_normal().generic_string();
            if (!read_source(name, *out_text, *out_why))
                return false;
        }
        *out_name = name;
        // Hashes the very text handed to the compiler, under a name relative to the source folder,
        // so that compile() can later pass that name to read_source and compare.
        out_includes.push_back({name, hsd::hash_of(*out_text)});
        return true;
    };
    // Counts attempts, so a compile that fails is included.
    ++m_compiled;
    tools::ShaderCompileResult result =
        tools::compile_hlsl_shader(text, source.file, stage, source.entry_point, options);
    if (!result.ok) {
        out_error = result.error;
        return false;
    }
    out_container = std::move(result.container);
    return true;
}

bool HlslCompiler::compile(const HlslStageSource &source, std::vector<u8> &out_container, std::string &out_error)
{
    const auto start = std::chrono::steady_clock::now();
    // Adds the elapsed time when the function returns, whichever way it returns: a hit, a compile
    // or an error.
    struct Timer {
        const std::chrono::steady_clock::time_point start;
        f64 &seconds;
        ~Timer() { seconds += std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count(); }
    } timer{start, m_seconds};
    std::string text;
    if (!read_source(source.file, text, out_error))
        return false;
    // The key holds all that is known before compiling: compiler version, file name, text, entry
    // point, profile and the defines in their given order. Any new input that affects the result
    // must be added here, or a stale entry would be served.
    std::vector<u8> key;
    hsd::append_text(key, tools::shader_compiler_version());
    const std::string *parts[] = {&source.file, &text, &source.entry_point, &source.profile};
    for (const std::string *part : parts)
        hsd::append_text(key, *part);
    for (const auto &[name, value] : source.defines) {
        hsd::append_text(key, name);
        hsd::append_text(key, value);
    }
    char name[40];
    std::snprintf(name, sizeof(name), "%016llx%016llx.hlsl_cache",
                  (unsigned long long)murmur_hash_64(key.data(), i32(key.size()), 1),
                  (unsigned long long)murmur_hash_64(key.data(), i32(key.size()), 2));
    const std::filesystem::path entry = m_cache.empty() ? std::filesystem::path() : m_cache / name;
    std::vector<u8> bytes;
    std::error_code error;
    // With no cache folder the size stays 0, which the test below takes as no entry; a missing
    // file sets `error` instead.
    const u64 entry_size = entry.empty() ? 0 : std::filesystem::file_size(entry, error);
    // An entry larger than any container with its includes' names is not one of ours: it is not read.
    HlslCacheEntry kept;
    if (!error && entry_size != 0 && entry_size <= hsd::MAX_ENTRY_BYTES && hsd::read_whole(entry, bytes) &&
        read_hlsl_cache_entry(bytes, kept)) {
        bool fresh = true;
        for (const auto &[included, hash] : kept.includes) {
            std::string now, why;
            // An include that has gone or changed makes the entry stale, and the `fresh &&` in
            // front skips reading the rest. Without includes the entry is fresh at once, its
            // source text being part of the key.
            fresh = fresh && read_source(included, now, why) && hsd::hash_of(now) == hash;
        }
        if (fresh) {
            ++m_from_cache;
            out_container = std::move(kept.container);
            return true;
        }
    }
    std::vector<std::pair<std::string, u64>> includes;
    if (!compile_uncached(source, text, out_container, includes, out_error))
        return false;
    // A read-only cache still serves hits above; it just gains no entries.
    if (entry.empty() || m_read_only)
        return true;
    bytes = write_hlsl_cache_entry({includes, out_container});
    // A cache that cannot be written costs the next build time, not this one its data.
    std::error_code made;
    std::filesystem::create_directories(m_cache, made);
    // A stale or unreadable entry has the same name as its replacement, so this write takes its
    // place.
    const std::string written = test::write_file_in_place(entry.string(), bytes);
    if (!written.empty())
        std::fprintf(stderr, "data_tool: warning: cannot keep a compiled shader: %s\n", written.c_str());
    return true;
}

} // namespace ironfern::data_tool
