// The vendor GPU library's entry points that the render device calls (stereo, single-pass stereo, multi-GPU VR),
// with the library's public names. There is no such library on this platform: NvAPI_Initialize fails with
// NVAPI_LIBRARY_NOT_FOUND and every other entry answers NVAPI_API_NOT_INITIALIZED and leaves its out values
// untouched, so callers take their "feature off" path, as on any other GPU. The entries may be called from any
// thread; each call is counted (nvapi_calls) so tests can see which branches a caller took.
#pragma once

#include "platform/nvapi/multi_gpu_device.h"

namespace ironfern {

enum NvAPI_Status : std::int32_t {
    NVAPI_OK = 0,
    NVAPI_ERROR = -1,
    NVAPI_LIBRARY_NOT_FOUND = -2,
    NVAPI_API_NOT_INITIALIZED = -4,
};

using StereoHandle = void *;

// Size in the low 16 bits, structure version above.
constexpr std::uint32_t nvapi_struct_version(std::uint32_t size, std::uint32_t version)
{
    return size | (version << 16);
}

struct NV_QUERY_SINGLE_PASS_STEREO_SUPPORT_PARAMS {
    std::uint32_t version;
    std::uint32_t bSinglePassStereoSupported; // bit 0
};
constexpr std::uint32_t NV_QUERY_SINGLE_PASS_STEREO_SUPPORT_PARAMS_VER1 =
    nvapi_struct_version(sizeof(NV_QUERY_SINGLE_PASS_STEREO_SUPPORT_PARAMS), 1);
static_assert(NV_QUERY_SINGLE_PASS_STEREO_SUPPORT_PARAMS_VER1 == 0x10008);

struct NV_MULTIGPU_CAPS {
    std::uint32_t nTotalGPUs;
    std::uint32_t nSLIGPUs;
};

// The version of the multi-GPU device interface the caller is written against.
constexpr std::uint32_t NV_MULTI_GPU_DEVICE_VERSION = nvapi_struct_version(8, 2);
static_assert(NV_MULTI_GPU_DEVICE_VERSION == 0x20008);

// A vertex-shader output the single-pass-stereo hardware reads by name (type 1: the right eye's X, type 2: the
// viewport mask); a register is not specified unless the flag says so.
struct NvCustomSemantic {
    std::uint32_t version;
    std::uint32_t type;
    char name[256]; // zero-filled behind the name
    std::uint8_t register_specified;
    std::uint32_t register_number;
    std::uint32_t register_mask;
    std::uint32_t reserved;
};
static_assert(sizeof(NvCustomSemantic) == 280);
constexpr std::uint32_t NV_CUSTOM_SEMANTIC_VERSION = nvapi_struct_version(sizeof(NvCustomSemantic), 1);
static_assert(NV_CUSTOM_SEMANTIC_VERSION == 0x10118);

struct NvCreateVertexShaderEx {
    std::uint32_t version;
    std::uint32_t custom_semantic_count;
    const NvCustomSemantic *custom_semantics;
    std::uint8_t reserved[8];
};
static_assert(sizeof(NvCreateVertexShaderEx) == 24);
constexpr std::uint32_t NV_CREATE_VERTEX_SHADER_EX_VERSION = nvapi_struct_version(sizeof(NvCreateVertexShaderEx), 3);
static_assert(NV_CREATE_VERTEX_SHADER_EX_VERSION == 0x30018);

NvAPI_Status NvAPI_Initialize();
NvAPI_Status NvAPI_Stereo_IsEnabled(std::uint8_t *out_enabled);
NvAPI_Status NvAPI_Stereo_CreateHandleFromIUnknown(IUnknown *device, StereoHandle *out_handle);
NvAPI_Status NvAPI_Stereo_DestroyHandle(StereoHandle handle);
NvAPI_Status NvAPI_D3D_QuerySinglePassStereoSupport(IUnknown *device,
                                                    NV_QUERY_SINGLE_PASS_STEREO_SUPPORT_PARAMS *in_out_params);
NvAPI_Status NvAPI_D3D11_MultiGPU_GetCaps(NV_MULTIGPU_CAPS *out_caps);
NvAPI_Status NvAPI_D3D11_MultiGPU_Init(bool enable);
// Answers the interface version the library speaks in *out_version.
NvAPI_Status NvAPI_D3D11_CreateMultiGPUDevice(ID3D11Device *device, std::uint32_t version,
                                              std::uint32_t *out_version, ID3D11MultiGPUDevice **out_device,
                                              std::uint32_t max_gpus);

// A vertex shader whose outputs include the custom semantics of `description` (interface id 0x0beaa0b2).
NvAPI_Status NvAPI_D3D11_CreateVertexShaderEx(ID3D11Device *device, const void *bytecode, SIZE_T size,
                                              ID3D11ClassLinkage *linkage, const NvCreateVertexShaderEx *description,
                                              ID3D11VertexShader **out_shader);

// Entries called since the process started, NvAPI_Initialize included.
std::uint64_t nvapi_calls();

} // namespace ironfern
