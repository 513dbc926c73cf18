// Serialized script data against LuaJIT's own string.buffer serializer, in one run: encoding and decoding a table
// of about 1.4 MB in our format (a save game's shape: records of names, counts, flags and nested position tables),
// each next to buffer.encode / buffer.decode of the same table. Blocks come from the engine's default allocator.
// Throughput is in bytes of our encoding per second for all four, so the figures compare work done on the same value.
// After the runs a table prints each direction's time relative to string.buffer's (> 1 means ours is slower).
// string.buffer's calls never step the collector while our calls through the C API do, so each run's garbage would
// be paid for by whichever run steps next: every run starts on a collected heap, keeps the collector stopped while
// it is timed, and collects outside the timing after each call (what each side leaves is the same: the decoded
// tables are the same tables, the encodings are freed).
#include "foundation/low_address_page_allocator.h"
#include "foundation/memory.h"
#include "resource/array_output_stream.h"
#include "script/lua_allocator.h"
#include "script/script_serializer.h"
#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <lua.hpp>

namespace bench_script_data {

using ironfern::u32;

// The engine's default allocator, as the save system's and the Script module's allocators draw on it: blocks are
// reused from one call to the next, as in a running game.
ironfern::Allocator *g_allocator = nullptr;

const char *const BUILD_TABLE = R"(
    local t = {}
    for i = 1, 5600 do
        t['item_' .. i] = {
            name = 'sword of the ' .. i .. ' winds', count = i * 3, weight = i / 7, equipped = i % 2 == 0,
            pos = {i * 0.5, -i * 0.25, 12.75},
        }
    end
    return t
)";

// The default allocator, except that the last large block freed is kept and handed out again for a request it can
// hold: what glibc's malloc does for repeated large blocks. It shows how much of the full call is the fresh pages of
// a new large block from the default allocator.
class KeepingAllocator : public ironfern::Allocator {
public:
    KeepingAllocator() : Allocator(nullptr) {}
    ~KeepingAllocator() override
    {
        if (m_kept)
            g_allocator->deallocate(m_kept);
    }
    ironfern::MemoryBlock allocate(ironfern::u64 size, ironfern::u32 alignment) override
    {
        ironfern::MemoryBlock block;
        if (m_kept && size <= m_kept_size && alignment <= 16) {
            block = {m_kept, m_kept_size};
            m_kept = nullptr;
            size = m_kept_size;
        } else {
            block = g_allocator->allocate(size, alignment);
        }
        m_last = block.pointer;
        m_last_size = size;
        return block;
    }
    ironfern::u64 deallocate(void *pointer) override
    {
        if (pointer && pointer == m_last && m_last_size >= (1u << 20) && !m_kept) {
            m_kept = pointer;
            m_kept_size = m_last_size;
            return 0;
        }
        return g_allocator->deallocate(pointer);
    }
    ironfern::u64 allocated_size(void *pointer) override { return g_allocator->allocated_size(pointer); }

private:
    void *m_kept = nullptr;
    ironfern::u64 m_kept_size = 0;
    void *m_last = nullptr;
    ironfern::u64 m_last_size = 0;
};

// One state holding the table as the global "data", its string.buffer encoding as "encoded", and our encoding. The
// state's memory is a LuaAllocator over low-address pages, as every environment of the engine makes it: both decoders
// build their tables in the heap a game's scripts use, not in the allocator of luaL_newstate.
struct ScriptData {
    ScriptData()
    {
        luaL_openlibs(state);
        if (luaL_dostring(state, BUILD_TABLE) != 0)
            std::fprintf(stderr, "%s\n", lua_tostring(state, -1));
        lua_setglobal(state, "data");
        luaL_dostring(state, "buffer = require 'string.buffer' encoded = buffer.encode(data)");
        lua_getglobal(state, "data");
        ours = ironfern::serialize_script_value(state, *g_allocator, size);
        lua_pop(state, 1);
    }
    ~ScriptData()
    {
        g_allocator->deallocate(ours);
        lua_close(state);
        g_allocator->make_delete(memory);
    }
    ironfern::LuaAllocator *memory =
        g_allocator->make_new<ironfern::LuaAllocator>(*g_allocator, *ironfern::low_address_page_allocator());
    lua_State *state = lua_newstate(&ironfern::lua_allocate, memory);
    void *ours = nullptr;
    u32 size = 0;
};

ScriptData &script_data()
{
    static ScriptData data;
    return data;
}

// Runs body once per iteration with the collector stopped, collecting after each call outside the timing.
template <class Body> void run_collected(benchmark::State &state, lua_State *lua, const Body &body)
{
    lua_gc(lua, LUA_GCCOLLECT, 0);
    lua_gc(lua, LUA_GCSTOP, 0);
    for (auto _ : state) {
        body();
        state.PauseTiming();
        lua_gc(lua, LUA_GCCOLLECT, 0);
        lua_gc(lua, LUA_GCSTOP, 0);
        state.ResumeTiming();
    }
    lua_gc(lua, LUA_GCRESTART, 0);
}

