/*
 * Implements a Direct3D 11 device whose resources live in ordinary memory. A creation call clears
 * the caller's out pointer, runs a rule check, asks admit for a place in the budget, builds the
 * object in an allocator block and hands it over, with refuse reporting a failure at each stage.
 * Objects join the device's list and counters through track and leave through untrack; state
 * reuse, query completion, the live report and the inspection calls walk that same list. A second,
 * process-wide list links the devices themselves under its own lock. The last Release destroys the
 * context and debug interface, then frees the device.
 */
#include "platform/d3d11/cpu_device.h"

#include "foundation/allocator.h"
#include "foundation/log.h"
#include "platform/d3d11/cpu_debug.h"
#include "platform/d3d11/cpu_device_context.h"
#include "platform/d3d11/cpu_pipeline_objects.h"
#include "platform/d3d11/cpu_query.h"
#include "platform/d3d11/cpu_resources.h"
#include "platform/d3d11/creation_rules.h"
#include "platform/d3d11/dxgi_format_table.h"
#include "platform/d3d11/pipeline_rules.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace ironfern {

namespace {

const char *const k_category = "D3D11";

// Builds an object in a block of the device's allocator; null when the allocator is out of memory.
template <class T, class... Args> T *construct(Allocator &allocator, Args &&...args)
{
    // The alignment is at least 16: a type aligned to 8 gets 16, while one aligned to 32 keeps 32.
    MemoryBlock block = allocator.allocate(sizeof(T), alignof(T) < 16 ? 16 : alignof(T));
    // The arguments are untouched when this fails, so a buffer passed for the object to keep still
    // belongs to the caller, which has to free it.
    if (!block.pointer)
        return nullptr;
    return new (block.pointer) T(static_cast<Args &&>(args)...);
}

// Copies initial data into a subresource: rows of the tight row size, stepping by the caller's pitches.
void copy_in(CpuResourceData &data, std::uint32_t index, const D3D11_SUBRESOURCE_DATA &source)
{
    // The same index picks the destination here and the source entry in the callers, so both sides
    // must number subresources alike.
    const CpuSubresource &s = data.subresource(index);
    std::uint8_t *out = data.bytes(index);
    const auto *in = static_cast<const std::uint8_t *>(source.pSysMem);
    // Only the row's own bytes are copied and the caller's padding is skipped. With 16-byte rows
    // and a SysMemPitch of 20, row 2 is read at offset 40 and written at offset 32. The source
    // offsets are computed in 64 bits so that a large pitch times a row number does not wrap.
    for (std::uint32_t z = 0; z < s.depth; ++z)
        for (std::uint32_t row = 0; row < s.rows; ++row)
            std::memcpy(out + z * s.slice_pitch + row * s.row_pitch,
                        in + std::uint64_t(z) * source.SysMemSlicePitch + std::uint64_t(row) * source.SysMemPitch,
                        s.row_pitch);
}

// Devices are made and destroyed on renderer threads while a report may be asked for elsewhere.
std::mutex g_live_devices_lock;
// Ends of a doubly linked list threaded through the devices' m_previous_live and m_next_live. The
// links, both ends and the count change only under the lock above, so they agree whenever it is
// held.
CpuDevice *g_first_live_device = nullptr;
CpuDevice *g_last_live_device = nullptr;
std::uint64_t g_live_device_count = 0;

} // namespace

std::uint64_t live_cpu_devices()
{
    std::lock_guard<std::mutex> lock(g_live_devices_lock);
    return g_live_device_count;
}

void report_live_cpu_devices()
{
    // The lock is held for the whole walk, which keeps a device from leaving the list and being
    // torn down midway. A live-report hook must therefore not create or destroy a device or call
    // live_cpu_devices, since each would wait for this same lock.
    std::lock_guard<std::mutex> lock(g_live_devices_lock);
    for (CpuDevice *device = g_first_live_device; device; device = device->m_next_live)
        device->report_live_objects();
}

Allocator &cpu_device_allocator(CpuDevice &device)
{
    return device.allocator();
}

void cpu_device_track(CpuDevice &device, CpuObjectRecord &record)
{
    device.track(record);
}
void cpu_device_untrack(CpuDevice &device, CpuObjectRecord &record)
{
    device.untrack(record);
}
// Frees memory only: the object's destructor must have run already. The interface pointer is
// unused because the block's address is what the allocator needs.
void cpu_device_destroy(CpuDevice &device, IUnknown *, void *block)
{
    device.destroy_block(block);
}
ID3D11Device *cpu_device_interface(CpuDevice &device)
{
    return &device;
}

CpuDevice *cpu_device_of(ID3D11Device *device)
{
    // The cast gives null for a null pointer as well as for another kind of device, so one test of
    // the result covers both.
    return dynamic_cast<CpuDevice *>(device);
}

