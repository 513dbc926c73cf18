// The resource types the engine knows, registered with the ResourceManager at start-up in one fixed order, each
// record filled (user data, allocator, callbacks) right after its own registration. Types whose loaders belong to
// a subsystem that is not built yet are registered as plain data: the manager keeps their bytes as they are.
// Main thread, once, right after the resource manager is made; nothing here fails (a second run only hands back
// the same records).
//   register_resource_types(manager, {&app, &app_render_interface_field, &unit_allocator, &sound_allocator});
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class ResourceManager;

// What a record's user data points at.
enum class ResourceTypeUser : u8 { None, Application, RenderInterfaceSlot };
// Which of the application's allocators holds the type's data; None keeps the manager's own.
enum class ResourceTypeAllocator : u8 { None, UnitResources, SoundResources };

struct ResourceTypeRegistration {
    const char *name; // null for the two types known only by their id
    u64 type_id;
    ResourceTypeUser user;
    ResourceTypeAllocator allocator;
};

inline constexpr u32 RESOURCE_TYPE_COUNT = 39;

// The table, in registration order.
const ResourceTypeRegistration *resource_type_registrations();

struct ResourceTypeContext {
    void *application;
    // The address of the application's render-interface pointer: the render interface is made after the types,
    // so loaders read it through the slot when they run.
    void *render_interface_slot;
    Allocator *unit_resources;
    Allocator *sound_resources;
};

void register_resource_types(ResourceManager &manager, const ResourceTypeContext &context);

} // namespace ironfern
