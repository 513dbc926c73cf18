#include "render/resource_streaming_manager.h"

#include "render/texture_description.h"

namespace ironfern {

ResourceStreamingManager::ResourceStreamingManager(Allocator &allocator) : m_slots(allocator) {}

void ResourceStreamingManager::register_texture(u64 resource_name, const TextureDescription &description,
                                                const TextureResourceHeader &)
{
    ScopedCriticalSection lock(m_lock);
    m_slots.push_back({resource_name, description.handle});
}

void ResourceStreamingManager::unregister_texture(const TextureDescription &description)
{
    ScopedCriticalSection lock(m_lock);
    for (u32 i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i].handle != description.handle)
            continue;
        m_slots[i] = m_slots.back();
        m_slots.pop_back();
        return;
    }
}

u32 ResourceStreamingManager::texture_count()
{
    ScopedCriticalSection lock(m_lock);
    return m_slots.size();
}

bool ResourceStreamingManager::is_registered(u64 resource_name)
{
    ScopedCriticalSection lock(m_lock);
    for (const Slot &slot : m_slots)
        if (slot.resource_name == resource_name)
            return true;
    return false;
}

u32 ResourceStreamingManager::acquire_row()
{
    ScopedCriticalSection guard(m_lock);
    return m_next_row++;
}

void ResourceStreamingManager::release_row(u32) {}

} // namespace ironfern
