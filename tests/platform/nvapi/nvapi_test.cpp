// The vendor GPU library is absent here: initialisation fails, every other entry says the library is not
// initialised and writes nothing, and each call is counted.
#include "platform/nvapi/nvapi.h"

#include <gtest/gtest.h>

namespace ironfern::test {
namespace nvapi_test {

// Covers the eight entries besides initialisation, each handed outputs that already hold a value,
// since a status check alone would not show a stray write.
TEST(NvApi, initialisation_fails_and_every_entry_answers_not_initialised_without_writing)
{
    // The counter is read first and compared as a difference, so calls made earlier in the same
    // process do not matter.
    const std::uint64_t before = nvapi_calls();
    EXPECT_EQ(NvAPI_Initialize(), NVAPI_LIBRARY_NOT_FOUND);

    // Each output starts with a recognisable value, so that even a write of zero or null would
    // show in the checks below.
    std::uint8_t enabled = 7;
    StereoHandle handle = &enabled;
    NV_QUERY_SINGLE_PASS_STEREO_SUPPORT_PARAMS params{NV_QUERY_SINGLE_PASS_STEREO_SUPPORT_PARAMS_VER1, 5};
    NV_MULTIGPU_CAPS caps{9, 9};
    std::uint32_t version = 3;
    // This pointer and vertex_shader only borrow the address of caps as a non-null marker; the
    // test compares them and never dereferences them.
    ID3D11MultiGPUDevice *multi = reinterpret_cast<ID3D11MultiGPUDevice *>(&caps);
    const NvCreateVertexShaderEx stereo_shader{NV_CREATE_VERTEX_SHADER_EX_VERSION, 0, nullptr, {}};
    ID3D11VertexShader *vertex_shader = reinterpret_cast<ID3D11VertexShader *>(&caps);
    // Braced initialisers run in order, so the handle passed to the destroy call is still the
    // marker if the create call wrote nothing.
    const NvAPI_Status answers[] = {
        NvAPI_Stereo_IsEnabled(&enabled),
        NvAPI_Stereo_CreateHandleFromIUnknown(nullptr, &handle),
        NvAPI_Stereo_DestroyHandle(handle),
        NvAPI_D3D_QuerySinglePassStereoSupport(nullptr, &params),
        NvAPI_D3D11_MultiGPU_GetCaps(&caps),
        NvAPI_D3D11_MultiGPU_Init(true),
        NvAPI_D3D11_CreateMultiGPUDevice(nullptr, NV_MULTI_GPU_DEVICE_VERSION, &version, &multi, 2),
        NvAPI_D3D11_CreateVertexShaderEx(nullptr, &caps, sizeof caps, nullptr, &stereo_shader, &vertex_shader),
    };
    for (NvAPI_Status answer : answers)
        EXPECT_EQ(answer, NVAPI_API_NOT_INITIALIZED);
    EXPECT_EQ(enabled, 7);
    EXPECT_EQ(handle, &enabled);
    EXPECT_EQ(params.bSinglePassStereoSupported, 5u);
    EXPECT_EQ(caps.nSLIGPUs, 9u);
    EXPECT_EQ(version, 3u);
    EXPECT_EQ(multi, reinterpret_cast<ID3D11MultiGPUDevice *>(&caps));
    EXPECT_EQ(vertex_shader, reinterpret_cast<ID3D11VertexShader *>(&caps));
    // One initialise call plus the eight in the array make nine.
    EXPECT_EQ(nvapi_calls() - before, 9u);
}

} // namespace nvapi_test
} // namespace ironfern::test