CpuDevice::CpuDevice(Allocator &allocator, const CpuDeviceSettings &settings, D3D_FEATURE_LEVEL level, bool debug)
    : m_allocator(allocator), m_settings(settings), m_level(level), m_debug(debug)
{
    // A failed allocation leaves m_context null instead of failing the constructor.
    // GetImmediateContext then hands out null, and the destructor skips it.
    m_context = construct<CpuDeviceContext>(allocator, *this, false);
    if (debug)
        m_debug_interface = construct<CpuDebug>(allocator, *this);
    // Linking comes last, so a report running on another thread cannot meet a device whose context
    // and debug interface are still being built.
    std::lock_guard<std::mutex> lock(g_live_devices_lock);
    // Appending at the tail keeps the list in creation order. The conditional picks which pointer
    // to write: the former last device's next link, or the list head when there was none.
    m_previous_live = g_last_live_device;
    (m_previous_live ? m_previous_live->m_next_live : g_first_live_device) = this;
    g_last_live_device = this;
    ++g_live_device_count;
}

CpuDevice::~CpuDevice()
{
    {
        // Unlinking comes before any teardown. If a process-wide report is walking the list, the
        // destructor waits here with the device still whole. The braces release the lock before
        // the context is destroyed.
        std::lock_guard<std::mutex> lock(g_live_devices_lock);
        (m_previous_live ? m_previous_live->m_next_live : g_first_live_device) = m_next_live;
        (m_next_live ? m_next_live->m_previous_live : g_last_live_device) = m_previous_live;
        --g_live_device_count;
    }
    // The context and debug interface were built by placement new, so each needs an explicit
    // destructor call and then its block returned. The device's lock and lists are still alive at
    // this point, because members are destroyed only after this body ends.
    if (m_context) {
        m_context->~CpuDeviceContext();
        m_allocator.deallocate(m_context);
    }
    if (m_debug_interface) {
        m_debug_interface->~CpuDebug();
        m_allocator.deallocate(m_debug_interface);
    }
}

ULONG CpuDevice::Release()
{
    // The result is kept in a local because the device's own memory may be gone by the time it is
    // returned.
    const ULONG left = --m_references;
    // If something destroyed along with the device takes a reference and drops it again, the count
    // reaches zero a second time. The flag keeps that from starting a second destruction.
    if (left == 0 && !m_destroying) {
        m_destroying = true;
        // Copied out first: m_allocator is a member and cannot be read once the destructor has
        // run.
        Allocator &allocator = m_allocator;
        this->~CpuDevice();
        allocator.deallocate(this);
    }
    return left;
}

void CpuDevice::refuse(const char *call, HRESULT result, const char *reason)
{
    // The hook and the log call run with m_lock held, so reports from several threads come one at
    // a time. A hook must not call back into anything that takes this lock, such as refuse, track
    // or a creation, because std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_refusals;
    // With a hook set, the hook replaces the log line; the two are not both used.
    if (m_settings.report) {
        m_settings.report({call, result, reason}, m_settings.report_user);
        return;
    }
    // HRESULT is signed, so it is cast to match the unsigned format: E_INVALIDARG prints as
    // 0x80070057.
    log_warning(k_category, format_message("%s refused (0x%08" PRIx32 "): %s", call, std::uint32_t(result), reason));
}

// For calls that have no effect but return no error. It works as refuse does, with its own
// counter, and the hook sees S_OK, which tells the two apart.
void CpuDevice::ignore(const char *call, const char *reason)
{
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_ignored;
    if (m_settings.report) {
        m_settings.report({call, S_OK, reason}, m_settings.report_user);
        return;
    }
    log_warning(k_category, format_message("%s ignored: %s", call, reason));
}

// The record itself is the list node, so it must stay at its address until untrack. Its kind and
// bytes must not change either, since untrack subtracts the same values that are added here.
void CpuDevice::track(CpuObjectRecord &record)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Serials start at 1 and are not reused. Together with appending at the tail, this makes a
    // walk from m_first go in creation order.
    record.serial = ++m_serial;
    record.previous = m_last;
    record.next = nullptr;
    (m_last ? m_last->next : m_first) = &record;
    m_last = &record;
    CpuKindCounters &c = m_counters[int(record.kind)];
    ++c.live;
    c.live_bytes += record.bytes;
    m_live_bytes += record.bytes;
    // Peaks are compared after the new object is added and are not lowered by untrack. The two
    // peaks move separately, so the highest count and the highest byte total may come from
    // different moments.
    if (c.live > c.peak)
        c.peak = c.live;
    if (c.live_bytes > c.peak_bytes)
        c.peak_bytes = c.live_bytes;
}

void CpuDevice::untrack(CpuObjectRecord &record)
{
    // The lock covers the walk over the contexts too, so forget must not call a device method that
    // takes m_lock.
    std::lock_guard<std::mutex> lock(m_lock);
    // Slots hold no references: a dying object leaves every context's bindings here.
    for (CpuDeviceContext *c = m_contexts; c; c = c->next_context)
        c->forget(record.object);
    (record.previous ? record.previous->next : m_first) = record.next;
    (record.next ? record.next->previous : m_last) = record.previous;
    CpuKindCounters &c = m_counters[int(record.kind)];
    --c.live;
    c.live_bytes -= record.bytes;
    m_live_bytes -= record.bytes;
}

void CpuDevice::destroy_block(void *block)
{
    // The block goes first: Release may drop the last reference and destroy the device, and with
    // it the lock and allocator reference that freeing the block needs.
    deallocate_shared(block);
    Release();
}

void *CpuDevice::allocate_shared(std::size_t size)
{
    // The lock serialises the allocator among the threads that come through here. The result is
    // null when out of memory, which the caller has to check.
    std::lock_guard<std::mutex> lock(m_lock);
    return m_allocator.allocate(size, 16).pointer;
}

