// A resource generator: a named, ordered list of modifiers that the render configuration declares and the renderer
// runs. The generator owns its modifiers (made from, and destroyed with, the generator's allocator, which is the
// set's). parse_modifier reads one entry of a modifier list, expanding the two list directives in place:
// {"extension_insertion_point": P} stands for the "modifiers" of every extension's "insert_at" -> P, in extension
// order, and a static branch for its chosen list ("pass_modifiers" before "pass", "fail_modifiers" before "fail").
// Main thread, while the renderer idles. Malformed entries are skipped silently; expansion past MAX_MODIFIER_NESTING
// or MAX_MODIFIER_ELEMENTS is refused with an error naming the generator (a type's own parser may also warn about a
// value it replaces).
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"

namespace ironfern {

class Modifier;
class RenderDevice;
class RenderInterface;
class RenderResourceContext;
class RenderResourceSet;
class ResourceManager;
class ShaderManager;
struct ResourceGeneratorContext;

// Insertion points and static branches nested deeper than this are not expanded.
inline constexpr u32 MAX_MODIFIER_NESTING = 16;
// Entries one generator's parse may visit, inserted ones counted each time they are inserted.
inline constexpr u32 MAX_MODIFIER_ELEMENTS = 4096;

// What every parser of a generator's entries receives: the extensions, the services of the render interface (any
// may be null) and the state of the walk through the current generator.
struct ModifierParseArgs {
    const ConstConfigValue *extension_roots = nullptr;
    u32 extension_count = 0;
    RenderResourceContext *resource_context = nullptr;
    RenderInterface *render_interface = nullptr;
    ShaderManager *shader_manager = nullptr;
    ResourceManager *resource_manager = nullptr;
    RenderResourceSet *global_resources = nullptr; // where add_atlas_texture enters its texture
    RenderDevice *device = nullptr;                // what stream captures read back through

    // The walk: the generator's name for errors and what is left of its budget; each limit is reported once.
    const char *generator_name = "";
    u32 elements_left = MAX_MODIFIER_ELEMENTS;
    bool depth_reported = false;
    bool budget_reported = false;
};

class ResourceGenerator {
public:
    explicit ResourceGenerator(Allocator &allocator);
    // Destroys every modifier; GPU resources must have been released before (release_modifier).
    ~ResourceGenerator();
    ResourceGenerator(const ResourceGenerator &) = delete;
    ResourceGenerator &operator=(const ResourceGenerator &) = delete;

    // One entry into out (the generator's own list, or a nested list of one of its modifiers), objects from the
    // owner's allocator; depth counts the directives around the entry.
    static void parse_modifier(ResourceGenerator &owner, Array<Modifier *> &out, ConstConfigValue entry,
                               ModifierParseArgs &args, u32 depth = 0);
    // Each element of an array into out, in order; anything but an array adds nothing.
    static void parse_modifier_list(ResourceGenerator &owner, Array<Modifier *> &out, ConstConfigValue list,
                                    ModifierParseArgs &args, u32 depth = 0);

    // Runs every modifier in order into the context's first render context (one is taken from the device when the
    // array is empty) with keys base_key | counter << 46, the counter starting at 1; returns the counter after the
    // last increment. Renderer thread.
    u32 run(u64 base_key, ResourceGeneratorContext &context);

    Allocator &allocator() const { return *m_allocator; }
    Array<Modifier *> &modifiers() { return m_modifiers; }
    const Array<Modifier *> &modifiers() const { return m_modifiers; }

private:
    Allocator *m_allocator;
    Array<Modifier *> m_modifiers;
};

// Destroys each modifier of the list in order and empties it.
void destroy_modifiers(Allocator &allocator, Array<Modifier *> &modifiers);

} // namespace ironfern