void encode_ours(benchmark::State &state)
{
    ScriptData &data = script_data();
    lua_getglobal(data.state, "data");
    run_collected(state, data.state, [&] {
        u32 size = 0;
        void *bytes = ironfern::serialize_script_value(data.state, *g_allocator, size);
        benchmark::DoNotOptimize(bytes);
        g_allocator->deallocate(bytes);
    });
    lua_pop(data.state, 1);
    state.SetBytesProcessed(state.iterations() * data.size);
    state.counters["encoded_bytes"] = data.size;
}

// The full call on an allocator that keeps its last large block (see KeepingAllocator).
void encode_ours_block_kept(benchmark::State &state)
{
    ScriptData &data = script_data();
    KeepingAllocator keeping;
    lua_getglobal(data.state, "data");
    run_collected(state, data.state, [&] {
        u32 size = 0;
        void *bytes = ironfern::serialize_script_value(data.state, keeping, size);
        benchmark::DoNotOptimize(bytes);
        keeping.deallocate(bytes);
    });
    lua_pop(data.state, 1);
    state.SetBytesProcessed(state.iterations() * data.size);
}

// The writer alone: the same encoding into one stream whose array is kept from call to call, so the figure leaves
// out the growth of a fresh array (fresh pages from the operating system on every call at this size).
void encode_ours_reused_stream(benchmark::State &state)
{
    ScriptData &data = script_data();
    ironfern::ArrayOutputStream *stream = g_allocator->make_new<ironfern::ArrayOutputStream>(*g_allocator);
    lua_getglobal(data.state, "data");
    run_collected(state, data.state, [&] {
        stream->seek(0);
        ironfern::write_script_value(data.state, *stream);
        stream->flush();
    });
    lua_pop(data.state, 1);
    g_allocator->make_delete(stream);
    state.SetBytesProcessed(state.iterations() * data.size);
}

void decode_ours(benchmark::State &state)
{
    ScriptData &data = script_data();
    run_collected(state, data.state, [&] {
        if (ironfern::deserialize_script_value(data.state, data.ours, data.size))
            lua_pop(data.state, 1);
        else
            state.SkipWithError("decode failed");
    });
    state.SetBytesProcessed(state.iterations() * data.size);
}

// Calls buffer.<function>(global) once per iteration.
void run_string_buffer(benchmark::State &state, const char *function, const char *global)
{
    ScriptData &data = script_data();
    lua_getglobal(data.state, "buffer");
    run_collected(state, data.state, [&] {
        lua_getfield(data.state, -1, function);
        lua_getglobal(data.state, global);
        lua_call(data.state, 1, 1);
        benchmark::DoNotOptimize(lua_topointer(data.state, -1));
        lua_pop(data.state, 1);
    });
    lua_pop(data.state, 1);
    state.SetBytesProcessed(state.iterations() * data.size);
}

void encode_string_buffer(benchmark::State &state)
{
    run_string_buffer(state, "encode", "data");
}
void decode_string_buffer(benchmark::State &state)
{
    run_string_buffer(state, "decode", "encoded");
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        std::printf("\n%-8s %14s %14s %8s %8s\n", "", "ours (ms)", "buffer (ms)", "real", "CPU");
        for (const char *direction : {"encode", "decode"}) {
            const std::string prefix = direction;
            print_row(direction, prefix + "/ours", prefix + "/string.buffer", "");
        }
        print_row("encode", "encode/ours, large block kept", "encode/string.buffer",
                  "  (full call, the allocator keeping its last large block)");
        print_row("encode", "encode/ours, stream reused", "encode/string.buffer", "  (writer alone, stream reused)");
        std::printf("ratio: our time / string.buffer's (medians); payload: %u bytes\n", script_data().size);
    }

private:
    void print_row(const char *direction, const std::string &ours, const std::string &buffer, const char *note) const
    {
        const double real = time_of(buffer) > 0 ? time_of(ours) / time_of(buffer) : 0.0;
        const double cpu = cpu_time_of(buffer) > 0 ? cpu_time_of(ours) / cpu_time_of(buffer) : 0.0;
        std::printf("%-8s %14.3f %14.3f %8.2f %8.2f%s\n", direction, time_of(ours), time_of(buffer), real, cpu, note);
    }
};

} // namespace bench_script_data

int main(int argc, char **argv)
{
    using namespace bench_script_data;
    ironfern::memory_startup();
    g_allocator = ironfern::default_allocator();
    benchmark::RegisterBenchmark("encode/ours", encode_ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("encode/string.buffer", encode_string_buffer)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("encode/ours, large block kept", encode_ours_block_kept)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("encode/ours, stream reused", encode_ours_reused_stream)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("decode/ours", decode_ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("decode/string.buffer", decode_string_buffer)->Unit(benchmark::kMillisecond);
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    // The shared state holds blocks of the default allocator; the process ends here without memory shutdown.
    return 0;
}
