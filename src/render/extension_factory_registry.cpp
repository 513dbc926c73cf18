/*
 * Keeps one global list of extension factories and wraps the data an extension creates in a
 * modifier. The registry has to exist before a factory can be registered, and extension modifiers
 * have to go before it does, since they return their data through its factory and heap. A modifier
 * remembers its factory by index, which stays valid because factories are only ever appended.
 */
#include "render/extension_factory_registry.h"

#include "foundation/array.h"
#include "foundation/heap_allocator.h"
#include "foundation/log.h"

#include <cstring>
#include <new>

namespace ironfern {

namespace extension_registry_detail {

// The heap and the registry array live in static storage so that making them needs no allocator of its own; both
// are constructed in place by create_extension_registry and destroyed by destroy_extension_registry.
alignas(HeapAllocator) unsigned char heap_storage[sizeof(HeapAllocator)];
alignas(Array<ExtensionFactory>) unsigned char registry_storage[sizeof(Array<ExtensionFactory>)];
// Also the flag for a live registry: create does nothing while it is set, destroy does nothing
// while it is null.
HeapAllocator *heap = nullptr;
Array<ExtensionFactory> *registry = nullptr;

} // namespace extension_registry_detail

using namespace extension_registry_detail;

void create_extension_registry(Allocator &parent)
{
    if (heap)
        return;
    // The heap draws on parent, which must therefore outlive the registry.
    heap = new (heap_storage) HeapAllocator("resource_generator_allocator",
                                            HeapAllocatorSettings{.backing = &parent, .first_region_size = 0x200000});
    registry = new (registry_storage) Array<ExtensionFactory>(*heap);
}

void destroy_extension_registry()
{
    if (!heap)
        return;
    // The array's memory comes from the heap, so the array is destroyed first.
    registry->~Array<ExtensionFactory>();
    registry = nullptr;
    heap->~HeapAllocator();
    heap = nullptr;
}

bool register_extension_factory(const ExtensionFactory &factory)
{
    // A missing destroy is accepted, because the modifier's destructor tests for it before the
    // call.
    if (!factory.name || !factory.create || !factory.parse) {
        log_error("ResourceGenerator", "An extension factory without name, create or parse is not registered");
        return false;
    }
    if (!registry) {
        log_error("ResourceGenerator", format_message("Extension factory \"%s\" is not registered: there is no "
                                                      "extension registry (no render device)",
                                                      factory.name()));
        return false;
    }
    // Names are not checked for duplicates; lookup takes the first match, so a later factory of
    // the same name is never reached.
    registry->push_back(factory);
    return true;
}

u32 extension_factory_count() { return registry ? registry->size() : 0; }

// Null without a registry or for an index past the end. Keep the index rather than the pointer, as
// a later registration may move the array.
const ExtensionFactory *extension_factory(u32 index)
{
    return registry && index < registry->size() ? &(*registry)[index] : nullptr;
}

Allocator *resource_generator_allocator() { return heap; }

ExtensionModifier::ExtensionModifier(u32 factory_index, void *data)
    : Modifier(MODIFIER_EXTENSION), m_factory_index(factory_index), m_data(data)
{
}

ExtensionModifier::~ExtensionModifier()
{
    // Once the registry is gone this lookup gives null, and the data's destroy is not called.
    const ExtensionFactory *factory = extension_factory(m_factory_index);
    if (factory && factory->destroy && m_data)
        factory->destroy(*heap, m_data);
}

// Returns null both when no factory has the name and when the matching factory refuses the entry;
// a refusal ends the search.
ExtensionModifier *create_extension_modifier(const char *type_text, ConstConfigValue entry,
                                             RenderResourceContext *context, RenderInterface *render_interface,
                                             Allocator &owner_allocator, const char *generator_name)
{
    for (u32 i = 0; i < extension_factory_count(); ++i) {
        const ExtensionFactory &factory = (*registry)[i];
        if (std::strcmp(factory.name(), type_text) != 0)
            continue;
        // The modifier takes the data before parsing starts, so on refusal deleting the modifier
        // also hands the data back to its factory.
        auto *modifier = owner_allocator.make_new<ExtensionModifier>(i, factory.create(*heap));
        ExtensionParseArgs args{modifier->data(), &entry, context, render_interface,
                                generator_name ? generator_name : "", false};
        // The refused flag starts false, so an entry is accepted unless parse sets it.
        factory.parse(&args);
        if (args.refused) {
            owner_allocator.make_delete(modifier);
            return nullptr;
        }
        return modifier;
    }
    return nullptr;
}

} // namespace ironfern
