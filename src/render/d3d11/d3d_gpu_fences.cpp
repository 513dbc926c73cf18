#include "render/d3d11/d3d_render_device.h"

#include "foundation/log.h"
#include "os/thread.h"

namespace ironfern {

namespace d3d_gpu_fences_detail {

const char CATEGORY[] = "D3DRenderDevice";
// Handed out when no query could be made: there is nothing to wait for, so it reads as passed.
constexpr u32 NO_FENCE = 0xffffffff;

bool contains(const Array<u32> &slots, u32 slot)
{
    for (u32 s : slots)
        if (s == slot)
            return true;
    return false;
}

} // namespace d3d_gpu_fences_detail

namespace gf = d3d_gpu_fences_detail;

u32 D3DRenderDevice::insert_gpu_fence()
{
    if (!m_device || !m_immediate_context)
        return gf::NO_FENCE;
    u32 slot;
    if (!m_free_fence_slots.empty()) {
        slot = m_free_fence_slots.back();
        m_free_fence_slots.pop_back();
    } else {
        const D3D11_QUERY_DESC desc{D3D11_QUERY_EVENT, 0};
        ID3D11Query *query = nullptr;
        if (FAILED(m_device->CreateQuery(&desc, &query)) || !query) {
            log_warning(gf::CATEGORY, "No GPU fence could be made: the device refused its event query");
            return gf::NO_FENCE;
        }
        slot = m_fence_queries.size();
        m_fence_queries.push_back(query);
    }
    m_immediate_context->End(m_fence_queries[slot]);
    return slot;
}

bool D3DRenderDevice::gpu_fence_done(u32 fence)
{
    if (fence == gf::NO_FENCE)
        return true;
    // Reading a slot that is not out would hand one query to two later fences.
    if (fence >= m_fence_queries.size() || !m_fence_queries[fence] || gf::contains(m_free_fence_slots, fence)) {
        log_warning(gf::CATEGORY, format_message("GPU fence %u was never handed out or was already answered", fence));
        return true;
    }
    if (m_immediate_context->GetData(m_fence_queries[fence], nullptr, 0, 0) != S_OK)
        return false;
    m_free_fence_slots.push_back(fence);
    return true;
}

void D3DRenderDevice::issue_event_query(ID3D11Query **out)
{
    if (!out)
        return;
    *out = nullptr;
    if (!m_device || !m_immediate_context)
        return;
    const D3D11_QUERY_DESC desc{D3D11_QUERY_EVENT, 0};
    if (FAILED(m_device->CreateQuery(&desc, out)) || !*out) {
        *out = nullptr;
        log_warning(gf::CATEGORY, "No frame query could be made: the device refused its event query");
        return;
    }
    m_immediate_context->End(*out);
}

bool D3DRenderDevice::wait_for_query(ID3D11Query *query)
{
    u32 steps = 0;
    for (;;) {
        const HRESULT answer = m_immediate_context->GetData(query, nullptr, 0, 0);
        if (answer == S_OK)
            return true;
        // Only "not yet" is waited on: a query the device refuses to answer would otherwise hold the thread forever.
        if (answer != S_FALSE)
            return false;
        spin_wait_step(steps);
    }
}

void D3DRenderDevice::wait_and_release_query(ID3D11Query *query)
{
    if (!query)
        return;
    if (m_immediate_context)
        wait_for_query(query);
    query->Release();
}

void *D3DRenderDevice::issue_frame_query()
{
    ID3D11Query *query = nullptr;
    issue_event_query(&query);
    return query;
}

void D3DRenderDevice::wait_frame_query(void *query) { wait_and_release_query(static_cast<ID3D11Query *>(query)); }

void D3DRenderDevice::wait_for_fence_queries()
{
    for (u32 i = 0; i < m_fence_queries.size(); ++i) {
        ID3D11Query *query = m_fence_queries[i];
        if (!query)
            continue;
        // The GPU may still write into what the fence guards; releasing early would free it under its feet.
        if (m_immediate_context)
            wait_for_query(query);
        m_free_fence_slots.push_back(i);
        query->Release();
        m_fence_queries[i] = nullptr;
    }
}

} // namespace ironfern
