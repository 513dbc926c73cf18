// Both render devices behind the same API, for tests that run one table on each and compare read-back bytes. The
// Vulkan device runs with the Khronos validation layer; a test that made it fails on any validation message. Where
// no Vulkan driver exists the Vulkan half is skipped with the reason, except under CI, where it fails.
#pragma once

#include "platform/d3d11/cpu_device_settings.h"
#include "platform/d3d11/dxgi_format_table.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_instance.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern::test {

struct RenderDevice {
    const char *name = "";
    TestAllocator allocator;
    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    std::vector<IUnknown *> made;

    RenderDevice() = default;
    RenderDevice(const RenderDevice &) = delete;
    RenderDevice &operator=(const RenderDevice &) = delete;
    ~RenderDevice() { release(); }
    void release()
    {
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            (*it)->Release();
        made.clear();
        if (context)
            context->Release();
        if (device)
            device->Release();
        context = nullptr;
        device = nullptr;
        EXPECT_EQ(allocator.live_blocks(), 0u) << name << " leaked memory";
    }
    template <class T> T *keep(T *object)
    {
        EXPECT_NE(object, nullptr) << name;
        if (object)
            made.push_back(object);
        return object;
    }
    ID3D11Texture2D *texture(UINT w, UINT h, UINT mips, UINT slices, DXGI_FORMAT format, UINT binds, UINT misc = 0,
                             const D3D11_SUBRESOURCE_DATA *data = nullptr)
    {
        D3D11_TEXTURE2D_DESC d{w, h, mips, slices, format, {1, 0}, D3D11_USAGE_DEFAULT, binds, 0, misc};
        ID3D11Texture2D *t = nullptr;
        EXPECT_EQ(device->CreateTexture2D(&d, data, &t), S_OK) << name;
        return keep(t);
    }
    ID3D11Texture1D *texture1d(UINT w, UINT mips, UINT slices, DXGI_FORMAT format, UINT binds, UINT misc = 0)
    {
        D3D11_TEXTURE1D_DESC d{w, mips, slices, format, D3D11_USAGE_DEFAULT, binds, 0, misc};
        ID3D11Texture1D *t = nullptr;
        EXPECT_EQ(device->CreateTexture1D(&d, nullptr, &t), S_OK) << name;
        return keep(t);
    }
    // A one-dimensional subresource's bytes through a staging copy and Map READ.
    std::vector<std::uint8_t> read(ID3D11Texture1D *texture, UINT subresource)
    {
        D3D11_TEXTURE1D_DESC d;
        texture->GetDesc(&d);
        d.Usage = D3D11_USAGE_STAGING;
        d.BindFlags = 0;
        d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        d.MiscFlags = 0;
        ID3D11Texture1D *staging = nullptr;
        if (device->CreateTexture1D(&d, nullptr, &staging) != S_OK) {
            ADD_FAILURE() << name << ": no staging copy";
            return {};
        }
        context->CopyResource(staging, texture);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        std::vector<std::uint8_t> bytes;
        if (context->Map(staging, subresource, D3D11_MAP_READ, 0, &mapped) == S_OK) {
            const UINT w = d.Width >> (subresource % d.MipLevels);
            const auto *row = static_cast<const std::uint8_t *>(mapped.pData);
            bytes.assign(row, row + format_row_bytes(d.Format, w ? w : 1));
            context->Unmap(staging, subresource);
        } else {
            ADD_FAILURE() << name << ": Map READ failed";
        }
        staging->Release();
        return bytes;
    }
    // A subresource's bytes, rows tightly packed, through a staging copy and Map READ: the API's own read-back.
    std::vector<std::uint8_t> read(ID3D11Texture2D *texture, UINT subresource)
    {
        D3D11_TEXTURE2D_DESC d;
        texture->GetDesc(&d);
        d.Usage = D3D11_USAGE_STAGING;
        d.BindFlags = 0;
        d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        d.MiscFlags = 0;
        ID3D11Texture2D *staging = nullptr;
        if (device->CreateTexture2D(&d, nullptr, &staging) != S_OK) {
            ADD_FAILURE() << name << ": no staging copy";
            return {};
        }
        context->CopyResource(staging, texture);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        std::vector<std::uint8_t> bytes;
        if (context->Map(staging, subresource, D3D11_MAP_READ, 0, &mapped) == S_OK) {
            const UINT mip = subresource % d.MipLevels;
            const UINT w = d.Width >> mip ? d.Width >> mip : 1, h = d.Height >> mip ? d.Height >> mip : 1;
            const std::uint64_t row = format_row_bytes(d.Format, w);
            const std::uint32_t rows = format_row_count(d.Format, h);
            bytes.resize(row * rows);
            for (std::uint32_t r = 0; r < rows; ++r)
                std::memcpy(&bytes[r * row], static_cast<std::uint8_t *>(mapped.pData) + r * mapped.RowPitch, row);
            context->Unmap(staging, subresource);
        } else {
            ADD_FAILURE() << name << ": Map READ failed";
        }
        staging->Release();
        return bytes;
    }
};

// Makes the CPU device.
inline bool make_cpu_device(RenderDevice &out)
{
    out.name = "CPU device";
    cpu_device_settings().allocator = &out.allocator;
    return D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &out.device,
                             nullptr, &out.context) == S_OK;
}

// Makes the Vulkan device with validation on; false with the reason when no driver answers.
inline bool make_vulkan_device(RenderDevice &out, std::string *out_reason)
{
    out.name = "Vulkan device";
    vulkan_device_settings().validation = true;
    vulkan_device_settings().allocator = &out.allocator;
    const char *reason = nullptr;
    const HRESULT result = vulkan_create_device(0, 0, nullptr, 0, &out.device, nullptr, &out.context, &reason);
    if (result != S_OK)
        *out_reason = reason ? reason : "no Vulkan device";
    return result == S_OK;
}

// Skips (or, under CI, fails) the calling test when no Vulkan device can be made.
#define IRONFERN_VULKAN_DEVICE_OR_SKIP(device)                                                                         \
    do {                                                                                                               \
        std::string reason_;                                                                                           \
        if (!::ironfern::test::make_vulkan_device(device, &reason_)) {                                                 \
            if (std::getenv("CI"))                                                                                     \
                FAIL() << "no Vulkan driver in CI: " << reason_;                                                       \
            GTEST_SKIP() << "no Vulkan driver (install mesa-vulkan-drivers for lavapipe): " << reason_;                \
        }                                                                                                              \
    } while (0)

// Fails the test on any message the validation layer sent since `before`.
inline void expect_validation_silent(std::uint64_t before)
{
    EXPECT_EQ(vulkan_validation_messages(), before) << "the Khronos validation layer reported problems (see log)";
}

// A sampler that clamps on every axis and reads every mip, filtered as asked.
inline D3D11_SAMPLER_DESC clamp_sampler(D3D11_FILTER filter)
{
    return {filter,
            D3D11_TEXTURE_ADDRESS_CLAMP,
            D3D11_TEXTURE_ADDRESS_CLAMP,
            D3D11_TEXTURE_ADDRESS_CLAMP,
            0,
            1,
            D3D11_COMPARISON_NEVER,
            {0, 0, 0, 0},
            0,
            1000};
}

} // namespace ironfern::test
