/*
 * Builds a flat table of adapters, outputs and modes and creates the DXGI objects that read it.
 * CreateDXGIFactory1 picks the window bridge, constructs the factory and fills the table before
 * handing the factory out. Each adapter owns a run of consecutive outputs and each output a run of
 * consecutive modes, stored as a first index and a count. The runs stay correct only if an
 * adapter's outputs are added before the next adapter, and an output's modes before the next
 * output.
 */
#include "platform/d3d11/dxgi_factory.h"

#include "platform/d3d11/dxgi_adapter.h"
#include "platform/d3d11/dxgi_output.h"
#include "platform/d3d11/swap_chain.h"
#include "platform/window/window_backend.h"

#include <cstdio>

namespace ironfern {

namespace {

// Copies a NUL-terminated text of at most capacity - 1 units, never ending inside a surrogate pair.
void copy_wide(WCHAR *out, std::uint32_t capacity, const WCHAR *text)
{
    // A null text counts as empty.
    std::uint32_t n = 0;
    while (text && text[n] && n + 1 < capacity)
        ++n;
    // With capacity 32, a longer text stops at n = 31; if unit 30 is the first half of a pair, n
    // drops to 30.
    if (n > 0 && text[n] && text[n - 1] >= 0xd800 && text[n - 1] < 0xdc00)
        --n; // the pair's second half did not fit
    for (std::uint32_t i = 0; i < n; ++i)
        out[i] = text[i];
    // Zeroes the whole tail, which both terminates the text and leaves no stale units behind.
    for (std::uint32_t i = n; i < capacity; ++i)
        out[i] = 0;
}

const WCHAR k_default_adapter_name[] = u"Ironfern CPU render device";

} // namespace

CpuDxgiFactory::CpuDxgiFactory(Allocator &allocator, WindowPresentBridge *bridge)
    : DxgiObject(allocator, DxgiObjectKind::factory), m_bridge(bridge), m_adapters(allocator), m_outputs(allocator),
      m_modes(allocator)
{}

void CpuDxgiFactory::add_adapter(const DxgiAdapterEntry &entry)
{
    DxgiAdapterData data{};
    copy_wide(data.desc.Description, 128, entry.description);
    data.desc.VendorId = entry.vendor_id;
    data.desc.DeviceId = entry.device_id;
    data.desc.DedicatedVideoMemory = SIZE_T(entry.dedicated_video_memory);
    // Read before the push, so the first adapter gets 1 and no adapter gets 0.
    data.desc.AdapterLuid = {m_adapters.size() + 1, 0};
    data.first_output = m_outputs.size();
    data.output_count = 0;
    m_adapters.push_back(data);
}

void CpuDxgiFactory::add_output(const DxgiOutputEntry &entry)
{
    DxgiOutputData data{};
    copy_wide(data.desc.DeviceName, 32, entry.name);
    data.desc.DesktopCoordinates = entry.desktop;
    data.desc.AttachedToDesktop = 1;
    data.desc.Rotation = DXGI_MODE_ROTATION_IDENTITY;
    data.first_mode = m_modes.size();
    data.mode_count = entry.modes ? entry.mode_count : 0;
    data.display = entry.display;
    for (std::uint32_t i = 0; i < data.mode_count; ++i)
        m_modes.push_back(entry.modes[i]);
    m_outputs.push_back(data);
    // The output goes to the adapter added last, so at least one adapter must exist.
    ++m_adapters[m_adapters.size() - 1].output_count;
}

void CpuDxgiFactory::take_table(const DxgiAdapterTable *table)
{
    if (table) {
        for (std::uint32_t a = 0; table->adapters && a < table->adapter_count; ++a) {
            const DxgiAdapterEntry &adapter = table->adapters[a];
            add_adapter(adapter);
            for (std::uint32_t o = 0; adapter.outputs && o < adapter.output_count; ++o)
                add_output(adapter.outputs[o]);
        }
        return;
    }
    const std::uint32_t displays = m_bridge ? m_bridge->display_count() : 0;
    if (displays == 0) {
        // Recurses only once, because the table passed now is not null.
        take_table(&dxgi_fixed_adapter_table());
        return;
    }
    add_adapter({k_default_adapter_name, 0, 0, 0, nullptr, 0});
    for (std::uint32_t d = 0; d < displays; ++d) {
        WindowRect bounds;
        // A skipped display leaves no gap in m_outputs, but the numbering follows d: if display 0
        // fails, the first output is named DISPLAY2 and keeps display 1.
        if (!m_bridge->display_bounds(d, bounds))
            continue;
        char narrow[32];
        // At most 4 + 7 + 10 characters and the terminator, so it fits both 32-unit buffers. The
        // text is ASCII, so widening each char is enough.
        std::snprintf(narrow, sizeof narrow, "\\\\.\\DISPLAY%u", d + 1);
        WCHAR name[32] = {};
        for (std::uint32_t i = 0; narrow[i]; ++i)
            name[i] = WCHAR(narrow[i]);
        DxgiOutputEntry output;
        // Points at a local of this loop pass; add_output copies the text before it goes away.
        output.name = name;
        output.desktop = {bounds.x, bounds.y, bounds.x + bounds.width, bounds.y + bounds.height};
        output.display = d;
        add_output(output);
        // The reference stays valid because the loop below grows m_modes only; a push to m_outputs
        // could move the element.
        DxgiOutputData &added = m_outputs[m_outputs.size() - 1];
        for (std::uint32_t m = 0, count = m_bridge->display_mode_count(d); m < count; ++m) {
            DisplayModeInfo mode;
            if (!m_bridge->display_mode(d, m, mode) || mode.width <= 0 || mode.height <= 0)
                continue;
            // Appended directly, so mode_count is raised by hand. A zero denominator becomes 1,
            // which keeps the rate divisible.
            m_modes.push_back({UINT(mode.width), UINT(mode.height), mode.refresh_numerator,
                               mode.refresh_denominator ? mode.refresh_denominator : 1});
            ++added.mode_count;
        }
    }
}

HRESULT CpuDxgiFactory::make_output(std::uint32_t global_index, IDXGIOutput **out_output)
{
    *out_output = nullptr;
    const HRESULT admitted = dxgi_admit(DxgiObjectKind::output);
    if (admitted != S_OK)
        return admitted;
    CpuDxgiOutput *output = dxgi_construct<CpuDxgiOutput>(m_allocator, *this, global_index);
    if (!output)
        return E_OUTOFMEMORY;
    *out_output = output;
    return S_OK;
}

HRESULT CpuDxgiFactory::EnumAdapters(UINT index, IDXGIAdapter **out_adapter)
{
    if (!out_adapter)
        return E_INVALIDARG;
    *out_adapter = nullptr;
    // This result ends a caller's loop that counts the index up from 0.
    if (index >= m_adapters.size())
        return DXGI_ERROR_NOT_FOUND;
    const HRESULT admitted = dxgi_admit(DxgiObjectKind::adapter);
    if (admitted != S_OK)
        return admitted;
    CpuDxgiAdapter *adapter = dxgi_construct<CpuDxgiAdapter>(m_allocator, *this, index);
    if (!adapter)
        return E_OUTOFMEMORY;
    *out_adapter = adapter;
    return S_OK;
}

HRESULT CpuDxgiFactory::MakeWindowAssociation(HWND window, UINT flags)
{
    constexpr UINT known = DXGI_MWA_NO_WINDOW_CHANGES | DXGI_MWA_NO_ALT_ENTER | DXGI_MWA_NO_PRINT_SCREEN;
    if (flags & ~known)
        return DXGI_ERROR_INVALID_CALL;
    std::uint32_t width = 0, height = 0;
    // The size is not used; the call only shows whether the bridge knows the window. A null window
    // skips the check and clears the association together with its flags.
    if (window && (!m_bridge || !m_bridge->client_size(window, width, height)))
        return DXGI_ERROR_INVALID_CALL;
    m_window = window;
    m_association_flags = window ? flags : 0;
    return S_OK;
}

HRESULT CpuDxgiFactory::CreateSwapChain(IUnknown *device, DXGI_SWAP_CHAIN_DESC *desc, IDXGISwapChain **out_chain)
{
    if (out_chain)
        *out_chain = nullptr;
    if (!desc || !out_chain)
        return DXGI_ERROR_INVALID_CALL;
    // A separate pointer is needed because create fills a CpuSwapChain pointer, which converts to
    // the interface only by assignment.
    CpuSwapChain *chain = nullptr;
    const HRESULT hr = CpuSwapChain::create(*this, device, *desc, &chain);
    *out_chain = chain;
    return hr;
}

CpuDxgiFactory *cpu_dxgi_factory_of(IDXGIFactory *factory)
{
    return dynamic_cast<CpuDxgiFactory *>(factory);
}

HRESULT CreateDXGIFactory1(IDXGIFactory1 **out_factory)
{
    if (!out_factory)
        return E_INVALIDARG;
    *out_factory = nullptr;
    const DxgiSettings &settings = dxgi_settings();
    Allocator *allocator = dxgi_allocator();
    if (!allocator)
        return E_FAIL;
    const HRESULT admitted = dxgi_admit(DxgiObjectKind::factory);
    if (admitted != S_OK)
        return admitted;
    WindowPresentBridge *bridge = settings.bridge;
    // Without a bridge in the settings the window backend supplies one; if there is none either,
    // it stays null and take_table counts zero displays.
    if (!bridge && window_backend())
        bridge = window_backend()->present_bridge();
    CpuDxgiFactory *factory = dxgi_construct<CpuDxgiFactory>(*allocator, bridge);
    if (!factory)
        return E_OUTOFMEMORY;
    factory->take_table(settings.adapters);
    *out_factory = factory;
    return S_OK;
}

} // namespace ironfern
