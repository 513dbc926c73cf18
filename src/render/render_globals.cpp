/*
 * Keeps the renderer's shared state in a single object that counted init and shutdown calls create
 * and destroy, and reaches it through globals(), which asserts that it exists. The mip drops,
 * fallback resources and debug states are arrays ordered by a 32-bit key: set_sorted keeps that
 * order, and the lookups depend on it because they search by halving through lower_bound. A lookup
 * that finds no mip drop or fallback quietly answers 0, while an unknown debug state logs the list
 * of registered ones.
 */
#include "render/render_globals.h"

#include "foundation/assert.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "render/texture_atlas_registry.h"

#include <cstring>

namespace ironfern {

namespace {

struct KeyValue {
    u32 key;
    u32 value;
};

struct MipDrop {
    u32 category;
    i32 levels;
};

// Both texts are copies made by copy_text and freed in ~RenderGlobals. The struct itself is copied
// plainly when the array shifts, so the pointers move with it and ownership stays with the array's
// entry.
struct RenderDebugState {
    u32 name;
    char *name_text;
    char *description;
    bool value;
};

// Tables are re-filled at every render-config load and RenderSettings changes at run time, so they draw on a
// freeing allocator of their own rather than the never-freeing statics.
struct RenderGlobals {
    // Stays the first member: the tables and arrays below are constructed on it in declaration
    // order and destroyed in reverse, so it must exist before them and outlive them.
    ProxyAllocator allocator;
    RenderVariableTable settings;
    RenderVariableTable caps;
    ShaderPassFlags shader_pass_flags;
    Array<MipDrop> mip_drops;
    Array<RenderDebugState> debug_states;
    Array<KeyValue> fallbacks;
    Array<u32> shader_profiles;
    TextureAtlasRegistry *atlas_registry = nullptr;
    bool missing_material_is_error = true;

