// The event and timestamp queries of the CPU render device. End() makes one pending with the device's query delay;
// each GetData on a pending query uses one poll (S_FALSE) until none are left (S_OK); Flush completes every pending
// query at once. A timestamp is the process clock's counter when it was ended; a disjoint query answers the clock's
// frequency and is never disjoint, the counter being monotonic. Used on the device's thread.
#pragma once

#include "platform/d3d11/cpu_object.h"
#include "platform/d3d11/creation_rules.h"

namespace ironfern {

class CpuQuery final : public CpuObject<ID3D11Query> {
public:
    CpuQuery(CpuDevice &device, const D3D11_QUERY_DESC &desc) : CpuObject(device, CpuObjectKind::query, 0), m_desc(desc)
    {}
    void GetDesc(D3D11_QUERY_DESC *out) override { *out = m_desc; }
    UINT GetDataSize() override { return query_data_size(m_desc.Query); }
    D3D11_QUERY kind() const { return m_desc.Query; }

    bool issued = false;
    std::uint32_t polls_left = 0;
    std::uint64_t timestamp = 0;

private:
    D3D11_QUERY_DESC m_desc;
};

} // namespace ironfern
