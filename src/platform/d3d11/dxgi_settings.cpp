/*
 * Keeps the process-wide settings, a built-in adapter table and a locked list of live DXGI
 * objects. DxgiObject links its record in through dxgi_track when constructed and out through
 * dxgi_untrack when destroyed, and the report walks that list. dxgi_admit runs a separate
 * countdown per kind, which dxgi_fail_creation arms. The settings have no lock, so they must be
 * set before other threads read them.
 */
#include "platform/d3d11/dxgi_settings.h"

#include "foundation/allocator.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "os/critical_section.h"
#include "platform/d3d11/dxgi_object.h"

#include <cinttypes>
#include <cstdio>

namespace ironfern {

namespace {

// The live list is process-wide because factories, adapters and outputs are made by whoever asks (the render
// device, the system report, the settings screens), possibly on different threads.
struct LiveDxgiObjects {
    CriticalSection lock;
    DxgiObjectRecord *first = nullptr;
    DxgiObjectRecord *last = nullptr;
    // Shared by all kinds and not lowered on release, so a serial is not reused after its object
    // is gone.
    std::uint64_t serial = 0;
    std::uint64_t live[int(DxgiObjectKind::count)] = {};
    // Creations left until the injected failure, per kind; 0 means disarmed.
    std::uint32_t fail_after[int(DxgiObjectKind::count)] = {};
    HRESULT fail_result[int(DxgiObjectKind::count)] = {};
};

LiveDxgiObjects &live_objects()
{
    // Built on the first call, so objects created during static initialisation already find a
    // working list.
    static LiveDxgiObjects objects;
    return objects;
}

struct Locked {
    explicit Locked(CriticalSection &section) : m_section(section) { m_section.enter(); }
    ~Locked() { m_section.leave(); }
    CriticalSection &m_section;
};

const WCHAR k_fixed_output_name[] = u"\\\\.\\DISPLAY1";
const WCHAR k_fixed_adapter_name[] = u"Ironfern CPU render device";
// Sizes repeat next to each other at two refresh rates, as display drivers list them.
const DxgiModeEntry k_fixed_modes[] = {
    {640, 480, 60, 1},  {800, 600, 60, 1},         {1024, 768, 60, 1},  {1280, 720, 60000, 1001},
    {1280, 720, 60, 1}, {1920, 1080, 60000, 1001}, {1920, 1080, 60, 1},
};
const DxgiOutputEntry k_fixed_outputs[] = {
    {k_fixed_output_name, {0, 0, 1920, 1080}, k_fixed_modes, sizeof k_fixed_modes / sizeof k_fixed_modes[0], 0},
};
const DxgiAdapterEntry k_fixed_adapters[] = {
    {k_fixed_adapter_name, 0, 0, 0, k_fixed_outputs, 1},
};
const DxgiAdapterTable k_fixed_table = {k_fixed_adapters, 1};

} // namespace

const char *dxgi_object_kind_name(DxgiObjectKind kind)
{
    switch (kind) {
    case DxgiObjectKind::factory: return "IDXGIFactory1";
    case DxgiObjectKind::adapter: return "IDXGIAdapter";
    case DxgiObjectKind::output: return "IDXGIOutput";
    case DxgiObjectKind::swap_chain: return "IDXGISwapChain";
    case DxgiObjectKind::count: break;
    }
    return "?";
}

DxgiSettings &dxgi_settings()
{
    static DxgiSettings settings;
    return settings;
}

const DxgiAdapterTable &dxgi_fixed_adapter_table()
{
    return k_fixed_table;
}

Allocator *dxgi_allocator()
{
    Allocator *allocator = dxgi_settings().allocator;
    return allocator ? allocator : default_allocator();
}

void dxgi_fail_creation(DxgiObjectKind kind, std::uint32_t nth, HRESULT result)
{
    LiveDxgiObjects &o = live_objects();
    Locked locked(o.lock);
    o.fail_after[int(kind)] = nth;
    o.fail_result[int(kind)] = result;
}

HRESULT dxgi_admit(DxgiObjectKind kind)
{
    LiveDxgiObjects &o = live_objects();
    Locked locked(o.lock);
    std::uint32_t &fail = o.fail_after[int(kind)];
    // Armed with 3, the counter goes to 2 and then 1 with S_OK, and the third call reaches 0 and
    // fails. Testing for 0 first keeps the unsigned counter from wrapping, so one arming gives one
    // failure.
    if (fail && --fail == 0)
        return o.fail_result[int(kind)];
    return S_OK;
}

// The list links the record itself and copies nothing, so the record must stay at its address
// until dxgi_untrack.
void dxgi_track(DxgiObjectRecord &record)
{
    LiveDxgiObjects &o = live_objects();
    Locked locked(o.lock);
    record.serial = ++o.serial;
    // Appending at the tail keeps the list in creation order, so the report shows the oldest
    // object first.
    record.previous = o.last;
    record.next = nullptr;
    (o.last ? o.last->next : o.first) = &record;
    o.last = &record;
    ++o.live[int(record.kind)];
}

// A missing neighbour means the record stood at that end of the list, so first or last is moved
// instead.
void dxgi_untrack(DxgiObjectRecord &record)
{
    LiveDxgiObjects &o = live_objects();
    Locked locked(o.lock);
    (record.previous ? record.previous->next : o.first) = record.next;
    (record.next ? record.next->previous : o.last) = record.previous;
    --o.live[int(record.kind)];
}

std::uint64_t live_dxgi_objects(DxgiObjectKind kind)
{
    LiveDxgiObjects &o = live_objects();
    Locked locked(o.lock);
    return o.live[int(kind)];
}

void report_live_dxgi_objects()
{
    const DxgiSettings &settings = dxgi_settings();
    // Reused for every line, so a hook must copy any text it wants to keep.
    char line[128];
    auto emit = [&](const char *text) {
        if (settings.live_report)
            settings.live_report(text, settings.live_report_user);
        else
            log_info("DXGI", text);
    };
    LiveDxgiObjects &o = live_objects();
    // Held through the whole report so that no other thread unlinks a record during the walk;
    // their creations and releases wait, the hook's running time included.
    Locked locked(o.lock);
    for (const DxgiObjectRecord *r = o.first; r; r = r->next) {
        std::snprintf(line, sizeof line, "live %s #%" PRIu64, dxgi_object_kind_name(r->kind), r->serial);
        emit(line);
    }
    for (int k = 0; k < int(DxgiObjectKind::count); ++k) {
        if (!o.live[k])
            continue;
        std::snprintf(line, sizeof line, "%s: %" PRIu64 " live", dxgi_object_kind_name(DxgiObjectKind(k)), o.live[k]);
        emit(line);
    }
}

} // namespace ironfern