void CpuDevice::deallocate_shared(void *block)
{
    if (!block)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_allocator.deallocate(block);
}

void cpu_device_deallocate_shared(CpuDevice &device, void *block)
{
    device.deallocate_shared(block);
}

void *cpu_device_allocate_shared(CpuDevice &device, std::size_t size)
{
    return device.allocate_shared(size);
}

// Puts the context at the head of the list that untrack walks. The list takes no reference, so a
// context must be unregistered before its memory goes.
void CpuDevice::register_context(CpuDeviceContext &context)
{
    std::lock_guard<std::mutex> lock(m_lock);
    context.previous_context = nullptr;
    context.next_context = m_contexts;
    if (m_contexts)
        m_contexts->previous_context = &context;
    m_contexts = &context;
}

// Call this only for a context that is in the list. One whose links are both null would be taken
// for the sole entry, and m_contexts would be set to null, losing the others.
void CpuDevice::unregister_context(CpuDeviceContext &context)
{
    std::lock_guard<std::mutex> lock(m_lock);
    (context.previous_context ? context.previous_context->next_context : m_contexts) = context.next_context;
    if (context.next_context)
        context.next_context->previous_context = context.previous_context;
    context.next_context = context.previous_context = nullptr;
}

HRESULT CpuDevice::CreateDeferredContext(UINT flags, ID3D11DeviceContext **out)
{
    if (!out) {
        refuse("CreateDeferredContext", E_INVALIDARG, "no out pointer");
        return E_INVALIDARG;
    }
    *out = nullptr;
    if (flags != 0) {
        refuse("CreateDeferredContext", E_INVALIDARG, "flags must be 0");
        return E_INVALIDARG;
    }
    const char *reason = nullptr;
    // Contexts are charged no bytes, but they still count as creations and can still be refused by
    // the failure switch.
    if (const HRESULT hr = admit(CpuObjectKind::deferred_context, 0, &reason); FAILED(hr)) {
        refuse("CreateDeferredContext", hr, reason);
        return hr;
    }
    // The block comes from the locked allocation because a deferred context may be released on
    // another thread.
    void *block = allocate_shared(sizeof(CpuDeviceContext));
    if (!block) {
        refuse("CreateDeferredContext", E_OUTOFMEMORY, "out of memory");
        return E_OUTOFMEMORY;
    }
    auto *context = new (block) CpuDeviceContext(*this, true);
    // The constructor cannot return an error, so deferred() is asked afterwards. A context that
    // fails the test is dropped through its own Release, which does the normal cleanup, instead of
    // having its block freed directly.
    if (!context->deferred()) {
        context->Release();
        refuse("CreateDeferredContext", E_OUTOFMEMORY, "out of memory");
        return E_OUTOFMEMORY;
    }
    *out = context;
    return S_OK;
}

void CpuDevice::complete_queries()
{
    // Queries share the list with every other kind of object, so the kind is tested before the
    // cast. The stored pointer is an IUnknown and is cast down through the query interface to the
    // concrete type.
    for (CpuObjectRecord *r = m_first; r; r = r->next)
        if (r->kind == CpuObjectKind::query)
            static_cast<CpuQuery *>(static_cast<ID3D11Query *>(r->object))->polls_left = 0;
}

void CpuDevice::fail_creation(CpuObjectKind kind, std::uint32_t nth)
{
    // Replaces any countdown already running for this kind; other kinds keep theirs.
    m_fail_after[int(kind)] = nth;
}

