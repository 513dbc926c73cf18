/*
 * Answers each library entry point with a fixed failure code after adding one to a shared counter.
 * Nothing else is stored, so calling NvAPI_Initialize does not change what later calls return, and
 * the order of calls does not matter.
 */
#include "platform/nvapi/nvapi.h"

#include <atomic>

namespace ironfern {

namespace nvapi_detail {

std::atomic<std::uint64_t> g_calls{0};

NvAPI_Status not_initialised()
{
    // Relaxed order is enough: the increment is atomic, so no call is lost, and no other data is
    // published through the counter.
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return NVAPI_API_NOT_INITIALIZED;
}

} // namespace nvapi_detail

namespace nd = nvapi_detail;

NvAPI_Status NvAPI_Initialize()
{
    // Counts directly, because not_initialised would return a different code.
    nd::g_calls.fetch_add(1, std::memory_order_relaxed);
    return NVAPI_LIBRARY_NOT_FOUND;
}

NvAPI_Status NvAPI_Stereo_IsEnabled(std::uint8_t *) { return nd::not_initialised(); }

NvAPI_Status NvAPI_Stereo_CreateHandleFromIUnknown(IUnknown *, StereoHandle *) { return nd::not_initialised(); }

NvAPI_Status NvAPI_Stereo_DestroyHandle(StereoHandle) { return nd::not_initialised(); }

NvAPI_Status NvAPI_D3D_QuerySinglePassStereoSupport(IUnknown *, NV_QUERY_SINGLE_PASS_STEREO_SUPPORT_PARAMS *)
{
    return nd::not_initialised();
}

NvAPI_Status NvAPI_D3D11_MultiGPU_GetCaps(NV_MULTIGPU_CAPS *) { return nd::not_initialised(); }

NvAPI_Status NvAPI_D3D11_MultiGPU_Init(bool) { return nd::not_initialised(); }

NvAPI_Status NvAPI_D3D11_CreateMultiGPUDevice(ID3D11Device *, std::uint32_t, std::uint32_t *, ID3D11MultiGPUDevice **,
                                              std::uint32_t)
{
    return nd::not_initialised();
}

NvAPI_Status NvAPI_D3D11_CreateVertexShaderEx(ID3D11Device *, const void *, SIZE_T, ID3D11ClassLinkage *,
                                              const NvCreateVertexShaderEx *, ID3D11VertexShader **)
{
    return nd::not_initialised();
}

// Reading the total is not itself counted.
std::uint64_t nvapi_calls() { return nd::g_calls.load(std::memory_order_relaxed); }

} // namespace ironfern
