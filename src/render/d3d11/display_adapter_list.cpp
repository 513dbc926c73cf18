/*
 * Walks DXGI's adapters and their outputs and appends a record for each adapter whose description
 * can be read. The name goes through a UTF-16 to UTF-8 conversion into a stack buffer, and the
 * outputs' mode lists are folded into sizes directly in the new record. A failure costs only its
 * own part: an unreadable adapter is skipped, an unreadable mode list leaves that output empty.
 */
#include "render/d3d11/display_adapter_list.h"

#include "foundation/temp_allocator.h"
#include "foundation/utf8.h"
#include "platform/d3d11/dxgi_interfaces.h"
#include "platform/vulkan/render_device_choice.h"
#include "render/d3d11/owned_interface.h"

namespace ironfern {

namespace display_adapter_list_detail {

constexpr u32 DESCRIPTION_UNITS = sizeof(DXGI_ADAPTER_DESC::Description) / sizeof(WCHAR);

bool high_surrogate(u32 unit) { return unit >= 0xd800 && unit < 0xdc00; }
bool low_surrogate(u32 unit) { return unit >= 0xdc00 && unit < 0xe000; }

// The output's modes as sizes, each size that repeats the one just before it dropped. A mode list that cannot be
// read leaves the output with no resolutions.
void read_resolutions(IDXGIOutput *output, DisplayOutputModes &out)
{
    UINT count = 0;
    // Without an array DXGI only writes the number of modes; the second call takes that number as
    // the array's capacity.
    if (FAILED(output->GetDisplayModeList(DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_ENUM_MODES_INTERLACED, &count, nullptr)) ||
        count == 0)
        return;
    TempAllocator temp;
    auto *modes = static_cast<DXGI_MODE_DESC *>(temp.allocate(u64(count) * sizeof(DXGI_MODE_DESC), 4).pointer);
    if (!modes)
        return;
    // The list may have shrunk since it was counted: only what was filled is read.
    const HRESULT filled =
        output->GetDisplayModeList(DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_ENUM_MODES_INTERLACED, &count, modes);
    if (FAILED(filled) && filled != DXGI_ERROR_MORE_DATA)
        return;
    for (UINT i = 0; i < count; ++i) {
        const DisplayResolution size{modes[i].Width, modes[i].Height};
        // Only neighbours are compared: 800x600 at 60 and then 75 Hz gives one entry, but a size
        // that returns after another is listed again.
        if (!out.empty() && out.back().width == size.width && out.back().height == size.height)
            continue;
        out.push_back(size);
    }
}

} // namespace display_adapter_list_detail

namespace dald = display_adapter_list_detail;

u32 adapter_name_to_utf8(const char16_t *text, u32 units, char *out)
{
    char *cursor = out;
    for (u32 i = 0; i < units && text[i]; ++i) {
        u32 code = text[i];
        if (dald::high_surrogate(code) && i + 1 < units && dald::low_surrogate(text[i + 1])) {
            // For example 0xd83d 0xde00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
            code = 0x10000 + ((code - 0xd800) << 10) + (u32(text[i + 1]) - 0xdc00);
            ++i;
        } else if (dald::high_surrogate(code) || dald::low_surrogate(code)) {
            code = 0xfffd;
        }
        cursor = utf8_encode(code, cursor);
    }
    *cursor = 0;
    return u32(cursor - out);
}

void enumerate_display_adapters(DisplayAdapterList &list)
{
    OwnedInterface<IDXGIFactory1> factory;
    if (FAILED(create_render_factory(factory.out(), nullptr)) || !factory)
        return;
    OwnedInterface<IDXGIAdapter> adapter;
    for (UINT a = 0; factory->EnumAdapters(a, adapter.out()) != DXGI_ERROR_NOT_FOUND; ++a) {
        DXGI_ADAPTER_DESC desc;
        if (!adapter || FAILED(adapter->GetDesc(&desc)))
            continue;
        // Added only once the description is read, so a skipped adapter leaves no empty record.
        list.resize(list.size() + 1);
        DisplayAdapterInfo &info = list.back();
        // A single unit takes at most 3 bytes and a surrogate pair 4 for its two; the last byte is
        // for the NUL.
        char name[dald::DESCRIPTION_UNITS * 3 + 1];
        adapter_name_to_utf8(desc.Description, dald::DESCRIPTION_UNITS, name);
        info.name.assign(name);
        OwnedInterface<IDXGIOutput> output;
        for (UINT o = 0; adapter->EnumOutputs(o, output.out()) != DXGI_ERROR_NOT_FOUND; ++o) {
            if (!output)
                continue;
            // Appended before its modes are read, so an output without any still has its entry.
            info.outputs.resize(info.outputs.size() + 1);
            dald::read_resolutions(output.get(), info.outputs.back());
        }
    }
}

} // namespace ironfern