HRESULT CpuDevice::admit(CpuObjectKind kind, std::uint64_t bytes, const char **out_reason)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Counted before either test, so an attempt that fails here is still included.
    ++m_counters[int(kind)].created;
    std::uint32_t &fail = m_fail_after[int(kind)];
    // Counts down to the chosen attempt. Armed with 3, the first two calls leave 2 and 1 and go
    // on, the third reaches 0 and fails. Zero also means disarmed, so the fourth goes on as usual.
    if (fail && --fail == 0) {
        *out_reason = "failure injected";
        return E_OUTOFMEMORY;
    }
    // The first test keeps the subtraction in the second from wrapping below zero. With a budget
    // of 100 and a request of 40, 60 live bytes still pass and 61 do not. Nothing is reserved
    // here: the live total rises only when the object is tracked.
    if (bytes > m_settings.memory_budget || m_live_bytes > m_settings.memory_budget - bytes) {
        *out_reason = "memory budget exceeded";
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Last step of a creation. A null object means its block could not be had; an object with
// initialised false lacks its storage and is released before the refusal is reported. The out
// pointer must not be null and is written only on success, so callers pass a local that starts as
// null.
template <class T> HRESULT CpuDevice::finish(const char *call, T *object, bool initialised, T **out)
{
    if (!object || !initialised) {
        if (object)
            object->Release();
        refuse(call, E_OUTOFMEMORY, "out of memory");
        return E_OUTOFMEMORY;
    }
    *out = object;
    return S_OK;
}

// Returns from the enclosing function, so it fits only members that return HRESULT. The verdict
// expression is expanded several times; pass a variable, not a call. Any result but S_OK counts as
// a refusal, S_FALSE included.
#define REFUSE_IF(call, verdict)                                                                                       \
    do {                                                                                                               \
        if ((verdict).result != S_OK) {                                                                                \
            refuse(call, (verdict).result, (verdict).reason);                                                          \
            return (verdict).result;                                                                                   \
        }                                                                                                              \
    } while (0)

// Use it after the rule checks and before allocating anything, because it returns from the
// enclosing function and would leak what had been allocated.
#define ADMIT(call, kind, bytes)                                                                                       \
    do {                                                                                                               \
        const char *reason_ = nullptr;                                                                                 \
        const HRESULT admitted_ = admit(kind, bytes, &reason_);                                                        \
        if (admitted_ != S_OK) {                                                                                       \
            refuse(call, admitted_, reason_);                                                                          \
            return admitted_;                                                                                          \
        }                                                                                                              \
    } while (0)

HRESULT CpuDevice::CreateBuffer(const D3D11_BUFFER_DESC *desc, const D3D11_SUBRESOURCE_DATA *data, ID3D11Buffer **out)
{
    if (out)
        *out = nullptr;
    // The description is read only after this check has passed, so a null description has to be
    // refused there.
    const CreationVerdict verdict = check_buffer(desc, data);
    REFUSE_IF("CreateBuffer", verdict);
    const CreationVerdict size_verdict = check_resource_size(desc->ByteWidth);
    REFUSE_IF("CreateBuffer", size_verdict);
    ADMIT("CreateBuffer", CpuObjectKind::buffer, desc->ByteWidth);
    // Direct3D 11 treats a null out pointer as a request to validate only and answers S_FALSE.
    // Admission has already taken place, so such a call counts as a creation and advances the
    // failure switch.
    if (!out)
        return S_FALSE;
    CpuBuffer *buffer = construct<CpuBuffer>(m_allocator, *this, m_allocator, *desc);
    // A buffer is laid out as a single subresource, one row ByteWidth long. The test for null
    // comes first, so a failed allocation just leaves ready false and finish reports it.
    const bool ready = buffer && buffer->data().initialize(DXGI_FORMAT_UNKNOWN, desc->ByteWidth, 1, 1, 1, 1);
    // There is only one row, so the caller's pitches play no part and ByteWidth bytes are copied
    // straight across. pSysMem must hold at least that many.
    if (ready && data)
        std::memcpy(buffer->data().bytes(0), data->pSysMem, desc->ByteWidth);
    CpuBuffer *result = nullptr;
    const HRESULT hr = finish("CreateBuffer", buffer, ready, &result);
    *out = result;
    return hr;
}

HRESULT CpuDevice::CreateTexture2D(const D3D11_TEXTURE2D_DESC *desc, const D3D11_SUBRESOURCE_DATA *data,
                                   ID3D11Texture2D **out)
{
    if (out)
        *out = nullptr;
    std::uint32_t mips = 0;
    const CreationVerdict verdict = check_texture2d(desc, data, m_level, &mips);
    REFUSE_IF("CreateTexture2D", verdict);
    // The texture gets a copy of the description with the level count that the check worked out.
    // In Direct3D 11 a requested count of 0 stands for the full chain, and the layout needs the
    // actual number.
    D3D11_TEXTURE2D_DESC made = *desc;
    made.MipLevels = mips;
    // Samples multiply the size that is tested and charged: a layout of 1 MB with 4 samples counts
    // as 4 MB.
    const std::uint64_t bytes =
        CpuResourceData::layout_size(made.Format, made.Width, made.Height, 1, mips, made.ArraySize) *
        made.SampleDesc.Count;
    const CreationVerdict size_verdict = check_resource_size(bytes);
    REFUSE_IF("CreateTexture2D", size_verdict);
    ADMIT("CreateTexture2D", CpuObjectKind::texture2d, bytes);
    if (!out)
        return S_FALSE;
    CpuTexture2D *texture = construct<CpuTexture2D>(m_allocator, *this, m_allocator, made);
    const bool ready =
        texture && texture->data().initialize(made.Format, made.Width, made.Height, 1, mips, made.ArraySize);
    // The data array needs one entry for each subresource, slice by slice with a slice's mips
    // together. Three mips and two slices take six entries, and data[4] is mip 1 of slice 1.
    if (ready && data)
        for (std::uint32_t i = 0; i < mips * made.ArraySize; ++i)
            copy_in(texture->data(), i, data[i]);
    CpuTexture2D *result = nullptr;
    const HRESULT hr = finish("CreateTexture2D", texture, ready, &result);
    *out = result;
    return hr;
}

HRESULT CpuDevice::CreateTexture1D(const D3D11_TEXTURE1D_DESC *desc, const D3D11_SUBRESOURCE_DATA *data,
                                   ID3D11Texture1D **out)
{
    if (out)
        *out = nullptr;
    std::uint32_t mips = 0;
    const CreationVerdict verdict = check_texture1d(desc, data, m_level, &mips);
    REFUSE_IF("CreateTexture1D", verdict);
    D3D11_TEXTURE1D_DESC made = *desc;
    made.MipLevels = mips;
    // Height and depth are fixed at 1, so each mip of each array slice is a single row.
    const std::uint64_t bytes = CpuResourceData::layout_size(made.Format, made.Width, 1, 1, mips, made.ArraySize);
    const CreationVerdict size_verdict = check_resource_size(bytes);
    REFUSE_IF("CreateTexture1D", size_verdict);
    ADMIT("CreateTexture1D", CpuObjectKind::texture1d, bytes);
    if (!out)
        return S_FALSE;
    CpuTexture1D *texture = construct<CpuTexture1D>(m_allocator, *this, m_allocator, made);
    const bool ready = texture && texture->data().initialize(made.Format, made.Width, 1, 1, mips, made.ArraySize);
    if (ready && data)
        for (std::uint32_t i = 0; i < mips * made.ArraySize; ++i)
            copy_in(texture->data(), i, data[i]);
    CpuTexture1D *result = nullptr;
    const HRESULT hr = finish("CreateTexture1D", texture, ready, &result);
    *out = result;
    return hr;
}

HRESULT CpuDevice::CreateTexture3D(const D3D11_TEXTURE3D_DESC *desc, const D3D11_SUBRESOURCE_DATA *data,
                                   ID3D11Texture3D **out)
{
    if (out)
        *out = nullptr;
    std::uint32_t mips = 0;
    const CreationVerdict verdict = check_texture3d(desc, data, m_level, &mips);
    REFUSE_IF("CreateTexture3D", verdict);
    D3D11_TEXTURE3D_DESC made = *desc;
    made.MipLevels = mips;
    const std::uint64_t bytes = CpuResourceData::layout_size(made.Format, made.Width, made.Height, made.Depth, mips, 1);
    const CreationVerdict size_verdict = check_resource_size(bytes);
    REFUSE_IF("CreateTexture3D", size_verdict);
    ADMIT("CreateTexture3D", CpuObjectKind::texture3d, bytes);
    if (!out)
        return S_FALSE;
    CpuTexture3D *texture = construct<CpuTexture3D>(m_allocator, *this, m_allocator, made);
    const bool ready = texture && texture->data().initialize(made.Format, made.Width, made.Height, made.Depth, mips, 1);
    // A volume has no array slices, so there is one entry per mip. The depth slices of a mip all
    // come from that entry, and copy_in steps between them by SysMemSlicePitch.
    if (ready && data)
        for (std::uint32_t i = 0; i < mips; ++i)
            copy_in(texture->data(), i, data[i]);
    CpuTexture3D *result = nullptr;
    const HRESULT hr = finish("CreateTexture3D", texture, ready, &result);
    *out = result;
    return hr;
}

// Shared body of the four view creations. The check function receives the caller's description as
// it came and fills in made and range; the view is built from those two, not from the caller's
// description.
template <class View, class Desc, class Interface>
HRESULT CpuDevice::create_view(const char *call, CpuObjectKind kind,
                               CreationVerdict (*check)(ID3D11Resource *, const Desc *, Desc *, CpuViewRange *),
                               ID3D11Resource *resource, const Desc *desc, Interface **out)
{
    if (out)
        *out = nullptr;
    Desc made{};
    CpuViewRange range{};
    const CreationVerdict verdict = check(resource, desc, &made, &range);
    REFUSE_IF(call, verdict);
    // A view is charged no bytes, since the memory belongs to its resource.
    ADMIT(call, kind, 0);
    if (!out)
        return S_FALSE;
    auto *view = construct<View>(m_allocator, *this, kind, resource, made, range);
    View *result = nullptr;
    // A view has no storage to set up after construction, so a non-null object is complete and
    // true is passed.
    const HRESULT hr = finish(call, view, true, &result);
    *out = result;
    return hr;
}

HRESULT CpuDevice::CreateShaderResourceView(ID3D11Resource *resource, const D3D11_SHADER_RESOURCE_VIEW_DESC *desc, ID3D11ShaderResourceView **out)
{
    return create_view<CpuShaderResourceView>("CreateShaderResourceView", CpuObjectKind::shader_resource_view, check_shader_resource_view, resource, desc, out);
}

HRESULT CpuDevice::CreateRenderTargetView(ID3D11Resource *resource, const D3D11_RENDER_TARGET_VIEW_DESC *desc, ID3D11RenderTargetView **out)
{
    return create_view<CpuRenderTargetView>("CreateRenderTargetView", CpuObjectKind::render_target_view, check_render_target_view, resource, desc, out);
}

HRESULT CpuDevice::CreateDepthStencilView(ID3D11Resource *resource, const D3D11_DEPTH_STENCIL_VIEW_DESC *desc, ID3D11DepthStencilView **out)
{
    return create_view<CpuDepthStencilView>("CreateDepthStencilView", CpuObjectKind::depth_stencil_view, check_depth_stencil_view, resource, desc, out);
}

HRESULT CpuDevice::CreateUnorderedAccessView(ID3D11Resource *resource, const D3D11_UNORDERED_ACCESS_VIEW_DESC *desc, ID3D11UnorderedAccessView **out)
{
    return create_view<CpuUnorderedAccessView>("CreateUnorderedAccessView", CpuObjectKind::unordered_access_view, check_unordered_access_view, resource, desc, out);
}

HRESULT CpuDevice::CreateQuery(const D3D11_QUERY_DESC *desc, ID3D11Query **out)
{
    if (out)
        *out = nullptr;
    const CreationVerdict verdict = check_query(desc);
    REFUSE_IF("CreateQuery", verdict);
    // Charged no bytes; the count and the failure switch still apply.
    ADMIT("CreateQuery", CpuObjectKind::query, 0);
    if (!out)
        return S_FALSE;
    CpuQuery *query = construct<CpuQuery>(m_allocator, *this, *desc);
    CpuQuery *result = nullptr;
    const HRESULT hr = finish("CreateQuery", query, true, &result);
    *out = result;
    return hr;
}

template <class Interface>
HRESULT CpuDevice::create_shader(const char *call, CpuObjectKind kind, ShaderStage stage, const void *bytecode,
                                 SIZE_T size, Interface **out)
{
    if (out)
        *out = nullptr;
    ShaderBytecodeInfo info;
    const CreationVerdict verdict = check_shader(bytecode, size, stage, &info);
    REFUSE_IF(call, verdict);
    // The charge is the size of the bytecode, of which the shader keeps a copy.
    ADMIT(call, kind, size);
    if (!out)
        return S_FALSE;
    // The bytecode is copied so that the caller may free its own as soon as the call returns.
    MemoryBlock block = m_allocator.allocate(size, 16);
    if (!block.pointer) {
        refuse(call, E_OUTOFMEMORY, "out of memory");
        return E_OUTOFMEMORY;
    }
    std::memcpy(block.pointer, bytecode, size);
    auto *bytes = static_cast<std::uint8_t *>(block.pointer);
    auto *shader = construct<CpuShader<Interface>>(m_allocator, *this, kind, stage, bytes, size, info.id);
    // Without a shader nothing else holds the copy, so it is freed here. This runs before finish,
    // which knows only about the object.
    if (!shader)
        m_allocator.deallocate(bytes);
    CpuShader<Interface> *result = nullptr;
    const HRESULT hr = finish(call, shader, true, &result);
    *out = result;
    return hr;
}

// The class linkage argument is ignored, here and in the other shader creations.
HRESULT CpuDevice::CreateVertexShader(const void *b, SIZE_T n, ID3D11ClassLinkage *, ID3D11VertexShader **out)
{
    return create_shader("CreateVertexShader", CpuObjectKind::vertex_shader, ShaderStage::vertex, b, n, out);
}
HRESULT CpuDevice::CreateHullShader(const void *b, SIZE_T n, ID3D11ClassLinkage *, ID3D11HullShader **out)
{
    return create_shader("CreateHullShader", CpuObjectKind::hull_shader, ShaderStage::hull, b, n, out);
}
HRESULT CpuDevice::CreateDomainShader(const void *b, SIZE_T n, ID3D11ClassLinkage *, ID3D11DomainShader **out)
{
    return create_shader("CreateDomainShader", CpuObjectKind::domain_shader, ShaderStage::domain, b, n, out);
}
HRESULT CpuDevice::CreateGeometryShader(const void *b, SIZE_T n, ID3D11ClassLinkage *, ID3D11GeometryShader **out)
{
    return create_shader("CreateGeometryShader", CpuObjectKind::geometry_shader, ShaderStage::geometry, b, n, out);
}
HRESULT CpuDevice::CreateGeometryShaderWithStreamOutput(const void *b, SIZE_T n,
                                                        const D3D11_SO_DECLARATION_ENTRY *entries, UINT entry_count,
                                                        const UINT *strides, UINT stride_count, UINT rasterized_stream,
                                                        ID3D11ClassLinkage *, ID3D11GeometryShader **out)
{
    const char *call = "CreateGeometryShaderWithStreamOutput";
    if (out)
        *out = nullptr;
    // Strides and declaration are recorded before any check, so a refused call can be inspected
    // too. A call with five strides leaves a count of 5 and all stored strides at zero.
    m_last_stream_output_strides = {};
    m_last_stream_output_strides.count = stride_count;
    // More than four is refused below without reading them, and so is it here.
    for (UINT i = 0; strides && stride_count <= D3D11_SO_BUFFER_SLOT_COUNT && i < stride_count; ++i)
        m_last_stream_output_strides.strides[i] = strides[i];
    m_last_stream_output_declaration = {};
    m_last_stream_output_declaration.count = entry_count;
    // The count is kept in full but only eight entries are stored: a declaration of 12 records a
    // count of 12 and entries 0 to 7.
    for (UINT i = 0; entries && i < entry_count && i < 8; ++i) {
        StreamOutputEntry &e = m_last_stream_output_declaration.entries[i];
        // The assignment zeroes the whole name array and the copy below stops at 15 characters, so
        // the sixteenth byte stays a terminator even when a longer name is cut. An entry with a
        // null name keeps named false and an empty string.
        e = {entries[i].Stream,           entries[i].SemanticName != nullptr, {}, entries[i].SemanticIndex,
             entries[i].StartComponent, entries[i].ComponentCount,          entries[i].OutputSlot};
        if (e.named)
            std::strncpy(e.semantic, entries[i].SemanticName, sizeof e.semantic - 1);
    }
    const CreationVerdict verdict = check_stream_output(entries, entry_count, strides, stride_count, rasterized_stream);
    REFUSE_IF(call, verdict);
    // Stream output may follow a vertex or domain shader too; test bytecode of those stages is taken as it is.
    ShaderBytecodeInfo info;
    // Read ahead of create_shader, whose check compares the bytecode with the stage it is given.
    // Passing the bytecode's own stage lets vertex and domain code through; anything else is
    // checked as a geometry shader. The object is counted as a geometry shader in each case.
    read_shader_bytecode(b, n, &info);
    ShaderStage stage = ShaderStage::geometry;
    if (info.kind == BytecodeKind::sbc1 && (info.stage == ShaderStage::vertex || info.stage == ShaderStage::domain))
        stage = info.stage;
    return create_shader(call, CpuObjectKind::geometry_shader, stage, b, n, out);
}
HRESULT CpuDevice::CreatePixelShader(const void *b, SIZE_T n, ID3D11ClassLinkage *, ID3D11PixelShader **out)
{
    return create_shader("CreatePixelShader", CpuObjectKind::pixel_shader, ShaderStage::pixel, b, n, out);
}
HRESULT CpuDevice::CreateComputeShader(const void *b, SIZE_T n, ID3D11ClassLinkage *, ID3D11ComputeShader **out)
{
    return create_shader("CreateComputeShader", CpuObjectKind::compute_shader, ShaderStage::compute, b, n, out);
}

HRESULT CpuDevice::CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC *elements, UINT count, const void *bytecode,
                                     SIZE_T size, ID3D11InputLayout **out)
{
    const char *call = "CreateInputLayout";
    if (out)
        *out = nullptr;
    ShaderBytecodeInfo info;
    // The elements are checked against what the bytecode check stored in info, so that check has
    // to succeed first.
    CreationVerdict verdict = check_shader(bytecode, size, ShaderStage::vertex, &info);
    if (verdict.result == S_OK)
        verdict = check_input_layout(elements, count, info);
    REFUSE_IF(call, verdict);
    // Size of one block holding the elements followed by their names with terminators. With
    // 32-byte elements, as on 64-bit targets, POSITION and TEXCOORD take 2 * 32 + 9 + 9 = 82
    // bytes. The names are measured here, so the check above must have refused null ones.
    std::uint64_t bytes = std::uint64_t(count) * sizeof(D3D11_INPUT_ELEMENT_DESC);
    for (UINT i = 0; i < count; ++i)
        bytes += std::strlen(elements[i].SemanticName) + 1;
    ADMIT(call, CpuObjectKind::input_layout, bytes);
    if (!out)
        return S_FALSE;
    // Zero elements would ask for zero bytes. Asking for one instead means a null pointer can only
    // be a failed allocation.
    MemoryBlock block = m_allocator.allocate(bytes ? bytes : 1, 16);
    if (!block.pointer) {
        refuse(call, E_OUTOFMEMORY, "out of memory");
        return E_OUTOFMEMORY;
    }
    auto *copy = static_cast<D3D11_INPUT_ELEMENT_DESC *>(block.pointer);
    // The names start right after the last element; in the 82-byte example they lie at offsets 64
    // and 73.
    char *names = reinterpret_cast<char *>(copy + count);
    for (UINT i = 0; i < count; ++i) {
        copy[i] = elements[i];
        const std::size_t length = std::strlen(elements[i].SemanticName) + 1;
        std::memcpy(names, elements[i].SemanticName, length);
        // Each copied element is pointed at its name inside the block, so the layout does not
        // depend on the caller's strings.
        copy[i].SemanticName = names;
        names += length;
    }
    auto *layout = construct<CpuInputLayout>(m_allocator, *this, copy, count, bytes);
    // The names share this block, so one call frees everything when no layout was built.
    if (!layout)
        m_allocator.deallocate(copy);
    CpuInputLayout *result = nullptr;
    const HRESULT hr = finish(call, layout, true, &result);
    *out = result;
    return hr;
}