    RenderGlobals()
        : allocator("RenderGlobals", *default_allocator(), 1), settings(allocator), caps(allocator),
          shader_pass_flags(allocator), mip_drops(allocator), debug_states(allocator), fallbacks(allocator),
          shader_profiles(allocator)
    {
        atlas_registry = allocator.make_new<TextureAtlasRegistry>(allocator);
    }
    ~RenderGlobals()
    {
        // This body runs before the members are destroyed, so the allocator and the debug states
        // are still usable. The texts are raw pointers that no member destructor frees, hence the
        // loop.
        allocator.make_delete(atlas_registry);
        for (RenderDebugState &s : debug_states) {
            allocator.deallocate(s.name_text);
            allocator.deallocate(s.description);
        }
    }
};

RenderGlobals *g_globals = nullptr;
u32 g_init_count = 0;

RenderGlobals &globals()
{
    IRONFERN_ASSERT(g_globals, "RenderGlobals", "render globals used outside render_globals_init/shutdown");
    return *g_globals;
}

// Returns a terminated copy that the caller must deallocate on the same allocator. Null text gives
// an empty string, still one byte long; "abc" takes 4 bytes.
char *copy_text(Allocator &allocator, const char *text)
{
    const u64 length = text ? std::strlen(text) : 0;
    MemoryBlock block = allocator.allocate(length + 1, 4);
    if (!block.pointer)
        allocation_failed(allocator, length + 1, 4);
    char *copy = static_cast<char *>(block.pointer);
    if (length)
        std::memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// Index of the first element whose key is not below key, in an array sorted by key.
template <class T, class Key> u32 lower_bound(const Array<T> &array, u32 key, Key key_of)
{
    // The answer stays within lo..hi, and hi is exclusive. With keys 3, 7, 9 and key 7, mid 1 is
    // not below 7, so hi becomes 1; mid 0 is below, so lo becomes 1, the answer. Key 10 gives 3,
    // the size, so callers check the index before reading.
    u32 lo = 0, hi = array.size();
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (key_of(array[mid]) < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Replaces the value of key, or inserts the pair where the order wants it.
template <class T, class Key> void set_sorted(Array<T> &array, const T &pair, Key key_of)
{
    const u32 key = key_of(pair);
    u32 i = lower_bound(array, key, key_of);
    if (i < array.size() && key_of(array[i]) == key) {
        array[i] = pair;
        return;
    }
    // The push only makes room; the loop then moves the tail up from the back so nothing is
    // overwritten before it is copied. Inserting 7 into 3, 9 gives 3, 9, 7, then 3, 9, 9, then 3,
    // 7, 9.
    array.push_back(pair);
    for (u32 j = array.size() - 1; j > i; --j)
        array[j] = array[j - 1];
    array[i] = pair;
}

// The pointer leads into the array, so registering another state can move or replace what it
// points to; use it at once.
RenderDebugState *find_debug_state(u32 name_id)
{
    Array<RenderDebugState> &states = globals().debug_states;
    u32 i = lower_bound(states, name_id, [](const RenderDebugState &s) { return s.name; });
    return i < states.size() && states[i].name == name_id ? &states[i] : nullptr;
}

void report_unknown_debug_state()
{
    Array<char> listing(globals().allocator);
    render_globals_list_debug_states(listing);
    // The listing is printed with %s, so it needs the terminator, also when no state is
    // registered.
    listing.push_back('\0');
    log_info("RenderGlobals",
             format_message("Couldn't find matching debug state! Please use one of the following:\n%s", listing.data()));
}

} // namespace

void render_globals_init()
{
    // Two inits and two shutdowns take the count through 1, 2, 1, 0: the first init creates the
    // object and the last shutdown destroys it. A shutdown at count 0 does nothing.
    if (g_init_count++ == 0)
        g_globals = default_allocator()->make_new<RenderGlobals>();
}

void render_globals_shutdown()
{
    if (g_init_count == 0 || --g_init_count != 0)
        return;
    default_allocator()->make_delete(g_globals);
    g_globals = nullptr;
}

bool render_globals_initialized() { return g_globals != nullptr; }

RenderVariableTable &render_settings() { return globals().settings; }
RenderVariableTable &render_caps() { return globals().caps; }

void load_render_settings(ConstConfigValue settings)
{
    globals().settings.clear();
    globals().settings.append_config(settings);
}

void merge_render_settings(ConstConfigValue settings) { globals().settings.append_config(settings); }

void load_render_caps(ConstConfigValue caps)
{
    globals().caps.clear();
    globals().caps.append_config(caps);
}

ShaderPassFlags &render_globals_shader_pass_flags() { return globals().shader_pass_flags; }
Array<u32> &render_globals_shader_profiles() { return globals().shader_profiles; }
// Hands out the pointer itself by reference. Whatever it holds at shutdown is deleted through the
// globals' allocator.
TextureAtlasRegistry *&render_globals_texture_atlas_registry() { return globals().atlas_registry; }

// A stored 0 and an absent category read the same.
i32 render_globals_texture_mip_drop(u32 category)
{
    const Array<MipDrop> &drops = globals().mip_drops;
    u32 i = lower_bound(drops, category, [](const MipDrop &d) { return d.category; });
    return i < drops.size() && drops[i].category == category ? drops[i].levels : 0;
}

void render_globals_set_texture_mip_drop(u32 category, i32 levels)
{
    set_sorted(globals().mip_drops, MipDrop{category, levels}, [](const MipDrop &d) { return d.category; });
}

u32 render_globals_fallback_resource(u32 key)
{
    const Array<KeyValue> &pairs = globals().fallbacks;
    u32 i = lower_bound(pairs, key, [](const KeyValue &p) { return p.key; });
    return i < pairs.size() && pairs[i].key == key ? pairs[i].value : 0;
}

void render_globals_set_fallback_resource(u32 key, u32 value)
{
    set_sorted(globals().fallbacks, KeyValue{key, value}, [](const KeyValue &p) { return p.key; });
}

bool render_globals_missing_material_is_error() { return globals().missing_material_is_error; }
void render_globals_set_missing_material_is_error(bool is_error) { globals().missing_material_is_error = is_error; }

void render_globals_register_debug_state(const char *name, const char *description)
{
    const u32 id = IdString32(name).id;
    // Checked before the texts are copied: set_sorted would replace the entry with the same id and
    // lose the only pointers to its texts.
    if (find_debug_state(id))
        return;
    RenderGlobals &g = globals();
    RenderDebugState state{id, copy_text(g.allocator, name), copy_text(g.allocator, description), false};
    set_sorted(g.debug_states, state, [](const RenderDebugState &s) { return s.name; });
}

bool render_globals_debug_state(u32 name_id)
{
    if (const RenderDebugState *s = find_debug_state(name_id))
        return s->value;
    report_unknown_debug_state();
    return false;
}

void render_globals_set_debug_state(u32 name_id, bool value)
{
    if (RenderDebugState *s = find_debug_state(name_id)) {
        s->value = value;
        return;
    }
    report_unknown_debug_state();
}

void render_globals_list_debug_states(Array<char> &out)
{
    for (const RenderDebugState &s : globals().debug_states)
        out.append_format("renderer set `%s` <BOOL>- %s\n", s.name_text, s.description);
}

} // namespace ironfern
