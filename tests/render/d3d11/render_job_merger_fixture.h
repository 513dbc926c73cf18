// An initialised Direct3D device (the CPU stand-in, or the Vulkan device when the environment names it) with a frame
// packet heap and three shaders built on it, for the render-job merger: render-job packets built in one line (a draw
// record whose 128 bytes of constants follow at 96, filled from a seed), sort keys, a readable description of what the
// slots of a sorted list hold, and the merged buffer read back. Going away it shuts the device down and frees the
// frame's packets.
#pragma once

#include "d3d_device_bench.h"
#include "device_readings.h"

#include "foundation/locked_allocator.h"
#include "foundation/tagged_heap.h"
#include "platform/d3d11/cpu_device.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/d3d11/render_job_merger.h"
#include "render/draw_record.h"
#include "render/render_handle_pool.h"
#include "render/shader_template_desc.h"
#include "shader_fixture.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern::test {

class MergerBench {
public:
    // Shader handles: pass 1 of the first has a stride of 96 and three variables, pass 2 a stride of 32; the second's
    // pass 1 a stride of 24; the third has key mode 1 and its pass 2 a stride of 48 with offsets at the edge.
    u32 SHADER = 0, ODD_STRIDE_SHADER = 0, HIGH_KEY_SHADER = 0;
    static constexpr u32 CONSTANTS = 96;
    static constexpr u32 PAYLOAD = CONSTANTS + 128;

    explicit MergerBench(JobManager *jobs = nullptr) : device(jobs)
    {
        device.set_tagged_heap(&heap);
        m_tag = heap.new_tag();
        m_packets = heap.acquire_allocator(m_tag);
        packets = std::make_unique<LockedAllocator>("merger test packets", *m_packets, 8, 1);
        device.set_frame_packet_allocator(packets.get());
        EXPECT_TRUE(device.initialize(RenderDeviceSettings()));

        ShaderPassDesc wide = pass(96, {{0, 0, 64}, {64, 64, 16}, {80, 80, 4}}, 96, {100, 104});
        ShaderPassDesc narrow = pass(32, {{80, 0, 4}}, 96, {100});
        SHADER = add_shader(0, {&wide, &narrow});
        ShaderPassDesc odd = pass(24, {{0, 0, 16}}, 96, {100});
        ODD_STRIDE_SHADER = add_shader(0, {&odd});
        ShaderPassDesc first = pass(16, {}, 0, {});
        ShaderPassDesc edge = pass(48, {{0, 0, 16}}, 120, {0, 124, 0xffffffffu, 4});
        HIGH_KEY_SHADER = add_shader(1, {&first, &edge});
    }
    ~MergerBench()
    {
        device.shutdown();
        heap.free_tag(m_tag);
        heap.release_tag(m_tag);
        heap.release_allocator(m_packets);
    }
    MergerBench(const MergerBench &) = delete;
    MergerBench &operator=(const MergerBench &) = delete;

    // high above bit 19 (from bit 20), the mergeable bit, a depth in bits 3 up, the pass in bits 0-2.
    static u64 key(u64 high, u32 pass, bool mergeable, u32 depth = 0)
    {
        return high << 20 | (mergeable ? SORT_KEY_MERGEABLE : 0) | u64(depth) << 3 | pass;
    }
    static f32 constant(u32 seed, u32 i) { return f32(seed * 1000 + i); }

    // A render-job entry whose constants (at `constants`, 0: none of its own) are constant(seed, 0 ... 31).
    RenderContextEntry job(u64 sort_key, u32 shader, i64 batch_key, u32 seed, u32 constants = CONSTANTS)
    {
        RenderPacket *packet = allocate_render_packet(packets.get(), PACKET_RENDER_JOB, PAYLOAD);
        char *payload = packet->payload();
        std::memset(payload, 0, PAYLOAD);
        DrawRecord record{};
        record.primitive_count = 10;
        record.vertex_count = 30;
        record.instance_count = 1;
        record.handle_offset = DrawRecord::HEADER_SIZE;
        record.size = DrawRecord::HEADER_SIZE;
        record.batch_key = batch_key;
        record.constants_offset = constants;
        record.shader_handle = shader;
        record.shader_template = template_of(shader);
        std::memcpy(payload, &record, sizeof record);
        for (u32 i = 0; i < 32; ++i) {
            const f32 value = constant(seed, i);
            std::memcpy(payload + CONSTANTS + 4 * i, &value, 4);
        }
        return {sort_key, packet, ENTRY_RENDER_JOB | QUEUE_GRAPHICS | GPU_ALL};
    }

