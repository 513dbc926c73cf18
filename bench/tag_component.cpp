// The tag store's add, has and entities-with-tag over 10^5 live entities of 8 tags each (from 256 tags), against a
// pair of std::unordered_map<u32, std::vector<u32>> and a pair of absl::flat_hash_map<u32, std::vector<u32>>
// (tag -> entities and entity -> tags). The engine never reports a dead entity, the alternatives do not care: the
// engine tests a tag's entities again only once some entity has died since it last did, so with_tag measures lists
// already checked, and with_tag_after_a_death has an unrelated entity die before every pass, so that the engine
// tests every entity it reports. After the runs a table prints milliseconds per pass, each alternative's time
// relative to the engine's (> 1: the engine is faster) and the bytes each holds for the same tags.
#include "world/tag_component.h"
#include "entity/entity_manager.h"
#include "foundation/memory.h"

#include "support/bench_support.h"
#include <absl/container/flat_hash_map.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <malloc.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace bench_tag_component {

using ironfern::u32;

constexpr u32 ENTITIES = 100000;
constexpr u32 TAGS_PER_ENTITY = 8;
constexpr u32 TAG_POOL = 256;

// The tags of entities[i] are at tags[i * TAGS_PER_ENTITY] and the seven places after it.
struct Data {
    std::vector<u32> entities;
    std::vector<u32> tags; // TAGS_PER_ENTITY per entity, distinct within an entity
};

// Built on the first call and shared by every store, so all of them get the same adds in the same
// order. It creates entities, so the entity manager must exist by then.
const Data &data()
{
    static Data d = [] {
        Data out;
        std::mt19937 random(7);
        for (u32 i = 0; i < ENTITIES; ++i) {
            out.entities.push_back(ironfern::entity_manager()->create(nullptr));
            // Steps of 31 reach at most 217 for t = 7, less than the pool of 256, so an entity's
            // eight tags never collide even after wrapping. With first = 250 they are 0x1000 plus
            // 250, 25, 56 and so on.
            const u32 first = random() % TAG_POOL;
            for (u32 t = 0; t < TAGS_PER_ENTITY; ++t)
                out.tags.push_back(0x1000 + (first + t * 31) % TAG_POOL);
        }
        return out;
    }();
    return d;
}

// Gives the engine's store the same add, has and with_tag as Pair, so the benchmark templates take
// either. bytes() exists only here, because this store has an allocator of its own to ask.
struct Engine {
    static constexpr const char *NAME = "TagComponent";
    ironfern::TagComponent store;
    void add(u32 e, u32 t) { store.add_tag(e, t); }
    bool has(u32 e, u32 t) const { return store.has_tag(e, t); }
    u32 with_tag(u32 t, u32 *out, u32 capacity) { return store.entities_with_tag(t, out, capacity); }
    size_t bytes() { return store.allocator().bytes_in_use(); }
};

// Both maps must describe the same tags, so add is the one place that writes to them, and it
// writes to both or neither.
template <class Map> struct Pair {
    Map by_tag, by_entity;
    void add(u32 e, u32 t)
    {
        std::vector<u32> &tags = by_entity[e];
        // Searching the entity's list also keeps by_tag free of duplicates. It is the short one: 8
        // tags at most here, against about 3,125 entities per tag on average.
        for (u32 x : tags)
            if (x == t)
                return;
        tags.push_back(t);
        by_tag[t].push_back(e);
    }
    bool has(u32 e, u32 t) const
    {
        auto it = by_entity.find(e);
        if (it == by_entity.end())
            return false;
        for (u32 x : it->second)
            if (x == t)
                return true;
        return false;
    }
    u32 with_tag(u32 t, u32 *out, u32 capacity)
    {
        auto it = by_tag.find(t);
        if (it == by_tag.end())
            return 0;
        // The answer is the full count even when out is too small: 3,000 entities with a capacity
        // of 1,000 write 1,000 and return 3,000.
        const u32 n = u32(it->second.size());
        for (u32 i = 0; i < n && i < capacity; ++i)
            out[i] = it->second[i];
        return n;
    }
};
struct StdPair : Pair<std::unordered_map<u32, std::vector<u32>>> {
    static constexpr const char *NAME = "std::unordered_map";
};
struct AbslPair : Pair<absl::flat_hash_map<u32, std::vector<u32>>> {
    static constexpr const char *NAME = "absl::flat_hash_map";
};

// Bytes held by each store, by its NAME; every fill overwrites the entry, and print_ratios reads
// the last.
std::map<std::string, size_t> g_bytes;

template <class T> std::unique_ptr<T> filled()
{
    // Fetched before the heap is read, so that building the shared data on first use is not
    // counted as the table's memory.
    const Data &d = data();
    const size_t before = mallinfo2().uordblks;
    auto table = std::make_unique<T>();
    for (u32 i = 0; i < ENTITIES; ++i)
        for (u32 t = 0; t < TAGS_PER_ENTITY; ++t)
            table->add(d.entities[i], d.tags[i * TAGS_PER_ENTITY + t]);
    // Has to be if constexpr, since the pairs have no bytes() to compile. They are measured by the
    // growth of malloc's bytes in use instead.
    if constexpr (std::is_same_v<T, Engine>)
        g_bytes[T::NAME] = table->bytes();
    else
        g_bytes[T::NAME] = mallinfo2().uordblks - before;
    return table;
}

