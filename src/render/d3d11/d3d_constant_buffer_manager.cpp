/*
 * Keeps each constant-buffer slot backed by write-discard buffers held in heap-allocated holders.
 * Creation points both of a slot's GPU pointers at one holder, and that equality is how the later
 * calls recognise an unsplit slot. An upload turns the executor's mask into target bits, splits
 * the slot if needed, then rewrites each selected buffer.
 */
#include "render/d3d11/d3d_constant_buffer_manager.h"

#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_render_device.h"

#include <cstring>

namespace ironfern {

namespace {

void write_whole(ID3D11DeviceContext *context, ResourceObject *holder, u32 slot_size, const void *data, u32 size)
{
    ID3D11Resource *buffer = holder ? holder->resource() : nullptr;
    if (!buffer)
        return;
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped)) || !mapped.pData)
        return;
    // Discard leaves the old contents undefined, so the tail must be cleared: 48 bytes into a
    // 64-byte slot copies 48 and zeroes 16.
    u32 copied = size < slot_size ? size : slot_size;
    std::memcpy(mapped.pData, data, copied);
    std::memset(static_cast<u8 *>(mapped.pData) + copied, 0, slot_size - copied);
    context->Unmap(buffer, 0);
}

} // namespace

D3DConstantBufferManager::D3DConstantBufferManager(Allocator &manager, D3DRenderDevice &device)
    : m_allocator("D3DConstantBufferManager", manager, 1), m_device(&device)
{}

ResourceObject *D3DConstantBufferManager::make_holder(u32 size)
{
    // The holder is returned even when no buffer is made, so a created slot has a non-null gpu0
    // and write_whole finds the null resource.
    auto *holder = m_allocator.make_new<ResourceObject>(ResourceObjectKind::buffer);
    ID3D11Device *device = m_device->device();
    if (!device)
        return holder;
    D3D11_BUFFER_DESC desc{size, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    OwnedInterface<ID3D11Buffer> buffer;
    if (SUCCEEDED(device->CreateBuffer(&desc, nullptr, buffer.out())) && buffer)
        holder->resource_holder().assign(buffer.detach());
    return holder;
}

void D3DConstantBufferManager::create(ConstantBufferSlot &slot, u32 size)
{
    release(slot);
    ResourceObject *holder = make_holder(size);
    slot.gpu0 = slot.gpu1 = holder;
    slot.owned = 1;
    slot.size = size;
}

void D3DConstantBufferManager::release(ConstantBufferSlot &slot)
{
    // An unsplit slot names one holder twice; comparing first keeps it from being deleted twice.
    if (slot.gpu1 && slot.gpu1 != slot.gpu0)
        m_allocator.make_delete(slot.gpu1);
    if (slot.gpu0)
        m_allocator.make_delete(slot.gpu0);
    slot.gpu0 = slot.gpu1 = nullptr;
    slot.owned = 0;
}

void D3DConstantBufferManager::update(D3DContextExecutor &executor, ConstantBufferSlot &slot, const void *data,
                                      u32 size)
{
    ID3D11DeviceContext *context = executor.context();
    if (!context || !slot.gpu0 || !data)
        return;
    u32 mask = executor.gpu_mask(), targets;
    if (mask != 0 && mask != 3) {
        targets = mask;
        if (slot.gpu1 == slot.gpu0 && mask != 1) {
            slot.gpu1 = make_holder(slot.size);
            // Mask 2 rewrites the new buffer whole just below, but mask 5 writes only gpu0, so
            // gpu1 first takes over the contents from before this upload.
            if (!(mask & 2) && slot.gpu1->resource() && slot.gpu0->resource())
                context->CopyResource(slot.gpu1->resource(), slot.gpu0->resource());
        }
    } else {
        // Masks 0 and 3 address both GPUs: one write serves a shared holder, a split slot needs
        // two.
        targets = slot.gpu1 == slot.gpu0 ? 1 : 3;
    }
    // There is no holder for a third GPU: higher bits select nothing.
    if (targets & 1)
        write_whole(context, slot.gpu0, slot.size, data, size);
    if (targets & 2)
        write_whole(context, slot.gpu1, slot.size, data, size);
}

} // namespace ironfern
