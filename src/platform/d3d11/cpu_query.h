// The event query of the CPU render device. End() makes it pending with the device's query delay; each GetData on a
// pending query uses one poll (S_FALSE) until none are left (S_OK); Flush completes every pending query at once.
// Used on the device's thread.
#pragma once

#include "platform/d3d11/cpu_object.h"

namespace ironfern {

class CpuQuery final : public CpuObject<ID3D11Query> {
public:
    CpuQuery(CpuDevice &device, const D3D11_QUERY_DESC &desc) : CpuObject(device, CpuObjectKind::query, 0), m_desc(desc)
    {}
    void GetDesc(D3D11_QUERY_DESC *out) override { *out = m_desc; }
    UINT GetDataSize() override { return sizeof(BOOL); }

    bool issued = false;
    std::uint32_t polls_left = 0;

private:
    D3D11_QUERY_DESC m_desc;
};

} // namespace ironfern