    ShaderTemplate *template_of(u32 shader)
    {
        for (auto &s : m_shaders)
            if (s->shader_template.handle == shader)
                return &s->shader_template;
        return nullptr;
    }

    static std::vector<u8> payload_bytes(RenderPacket *packet)
    {
        const u8 *p = reinterpret_cast<const u8 *>(packet->payload());
        return std::vector<u8>(p, p + packet->size - packet->payload_offset);
    }

    // Per slot, its chain: U the buffer update, Jn a rebuilt job of n instances (Jn/p when its pass p is not 1),
    // K an entry handed in, - nothing.
    static std::vector<std::string> describe(const Array<RenderContextEntry> &sorted,
                                             const std::vector<RenderContextEntry> &handed)
    {
        std::vector<std::string> out;
        for (const RenderContextEntry &slot : sorted) {
            std::string text;
            for (RenderPacket *p = slot.packet; p; p = p->next) {
                if (!text.empty())
                    text += ">";
                bool kept = false;
                for (const RenderContextEntry &e : handed)
                    kept |= e.packet == p;
                if (kept) {
                    text += "K";
                } else if (p->kind == PACKET_WRITE_RAW_BUFFER_RANGE) {
                    text += "U";
                } else {
                    DrawRecord record;
                    std::memcpy(&record, p->payload(), sizeof record);
                    text += "J" + std::to_string(record.instance_count);
                    if ((slot.sort_key & 7) != 1)
                        text += "/" + std::to_string(slot.sort_key & 7);
                }
            }
            out.push_back(text.empty() ? "-" : text);
        }
        return out;
    }

    // Runs the buffer update that the slot's chain starts with, alone.
    void execute_update(RenderContextEntry slot)
    {
        RenderPacket *next = slot.packet->next;
        slot.packet->next = nullptr;
        device.immediate_executor()->execute(1, &slot);
        slot.packet->next = next;
    }

    std::vector<u8> merged_buffer_bytes(const RenderJobMerger &merger)
    {
        RawBufferRecord *record = device.resource_manager().raw_buffer(merger.buffer().handle);
        EXPECT_TRUE(record && record->buffer && record->buffer->resource());
        if (!record || !record->buffer || !record->buffer->resource())
            return {};
        std::vector<u8> bytes =
            read_subresource(device.device(), device.immediate_context(), record->buffer->resource(), 0);
        bytes.resize(merger.buffer().size);
        return bytes;
    }
    std::vector<u8> merged_buffer_bytes() { return merged_buffer_bytes(*device.merger()); }

    D3DDeviceBench bench;
    TestAllocator memory{"merger test"};
    TestAllocator heap_memory{"frame packets"};
    TaggedHeap heap{heap_memory, 4096, 0x20000};
    // Workers and the renderer thread may share a thread index in a test process: the frame's packets are taken
    // under a lock here.
    std::unique_ptr<LockedAllocator> packets;
    D3DRenderDevice device;

private:
    ShaderPassDesc pass(u32 stride, std::vector<InstanceVariableMap> variables, u32 handle_offset,
                        std::vector<u32> float_offsets)
    {
        ShaderPassDesc p(memory);
        p.merge = 1;
        for (const InstanceVariableMap &v : variables)
            p.instance_variables.push_back(v);
        p.instance_stride = stride;
        p.buffer_handle_offset = handle_offset;
        for (u32 i = 0; i < float_offsets.size() && i < 8; ++i)
            p.first_element_offsets[i] = float_offsets[i];
        return p;
    }
    // A shader handle from the device's pool, built on its resource manager from a template with these passes.
    u32 add_shader(u32 key_mode, std::vector<const ShaderPassDesc *> passes)
    {
        auto shader = std::make_unique<ShaderFixture>(memory);
        shader->add_programs(u32(passes.size()));
        for (u32 i = 0; i < passes.size(); ++i) {
            shader->desc.passes[i].assign(*passes[i]);
            ShaderFixture::set_stage(shader->program(i), PROGRAM_VERTEX, "vs");
            ShaderFixture::set_stage(shader->program(i), PROGRAM_PIXEL, "ps");
        }
        shader->desc.pass_key_mode = key_mode;
        const u32 handle =
            shader->create(device.resource_manager(), device.handle_pool().allocate_index(HANDLE_SHADER) & 0xffffff);
        m_shaders.push_back(std::move(shader));
        return handle;
    }

    u64 m_tag = 0;
    TaggedHeapAllocator *m_packets = nullptr;
    std::vector<std::unique_ptr<ShaderFixture>> m_shaders;
};

} // namespace ironfern::test
