// The context executor's reading of render-context packets: the input is a list of packets, each {u8 kind, u8
// flags, u8 payload size, payload bytes}, run on the immediate executor of a device holding a colour target, a depth
// target, a vertex buffer and a raw buffer (so that handles in the packets can name them). Flags: bit 0 starts a new
// entry, bits 1-2 choose its GPU mask byte, bit 3 puts the payload offset past the packet, bits 4-6 are the entry's
// sort key (a render job's pass number). Pointers a recorder would
// write itself (target descriptions, CPU data, callbacks) are replaced by the harness's own before the run; every
// count, index, size, offset and handle stays as the input has it. Render jobs (kind 17) get the harness's shader
// template, whose shader (handle 0x0a000004: a drawing pass with a constant buffer, a resource and a UAV, and a
// compute pass) and vertex declaration (0x09000005) exist. Afterwards the output state is applied both ways and
// cleared. Nothing may crash, read outside a packet or leave a device object or a block alive.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "quiet_d3d_settings.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/shader_program_desc.h"
#include "render/shader_template.h"
#include "render/vertex_channel.h"
#include "writers/sbc1_writer.h"

#include <cstring>

namespace ironfern::fuzz::context_packets_fuzz {

constexpr u32 MAX_PACKETS = 256;
constexpr u32 DATA_BYTES = 1u << 16;

alignas(16) u8 g_data[DATA_BYTES];
u32 g_callbacks = 0;

u64 count_callback(void *, u64, u64, void *) { return ++g_callbacks; }

void put_pointer(char *payload, u32 size, u32 at, const void *pointer)
{
    if (at + 8 <= size)
        std::memcpy(payload + at, &pointer, 8);
}

u32 word(const char *payload, u32 size, u32 at)
{
    u32 value = 0;
    if (at + 4 <= size)
        std::memcpy(&value, payload + at, 4);
    return value;
}

void run(D3DRenderDevice &device, Allocator &allocator, const u8 *data, size_t size)
{
    D3DResourceManager &manager = device.resource_manager();
    RenderResource colour(HANDLE_RENDER_TARGET), depth(HANDLE_RENDER_TARGET);
    colour.handle = (HANDLE_RENDER_TARGET << 24) | 0;
    colour.format = PIXEL_FORMAT_R8G8B8A8;
    colour.width = 32;
    colour.height = 16;
    colour.layers = 1;
    colour.mip_levels = 2;
    depth = colour;
    depth.handle = (HANDLE_RENDER_TARGET << 24) | 1;
    depth.format = PIXEL_FORMAT_SHADOW_MAP;
    depth.mip_levels = 1;
    manager.create_resource(&colour, nullptr);
    manager.create_resource(&depth, nullptr);
    VertexBufferDescription vertices{(HANDLE_VERTEX_BUFFER << 24) | 2, {0, 0}, 64, 16, 2, 0, 0};
    manager.create_buffer_resource(&vertices, nullptr);
    RawBufferDescription raw;
    raw.handle = (HANDLE_RAW_BUFFER << 24) | 3;
    raw.size = 256;
    manager.create_buffer_resource(&raw, nullptr);
    const RenderResource *targets[3] = {&colour, &depth, nullptr};

    ShaderTemplateDesc desc(allocator);
    Array<ShaderProgramDesc> programs(allocator);
    programs.resize(2);
    desc.passes.resize(2);
    desc.programs = &programs;
    desc.layout.data_size = 64;
    desc.layout.bindings.push_back({0, 0, 0});
    desc.layout.bindings.push_back({1, 3, 24});
    desc.layout.bindings.push_back({2, 5, 28});
    auto set_bytecode = [](ShaderStageDesc &stage, const std::vector<u8> &bytes) {
        for (u8 b : bytes)
            stage.bytecode.push_back(b);
        stage.constant_buffers.push_back({0, 16, 0, 0});
        stage.resources.push_back({0, 1, 0, 0});
        stage.unordered_access.push_back({0, 2, 0, 0});
    };
    set_bytecode(programs[0].stages[PROGRAM_VERTEX], test::sbc1_bytecode(ShaderStage::vertex, "vs", {{"POSITION", 0}}));
    set_bytecode(programs[0].stages[PROGRAM_PIXEL], test::sbc1_bytecode(ShaderStage::pixel, "ps"));
    set_bytecode(programs[1].stages[PROGRAM_COMPUTE], test::sbc1_bytecode(ShaderStage::compute, "cs"));
    ShaderTemplate shader_template;
    shader_template.handle = (HANDLE_SHADER << 24) | 4;
    shader_template.desc = &desc;
    shader_template.default_values = g_data;
    manager.create_resource(&shader_template, nullptr);
    VertexDeclaration declaration{};
    declaration.handle = (HANDLE_VERTEX_DESCRIPTION << 24) | 5;
    declaration.slots[0] = {VERTEX_SEMANTIC_POSITION, 2, 0, 0, 0};
    declaration.channel_count = 1;
    manager.create_resource(&declaration, nullptr);

    RenderPacket *packets[MAX_PACKETS];
    RenderContextEntry entries[MAX_PACKETS];
    u32 packet_count = 0, entry_count = 0;
    for (size_t at = 0; at + 3 <= size && packet_count < MAX_PACKETS;) {
        const u8 kind = data[at], flags = data[at + 1];
        u32 payload_size = data[at + 2];
        at += 3;
        if (payload_size > size - at)
            payload_size = u32(size - at);
        auto *packet = static_cast<RenderPacket *>(allocator.allocate(sizeof(RenderPacket) + payload_size, 8).pointer);
        *packet = {nullptr, kind, u32(sizeof(RenderPacket) + payload_size), sizeof(RenderPacket), 0};
        char *payload = packet->payload();
        std::memcpy(payload, data + at, payload_size);
        at += payload_size;
        switch (kind) {
        case 0:
        case 1: {
            const u32 count = word(payload, payload_size, 12), element = word(payload, payload_size, 16);
            const u64 bytes = u64(count) * (kind == 0 ? element : (element ? 4 : 2));
            if (bytes > DATA_BYTES && 12 + 4 <= payload_size)
                std::memset(payload + 12, 0, 4);
            put_pointer(payload, payload_size, kind == 0 ? 40 : 32, g_data);
            break;
        }
        case 3:
            // Texture handles name nothing here; the pointers are made null so that none leads anywhere.
            if (payload_size > 40)
                std::memset(payload + 40, 0, payload_size - 40);
            break;
        case 11: put_pointer(payload, payload_size, 8, targets[payload_size > 8 ? u8(payload[8]) % 3 : 2]); break;
        case 12: put_pointer(payload, payload_size, 0, targets[payload_size ? u8(payload[0]) % 3 : 2]); break;
        case 17: put_pointer(payload, payload_size, 80, &shader_template); break;
        case 20: put_pointer(payload, payload_size, 0, payload_size && (payload[0] & 1) ? nullptr
                                                                                       : (void *)count_callback);
                 break;
        default: break;
        }
        if (flags & 8)
            packet->payload_offset = packet->size + 8;
        packets[packet_count++] = packet;
        static const u32 masks[4] = {0, 0xff000000u, 0x01000000u, 0x03000000u};
        if ((flags & 1) || entry_count == 0)
            entries[entry_count++] = {u64(flags >> 4) & 7, packet, masks[(flags >> 1) & 3]};
        else
            packets[packet_count - 2]->next = packet;
    }

    D3DContextExecutor &executor = *device.immediate_executor();
    executor.execute(entry_count, entries);
    D3DOutputMergerState &om = executor.output_merger();
    om.apply(true, nullptr);
    const u8 srgb[8] = {1, 0, 1, 0, 1, 0, 1, 0};
    om.apply(false, srgb);
    om.apply_stream_output(true);
    om.clear(7);
    executor.reset();
    executor.merge_input_layouts();
    for (u32 i = 0; i < packet_count; ++i)
        allocator.deallocate(packets[i]);
    manager.release_resource(&colour);
    manager.release_resource(&depth);
    manager.release_resource(&vertices);
    manager.release_resource(&raw);
    manager.release_resource(&shader_template);
    manager.release_resource(&declaration);
}

} // namespace ironfern::fuzz::context_packets_fuzz

IRONFERN_FUZZ_TARGET(context_packets)
{
    using namespace ironfern;
    fuzz::CheckedAllocator allocator("context_packets");
    fuzz::QuietD3DSettings quiet(allocator, allocator);
    quiet.device().memory_budget = 16u << 20;
    D3DRenderDevice device(nullptr);
    if (device.initialize(RenderDeviceSettings()))
        fuzz::context_packets_fuzz::run(device, allocator, data, size);
}
