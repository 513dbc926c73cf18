/*
 * Lists the graphics adapters for a visitor, each with a UTF-8 description and the feature level
 * it reaches. visit_graphics_adapters walks a temporary factory, and for each adapter it can
 * describe it converts the name, probes the level and calls the visitor before releasing the
 * adapter. A false result means no factory could be made; true does not promise that an adapter
 * was visited.
 */
#include "platform/d3d11/graphics_adapters.h"

#include "foundation/utf8.h"
#include "platform/d3d11/dxgi_interfaces.h"

namespace ironfern {

namespace {

// UTF-16 to UTF-8, pairs joined into one character, a lone half given as U+FFFD; cut at whole characters.
void narrow_description(const WCHAR *text, std::uint32_t units, char *out, std::uint32_t capacity)
{
    std::uint32_t used = 0;
    for (std::uint32_t i = 0; i < units && text[i]; ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < units && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000) {
            // For example, 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            ++i;
        } else if (c >= 0xd800 && c < 0xe000) {
            c = 0xfffd;
        }
        char encoded[4];
        const std::uint32_t length = std::uint32_t(utf8_encode(c, encoded) - encoded);
        // The extra 1 reserves room for the terminator, and a character that does not fit whole
        // ends the text.
        if (used + length + 1 > capacity)
            break;
        for (std::uint32_t b = 0; b < length; ++b)
            out[used++] = encoded[b];
    }
    out[used] = 0;
}

// Counts from 1 for 11_1 to 7 for 9_1; 0 means the probe failed or matched no listed level.
std::int32_t level_index(IDXGIAdapter *adapter)
{
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                        D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,
                                        D3D_FEATURE_LEVEL_9_1};
    D3D_FEATURE_LEVEL reached{};
    // With null device and context pointers the call just reports the level and leaves nothing to
    // release.
    if (FAILED(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels, 7, D3D11_SDK_VERSION, nullptr,
                                 &reached, nullptr)))
        return 0;
    for (std::int32_t i = 0; i < 7; ++i)
        if (levels[i] == reached)
            return i + 1;
    return 0;
}

} // namespace

bool visit_graphics_adapters(GraphicsAdapterVisitor visit, void *user)
{
    IDXGIFactory1 *factory = nullptr;
    if (FAILED(CreateDXGIFactory1(&factory)))
        return false;
    IDXGIAdapter *adapter = nullptr;
    for (UINT i = 0; factory->EnumAdapters(i, &adapter) != DXGI_ERROR_NOT_FOUND; ++i) {
        if (!adapter)
            continue;
        DXGI_ADAPTER_DESC desc;
        if (SUCCEEDED(adapter->GetDesc(&desc))) {
            // Lives for this iteration, so the visitor must copy what it wants to keep.
            GraphicsAdapterInfo info{};
            narrow_description(desc.Description, 128, info.description, sizeof info.description);
            info.level_index = level_index(adapter);
            visit(info, user);
        }
        adapter->Release();
    }
    factory->Release();
    return true;
}

} // namespace ironfern
