// Modifier types added by name from outside the built-in table: a process-wide registry of factories, each known by
// its position, and the extension modifier (type 15) that holds a factory's index and its data object. The registry
// and every data object live in the locked heap "resource_generator_allocator", which exists from
// create_extension_registry (the render interface's construction, when a device exists) to
// destroy_extension_registry (the unload of the render configuration). Factories register during construction only,
// before any parse; parsing and running then read the registry without a lock. Without a registry no type text is
// answered.
#pragma once

#include "foundation/const_config_value.h"
#include "render/modifier.h"

namespace ironfern {

class Allocator;
class RenderInterface;
class RenderResourceContext;
class ResourceManager;
class RenderDevice;

struct ExtensionParseArgs {
    void *data;
    const ConstConfigValue *entry;
    RenderResourceContext *resource_context;
    RenderInterface *render_interface;
    const char *generator_name; // for the parser's warnings
    bool refused;               // set by a parser that leaves the entry out: the modifier is then not made
};

struct ExtensionReleaseArgs {
    void *data;
    RenderResourceContext *resource_context;
    ResourceManager *resource_manager;
    RenderDevice *device;
};

// Filled by the run of generators; its layout belongs to that run.
struct ExtensionRunArgs;

// Absent (null) operations are skipped; name, create and parse are required of a registered factory.
struct ExtensionFactory {
    const char *(*name)();
    void *(*create)(Allocator &allocator);
    void (*destroy)(Allocator &allocator, void *data);
    void (*parse)(ExtensionParseArgs *args);
    void (*release)(ExtensionReleaseArgs *args);
    void (*run)(ExtensionRunArgs *args);
};

// Makes "resource_generator_allocator" over parent (a 2 MB first region, locked) and the empty registry. Making it
// again while it exists does nothing.
void create_extension_registry(Allocator &parent);
// Frees the registry and destroys the heap; every extension data object must be gone by then.
void destroy_extension_registry();
// Appends a copy; false (and logged) without a registry or for a record lacking name, create or parse.
bool register_extension_factory(const ExtensionFactory &factory);
u32 extension_factory_count();
// Null past the end or without a registry.
const ExtensionFactory *extension_factory(u32 index);
// Null without a registry.
Allocator *resource_generator_allocator();

class ExtensionModifier : public Modifier {
public:
    ExtensionModifier(u32 factory_index, void *data);
    // The factory's destroy (when present) frees the data object in "resource_generator_allocator".
    ~ExtensionModifier() override;

    u32 factory_index() const { return m_factory_index; }
    void *data() const { return m_data; }

private:
    u32 m_factory_index;
    void *m_data;
};

// The first registered factory whose name equals type_text answers: a new ExtensionModifier from owner_allocator
// whose data the factory makes and parses from entry. Null when none answers, or when the parser refuses the entry
// (the data and the modifier are then freed).
ExtensionModifier *create_extension_modifier(const char *type_text, ConstConfigValue entry,
                                             RenderResourceContext *context, RenderInterface *render_interface,
                                             Allocator &owner_allocator, const char *generator_name = "");

} // namespace ironfern