template <class Interface, class Desc>
HRESULT CpuDevice::create_state(const char *call, CpuObjectKind kind, const Desc *desc, CreationVerdict verdict,
                                Interface **out)
{
    using State = CpuState<Interface, Desc>;
    if (out)
        *out = nullptr;
    REFUSE_IF(call, verdict);
    // An equal description gets the existing object back with one more reference, as Direct3D 11
    // does for state objects. Such a hit is not counted as a creation, is not tested against the
    // budget and does not advance the failure switch. The search covers live objects of all kinds,
    // so its cost grows with their number.
    for (CpuObjectRecord *r = m_first; r; r = r->next) {
        if (r->kind != kind)
            continue;
        // The cast relies on each state kind being used with one interface and description pair,
        // which the four callers below keep to.
        auto *state = static_cast<State *>(static_cast<Interface *>(r->object));
        if (!state->same(*desc))
            continue;
        if (!out)
            return S_FALSE;
        state->AddRef();
        *out = state;
        return S_OK;
    }
    // Tested after the search, so with 4096 states of a kind live a matching request still
    // succeeds and only a new description is refused.
    if (m_counters[int(kind)].live >= D3D11_REQ_UNIQUE_STATE_OBJECTS) {
        // This path returns without reaching admit, so the attempt is counted here.
        ++m_counters[int(kind)].created;
        refuse(call, D3D11_ERROR_TOO_MANY_UNIQUE_STATE_OBJECTS, "4096 distinct state objects of this kind live");
        return D3D11_ERROR_TOO_MANY_UNIQUE_STATE_OBJECTS;
    }
    ADMIT(call, kind, 0);
    if (!out)
        return S_FALSE;
    State *state = construct<State>(m_allocator, *this, kind, *desc);
    State *result = nullptr;
    const HRESULT hr = finish(call, state, true, &result);
    *out = result;
    return hr;
}

