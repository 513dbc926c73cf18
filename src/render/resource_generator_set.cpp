/*
 * Builds the named generators from configuration, finds them by name id, and releases and destroys
 * them with their modifiers. parse first clears the old generators, then adds those of the main
 * section and of the extensions, and sorts last; find relies on that order for its binary search.
 * GPU resources are released by a separate walk over the modifiers, which has to come before the
 * generators are deleted, because deleting alone does not do it.
 */
#include "render/resource_generator_set.h"

#include "foundation/id_string.h"
#include "render/clustered_shading.h"
#include "render/dynamic_branch_modifier.h"
#include "render/extension_factory_registry.h"
#include "render/fullscreen_pass_modifier.h"
#include "render/generate_mips_modifier.h"
#include "render/shader_manager.h"
#include "render/stream_capture.h"

#include <algorithm>

namespace ironfern {

// Recurses into the modifiers that hold lists of others, so a branch gives up both its pass and
// its fail list whichever side was last taken. Types without a case here are left as they are.
void release_modifier(Modifier &modifier, const ModifierReleaseArgs &args)
{
    switch (modifier.type()) {
    case MODIFIER_FULLSCREEN_PASS: {
        auto &m = static_cast<FullscreenPassModifier &>(modifier);
        // The pass state goes back to the allocator recorded in the modifier, so that pointer must
        // be set for each fullscreen pass that gets here.
        FullscreenPassState::destroy(m.pass_state, *m.allocator, args.resource_context);
        m.shader.release();
        return;
    }
    case MODIFIER_DYNAMIC_BRANCH: {
        auto &m = static_cast<DynamicBranchModifier &>(modifier);
        for (Modifier *nested : m.pass_modifiers)
            release_modifier(*nested, args);
        for (Modifier *nested : m.fail_modifiers)
            release_modifier(*nested, args);
        return;
    }
    case MODIFIER_CLUSTERED_SHADING:
        static_cast<ClusteredShading &>(modifier).release_buffers(args.resource_context);
        return;
    case MODIFIER_GENERATE_MIPS:
        for (Modifier *nested : static_cast<GenerateMipsModifier &>(modifier).modifiers)
            release_modifier(*nested, args);
        return;
    case MODIFIER_STREAM_CAPTURE: static_cast<StreamCapture &>(modifier).destroy(args.resource_context); return;
    case MODIFIER_EXTENSION: {
        auto &m = static_cast<ExtensionModifier &>(modifier);
        const ExtensionFactory *factory = extension_factory(m.factory_index());
        // The release hook is optional; an extension without one is skipped. Its arguments live on
        // the stack and are valid only during the call.
        if (factory && factory->release) {
            ExtensionReleaseArgs release{m.data(), args.resource_context, args.resource_manager, args.device};
            factory->release(&release);
        }
        return;
    }
    default: return;
    }
}

// m_allocator has to be declared before the members that allocate from it: it is then built first
// and destroyed last.
ResourceGeneratorSet::ResourceGeneratorSet(Allocator &allocator)
    : m_allocator("ResourceGenerator", allocator, 1), m_generators(m_allocator)
{
}

ResourceGeneratorSet::~ResourceGeneratorSet()
{
    for (const ResourceGeneratorEntry &e : m_generators)
        m_allocator.make_delete(e.generator);
}

void ResourceGeneratorSet::clear(const ModifierReleaseArgs &args)
{
    // Releases and deletes one generator at a time. The entries hold dangling pointers from the
    // delete until the array is cleared, so nothing may call find in between.
    for (const ResourceGeneratorEntry &e : m_generators) {
        for (Modifier *m : e.generator->modifiers())
            release_modifier(*m, args);
        m_allocator.make_delete(e.generator);
    }
    m_generators.clear();
}

void ResourceGeneratorSet::parse(ConstConfigValue section, const ModifierParseArgs &args, RenderDevice *device)
{
    clear(ModifierReleaseArgs{args.resource_context, args.resource_manager, device});
    m_reports.clear(); // a new configuration reports its own misses
    ModifierParseArgs with_device = args;
    // A device already given in args wins over the parameter.
    if (!with_device.device)
        with_device.device = device;
    add_generators(section, with_device);
    for (u32 e = 0; e < args.extension_count; ++e) {
        ConstConfigValue append = args.extension_roots[e].member("append");
        if (append.is_object())
            add_generators(append.member("resource_generators"), with_device);
    }
    // The sort keeps no fixed order among equal ids, so which of two generators with the same name
    // find returns is not settled by which was defined first.
    std::sort(m_generators.begin(), m_generators.end(),
              [](const ResourceGeneratorEntry &a, const ResourceGeneratorEntry &b) { return a.name < b.name; });
}

// Appends without sorting, so parse must sort before find is used. A definition that is not an
// object still gets an entry with an empty generator: running that name does nothing and is not
// reported as missing.
void ResourceGeneratorSet::add_generators(ConstConfigValue value, const ModifierParseArgs &args)
{
    for (u32 i = 0; i < value.member_count(); ++i) {
        auto *generator = m_allocator.make_new<ResourceGenerator>(m_allocator);
        ConstConfigValue definition = value.member_value(i);
        if (definition.is_object()) {
            // Each generator gets the whole budget and reports its own limits.
            ModifierParseArgs walk = args;
            walk.generator_name = value.member_name(i);
            walk.elements_left = MAX_MODIFIER_ELEMENTS;
            walk.depth_reported = walk.budget_reported = false;
            ResourceGenerator::parse_modifier_list(*generator, generator->modifiers(), definition.member("modifiers"),
                                                   walk);
        }
        m_generators.push_back({IdString32(value.member_name(i)).id, generator});
    }
}

ResourceGenerator *ResourceGeneratorSet::find(u32 name_id) const
{
    const ResourceGeneratorEntry *it =
        std::lower_bound(m_generators.begin(), m_generators.end(), name_id,
                         [](const ResourceGeneratorEntry &e, u32 name) { return e.name < name; });
    // lower_bound gives the first entry not below name_id, which may be the end or a different
    // name, so both are tested.
    return it != m_generators.end() && it->name == name_id ? it->generator : nullptr;
}

} // namespace ironfern
