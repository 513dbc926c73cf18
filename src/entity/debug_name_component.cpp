#include "entity/debug_name_component.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"

#include <cstring>
#include <new>

namespace ironfern {

namespace {

// Copies up to `available` bytes of text (stopping at a NUL) into a slot, cut to 31 bytes without splitting a
// UTF-8 character, and terminates it. No more than 32 bytes are ever read.
void copy_name(char *slot, const char *text, u32 available)
{
    const u32 room = DebugNameComponent::NAME_SLOT_SIZE - 1;
    const u32 scan = available < room + 1 ? available : room + 1;
    u32 length = 0;
    while (length < scan && text[length] != '\0')
        ++length;
    if (length > room) {
        // text[room] exists: length > room means it was scanned.
        length = room;
        // The first byte left out continues a character: leave out that character's first bytes too.
        while (length > 0 && (u8(text[length]) & 0xc0) == 0x80)
            --length;
    }
    // The text may be this very slot (a name read and set again).
    std::memmove(slot, text, length);
    slot[length] = '\0';
}

} // namespace

DebugNameComponent::DebugNameComponent(Allocator &backing)
    : SingleInstanceComponentManager("debug_name", backing), m_type(IdString32("debug_name").id)
{
    set_capacity(INITIAL_CAPACITY);
}

void DebugNameComponent::set_property(u32 instance, u32 key, const PropertyValue &value)
{
    if (key != NAME_PROPERTY || value.type != PropertyType::String || !instance_in_use(instance))
        return;
    copy_name(m_names[instance], value.text ? value.text : "", 0xffffffffu);
}

PropertyValue DebugNameComponent::get_property(u32 instance, u32 key, Allocator &)
{
    if (key != NAME_PROPERTY || !instance_in_use(instance))
        return PropertyValue::none();
    return PropertyValue::string(m_names[instance]);
}

void DebugNameComponent::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *,
                               const void *data, u32 data_size)
{
    if (u64(count) * NAME_SLOT_SIZE > data_size) {
        log_error("DebugNameComponent",
                  format_message("Spawn data of \"debug_name\" holds %u bytes, too few for %u names",
                                 unsigned(data_size), unsigned(count)));
        return;
    }
    const char *records = static_cast<const char *>(data);
    for (u32 i = 0; i < count; ++i) {
        const u32 instance = create(entities[entity_indices[i]], 0);
        copy_name(m_names[instance], records + u64(i) * NAME_SLOT_SIZE, NAME_SLOT_SIZE);
    }
}

void DebugNameComponent::update()
{
    collect_dead_instances();
    gc_step();
}

void DebugNameComponent::set_name(Entity entity, const char *text)
{
    const u32 instance = create(entity, 0);
    copy_name(m_names[instance], text ? text : "", 0xffffffffu);
}

const char *DebugNameComponent::name(Entity entity) const
{
    const u32 instance = lookup(entity, 0);
    return instance ? m_names[instance] : "";
}

void DebugNameComponent::move_instance_data(u32 to, u32 from)
{
    if (to != from)
        std::memcpy(m_names[to], m_names[from], NAME_SLOT_SIZE);
    m_names[from][0] = '\0';
}

void DebugNameComponent::relocate_instance_data(void *area, u32, u32 count)
{
    auto *names = static_cast<char(*)[NAME_SLOT_SIZE]>(area);
    if (count)
        std::memcpy(names, m_names, u64(count) * NAME_SLOT_SIZE);
    m_names = names;
}

DebugNameComponent *create_debug_name_component(Allocator &allocator)
{
    MemoryBlock block = allocator.allocate(sizeof(DebugNameComponent), alignof(DebugNameComponent));
    if (!block.pointer)
        return nullptr;
    return new (block.pointer) DebugNameComponent(*default_allocator());
}

void destroy_debug_name_component(Allocator &allocator, DebugNameComponent *component)
{
    allocator.make_delete(component);
}

} // namespace ironfern