HRESULT CpuDevice::CreateRasterizerState(const D3D11_RASTERIZER_DESC *desc, ID3D11RasterizerState **out)
{
    return create_state("CreateRasterizerState", CpuObjectKind::rasterizer_state, desc, check_rasterizer_state(desc),
                        out);
}
HRESULT CpuDevice::CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC *desc, ID3D11DepthStencilState **out)
{
    return create_state("CreateDepthStencilState", CpuObjectKind::depth_stencil_state, desc,
                        check_depth_stencil_state(desc), out);
}
HRESULT CpuDevice::CreateBlendState(const D3D11_BLEND_DESC *desc, ID3D11BlendState **out)
{
    return create_state("CreateBlendState", CpuObjectKind::blend_state, desc, check_blend_state(desc), out);
}
HRESULT CpuDevice::CreateSamplerState(const D3D11_SAMPLER_DESC *desc, ID3D11SamplerState **out)
{
    return create_state("CreateSamplerState", CpuObjectKind::sampler_state, desc, check_sampler_state(desc), out);
}

// The caller receives its own reference and must release it.
void CpuDevice::GetImmediateContext(ID3D11DeviceContext **out)
{
    if (!out)
        return;
    *out = m_context;
    if (m_context)
        m_context->AddRef();
}

// The debug interface exists only when the device was made with debug on and its allocation
// succeeded; otherwise the answer is E_NOINTERFACE and a null pointer. Its AddRef counts on the
// device, so holding it keeps the device alive.
HRESULT CpuDevice::QueryInterface(ID3D11Debug **out)
{
    if (!out)
        return E_INVALIDARG;
    *out = m_debug_interface;
    if (!m_debug_interface)
        return E_NOINTERFACE;
    m_debug_interface->AddRef();
    return S_OK;
}

