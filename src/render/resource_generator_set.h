// The render interface's resource generators, by the IdString32 of their names: parse builds them from the render
// configuration's "resource_generators" and each extension's "append" -> "resource_generators" (a name defined twice
// gives two generators), then sorts the array by name id; find is a binary search. The set owns the generators and
// their modifiers, all from its locked "ResourceGenerator" proxy allocator; modifiers keep views into the
// configuration, which must stay loaded while they exist. Parsing on the main thread while the renderer idles; run
// on the renderer thread between parses (it keeps the names it has reported, so each miss is logged once per
// configuration). clear releases each modifier's GPU resources through the given context first.
#pragma once

#include "foundation/proxy_allocator.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"

namespace ironfern {

class RenderDevice;

struct ResourceGeneratorEntry {
    u32 name = 0;
    ResourceGenerator *generator = nullptr;
};

// What releasing modifiers receives (any may be null).
struct ModifierReleaseArgs {
    RenderResourceContext *resource_context = nullptr;
    ResourceManager *resource_manager = nullptr;
    RenderDevice *device = nullptr;
};

// Releases the GPU resources and shader bindings a modifier holds, nested modifiers first, depth first; the
// modifier stays alive (destroying it is its allocator's make_delete).
void release_modifier(Modifier &modifier, const ModifierReleaseArgs &args);

class ResourceGeneratorSet {
public:
    explicit ResourceGeneratorSet(Allocator &allocator);
    // Destroys the generators without releasing GPU resources: clear them first when any were made.
    ~ResourceGeneratorSet();
    ResourceGeneratorSet(const ResourceGeneratorSet &) = delete;
    ResourceGeneratorSet &operator=(const ResourceGeneratorSet &) = delete;

    // Clears the set (releasing through args.resource_context and args.resource_manager), then adds the generators
    // of section and of each extension root's "append" -> "resource_generators", and sorts them by name id.
    void parse(ConstConfigValue section, const ModifierParseArgs &args, RenderDevice *device = nullptr);
    // Releases and destroys every generator, in array order; a second clear releases nothing.
    void clear(const ModifierReleaseArgs &args);

    // The generator of that name id run at base_key (ResourceGenerator::run); a name the set lacks is skipped and
    // logged once per name. The context's reports are the set's while it has none. Returns the run's counter, 0
    // when nothing ran. Renderer thread.
    u32 run(u32 name_id, u64 base_key, ResourceGeneratorContext &context);

    // One generator of that name id, or null.
    ResourceGenerator *find(u32 name_id) const;
    u32 size() const { return m_generators.size(); }
    const ResourceGeneratorEntry &operator[](u32 i) const { return m_generators[i]; }
    Allocator &allocator() { return m_allocator; }

private:
    void add_generators(ConstConfigValue value, const ModifierParseArgs &args);

    ProxyAllocator m_allocator;
    Array<ResourceGeneratorEntry> m_generators;
    RunReports m_reports{m_allocator};
};

} // namespace ironfern