template <class T> void add(benchmark::State &state)
{
    for (auto _ : state) {
        auto table = filled<T>();
        benchmark::DoNotOptimize(table.get());
        // Freeing the table is kept out of the time; each iteration fills a new, empty one.
        state.PauseTiming();
        table.reset();
        state.ResumeTiming();
    }
}

template <class T> void has(benchmark::State &state)
{
    const Data &d = data();
    auto table = filled<T>();
    for (auto _ : state) {
        u32 found = 0;
        // Shifting the index by 3 mixes hits and other queries: for t = 0 to 4 the tag is the
        // entity's own, for t = 5 to 7 it is one of the next entity's first three. The modulo
        // wraps the last entity round to the first.
        for (u32 i = 0; i < ENTITIES; ++i)
            for (u32 t = 0; t < TAGS_PER_ENTITY; ++t)
                found += table->has(d.entities[i], d.tags[(i * TAGS_PER_ENTITY + t + 3) % d.tags.size()]);
        benchmark::DoNotOptimize(found);
    }
}

template <class T, bool AFTER_A_DEATH> void with_tag(benchmark::State &state)
{
    auto table = filled<T>();
    // Room for every entity, so no tag's list is cut short: an entity appears at most once under a
    // tag.
    std::vector<u32> out(ENTITIES);
    for (auto _ : state) {
        // The new entity has no tags, so the lists and the total stay the same.
        if (AFTER_A_DEATH)
            ironfern::entity_manager()->destroy(ironfern::entity_manager()->create(nullptr));
        u32 total = 0;
        for (u32 t = 0; t < TAG_POOL; ++t)
            total += table->with_tag(0x1000 + t, out.data(), u32(out.size()));
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(out.data());
    }
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        std::printf("\nMilliseconds per pass (add: 8x10^5 adds; has: 8x10^5 queries; with_tag: all 256 tags, "
                    "8x10^5 entities reported); alternatives relative to the engine (> 1: the engine is faster)\n");
        std::printf("%-22s %14s %22s %22s\n", "operation", Engine::NAME, StdPair::NAME, AbslPair::NAME);
        for (const char *op : {"add", "has", "with_tag", "with_tag_after_a_death"}) {
            // These keys must match the names register_all builds, operation, slash, NAME, or the
            // times will not be found.
            const double base = time_of(std::string(op) + "/" + Engine::NAME);
            const double s = time_of(std::string(op) + "/" + StdPair::NAME);
            const double a = time_of(std::string(op) + "/" + AbslPair::NAME);
            if (base > 0)
                std::printf("%-22s %14.3f %21.2fx %21.2fx\n", op, base, s / base, a / base);
        }
        // A store that was never filled, for instance because a filter left its benchmarks out,
        // counts as 0 bytes.
        const auto bytes = [](const char *name) {
            auto it = g_bytes.find(name);
            return it == g_bytes.end() ? 0.0 : double(it->second);
        };
        const double engine = bytes(Engine::NAME);
        if (engine > 0)
            std::printf("%-22s %14.0f %21.2fx %21.2fx   (bytes; alternatives relative to the engine)\n", "memory",
                        engine, bytes(StdPair::NAME) / engine, bytes(AbslPair::NAME) / engine);
    }
};

void register_all()
{
    for (const char *op : {"add", "has", "with_tag", "with_tag_after_a_death"}) {
        // Compared as a std::string below, so that == looks at the text and not at pointers.
        const std::string o = op;
        // The pointer argument only carries the store's type; it is null and never dereferenced.
        auto run = [&](auto *tag, const char *name) {
            using T = std::remove_pointer_t<decltype(tag)>;
            void (*f)(benchmark::State &) = o == "add"        ? add<T>
                                            : o == "has"      ? has<T>
                                            : o == "with_tag" ? with_tag<T, false>
                                                              : with_tag<T, true>;
            benchmark::RegisterBenchmark((o + "/" + name).c_str(), f)->Unit(benchmark::kMillisecond);
        };
        run(static_cast<Engine *>(nullptr), Engine::NAME);
        run(static_cast<StdPair *>(nullptr), StdPair::NAME);
        run(static_cast<AbslPair *>(nullptr), AbslPair::NAME);
    }
}

} // namespace bench_tag_component

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // mallinfo2's uordblks leaves out blocks that malloc maps separately. Raising the threshold to
    // 32 MB keeps the tables' larger arrays in the heap, where filled can count them.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // Keeps up to 1 GB of freed heap in the process, so repeated fills do not keep returning
    // memory to the system and asking for it again.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ironfern::memory_startup();
    // Has to come before the runs, whose data() creates entities through this manager; it is
    // destroyed again before memory shuts down.
    ironfern::create_entity_manager();
    bench_tag_component::register_all();
    bench_tag_component::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    ironfern::destroy_entity_manager();
    ironfern::memory_shutdown();
    return 0;
}