void CpuDevice::report_live_objects()
{
    // One buffer serves all lines and is overwritten by the next, so a hook that keeps the text
    // must copy it. snprintf cuts a longer line to 255 characters.
    char line[256];
    auto emit = [&](const char *text) {
        if (m_settings.live_report)
            m_settings.live_report(text, m_settings.live_report_user);
        else
            log_info(k_category, text);
    };
    for (CpuObjectRecord *r = m_first; r; r = r->next) {
        std::snprintf(line, sizeof line, "live %s #%" PRIu64 ": %" PRIu64 " bytes", cpu_object_kind_name(r->kind),
                      r->serial, r->bytes);
        emit(line);
    }
    for (int k = 0; k < int(CpuObjectKind::count); ++k) {
        const CpuKindCounters &c = m_counters[k];
        // A kind whose objects are all gone still gets its line, because its peak stays above
        // zero; only kinds that never had a live object are skipped.
        if (!c.live && !c.peak)
            continue;
        std::snprintf(line, sizeof line,
                      "%s: %" PRIu64 " live, %" PRIu64 " bytes; peak %" PRIu64 " objects, %" PRIu64 " bytes",
                      cpu_object_kind_name(CpuObjectKind(k)), c.live, c.live_bytes, c.peak, c.peak_bytes);
        emit(line);
    }
}

