// Runs a byte string as a program of render-device calls (creations from arbitrary descriptions, views of the objects
// made so far, clears, updates, copies, maps, mip generation, queries, shaders, input layouts and states, bindings of
// any object at any slot, draws and dispatches, deferred contexts with their command lists, objects released while
// bound), as the engine's data could drive them, on a device with a memory budget of at most 16 MiB. Used by the fuzz
// target and by a seeded test: nothing may crash, leak or write out of bounds, whatever the descriptions say.
#pragma once

#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/cpu_device_context.h"
#include "platform/d3d11/d3d11_interfaces.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace ironfern::test {

// A cursor over borrowed bytes, which must outlive it. Reading past the end yields zeros instead
// of failing, so an operation begun near the end can finish building its arguments without
// checking, and the caller tests done() only between operations.
class ByteProgram {
public:
    ByteProgram(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    // The cursor stops at m_size, so further reads return 0 and cannot wrap round.
    std::uint32_t u8() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Little-endian: bytes 01 02 00 00 give 513. Bytes missing at the end count as zero.
    std::uint32_t u32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= u8() << (8 * i);
        return v;
    }
    // Small values most of the time, so creations often pass; any value sometimes.
    std::uint32_t extent()
    {
        // The first byte chooses the range and is also the source of the small values. Selector 40
        // gives 1 + 40 % 33 = 8, in the range 1 to 33. From 200 to 249 four more bytes give 0 to
        // 19999, and from 250 up any 32-bit value. Past the end the result is 1.
        const std::uint32_t selector = u8();
        return selector < 200 ? 1 + selector % 33 : selector < 250 ? u32() % 20000 : u32();
    }
    // `usual` three times in four, any byte otherwise.
    std::uint32_t mostly(std::uint32_t usual) { return u8() < 192 ? usual : u8(); }
    // Overwrites the whole object representation, enums and floats included, so T has to be a
    // plain struct or an array of them. Consumes sizeof(T) bytes.
    template <class T> void fill(T *object)
    {
        auto *bytes = reinterpret_cast<std::uint8_t *>(object);
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bytes[i] = std::uint8_t(u8());
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    // Stays at or below m_size, since u8() is the one place that moves it.
    std::size_t m_at = 0;
};

// Each round of the loop reads one byte for the operation and then the bytes for its arguments.
// Objects that were created go into the lists below, from which later operations pick, so programs
// build on their own results. The device and context belong to the caller and are not released
// here; whatever state is bound on the context at the end stays bound.
inline void run_cpu_device_ops(ID3D11Device *device, ID3D11DeviceContext *context, const std::uint8_t *data,
                               std::size_t size)
{
    // Typeless formats stand beside typed members of their families, so a view can reinterpret a
    // texture as well as clash with it. UNKNOWN and the last entry, a bare number, exercise the
    // rejections.
    static const DXGI_FORMAT formats[] = {DXGI_FORMAT_UNKNOWN,
                                          DXGI_FORMAT_R8G8B8A8_TYPELESS,
                                          DXGI_FORMAT_R8G8B8A8_UNORM,
                                          DXGI_FORMAT_R8G8B8A8_UNORM_SRGB,
                                          DXGI_FORMAT_R16G16B16A16_TYPELESS,
                                          DXGI_FORMAT_R16G16B16A16_FLOAT,
                                          DXGI_FORMAT_R32_TYPELESS,
                                          DXGI_FORMAT_R32_FLOAT,
                                          DXGI_FORMAT_R24G8_TYPELESS,
                                          DXGI_FORMAT_D24_UNORM_S8_UINT,
                                          DXGI_FORMAT_R24_UNORM_X8_TYPELESS,
                                          DXGI_FORMAT_R16_TYPELESS,
                                          DXGI_FORMAT_D16_UNORM,
                                          DXGI_FORMAT_BC1_TYPELESS,
                                          DXGI_FORMAT_BC1_UNORM,
                                          DXGI_FORMAT_BC3_UNORM_SRGB,
                                          DXGI_FORMAT_R32G32B32A32_FLOAT,
                                          DXGI_FORMAT_R8_UNORM,
                                          DXGI_FORMAT_R16_UINT,
                                          DXGI_FORMAT(200)};
    ByteProgram program(data, size);
    // Each list owns one reference per entry, released at the end of the function or, for views
    // and pipeline objects, in case 19.
    std::vector<ID3D11Resource *> resources;
    std::vector<ID3D11View *> views;
    std::vector<ID3D11Query *> queries;
    std::vector<IUnknown *> pipeline; // shaders, input layouts and states
    std::vector<ID3D11DeviceContext *> deferred;
    std::vector<ID3D11CommandList *> lists;
    // context is reassigned when recording moves to a deferred context; this keeps the caller's
    // one for the way back and for executing lists.
    ID3D11DeviceContext *const immediate = context;
    // Any row the device could read from an update, pitches 0: a whole buffer, which the 16 MiB budget bounds
    // (texture rows are at most 16384 pixels of 16 bytes).
    static std::vector<std::uint8_t> row(16u << 20, 0x5a);
    auto format = [&] { return formats[program.u8() % (sizeof formats / sizeof formats[0])]; };
    // Bind flags and usages the engine uses, most of the time, so creations get past the rules.
    static const std::uint32_t binds[] = {D3D11_BIND_SHADER_RESOURCE,
                                          D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET,
                                          D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_DEPTH_STENCIL,
                                          D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS,
                                          D3D11_BIND_VERTEX_BUFFER,
                                          D3D11_BIND_CONSTANT_BUFFER,
                                          0};
    // One byte picks a usual combination and mostly() then keeps it three times in four, or puts
    // any byte in its place.
    auto bind = [&] { return program.mostly(binds[program.u8() % 7]); };
    // Returns a usage and writes CPU access flags that usually suit it, since a mismatch would
    // have the creation refused.
    auto usage = [&](std::uint32_t bind_flags, std::uint32_t *cpu) {
        // 0 to 3 are the API's usages and 4 lies past them. Dynamic gets write access. Staging
        // gets (1 to 3) << 16, which is write, read or both. The others get no access for 240 of
        // the 256 byte values, and otherwise any of the four combinations.
        const std::uint32_t u = program.u8() % 5;
        *cpu = u == D3D11_USAGE_DYNAMIC   ? D3D11_CPU_ACCESS_WRITE
               : u == D3D11_USAGE_STAGING ? (1 + program.u8() % 3) << 16
                                          : (program.u8() < 240 ? 0 : (program.u8() % 4) << 16);
        (void)bind_flags;
        return D3D11_USAGE(u == 1 ? 0 : u); // IMMUTABLE needs data the programs never give
    };
    // Null for byte 255 or when nothing has been made yet, so the calls also meet null arguments.
    // The byte is read before the check, so the amount consumed does not depend on how many
    // resources exist. With 3 resources, byte 7 picks index 1.
    auto resource = [&]() -> ID3D11Resource * {
        const std::uint32_t pick = program.u8();
        return resources.empty() || pick == 255 ? nullptr : resources[pick % resources.size()];
    };
    // Picks as resource() does, among views of every kind; callers that need one kind use
    // dynamic_cast and pass null when the pick is another.
    auto view = [&]() -> ID3D11View * {
        const std::uint32_t pick = program.u8();
        return views.empty() || pick == 255 ? nullptr : views[pick % views.size()];
    };
    // Fills the caller's storage and returns it, or returns null, which means the whole
    // subresource, so that storage must last until the call that takes the box.
    auto box = [&](D3D11_BOX *out) -> const D3D11_BOX * {
        // Near and far edges are drawn independently, so empty and inverted boxes come up: left 7
        // with right 3, for one. An extent of 0 minus 1 wraps to the largest 32-bit value.
        if (program.u8() % 2)
            return nullptr;
        *out = {program.extent() - 1, program.extent() - 1, program.u8() % 3,
                program.extent(),     program.extent(),     1 + program.u8() % 3};
        return out;
    };
    // The list mixes shaders, layouts and states, and the binding code narrows the pick with
    // dynamic_cast.
    auto pipeline_object = [&]() -> IUnknown * {
        const std::uint32_t pick = program.u8();
        return pipeline.empty() || pick == 255 ? nullptr : pipeline[pick % pipeline.size()];
    };
    // Ends when the bytes run out, as each round uses at least one while any are left. The limit
    // of 64 resources bounds the work of a long program.
    while (!program.done() && resources.size() < 64) {
        switch (program.u8() % 20) {
        case 0: {
            // Braced initialisers are evaluated left to right, so the bytes are used in field
            // order. Multiples of 16 satisfy the constant buffer rule, and the stride ranges from
            // 0 to 16.
            D3D11_BUFFER_DESC d{program.extent() * 16, D3D11_USAGE_DEFAULT, bind(), 0,
                                program.mostly(0),     program.u8() % 17};
            // Set after the initialiser, because usage() also writes the access flags into d.
            d.Usage = usage(d.BindFlags, &d.CPUAccessFlags);
            // Three times in four the bind flags are cut to what the usage allows: none for
            // staging, and vertex or constant buffer for the rest. Otherwise the clash is left in
            // for the device to refuse.
            if (d.Usage != D3D11_USAGE_DEFAULT && program.u8() < 192)
                d.BindFlags &=
                    d.Usage == D3D11_USAGE_STAGING ? 0 : D3D11_BIND_VERTEX_BUFFER | D3D11_BIND_CONSTANT_BUFFER;
            ID3D11Buffer *b = nullptr;
            // Only a successful creation puts its reference in the list.
            if (device->CreateBuffer(&d, nullptr, &b) == S_OK)
                resources.push_back(b);
            break;
        }
        case 1: {
            // Zero mips asks for the full chain, and the array size runs from 1 to 13. The sample
            // count is usually 1, the quality usually 0.
            D3D11_TEXTURE2D_DESC d{program.extent(),      program.extent(), program.u8() % 8,
                                   1 + program.u8() % 13, format(),         {program.mostly(1) % 9, program.mostly(0)},
                                   D3D11_USAGE_DEFAULT,   bind(),           0,
                                   program.mostly(0) % 8};
            d.Usage = usage(d.BindFlags, &d.CPUAccessFlags);
            // Staging textures take no bind flags and dynamic ones may only be shader resources. A
            // dynamic texture must also have a single mip and a single slice, so both are set to
            // 1.
            if (d.Usage != D3D11_USAGE_DEFAULT && program.u8() < 192) {
                d.BindFlags = d.Usage == D3D11_USAGE_STAGING ? 0u : UINT(D3D11_BIND_SHADER_RESOURCE);
                d.MipLevels = d.ArraySize = 1;
            }
            ID3D11Texture2D *t = nullptr;
            if (device->CreateTexture2D(&d, nullptr, &t) == S_OK)
                resources.push_back(t);
            break;
        }
        case 2: {
            // Depth-stencil is masked out because a 3D texture cannot have that binding. Depth is
            // a third free extent, so sizes multiply quickly and can reach the memory limit.
            D3D11_TEXTURE3D_DESC d{program.extent(),
                                   program.extent(),
                                   program.extent(),
                                   program.u8() % 8,
                                   format(),
                                   D3D11_USAGE_DEFAULT,
                                   bind() & ~std::uint32_t(D3D11_BIND_DEPTH_STENCIL),
                                   0,
                                   program.mostly(0) % 8};
            d.Usage = usage(d.BindFlags, &d.CPUAccessFlags);
            // The same adjustment as for 2D textures, without an array size to reset.
            if (d.Usage != D3D11_USAGE_DEFAULT && program.u8() < 192) {
                d.BindFlags = d.Usage == D3D11_USAGE_STAGING ? 0u : UINT(D3D11_BIND_SHADER_RESOURCE);
                d.MipLevels = 1;
            }
            ID3D11Texture3D *t = nullptr;
            if (device->CreateTexture3D(&d, nullptr, &t) == S_OK)
                resources.push_back(t);
            break;
        }
        case 3: {
            D3D11_SHADER_RESOURCE_VIEW_DESC d;
            // Fills the union of mip and slice ranges with any bytes, then sets format and
            // dimension to plausible values; left as random 32-bit numbers, those two would hardly
            // ever get past the first checks.
            program.fill(&d);
            d.Format = format();
            // 0 to 11 covers every shader-resource dimension, from unknown to raw buffer.
            d.ViewDimension = D3D11_SRV_DIMENSION(program.u8() % 12);
            ID3D11ShaderResourceView *v = nullptr;
            // One time in four the description is null, which asks for the default view of the
            // resource. The resource itself may be null as well.
            if (device->CreateShaderResourceView(resource(), program.u8() % 4 ? &d : nullptr, &v) == S_OK)
                views.push_back(v);
            break;
        }
        case 4: {
            D3D11_RENDER_TARGET_VIEW_DESC d;
            program.fill(&d);
            d.Format = format();
            // 0 is unknown and 8 is a 3D texture, the last render-target dimension.
            d.ViewDimension = D3D11_RTV_DIMENSION(program.u8() % 9);
            ID3D11RenderTargetView *v = nullptr;
            if (device->CreateRenderTargetView(resource(), program.u8() % 4 ? &d : nullptr, &v) == S_OK)
                views.push_back(v);
            break;
        }
        case 5: {
            D3D11_DEPTH_STENCIL_VIEW_DESC d;
            program.fill(&d);
            d.Format = format();
            // Depth views have no 3D or buffer form, so the range ends at 6, the multisampled
            // array.
            d.ViewDimension = D3D11_DSV_DIMENSION(program.u8() % 7);
            // Any mix of the read-only depth and read-only stencil flags.
            d.Flags = program.u8() % 4;
            ID3D11DepthStencilView *v = nullptr;
            if (device->CreateDepthStencilView(resource(), program.u8() % 4 ? &d : nullptr, &v) == S_OK)
                views.push_back(v);
            break;
        }
        case 6: {
            D3D11_UNORDERED_ACCESS_VIEW_DESC d;
            program.fill(&d);
            d.Format = format();
            // The unordered-access dimensions leave 6 and 7 unused, so this range also yields
            // values with no meaning in the API.
            d.ViewDimension = D3D11_UAV_DIMENSION(program.u8() % 9);
            ID3D11UnorderedAccessView *v = nullptr;
            if (device->CreateUnorderedAccessView(resource(), program.u8() % 4 ? &d : nullptr, &v) == S_OK)
                views.push_back(v);
            break;
        }
        case 7: {
            // The one view goes to both clears. The casts turn it into null for the kind it is
            // not, so at most one call gets a view and the other gets null.
            ID3D11View *v = view();
            // One channel between 0 and 1.275, one negative, one far beyond any format's range and
            // one ordinary, to exercise the conversion to the target's format.
            const float colour[4] = {float(program.u8()) / 200.0f, -1.0f, 1e30f, 0.5f};
            context->ClearRenderTargetView(dynamic_cast<ID3D11RenderTargetView *>(v), colour);
            // Clear flags are any byte, and depth runs from 0 to 2.55, past the normal limit of 1.
            context->ClearDepthStencilView(dynamic_cast<ID3D11DepthStencilView *>(v), program.u8(),
                                           float(program.u8()) / 100.0f, std::uint8_t(program.u8()));
            break;
        }
        case 8: {
            D3D11_BOX b;
            // Subresource numbers go up to 39, so many lie outside a small resource. The zero
            // pitches make each row and slice read from the start of the shared buffer.
            context->UpdateSubresource(resource(), program.u8() % 40, box(&b), row.data(), 0, 0);
            break;
        }
        case 9: {
            D3D11_BOX b;
            // Source and destination are picked separately and may be the same resource, null, or
            // of different kinds.
            ID3D11Resource *to = resource();
            const std::uint32_t to_sub = program.u8() % 40, x = program.extent() - 1, y = program.extent() - 1,
                                z = program.u8() % 3;
            ID3D11Resource *from = resource();
            // One copy in four takes the whole resource and ignores the region values already
            // read.
            if (program.u8() % 4 == 0)
                context->CopyResource(to, from);
            else
                context->CopySubresourceRegion(to, to_sub, x, y, z, from, program.u8() % 40, box(&b));
            break;
        }
        case 10: {
            ID3D11Resource *r = resource();
            const std::uint32_t sub = program.u8() % 40;
            D3D11_MAPPED_SUBRESOURCE mapped{};
            // Map types 0 to 6 include the five real ones and a bad value at either end.
            if (context->Map(r, sub, D3D11_MAP(program.u8() % 7), 0, &mapped) == S_OK) {
                auto *bytes = static_cast<std::uint8_t *>(mapped.pData);
                // Writes one row of the mapping, to show that the memory handed out is really
                // there for the whole of RowPitch.
                std::memset(bytes, 0x33, mapped.RowPitch);
                // One time in eight the resource stays mapped, so later operations and the final
                // release meet it in that state.
                if (program.u8() % 8)
                    context->Unmap(r, sub);
            }
            break;
        }
        // Most views are of another kind or lack the right flags, so null and unsuitable views
        // arrive here too.
        case 11: context->GenerateMips(dynamic_cast<ID3D11ShaderResourceView *>(view())); break;
        case 12: {
            // Event, occlusion and timestamp queries, with the misc flag on or off.
            const D3D11_QUERY_DESC d{D3D11_QUERY(program.u8() % 3), program.u8() % 2};
            ID3D11Query *q = nullptr;
            if (device->CreateQuery(&d, &q) == S_OK)
                queries.push_back(q);
            // Works on any query made so far, not just the new one. End may be skipped, so GetData
            // can ask about a query that was never issued.
            if (!queries.empty()) {
                ID3D11Query *pick = queries[program.u8() % queries.size()];
                BOOL done = 0;
                if (program.u8() % 2)
                    context->End(pick);
                // The result pointer may be null, and the size is sometimes 3, which does not
                // match the 4 bytes of a BOOL.
                context->GetData(pick, program.u8() % 2 ? &done : nullptr, program.u8() % 2 ? 4 : 3, 0);
            }
            break;
        }
        case 13: context->Flush(); break;
        case 14: {
            // Bytecode from the program's next bytes, as a shader of any stage or an input layout's signature.
            std::uint8_t bytecode[64];
            // The length is 0 to 64, so empty bytecode occurs and the loop below cannot pass the
            // end of the array.
            const std::uint32_t length = program.u8() % (sizeof bytecode + 1);
            for (std::uint32_t i = 0; i < length; ++i)
                bytecode[i] = std::uint8_t(program.u8());
            static const char *const semantics[] = {"POSITION", "NORMAL", "TEXCOORD", "position", ""};
            // Only the first count entries are filled, and CreateInputLayout gets that same count.
            D3D11_INPUT_ELEMENT_DESC elements[4];
            const UINT count = program.u8() % 5;
            // The names include a lower-case one and an empty one. Slots reach 17 and the class
            // reaches 2, each past the API's last valid value, while offsets are mostly the append
            // marker.
            for (UINT i = 0; i < count; ++i)
                elements[i] = {semantics[program.u8() % 5],
                               program.u8() % 3,
                               format(),
                               program.u8() % 18,
                               program.mostly(D3D11_APPEND_ALIGNED_ELEMENT),
                               D3D11_INPUT_CLASSIFICATION(program.u8() % 3),
                               program.u8() % 2};
            // Built whatever the stage turns out to be, so its bytes are used up every time; only
            // the geometry case passes it on. Stream, component and slot values run to 4, one past
            // the valid streams and slots.
            const D3D11_SO_DECLARATION_ENTRY entry{program.u8() % 5,
                                                   "SV_Position",
                                                   0,
                                                   std::uint8_t(program.u8() % 5),
                                                   std::uint8_t(program.u8() % 5),
                                                   std::uint8_t(program.u8() % 5)};
            const UINT stride = 16;
            // Result codes are not looked at here: a creation that leaves its pointer null simply
            // adds nothing to the list.
            IUnknown *made = nullptr;
            switch (program.u8() % 5) {
            case 0: {
                ID3D11VertexShader *o = nullptr;
                device->CreateVertexShader(bytecode, length, nullptr, &o);
                made = o;
                break;
            }
            case 1: {
                ID3D11PixelShader *o = nullptr;
                device->CreatePixelShader(bytecode, length, nullptr, &o);
                made = o;
                break;
            }
            case 2: {
                ID3D11GeometryShader *o = nullptr;
                device->CreateGeometryShaderWithStreamOutput(bytecode, length, &entry, 1, &stride, 1, 0, nullptr, &o);
                made = o;
                break;
            }
            case 3: {
                ID3D11ComputeShader *o = nullptr;
                device->CreateComputeShader(bytecode, length, nullptr, &o);
                made = o;
                break;
            }
            default: {
                ID3D11InputLayout *o = nullptr;
                // The random bytes serve as the shader signature that the elements are matched
                // against.
                device->CreateInputLayout(elements, count, bytecode, length, &o);
                made = o;
                break;
            }
            }
            if (made)
                pipeline.push_back(made);
            break;
        }
        case 15: {
            // State descriptions of any bytes.
            IUnknown *made = nullptr;
            switch (program.u8() % 4) {
            case 0: {
                D3D11_RASTERIZER_DESC d;
                // Nothing is narrowed here, so enums, booleans and floats may hold any bit
                // pattern, NaN among them.
                program.fill(&d);
                ID3D11RasterizerState *o = nullptr;
                device->CreateRasterizerState(&d, &o);
                made = o;
                break;
            }
            case 1: {
                D3D11_DEPTH_STENCIL_DESC d;
                program.fill(&d);
                ID3D11DepthStencilState *o = nullptr;
                device->CreateDepthStencilState(&d, &o);
                made = o;
                break;
            }
            case 2: {
                D3D11_BLEND_DESC d;
                program.fill(&d);
                ID3D11BlendState *o = nullptr;
                device->CreateBlendState(&d, &o);
                made = o;
                break;
            }
            default: {
                D3D11_SAMPLER_DESC d;
                program.fill(&d);
                ID3D11SamplerState *o = nullptr;
                device->CreateSamplerState(&d, &o);
                made = o;
                break;
            }
            }
            if (made)
                pipeline.push_back(made);
            break;
        }
        case 16: {
            // Any object at any slot (starts past the end included), on the context in use.
            const UINT start = program.u8() % 20, count = program.u8() % 4;
            // Four entries each, the largest count any call below uses: count is at most 3, and
            // two cases add 1.
            ID3D11Buffer *buffers[4];
            ID3D11ShaderResourceView *srvs[4];
            ID3D11SamplerState *samplers[4];
            ID3D11RenderTargetView *rtvs[4];
            ID3D11UnorderedAccessView *uavs[4];
            UINT numbers[4];
            // All four entries are filled whatever count is, so no call reads an unset pointer. A
            // pick of the wrong kind becomes null through the cast, which unbinds the slot.
            for (UINT i = 0; i < 4; ++i) {
                buffers[i] = dynamic_cast<ID3D11Buffer *>(resource());
                srvs[i] = dynamic_cast<ID3D11ShaderResourceView *>(view());
                samplers[i] = dynamic_cast<ID3D11SamplerState *>(pipeline_object());
                rtvs[i] = dynamic_cast<ID3D11RenderTargetView *>(view());
                uavs[i] = dynamic_cast<ID3D11UnorderedAccessView *>(view());
                // Multiples of 4 up to 1020, used below as strides, offsets, initial counts and
                // other numbers.
                numbers[i] = program.u8() * 4;
            }
            switch (program.u8() % 12) {
            // The same array serves as strides and offsets. start reaches 19 and count 3, so the
            // range can run to slot 21.
            case 0: context->IASetVertexBuffers(start, count, buffers, numbers, numbers); break;
            case 1: context->IASetIndexBuffer(buffers[0], format(), numbers[0]); break;
            case 2: context->PSSetConstantBuffers(start, count, buffers); break;
            case 3: context->VSSetShaderResources(start, count, srvs); break;
            case 4: context->CSSetSamplers(start, count, samplers); break;
            case 5:
                // Four separate picks, each kept only if its kind fits, so usually some of these
                // stages are unbound.
                context->VSSetShader(dynamic_cast<ID3D11VertexShader *>(pipeline_object()), nullptr, 0);
                context->PSSetShader(dynamic_cast<ID3D11PixelShader *>(pipeline_object()), nullptr, 0);
                context->CSSetShader(dynamic_cast<ID3D11ComputeShader *>(pipeline_object()), nullptr, 0);
                context->IASetInputLayout(dynamic_cast<ID3D11InputLayout *>(pipeline_object()));
                break;
            case 6: context->OMSetRenderTargets(count, rtvs, dynamic_cast<ID3D11DepthStencilView *>(view())); break;
            case 7:
                // The first unordered-access slot is 0 to 8 and need not follow the render
                // targets, so the two ranges can overlap.
                context->OMSetRenderTargetsAndUnorderedAccessViews(count, rtvs, nullptr, start % 9, count, uavs,
                                                                   numbers);
                break;
            case 8: context->CSSetUnorderedAccessViews(start, count, uavs, numbers); break;
            // Up to 4 targets, the number of stream-output slots and the size of the arrays.
            case 9: context->SOSetTargets(count + start % 2, buffers, numbers); break;
            case 10: {
                D3D11_VIEWPORT viewports[4];
                // T is deduced as the whole array, so all four viewports are filled, with floats
                // that may be negative, infinite or NaN.
                program.fill(&viewports);
                context->RSSetViewports(count + start % 2, viewports);
                D3D11_RECT rects[4];
                program.fill(&rects);
                context->RSSetScissorRects(count, rects);
                break;
            }
            default: {
                const FLOAT factor[4] = {0.5f, 0.5f, 0.5f, 1.0f};
                // A null factor selects the API's default of all ones.
                context->OMSetBlendState(dynamic_cast<ID3D11BlendState *>(pipeline_object()),
                                         program.u8() % 2 ? factor : nullptr, numbers[0]);
                context->OMSetDepthStencilState(dynamic_cast<ID3D11DepthStencilState *>(pipeline_object()), numbers[1]);
                context->RSSetState(dynamic_cast<ID3D11RasterizerState *>(pipeline_object()));
                // 0 to 69 takes in the plain topologies, the patch lists up to 64, and the unused
                // numbers between and after them.
                context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY(program.u8() % 70));
                break;
            }
            }
            break;
        }
        case 17:
            switch (program.u8() % 4) {
            case 0: context->Draw(program.extent(), program.u8()); break;
            // The base vertex of -1 makes index 0 point before the start of the vertex buffer.
            case 1: context->DrawIndexedInstanced(program.extent(), program.u8(), program.u8(), -1, 0); break;
            case 2: context->Dispatch(program.u8(), 1, 1); break;
            // Unbinds everything on the context in use, which may drop the last reference to an
            // object released earlier.
            default: context->ClearState(); break;
            }
            break;
        case 18:
            // Deferred contexts: make one and record on it, finish, execute, or go back to the immediate context.
            switch (program.u8() % 4) {
            case 0: {
                ID3D11DeviceContext *made = nullptr;
                // At most three deferred contexts. The flags are usually 0, the one value the API
                // accepts, and sometimes 1.
                if (deferred.size() < 3 && device->CreateDeferredContext(program.mostly(0) % 2, &made) == S_OK)
                    deferred.push_back(made);
                // Switches recording to any deferred context made so far, even when this creation
                // failed; with none, it goes back to the immediate one.
                context = deferred.empty() ? immediate : deferred[program.u8() % deferred.size()];
                break;
            }
            case 1: {
                ID3D11CommandList *list = nullptr;
                // The context in use may be the immediate one, for which the API refuses this
                // call, so a list is kept only on success.
                if (context->FinishCommandList(program.u8() % 2, &list) == S_OK)
                    lists.push_back(list);
                break;
            }
            case 2:
                // Only the immediate context executes here: lists nested in lists could replay a number of draws
                // exponential in the program's length. The log is emptied first, so memory stays within one replay.
                if (!lists.empty()) {
                    if (CpuDeviceContext *cpu = cpu_context_of(immediate))
                        cpu->clear_logs();
                    // The list stays in its vector and can be replayed later, after objects it
                    // uses have been released by case 19. The last argument says whether the
                    // context's state is restored afterwards.
                    immediate->ExecuteCommandList(lists[program.u8() % lists.size()], program.u8() % 2);
                }
                break;
            default: context = immediate; break;
            }
            break;
        case 19: {
            // Objects released while they may be bound or recorded.
            const std::uint32_t pick = program.u8();
            // Odd bytes release a pipeline object and even ones a view; an odd byte with no
            // pipeline objects falls through to the views. Resources are not released here, so the
            // loop's count of them only grows.
            if (pick % 2 && !pipeline.empty()) {
                // Gives up this function's reference and removes the pointer, so it cannot be
                // picked or released again. Bindings and recorded lists must hold references of
                // their own.
                const std::size_t i = pick % pipeline.size();
                pipeline[i]->Release();
                pipeline.erase(pipeline.begin() + std::ptrdiff_t(i));
            } else if (!views.empty()) {
                const std::size_t i = pick % views.size();
                // The same for views, whose resource may still be in the list or mapped at this
                // point.
                views[i]->Release();
                views.erase(views.begin() + std::ptrdiff_t(i));
            }
            break;
        }
        }
    }
    // Lists and deferred contexts go first, dropping what they hold while this function still has
    // its own references to the remaining objects.
    for (ID3D11CommandList *list : lists)
        list->Release();
    for (ID3D11DeviceContext *d : deferred)
        d->Release();
    // Unmapping whatever is still mapped is the caller's job in the API; releasing a mapped resource must be safe.
    for (IUnknown *object : pipeline)
        object->Release();
    for (ID3D11Query *q : queries)
        q->Release();
    // Views go before the resources they were made on. Objects still bound on the caller's context
    // outlive these loops through that binding.
    for (ID3D11View *v : views)
        v->Release();
    for (ID3D11Resource *r : resources)
        r->Release();
}

} // namespace ironfern::test
