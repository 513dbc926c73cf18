/*
 * Keeps recorded calls together with the memory and references they need, and runs them later in
 * recorded order. Closures and copied arrays live in blocks the recording owns until reset(), or
 * until take() moves them to another recording. A failed allocation sets a flag that stays until
 * then.
 */
#include "platform/vulkan/vulkan_command_list.h"

#include "platform/vulkan/vulkan_device.h"

namespace ironfern {

// Only a repeat of the object just held is skipped. An object named again later is stored again
// with a reference of its own, and reset() releases once per entry.
void VulkanCommandRecording::hold(IUnknown *object)
{
    if (!object || object == m_last_held)
        return;
    m_held.push_back(object);
    object->AddRef();
    m_last_held = object;
}

// A size of zero still asks for one byte, so a null answer means failure and nothing else.
void *VulkanCommandRecording::allocate(std::size_t size)
{
    const MemoryBlock block = m_allocator.allocate(size ? size : 1, 16);
    if (!block.pointer) {
        m_failed = true;
        return nullptr;
    }
    m_blocks.push_back(block.pointer);
    return block.pointer;
}

void VulkanCommandRecording::replay(VulkanDeviceContext &immediate) const
{
    for (const Command &c : m_commands)
        c.run(c.closure, immediate);
}

// Blocks and references change owner without being copied or counted again, so the source lists
// must be emptied here or both recordings would free them. The blocks are later freed through this
// recording's allocator, which therefore has to be the one that made them.
void VulkanCommandRecording::take(VulkanCommandRecording &other)
{
    for (const Command &c : other.m_commands)
        m_commands.push_back(c);
    for (void *b : other.m_blocks)
        m_blocks.push_back(b);
    for (IUnknown *o : other.m_held)
        m_held.push_back(o);
    m_failed = other.m_failed;
    m_store = other.m_store;
    other.m_store = nullptr;
    other.m_commands.clear();
    other.m_blocks.clear();
    other.m_held.clear();
    other.m_last_held = nullptr;
    other.m_failed = false;
}

void VulkanCommandRecording::reset()
{
    // Calls may name objects whose last reference is the recording's: release them after the calls are gone.
    m_commands.clear();
    for (void *b : m_blocks)
        m_allocator.deallocate(b);
    m_blocks.clear();
    for (IUnknown *o : m_held)
        o->Release();
    m_held.clear();
    m_last_held = nullptr;
    m_failed = false;
    m_device.give_back_list_store(m_store);
    m_store = nullptr;
}

VulkanListStore *VulkanCommandRecording::store()
{
    if (!m_store)
        m_store = m_device.take_list_store();
    return m_store;
}

} // namespace ironfern