std::uint64_t CpuDevice::read_subresource(ID3D11Resource *resource, UINT index, void *out, std::uint64_t capacity)
{
    CpuResourceData *data = cpu_resource_data(resource);
    if (!data || index >= data->subresource_count())
        return 0;
    const CpuSubresource &s = data->subresource(index);
    // The size is returned whether or not anything is copied. A caller can pass null to learn it,
    // then call again with a buffer that large.
    if (out && capacity >= s.size) {
        // Must come before bytes() is read, so that the copy takes the contents it leaves behind.
        data->materialize(index);
        std::memcpy(out, data->bytes(index), s.size);
    }
    return s.size;
}

void CpuDevice::visit_views(void (*visit)(const CpuViewListing &, void *), void *user)
{
    // The next link is read after the visitor returns, so the visitor must not release the view it
    // is given to destruction. The pointers in the listing carry no reference of their own.
    for (CpuObjectRecord *r = m_first; r; r = r->next) {
        CpuViewListing listing{r->kind, r->object, nullptr, {}, 0};
        if (auto *v = dynamic_cast<CpuShaderResourceView *>(r->object)) {
            listing.resource = v->resource();
            listing.range = v->range();
            listing.dimension = v->desc().ViewDimension;
        } else if (auto *v = dynamic_cast<CpuRenderTargetView *>(r->object)) {
            listing.resource = v->resource();
            listing.range = v->range();
            listing.dimension = v->desc().ViewDimension;
        } else if (auto *v = dynamic_cast<CpuDepthStencilView *>(r->object)) {
            listing.resource = v->resource();
            listing.range = v->range();
            listing.dimension = v->desc().ViewDimension;
        } else if (auto *v = dynamic_cast<CpuUnorderedAccessView *>(r->object)) {
            listing.resource = v->resource();
            listing.range = v->range();
            listing.dimension = v->desc().ViewDimension;
        } else {
            // Buffers, shaders, states and other objects that are not views match none of the
            // casts and are passed over.
            continue;
        }
        visit(listing, user);
    }
}

} // namespace ironfern
