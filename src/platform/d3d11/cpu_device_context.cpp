/*
 * Carries out D3D11 context calls (clears, updates, copies, maps, mip generation and queries) on
 * resource bytes held in CPU memory. A resource call opens a Scope first and gives up when it
 * tests false. With a recording present, most calls then store a lambda that repeats the call on
 * the context it is given; otherwise they check their arguments, report a rejected call to the
 * device and work on the bytes at once. A subresource is either plain bytes or a cleared flag with
 * one element value, so code must drop the flag or materialize the bytes before it touches them.
 * Map leaves a Mapping on the resource, and Unmap has to end it before the next Map.
 */
#include "platform/d3d11/cpu_device_context.h"

#include "foundation/allocator.h"
#include "os/clock.h"
#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/cpu_device_context_scope.h"
#include "platform/d3d11/cpu_query.h"
#include "platform/d3d11/cpu_resources.h"
#include "platform/d3d11/dxgi_format_table.h"
#include "platform/d3d11/pixel_packing.h"

#include <new>

#include <cstring>

namespace ironfern {

namespace {

// A region of one subresource in element units: pixels, or 4x4 blocks for block-compressed formats.
struct Region {
    // z and depth count whole slices. Block compression does not group slices, so box_region
    // divides only the other four values by 4.
    std::uint32_t x, y, z;
    std::uint32_t columns, rows, depth;
};

// The subresource's extent as a box may address it: block-compressed mips count whole blocks.
void addressable_extent(const CpuResourceData &data, const CpuSubresource &s, std::uint32_t *w, std::uint32_t *h)
{
    // Rounds up to whole blocks: a mip 10 pixels wide gives (10 + 3) / 4 * 4 = 12, and one 2
    // pixels wide gives 4. A box reaching the edge of such a mip must therefore end at 12 or 4,
    // not at the pixel size.
    if (data.block_compressed()) {
        *w = (s.width + 3) / 4 * 4;
        *h = (s.height + 3) / 4 * 4;
    } else {
        *w = s.width;
        *h = s.height;
    }
}

// Turns a box in pixels into a region; false when it lies outside the subresource or splits a block.
bool box_region(CpuResourceData &data, const CpuSubresource &s, const D3D11_BOX &box, Region *out)
{
    std::uint32_t w, h;
    addressable_extent(data, s, &w, &h);
    // Only the far edges are compared with the extent. The near edges follow from the next test,
    // since left < right <= w. That test also keeps the subtractions below from wrapping round.
    if (box.right > w || box.bottom > h || box.back > s.depth)
        return false;
    if (box.left >= box.right || box.top >= box.bottom || box.front >= box.back)
        return false;
    if (data.block_compressed()) {
        // Example: left 8, right 24, top 4, bottom 12 becomes block column 2, block row 1, 4
        // columns and 2 rows. front and back need no such test because slices are not grouped.
        if (box.left % 4 || box.top % 4 || box.right % 4 || box.bottom % 4)
            return false;
        *out = {box.left / 4,        box.top / 4, box.front, (box.right - box.left) / 4, (box.bottom - box.top) / 4,
                box.back - box.front};
        return true;
    }
    *out = {box.left, box.top, box.front, box.right - box.left, box.bottom - box.top, box.back - box.front};
    return true;
}

bool empty_box(const D3D11_BOX &box)
{
    return box.left >= box.right || box.top >= box.bottom || box.front >= box.back;
}

// True when a write to the region replaces every byte of the subresource, which lets prepare_write
// skip filling it first. The product is widened to 64 bits before it is compared with the row
// pitch.
bool covers(const CpuSubresource &s, const Region &r, std::uint32_t element_bytes)
{
    return r.x == 0 && r.y == 0 && r.z == 0 && std::uint64_t(r.columns) * element_bytes == s.row_pitch &&
           r.rows == s.rows && r.depth == s.depth;
}

// Makes the subresource's bytes its value before a write that may leave part of it untouched.
void prepare_write(CpuResourceData &data, std::uint32_t index, bool whole)
{
    // A whole write only drops the flag, because filling bytes that are about to be replaced would
    // be wasted work. Dropping the flag for a partial write would expose stale bytes around the
    // written region. Callers must run this before they write, or materialize would overwrite
    // their new data.
    if (whole)
        data.subresource(index).cleared = false;
    else
        data.materialize(index);
}

template <class View> View *own_view(IUnknown *view)
{
    // The cast gives null both for a null pointer and for a view of another implementation.
    // Callers test the result once and look at the original pointer to choose the message.
    return dynamic_cast<View *>(view);
}

std::uint64_t align_up(std::uint64_t value, std::uint32_t alignment)
{
    // An alignment of 0 means no padding and avoids a division by zero. Example: 100 with
    // alignment 64 gives 163 / 64 * 64 = 128. The alignment need not be a power of two.
    return alignment ? (value + alignment - 1) / alignment * alignment : value;
}

} // namespace

CpuDeviceContext::CpuDeviceContext(CpuDevice &device, bool deferred)
    : m_device(device), m_calls(device), m_draws(device), m_mode(device.settings().log_mode)
{
    m_state.clear();
    m_calls.set_limit(device.settings().log_limit);
    m_draws.set_limit(device.settings().log_limit);
    // Setting m_record.object is what marks a context as deferred: AddRef, Release, GetType and
    // the destructor all test it. An immediate context skips this block and shares the device's
    // reference count.
    if (deferred) {
        m_device.AddRef();
        m_record.kind = CpuObjectKind::deferred_context;
        m_record.object = this;
        m_device.track(m_record);
        if (void *block = m_device.allocate_shared(sizeof(CpuCommandRecording)))
            m_recording = new (block) CpuCommandRecording(device);
    }
    m_device.register_context(*this);
}

CpuDeviceContext::~CpuDeviceContext()
{
    m_device.unregister_context(*this);
    if (m_record.object) {
        // The recording was built with placement new in a block from the device, so its destructor
        // is called by hand before the block goes back.
        if (m_recording) {
            m_recording->~CpuCommandRecording();
            m_device.deallocate_shared(m_recording);
        }
        m_device.untrack(m_record);
    }
}

ULONG CpuDeviceContext::AddRef()
{
    // An immediate context has no count of its own. A reference to it is a reference to the
    // device, and the number returned is the device's.
    if (!m_record.object)
        return m_device.AddRef();
    return ++m_references;
}

ULONG CpuDeviceContext::Release()
{
    if (!m_record.object)
        return m_device.Release();
    const ULONG left = --m_references;
    if (left == 0) {
        // m_device is a member and cannot be read once the destructor has run, so the device
        // reference is copied to a local first. The block is given back last, and left is a local
        // so that the return does not touch the dead object.
        CpuDevice &device = m_device;
        this->~CpuDeviceContext();
        device.destroy_block(this);
    }
    return left;
}

D3D11_DEVICE_CONTEXT_TYPE CpuDeviceContext::GetType()
{
    // The scope is opened but not tested: the type never changes, so it is answered either way.
    Scope scope(*this, CpuContextCall::GetType);
    return m_record.object ? D3D11_DEVICE_CONTEXT_DEFERRED : D3D11_DEVICE_CONTEXT_IMMEDIATE;
}

void CpuDeviceContext::clear_logs()
{
    m_calls.clear();
    m_draws.clear();
    m_hazards = 0;
}

// Gives null for a null pointer or for a context of another implementation, so callers must test
// the result.
CpuDeviceContext *cpu_context_of(ID3D11DeviceContext *context)
{
    return dynamic_cast<CpuDeviceContext *>(context);
}

void CpuDeviceContext::GetDevice(ID3D11Device **out)
{
    if (!out)
        return;
    *out = &m_device;
    // The pointer handed out carries its own reference, which the caller must release.
    m_device.AddRef();
}

void CpuDeviceContext::ClearRenderTargetView(ID3D11RenderTargetView *view_interface, const FLOAT colour[4])
{
    Scope scope(*this, CpuContextCall::ClearRenderTargetView);
    if (!scope)
        return;
    if (m_recording) {
        // The caller's four floats may be gone by the time the lambda runs, so the recording keeps
        // a copy. A null colour asks for zero elements, so nothing is read through it.
        const FLOAT *copy = m_recording->copy(colour, colour ? 4 : 0);
        // The lambda captures a bare pointer, which takes no reference, so the view is handed to
        // the recording as well.
        m_recording->hold(view_interface);
        m_recording->add(
            [view_interface, copy](CpuDeviceContext &c) { c.ClearRenderTargetView(view_interface, copy); });
        return;
    }
    auto *view = own_view<CpuRenderTargetView>(view_interface);
    if (!view || !colour) {
        m_device.ignore("ClearRenderTargetView", view_interface ? "no colour or foreign view" : "null view");
        return;
    }
    const CpuViewRange &range = view->range();
    std::uint8_t element[16] = {};
    // The colour is packed once, in the view's format, and then repeated. This happens before any
    // subresource is touched, so a format that cannot be cleared leaves the resource as it was.
    if (!pack_clear_colour(range.format, colour, element)) {
        m_device.ignore("ClearRenderTargetView", "format cannot be cleared");
        return;
    }
    CpuResourceData &data = *cpu_resource_data(view->resource());
    const std::uint32_t e = dxgi_format_info(range.format).element_bytes;
    if (view->desc().ViewDimension == D3D11_RTV_DIMENSION_BUFFER) {
        // The view may cover only part of the buffer, so the bytes outside it must hold their
        // value first. The write starts first_element elements in: element 4 of a 16-byte format
        // is byte 64.
        data.materialize(0);
        std::uint8_t *out = data.bytes(0) + std::uint64_t(range.first_element) * e;
        for (std::uint32_t i = 0; i < range.element_count; ++i)
            std::memcpy(out + std::uint64_t(i) * e, element, e);
        return;
    }
    for (std::uint32_t slice = 0; slice < range.slice_count; ++slice) {
        // Subresources are numbered mip first, then slice: with 5 mip levels, slice 2 and mip 1
        // give 2 * 5 + 1 = 11.
        const std::uint32_t index = (range.first_slice + slice) * data.mip_levels() + range.first_mip;
        CpuSubresource &s = data.subresource(index);
        // clear_to changes a whole mip, so a view on only some depth slices of a 3D texture has to
        // write its elements one by one. The slices are filled as one run: a slice pitch of 64, 2
        // slices and 4-byte elements give 32 writes.
        if (view->desc().ViewDimension == D3D11_RTV_DIMENSION_TEXTURE3D && range.depth_count != s.depth) {
            data.materialize(index);
            std::uint8_t *first = data.bytes(index) + range.first_depth * s.slice_pitch;
            const std::uint64_t count = s.slice_pitch * range.depth_count / e;
            for (std::uint64_t i = 0; i < count; ++i)
                std::memcpy(first + i * e, element, e);
            continue;
        }
        // The view covers the whole mip here, so one element value can stand for all of it.
        data.clear_to(index, element);
    }
}

void CpuDeviceContext::ClearDepthStencilView(ID3D11DepthStencilView *view_interface, UINT flags, FLOAT depth,
                                             UINT8 stencil)
{
    Scope scope(*this, CpuContextCall::ClearDepthStencilView);
    if (!scope)
        return;
    if (m_recording) {
        m_recording->hold(view_interface);
        m_recording->add([view_interface, flags, depth, stencil](CpuDeviceContext &c) {
            c.ClearDepthStencilView(view_interface, flags, depth, stencil);
        });
        return;
    }
    auto *view = own_view<CpuDepthStencilView>(view_interface);
    if (!view) {
        m_device.ignore("ClearDepthStencilView", view_interface ? "foreign view" : "null view");
        return;
    }
    // Unknown bits are dropped first. That lets the test for both flags below use plain equality,
    // and a call left with no valid bit does nothing.
    flags &= D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL;
    if (!flags)
        return;
    const CpuViewRange &range = view->range();
    CpuResourceData &data = *cpu_resource_data(view->resource());
    const DxgiFormatInfo &info = dxgi_format_info(range.format);
    // Tells whether the clear replaces all of an element, so that its old value no longer matters.
    // A depth16 element has no stencil part, so the depth flag alone is enough; other packings
    // need both flags.
    const bool everything = info.packing == ClearPacking::depth16 ? (flags & D3D11_CLEAR_DEPTH) != 0
                                                                  : flags == (D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL);
    for (std::uint32_t slice = 0; slice < range.slice_count; ++slice) {
        const std::uint32_t index = (range.first_slice + slice) * data.mip_levels() + range.first_mip;
        CpuSubresource &s = data.subresource(index);
        // A cleared subresource can stay a single value even when one part changes. If it holds
        // depth 1 and stencil 5 and only depth is cleared to 0, the stored element is loaded, its
        // depth replaced, and the result is depth 0 with stencil 5.
        if (s.cleared || everything) {
            std::uint8_t element[16] = {};
            if (s.cleared)
                std::memcpy(element, s.cleared_element, info.element_bytes);
            pack_depth_stencil(range.format, flags, depth, stencil, element);
            data.clear_to(index, element);
            continue;
        }
        // Only one of depth and stencil changes: keep the other part of every element.
        std::uint8_t *bytes = data.bytes(index);
        // Reached only when the subresource is not in the cleared state, so its bytes are current
        // and can be patched in place. The bound stops before an element that would run past the
        // end.
        for (std::uint64_t at = 0; at + info.element_bytes <= s.size; at += info.element_bytes)
            pack_depth_stencil(range.format, flags, depth, stencil, bytes + at);
    }
}

namespace {

// Where an update writes: false with a reason for a call that writes nothing; *out_empty for an empty box, which
// writes nothing as the API defines it.
bool update_region(ID3D11Resource *destination, UINT index, const D3D11_BOX *box, const void *source,
                   CpuResourceData **out_data, Region *out_region, bool *out_empty, const char **out_reason)
{
    CpuResourceData *data = cpu_resource_data(destination);
    CpuResourceFacts facts{};
    *out_empty = false;
    if (!data || !source || !cpu_resource_facts(destination, &facts)) {
        *out_reason = !destination ? "null resource" : !source ? "null data" : "foreign resource";
        return false;
    }
    if (index >= data->subresource_count()) {
        *out_reason = "subresource outside the resource";
        return false;
    }
    // These are rejected before *out_data is set, so callers may use the outputs only after a true
    // result.
    if (facts.usage == D3D11_USAGE_IMMUTABLE || facts.usage == D3D11_USAGE_DYNAMIC || facts.sample_count > 1) {
        *out_reason = "resource cannot be updated (IMMUTABLE, DYNAMIC or multisampled)";
        return false;
    }
    *out_data = data;
    // Tested before the bounds, so an empty box lying outside the resource still counts as a
    // silent no-op and not as an error.
    if (box && empty_box(*box)) {
        *out_empty = true;
        return true;
    }
    const CpuSubresource &s = data->subresource(index);
    // Without a box the region is the whole subresource. Dividing the row pitch by e gives columns
    // in the right unit for either kind of format: a 64-byte row of 16-byte blocks is 4 columns.
    const std::uint32_t e = data->element_bytes();
    if (facts.dimension == D3D11_RESOURCE_DIMENSION_BUFFER) {
        // A buffer is a single row in a single slice, so the other two axes must be exactly 0 to
        // 1. left needs no test, since empty_box has already ruled out left >= right. Example:
        // left 16, right 48 gives x 16 and 32 columns.
        if (box && (box->right > s.width || box->top != 0 || box->bottom != 1 || box->front != 0 || box->back != 1)) {
            *out_reason = "box outside the resource";
            return false;
        }
        *out_region = box ? Region{box->left, 0, 0, box->right - box->left, 1, 1} : Region{0, 0, 0, s.width, 1, 1};
    } else if (box) {
        if (!box_region(*data, s, *box, out_region)) {
            *out_reason = "box outside the resource";
            return false;
        }
    } else {
        *out_region = {0, 0, 0, std::uint32_t(s.row_pitch / e), s.rows, s.depth};
    }
    return true;
}

} // namespace

void CpuDeviceContext::UpdateSubresource(ID3D11Resource *destination, UINT index, const D3D11_BOX *box,
                                         const void *source, UINT row_pitch, UINT depth_pitch)
{
    Scope scope(*this, CpuContextCall::UpdateSubresource);
    if (!scope)
        return;
    CpuResourceData *data = nullptr;
    Region region{};
    bool empty = false;
    const char *reason = nullptr;
    // Runs before the recording branch, unlike the checks in the copy and clear calls, because the
    // recording needs the region to know how many source bytes to keep.
    if (!update_region(destination, index, box, source, &data, &region, &empty, &reason)) {
        m_device.ignore("UpdateSubresource", reason);
        return;
    }
    // Returning here also guarantees at least one row and one slice below, where rows - 1 and
    // depth - 1 would wrap round at zero.
    if (empty)
        return;
    const std::uint32_t e = data->element_bytes();
    const std::uint64_t row_bytes = std::uint64_t(region.columns) * e;
    if (m_recording) {
        // The caller may reuse its bytes as soon as the call returns: the recording keeps the ones the update reads.
        const std::uint64_t size =
            std::uint64_t(region.depth - 1) * depth_pitch + std::uint64_t(region.rows - 1) * row_pitch + row_bytes;
        // The size ends at the last byte the update reads, not at a full final pitch. One slice of
        // 4 rows with 64 bytes each and a pitch of 256 needs 3 * 256 + 64 = 832 bytes.
        const auto *bytes = m_recording->copy(static_cast<const std::uint8_t *>(source), size);
        const D3D11_BOX *box_copy = m_recording->copy(box, 1);
        m_recording->hold(destination);
        // The replay goes through this whole method again, checks included. The original pitches
        // still fit because the copy keeps the source's layout.
        m_recording->add([=](CpuDeviceContext &c) {
            c.UpdateSubresource(destination, index, box_copy, bytes, row_pitch, depth_pitch);
        });
        return;
    }
    const CpuSubresource &s = data->subresource(index);
    prepare_write(*data, index, covers(s, region, e));
    const auto *in = static_cast<const std::uint8_t *>(source);
    std::uint8_t *out = data->bytes(index);
    // Only the destination is offset by the region. The source pointer already stands at the box's
    // first element and steps by the caller's own pitches.
    for (std::uint32_t z = 0; z < region.depth; ++z)
        for (std::uint32_t row = 0; row < region.rows; ++row)
            std::memcpy(out + (region.z + z) * s.slice_pitch + (region.y + row) * s.row_pitch +
                            std::uint64_t(region.x) * e,
                        in + std::uint64_t(z) * depth_pitch + std::uint64_t(row) * row_pitch, row_bytes);
}

void CpuDeviceContext::CopyResource(ID3D11Resource *destination, ID3D11Resource *source)
{
    Scope scope(*this, CpuContextCall::CopyResource);
    if (!scope)
        return;
    // Nothing is checked while recording; the checks below run, and report, when the lambda is
    // replayed.
    if (m_recording) {
        m_recording->hold(destination);
        m_recording->hold(source);
        m_recording->add([destination, source](CpuDeviceContext &c) { c.CopyResource(destination, source); });
        return;
    }
    CpuResourceData *to = cpu_resource_data(destination);
    CpuResourceData *from = cpu_resource_data(source);
    CpuResourceFacts to_facts{}, from_facts{};
    if (!to || !from || !cpu_resource_facts(destination, &to_facts) || !cpu_resource_facts(source, &from_facts)) {
        m_device.ignore("CopyResource", !destination || !source ? "null resource" : "foreign resource");
        return;
    }
    // Formats are compared only by element size and by being block compressed or not, so two
    // different 4-byte formats may be copied into each other.
    if (to == from || to_facts.dimension != from_facts.dimension || to_facts.usage == D3D11_USAGE_IMMUTABLE ||
        to->subresource_count() != from->subresource_count() || to->element_bytes() != from->element_bytes() ||
        to->block_compressed() != from->block_compressed() || to->size() != from->size() ||
        to_facts.sample_count != from_facts.sample_count) {
        m_device.ignore("CopyResource", "resources differ in kind, size or format, or are the same");
        return;
    }
    // Equal totals do not prove that each subresource matches. All of them are compared before the
    // first write, so a mismatch leaves the destination untouched.
    for (std::uint32_t i = 0; i < to->subresource_count(); ++i) {
        CpuSubresource &in = from->subresource(i);
        CpuSubresource &out = to->subresource(i);
        if (in.size != out.size) {
            m_device.ignore("CopyResource", "resources differ in size");
            return;
        }
    }
    for (std::uint32_t i = 0; i < to->subresource_count(); ++i) {
        CpuSubresource &in = from->subresource(i);
        if (in.cleared) {
            // A cleared source stays a value: the copy is cleared to the same element.
            to->clear_to(i, in.cleared_element);
            continue;
        }
        // The copy replaces all the bytes, so the flag is dropped without filling them. The source
        // needs no materialize, since a cleared one was handled just above.
        to->subresource(i).cleared = false;
        std::memcpy(to->bytes(i), from->bytes(i), in.size);
    }
}

void CpuDeviceContext::CopySubresourceRegion(ID3D11Resource *destination, UINT to_index, UINT x, UINT y, UINT z,
                                             ID3D11Resource *source, UINT from_index, const D3D11_BOX *source_box)
{
    Scope scope(*this, CpuContextCall::CopySubresourceRegion);
    if (!scope)
        return;
    if (m_recording) {
        m_recording->hold(destination);
        m_recording->hold(source);
        const D3D11_BOX *box = m_recording->copy(source_box, 1);
        m_recording->add([=](CpuDeviceContext &c) {
            c.CopySubresourceRegion(destination, to_index, x, y, z, source, from_index, box);
        });
        return;
    }
    CpuResourceData *to = cpu_resource_data(destination);
    CpuResourceData *from = cpu_resource_data(source);
    CpuResourceFacts to_facts{}, from_facts{};
    if (!to || !from || !cpu_resource_facts(destination, &to_facts) || !cpu_resource_facts(source, &from_facts)) {
        m_device.ignore("CopySubresourceRegion", !destination || !source ? "null resource" : "foreign resource");
        return;
    }
    if (to_index >= to->subresource_count() || from_index >= from->subresource_count()) {
        m_device.ignore("CopySubresourceRegion", "subresource outside the resource");
        return;
    }
    // Only the same subresource is refused. Copying between two mips or slices of one resource is
    // allowed.
    if (to == from && to_index == from_index) {
        m_device.ignore("CopySubresourceRegion", "source and destination are the same subresource");
        return;
    }
    if (to_facts.dimension != from_facts.dimension || to->element_bytes() != from->element_bytes() ||
        to->block_compressed() != from->block_compressed() || to_facts.usage == D3D11_USAGE_IMMUTABLE ||
        to_facts.sample_count != from_facts.sample_count) {
        m_device.ignore("CopySubresourceRegion", "resources differ in kind or format");
        return;
    }
    // An empty box copies nothing and is not reported, even if it lies outside the source. Bad
    // resources and indices were already reported above.
    if (source_box && empty_box(*source_box))
        return;
    const CpuSubresource &in = from->subresource(from_index);
    const CpuSubresource &out = to->subresource(to_index);
    const std::uint32_t e = to->element_bytes();
    const bool buffer = to_facts.dimension == D3D11_RESOURCE_DIMENSION_BUFFER;
    Region src;
    // No box means the whole source subresource, counted in elements as in update_region.
    if (!source_box) {
        src = {0, 0, 0, std::uint32_t(in.row_pitch / e), in.rows, in.depth};
    } else if (buffer) {
        if (source_box->right > in.width || source_box->top != 0 || source_box->bottom != 1 || source_box->front != 0 ||
            source_box->back != 1) {
            m_device.ignore("CopySubresourceRegion", "box outside the source");
            return;
        }
        src = {source_box->left, 0, 0, source_box->right - source_box->left, 1, 1};
    } else if (!box_region(*from, in, *source_box, &src)) {
        m_device.ignore("CopySubresourceRegion", "box outside the source");
        return;
    }
    // The destination point in elements.
    if (to->block_compressed() && (x % 4 || y % 4)) {
        m_device.ignore("CopySubresourceRegion", "destination splits a block");
        return;
    }
    // The remainder test above makes these divisions exact: pixel 8 is block 2. From here on
    // positions are in elements, like src.
    const std::uint64_t dx = to->block_compressed() ? x / 4 : x;
    const std::uint64_t dy = to->block_compressed() ? y / 4 : y;
    if (buffer ? (y != 0 || z != 0) : false) {
        m_device.ignore("CopySubresourceRegion", "destination outside the resource");
        return;
    }
    // dx and dy are 64-bit, so a huge x such as 4294967295 fails here and does not wrap round to a
    // small column. Passing this test is also what allows them to be narrowed to 32 bits for dst.
    if ((dx + src.columns) * e > out.row_pitch || dy + src.rows > out.rows ||
        std::uint64_t(z) + src.depth > out.depth) {
        m_device.ignore("CopySubresourceRegion", "destination outside the resource");
        return;
    }
    // The source's bytes are read directly below, so a cleared source must be filled in. This
    // waits until all checks have passed, so a rejected call leaves the source as a value.
    from->materialize(from_index);
    const Region dst{std::uint32_t(dx), std::uint32_t(dy), z, src.columns, src.rows, src.depth};
    // Whether the write is whole depends on the destination: a small source mip copied into a
    // larger one leaves a border that must keep its value.
    prepare_write(*to, to_index, covers(out, dst, e));
    const std::uint64_t row_bytes = std::uint64_t(src.columns) * e;
    for (std::uint32_t d = 0; d < src.depth; ++d)
        for (std::uint32_t row = 0; row < src.rows; ++row)
            std::memmove(to->bytes(to_index) + (dst.z + d) * out.slice_pitch + (dst.y + row) * out.row_pitch +
                             dst.x * std::uint64_t(e),
                         from->bytes(from_index) + (src.z + d) * in.slice_pitch + (src.y + row) * in.row_pitch +
                             src.x * std::uint64_t(e),
                         row_bytes);
}

HRESULT CpuDeviceContext::Map(ID3D11Resource *resource, UINT index, D3D11_MAP type, UINT, D3D11_MAPPED_SUBRESOURCE *out)
{
    Scope scope(*this, CpuContextCall::Map);
    if (!scope)
        return DXGI_ERROR_INVALID_CALL;
    // Logged ahead of the deferred branch, so maps on both kinds of context are counted, including
    // those refused later.
    m_calls.record_map_type(type, m_mode);
    if (m_recording)
        return map_deferred(resource, index, type, out);
    // Streaming into a dynamic vertex or index buffer (a transient ring, once per draw): every rule below admits it
    // without the feature level, and a buffer's row pitch needs no padding, so it is answered here in a few loads.
    if (resource && out && index == 0 && (type == D3D11_MAP_WRITE_DISCARD || type == D3D11_MAP_WRITE_NO_OVERWRITE)) {
        if (CpuBuffer *buffer = cpu_resources_detail::exact<CpuBuffer>(resource)) {
            // The test below admits only maps that map_immediate would grant with the same result.
            // Constant and shader-resource buffers may be refused there for WRITE_NO_OVERWRITE, an
            // active mapping is an error, and strict mode has to write its discard pattern.
            const D3D11_BUFFER_DESC &d = buffer->desc();
            CpuResourceData &data = buffer->data();
            if (d.Usage == D3D11_USAGE_DYNAMIC && !(d.BindFlags & (D3D11_BIND_CONSTANT_BUFFER | D3D11_BIND_SHADER_RESOURCE)) &&
                !data.mapping().active && !m_device.settings().strict) {
                // WRITE_DISCARD gives up the old contents, so dropping the flag is enough.
                // WRITE_NO_OVERWRITE promises that they stay, so a cleared buffer must be filled
                // before its bytes are handed out.
                CpuSubresource &s = data.subresource(0);
                if (type == D3D11_MAP_WRITE_DISCARD)
                    s.cleared = false;
                else if (s.cleared)
                    data.materialize(0);
                // This record makes a second Map of the buffer fail until Unmap resets it.
                data.mapping() = {true, 0, type, nullptr, s.row_pitch};
                *out = {data.bytes(0), std::uint32_t(s.row_pitch), std::uint32_t(s.row_pitch * s.rows)};
                return S_OK;
            }
        }
    }
    return map_immediate(resource, index, type, out);
}

HRESULT CpuDeviceContext::map_immediate(ID3D11Resource *resource, UINT index, D3D11_MAP type,
                                        D3D11_MAPPED_SUBRESOURCE *out)
{
    // Zeroed first, so a refused map leaves the caller with a null pointer and zero pitches.
    if (out)
        *out = {};
    CpuResourceFacts facts{};
    CpuResourceData *data = cpu_resource_lookup(resource, &facts);
    if (!data || !out) {
        m_device.ignore("Map", !resource ? "null resource"
                               : !out    ? "no mapped-subresource record"
                                         : "foreign resource");
        return E_INVALIDARG;
    }
    // The first rule that matches gives the message. An unknown map type equals none of the types
    // tested earlier, so it falls through to the last rule.
    const char *rule = nullptr;
    if (index >= data->subresource_count())
        rule = "subresource outside the resource";
    else if (data->mapping().active)
        rule = "resource already mapped";
    else if ((type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE) && !(facts.cpu_access & D3D11_CPU_ACCESS_READ))
        rule = "READ needs CPU read access";
    else if ((type == D3D11_MAP_WRITE || type == D3D11_MAP_READ_WRITE) &&
             (facts.usage != D3D11_USAGE_STAGING || !(facts.cpu_access & D3D11_CPU_ACCESS_WRITE)))
        rule = "WRITE needs a staging resource with CPU write access";
    else if ((type == D3D11_MAP_WRITE_DISCARD || type == D3D11_MAP_WRITE_NO_OVERWRITE) &&
             facts.usage != D3D11_USAGE_DYNAMIC)
        rule = "WRITE_DISCARD and WRITE_NO_OVERWRITE need a DYNAMIC resource";
    else if (type == D3D11_MAP_WRITE_NO_OVERWRITE &&
             (facts.dimension != D3D11_RESOURCE_DIMENSION_BUFFER ||
              (facts.bind_flags & (D3D11_BIND_CONSTANT_BUFFER | D3D11_BIND_SHADER_RESOURCE))) &&
             m_device.GetFeatureLevel() < D3D_FEATURE_LEVEL_11_1)
        rule = "WRITE_NO_OVERWRITE needs a vertex or index buffer below feature level 11_1";
    else if (type < D3D11_MAP_READ || type > D3D11_MAP_WRITE_NO_OVERWRITE)
        rule = "unknown map type";
    if (rule) {
        m_device.refuse("Map", E_INVALIDARG, rule);
        return E_INVALIDARG;
    }
    CpuSubresource &s = data->subresource(index);
    if (type == D3D11_MAP_WRITE_DISCARD) {
        // Fresh memory: the old value is gone; strict mode makes stale reads visible.
        s.cleared = false;
        if (m_device.settings().strict)
            std::memset(data->bytes(index), m_device.settings().discard_pattern, s.size);
    } else if (s.cleared) {
        // READ shows the old value, and the other write types may leave parts unwritten, so the
        // bytes have to be real before they are handed out.
        data->materialize(index);
    }
    CpuResourceData::Mapping &mapping = data->mapping();
    mapping = {true, index, type, nullptr, s.row_pitch};
    const bool buffer = facts.dimension == D3D11_RESOURCE_DIMENSION_BUFFER;
    // Texture rows are padded to the configured alignment, as a driver might do, while a buffer
    // keeps its own pitch. With 12-byte rows and an alignment of 256 the caller sees a pitch of
    // 256.
    const std::uint64_t pitch =
        buffer ? s.row_pitch : align_up(s.row_pitch, m_device.settings().map_row_pitch_alignment);
    std::uint8_t *bytes = data->bytes(index);
    // Only a pitch that differs needs a separate padded copy. Otherwise the caller gets the
    // resource's own bytes and the shadow stays null.
    if (pitch != s.row_pitch) {
        MemoryBlock block = data->allocator().allocate(pitch * s.rows * s.depth, 16);
        if (!block.pointer) {
            // The mapping was marked active above. Without this reset, later maps would be refused
            // as already mapped.
            mapping.active = false;
            m_device.refuse("Map", E_OUTOFMEMORY, "out of memory for the padded rows");
            return E_OUTOFMEMORY;
        }
        mapping.shadow = static_cast<std::uint8_t *>(block.pointer);
        mapping.shadow_row_pitch = pitch;
        // Gives the padding between rows a defined value of zero.
        std::memset(mapping.shadow, 0, pitch * s.rows * s.depth);
        // Existing rows are copied in for write maps too, because Unmap copies all rows back and
        // those the caller skipped must keep their contents. Slices sit directly behind each
        // other, s.rows padded rows apart.
        for (std::uint32_t d = 0; d < s.depth; ++d)
            for (std::uint32_t row = 0; row < s.rows; ++row)
                std::memcpy(mapping.shadow + (std::uint64_t(d) * s.rows + row) * pitch,
                            bytes + d * s.slice_pitch + row * s.row_pitch, s.row_pitch);
        bytes = mapping.shadow;
    }
    out->pData = bytes;
    out->RowPitch = std::uint32_t(pitch);
    // Matches the shadow's layout: a pitch of 256 and 4 rows put the next slice 1024 bytes on. For
    // block-compressed formats the rows are rows of blocks.
    out->DepthPitch = std::uint32_t(pitch * s.rows);
    return S_OK;
}

void CpuDeviceContext::Unmap(ID3D11Resource *resource, UINT index)
{
    Scope scope(*this, CpuContextCall::Unmap);
    if (!scope)
        return;
    // The other half of Map's dynamic-buffer path: nothing to copy back.
    if (!m_recording && resource) {
        if (CpuBuffer *buffer = cpu_resources_detail::exact<CpuBuffer>(resource)) {
            CpuResourceData::Mapping &mapping = buffer->data().mapping();
            // Anything else, such as a wrong index, an unmapped buffer or a padded copy, goes on
            // to unmap_immediate, which reports it or copies it back.
            if (mapping.active && mapping.subresource == index && !mapping.shadow) {
                mapping = {};
                return;
            }
        }
    }
    unmap_immediate(resource, index);
}

void CpuDeviceContext::unmap_immediate(ID3D11Resource *resource, UINT index)
{
    if (m_recording) {
        // On a deferred context a map belongs to the recording and not to the resource, so only
        // the newest version for this subresource is closed. The resource's own mapping is left
        // alone.
        CpuCommandRecording::MapVersion *version = m_recording->latest_version(resource, index);
        if (!version || !version->open)
            m_device.ignore("Unmap", "subresource not mapped");
        else
            version->open = false;
        return;
    }
    CpuResourceData *data = cpu_resource_lookup(resource, nullptr);
    if (!data) {
        m_device.ignore("Unmap", resource ? "foreign resource" : "null resource");
        return;
    }
    CpuResourceData::Mapping &mapping = data->mapping();
    // A resource has one mapping at a time, so the index must name the very subresource that was
    // mapped.
    if (!mapping.active || mapping.subresource != index) {
        m_device.ignore("Unmap", "subresource not mapped");
        return;
    }
    if (mapping.shadow) {
        // A READ map cannot have changed anything, so its copy is just freed. For the others only
        // the s.row_pitch bytes of each row go back, and whatever was written into the padding is
        // lost.
        if (mapping.type != D3D11_MAP_READ) {
            const CpuSubresource &s = data->subresource(index);
            for (std::uint32_t d = 0; d < s.depth; ++d)
                for (std::uint32_t row = 0; row < s.rows; ++row)
                    std::memcpy(data->bytes(index) + d * s.slice_pitch + row * s.row_pitch,
                                mapping.shadow + (std::uint64_t(d) * s.rows + row) * mapping.shadow_row_pitch,
                                s.row_pitch);
        }
        data->allocator().deallocate(mapping.shadow);
    }
    // Clears the active flag and the freed shadow pointer together, so the resource can be mapped
    // again.
    mapping = {};
}

void CpuDeviceContext::GenerateMips(ID3D11ShaderResourceView *view_interface)
{
    Scope scope(*this, CpuContextCall::GenerateMips);
    if (!scope)
        return;
    if (m_recording) {
        m_recording->hold(view_interface);
        m_recording->add([view_interface](CpuDeviceContext &c) { c.GenerateMips(view_interface); });
        return;
    }
    auto *view = own_view<CpuShaderResourceView>(view_interface);
    if (!view) {
        m_device.ignore("GenerateMips", view_interface ? "foreign view" : "null view");
        return;
    }
    CpuResourceFacts facts{};
    cpu_resource_facts(view->resource(), &facts);
    const CpuViewRange &range = view->range();
    if (!(facts.misc_flags & D3D11_RESOURCE_MISC_GENERATE_MIPS) ||
        (facts.dimension != D3D11_RESOURCE_DIMENSION_TEXTURE2D &&
         facts.dimension != D3D11_RESOURCE_DIMENSION_TEXTURE1D)) {
        m_device.ignore("GenerateMips", "resource not made with GENERATE_MIPS");
        return;
    }
    // The filter decodes texels to floats and encodes the average again, so the format must
    // support both ways.
    if (!texel_filterable(range.format)) {
        m_device.ignore("GenerateMips", "format cannot be filtered");
        return;
    }
    CpuResourceData &data = *cpu_resource_data(view->resource());
    const std::uint32_t e = data.element_bytes();
    for (std::uint32_t slice = range.first_slice; slice < range.first_slice + range.slice_count; ++slice) {
        // Each level is built from the one just before it, so the order must be ascending. The
        // view's first mip is only read, and a view with a single mip changes nothing.
        for (std::uint32_t mip = range.first_mip + 1; mip < range.first_mip + range.mip_count; ++mip) {
            // With 4 mip levels, slice 1 and mip 2 read subresource 1 * 4 + 2 - 1 = 5 and write 6.
            const std::uint32_t from_index = slice * data.mip_levels() + mip - 1;
            const std::uint32_t to_index = from_index + 1;
            data.materialize(from_index);
            const CpuSubresource &in = data.subresource(from_index);
            const CpuSubresource &out = data.subresource(to_index);
            // Every texel of the target is written below, so its old value need not be filled in.
            prepare_write(data, to_index, true);
            const std::uint8_t *src = data.bytes(from_index);
            std::uint8_t *dst = data.bytes(to_index);
            // A 2x2 box filter; an odd or single-texel edge repeats its last texel.
            for (std::uint32_t y = 0; y < out.height; ++y) {
                // Example: for a source 1 texel high, y = 0 gives y0 = 0, and y1 would be 1, which
                // is outside, so it becomes 0 as well. The same row is then read twice.
                const std::uint32_t y0 = 2 * y < in.height ? 2 * y : in.height - 1;
                const std::uint32_t y1 = 2 * y + 1 < in.height ? 2 * y + 1 : in.height - 1;
                for (std::uint32_t x = 0; x < out.width; ++x) {
                    const std::uint32_t x0 = 2 * x < in.width ? 2 * x : in.width - 1;
                    const std::uint32_t x1 = 2 * x + 1 < in.width ? 2 * x + 1 : in.width - 1;
                    float sum[4] = {0, 0, 0, 0};
                    const std::uint32_t xs[2] = {x0, x1}, ys[2] = {y0, y1};
                    for (std::uint32_t yy : ys)
                        for (std::uint32_t xx : xs) {
                            float texel[4];
                            decode_texel(range.format, src + yy * in.row_pitch + std::uint64_t(xx) * e, texel);
                            for (int c = 0; c < 4; ++c)
                                sum[c] += texel[c];
                        }
                    // There are always four samples, repeated ones included, so a fixed weight of
                    // a quarter is right. In a 4x1 source each of the two texels counts twice and
                    // the result is still their average.
                    for (float &c : sum)
                        c *= 0.25f;
                    encode_texel(range.format, sum, dst + y * out.row_pitch + std::uint64_t(x) * e);
                }
            }
        }
    }
}

void CpuDeviceContext::Begin(ID3D11Asynchronous *async)
{
    Scope scope(*this, CpuContextCall::Begin);
    if (!scope)
        return;
    if (m_recording) {
        m_recording->hold(async);
        m_recording->add([async](CpuDeviceContext &c) { c.Begin(async); });
        return;
    }
    // Only a disjoint query has a beginning; the API ignores Begin on the others.
    auto *query = dynamic_cast<CpuQuery *>(async);
    // An accepted Begin changes nothing on the query. End alone marks it as issued, for disjoint
    // queries too.
    if (!query || query->kind() != D3D11_QUERY_TIMESTAMP_DISJOINT)
        m_device.ignore("Begin", query ? "event and timestamp queries are only ended" : "null or foreign query");
}

void CpuDeviceContext::End(ID3D11Asynchronous *async)
{
    Scope scope(*this, CpuContextCall::End);
    if (!scope)
        return;
    if (m_recording) {
        m_recording->hold(async);
        m_recording->add([async](CpuDeviceContext &c) { c.End(async); });
        return;
    }
    auto *query = dynamic_cast<CpuQuery *>(async);
    if (!query) {
        m_device.ignore("End", async ? "foreign query" : "null query");
        return;
    }
    // Ending a query again restarts its delay and replaces its time. The time is stored for each
    // kind of query, but GetData returns it only for timestamp queries.
    query->issued = true;
    query->polls_left = m_device.settings().query_delay;
    query->timestamp = performance_counter();
}

HRESULT CpuDeviceContext::GetData(ID3D11Asynchronous *async, void *out_data, UINT data_size, UINT)
{
    Scope scope(*this, CpuContextCall::GetData);
    if (!scope)
        return E_INVALIDARG;
    if (m_recording) {
        // The result would only exist after replay, so there is nothing to return while recording.
        m_device.refuse("GetData", DXGI_ERROR_INVALID_CALL, "deferred contexts cannot read back");
        return DXGI_ERROR_INVALID_CALL;
    }
    auto *query = dynamic_cast<CpuQuery *>(async);
    if (!query) {
        m_device.ignore("GetData", async ? "foreign query" : "null query");
        return E_INVALIDARG;
    }
    // The copies below write a full result, so the size must match exactly. It is not checked when
    // the caller passes no buffer and only asks whether the query is done.
    if (out_data && data_size != query->GetDataSize()) {
        m_device.refuse("GetData", E_INVALIDARG, "data size is not the query's");
        return E_INVALIDARG;
    }
    if (!query->issued) {
        // Answering "not yet" would keep a waiting caller polling forever.
        m_device.refuse("GetData", E_INVALIDARG, "query never ended");
        return E_INVALIDARG;
    }
    // Each poll uses up one step of the delay. With a delay of 2, the first two calls return
    // S_FALSE and the third delivers, which makes callers handle a result that is not ready.
    if (query->polls_left > 0) {
        --query->polls_left;
        return S_FALSE;
    }
    // Without a buffer the call is a plain readiness test, though it too counts against the delay
    // above.
    if (!out_data)
        return S_OK;
    switch (query->kind()) {
    case D3D11_QUERY_TIMESTAMP: std::memcpy(out_data, &query->timestamp, sizeof query->timestamp); break;
    case D3D11_QUERY_TIMESTAMP_DISJOINT: {
        // The second field is the disjoint flag. It is 0, so timestamps are reported as
        // comparable, in ticks of the given frequency.
        const D3D11_QUERY_DATA_TIMESTAMP_DISJOINT disjoint{performance_frequency(), 0};
        std::memcpy(out_data, &disjoint, sizeof disjoint);
        break;
    }
    default: {
        const BOOL done = 1;
        std::memcpy(out_data, &done, sizeof done);
    }
    }
    return S_OK;
}

void CpuDeviceContext::ClearState()
{
    Scope scope(*this, CpuContextCall::ClearState);
    if (!scope)
        return;
    // Cleared at once even while recording, because a deferred context tracks its own state. The
    // recorded call then does the same to the context that replays it.
    m_state.clear();
    if (m_recording)
        m_recording->add([](CpuDeviceContext &c) { c.ClearState(); });
}

void CpuDeviceContext::Flush()
{
    Scope scope(*this, CpuContextCall::Flush);
    if (!scope || m_recording)
        return; // a deferred context has nothing to flush
    // The clears, copies and updates above have finished by the time they return, so only queries
    // can still be waiting.
    m_device.complete_queries();
}

} // namespace ironfern
