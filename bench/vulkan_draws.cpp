// CPU nanoseconds per draw when every draw changes one constant buffer (Map DISCARD) and one texture, 10,000 draws a
// frame: the Vulkan render device, a bare Vulkan loop recording the same vkCmd* calls with a pipeline, descriptor
// sets and constants made before it starts, and the CPU render device. Goal: the Vulkan device within 1.5x of the
// bare loop. Each frame is flushed and waited for, so GPU work (lavapipe's threads) is not counted as the caller's
// CPU time; the lines after the runs give the ratios. The same draws recorded on a deferred context of the Vulkan
// device: what recording costs the thread that records, and what running the list costs the immediate context's
// thread (recorded on another thread), next to the immediate context drawing them itself.
#include "platform/d3d11/cpu_device_settings.h"
#include "platform/d3d11/d3d11_interfaces.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_instance.h"
#include "platform/vulkan/vulkan_slot_bindings.h"
#include "shader_compiler/shader_compiler.h"

#include "support/bench_support.h"
#include "support/device_pair.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace bench_vulkan_draws {

using namespace ironfern;

// The program measures what one draw costs the calling thread along several paths that issue the
// same pattern of draws. main compiles the two shaders into g_vs and g_ps, opens the device pair
// and registers the benchmarks, so those globals must be filled before a benchmark runs.
// DrawObjects holds the D3D11 side: make, then bind on a context, then draw_frame per frame, then
// release. device_draws runs it on an immediate context and deferred_draws through a command list,
// while bare_vulkan_draws repeats the pattern with direct vkCmd* calls. At the end main reads the
// recorded CPU times back by benchmark name and prints the ratios.
constexpr int DRAWS = 10000;
constexpr UINT SIZE = 64;

// Register b0 is the slot that DrawObjects::bind fills and that the bare loop's first descriptor
// binding names; the three must stay in step.
const char *k_vertex = "cbuffer Draw : register(b0) { float4 offset; };\n"
                       "float4 main(float2 p : POSITION) : SV_Position { return float4(p + offset.xy, 0, 1); }";
// The texture is read once with Load and once through the sampler, so both t0 and s0 are really
// used and have to be bound.
const char *k_pixel = "Texture2D t : register(t0); SamplerState s : register(s0);\n"
                      "float4 main(float4 p : SV_Position) : SV_Target { return t.Load(int3(0, 0, 0)) + "
                      "t.SampleLevel(s, float2(0.5, 0.5), 0); }";

bench_support::MallocAllocator g_allocator;
// Compiled shader containers, written once by main. The D3D11 calls take the bytes as they are;
// bare_vulkan_draws unpacks the shader words from them.
std::vector<std::uint8_t> g_vs, g_ps;

using Device = bench_support::BenchDevice;
bench_support::DevicePair g_devices;
// References into g_devices, so they see the devices once main has opened the pair. The benchmarks
// test the device pointer before using it.
Device &g_cpu = g_devices.cpu, &g_vulkan = g_devices.vulkan;

// Takes the object by reference: it is read after the creating call, whichever argument is evaluated first.
template <class T> T *made(HRESULT result, T *&object)
{
    // Any result other than S_OK counts as a refusal; keep then stores nothing and the count at
    // the end of make falls short.
    return result == S_OK ? object : nullptr;
}

// Ends an event query and spins until the GPU has passed it. If the query cannot be created it
// returns without waiting.
void wait_idle(Device *d)
{
    D3D11_QUERY_DESC desc{D3D11_QUERY_EVENT, 0};
    ID3D11Query *query = nullptr;
    if (d->device->CreateQuery(&desc, &query) != S_OK)
        return;
    d->context->End(query);
    BOOL done = 0;
    // Only S_FALSE, meaning not ready yet, continues the loop; an error code ends it, so a lost
    // device does not hang the run. Flags of 0 let GetData flush the pending End by itself.
    while (d->context->GetData(query, &done, sizeof done, 0) == S_FALSE) {
    }
    query->Release();
}

// What the draws use, made on a device and bound on a context.
struct DrawObjects {
    // Owns one reference to each object made, in order of creation, including the textures, which
    // have no field of their own. The typed pointers below are plain copies and must not be used
    // after release.
    std::vector<IUnknown *> objects;
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ID3D11InputLayout *layout = nullptr;
    ID3D11Buffer *vb = nullptr, *cb = nullptr;
    ID3D11ShaderResourceView *views[2] = {};
    ID3D11RenderTargetView *rtv = nullptr;
    ID3D11SamplerState *sampler = nullptr;

    // Makes everything the draws need and reports whether nothing is missing. After a failure the
    // objects that were made are still in the list, so the caller has to call release in that case
    // too.
    bool make(ID3D11Device *dev)
    {
        const auto keep = [&](auto *object) {
            if (object)
                objects.push_back(object);
            return object;
        };
        // One float2 at offset 0, hence the stride of 8 in bind. The layout is checked against the
        // vertex shader's input signature, which is why creating it needs the shader bytes.
        const D3D11_INPUT_ELEMENT_DESC element{"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0,
                                               D3D11_INPUT_PER_VERTEX_DATA, 0};
        keep(made(dev->CreateVertexShader(g_vs.data(), g_vs.size(), nullptr, &vs), vs));
        keep(made(dev->CreatePixelShader(g_ps.data(), g_ps.size(), nullptr, &ps), ps));
        keep(made(dev->CreateInputLayout(&element, 1, g_vs.data(), g_vs.size(), &layout), layout));
        // The legs are 0.1 long in clip space, or 3.2 pixels on a 64-pixel target, so the GPU has
        // little to fill and the cost stays in the calls.
        const float triangle[6] = {-1, -1, -0.9f, -1, -1, -0.9f};
        D3D11_BUFFER_DESC vb_desc{sizeof triangle, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
        D3D11_SUBRESOURCE_DATA vb_data{triangle, 0, 0};
        keep(made(dev->CreateBuffer(&vb_desc, &vb_data, &vb), vb));
        // Room for the shader's single float4. Map with WRITE_DISCARD requires dynamic usage and
        // CPU write access.
        D3D11_BUFFER_DESC cb_desc{16, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
        keep(made(dev->CreateBuffer(&cb_desc, nullptr, &cb), cb));
        D3D11_TEXTURE2D_DESC t_desc{
            1, 1, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
        const std::uint32_t texel = 0xff102030u;
        D3D11_SUBRESOURCE_DATA t_data{&texel, 4, 0};
        // Two textures with the same content. The draws alternate between them, so each draw binds
        // a view different from the one before.
        for (ID3D11ShaderResourceView *&view : views) {
            ID3D11Texture2D *t = nullptr;
            keep(made(dev->CreateTexture2D(&t_desc, &t_data, &t), t));
            if (t)
                keep(made(dev->CreateShaderResourceView(t, nullptr, &view), view));
        }
        D3D11_TEXTURE2D_DESC rt_desc{
            SIZE, SIZE, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0, 0};
        ID3D11Texture2D *rt = nullptr;
        keep(made(dev->CreateTexture2D(&rt_desc, nullptr, &rt), rt));
        if (rt)
            keep(made(dev->CreateRenderTargetView(rt, nullptr, &rtv), rtv));
        const D3D11_SAMPLER_DESC s_desc{D3D11_FILTER_MIN_MAG_MIP_POINT,
                                        D3D11_TEXTURE_ADDRESS_CLAMP,
                                        D3D11_TEXTURE_ADDRESS_CLAMP,
                                        D3D11_TEXTURE_ADDRESS_CLAMP,
                                        0,
                                        1,
                                        D3D11_COMPARISON_NEVER,
                                        {0, 0, 0, 0},
                                        0,
                                        1000};
        keep(made(dev->CreateSamplerState(&s_desc, &sampler), sampler));
        // Two shaders, the layout, two buffers, two textures with their views, the target with its
        // view and the sampler make 12. Adding or dropping an object above means changing this
        // number.
        return objects.size() == 12;
    }

    // Sets the state that stays the same for a whole frame; draw_frame changes only the constants
    // and the texture. It has to run on each context that draws, after make has succeeded.
    void bind(ID3D11DeviceContext *ctx)
    {
        const UINT stride = 8, offset = 0;
        ctx->IASetInputLayout(layout);
        ctx->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
        ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        ctx->VSSetShader(vs, nullptr, 0);
        ctx->PSSetShader(ps, nullptr, 0);
        ctx->VSSetConstantBuffers(0, 1, &cb);
        ctx->PSSetSamplers(0, 1, &sampler);
        ctx->OMSetRenderTargets(1, &rtv, nullptr);
        const D3D11_VIEWPORT viewport{0, 0, float(SIZE), float(SIZE), 0, 1};
        ctx->RSSetViewports(1, &viewport);
    }

    // Issues one frame's draws on the given context, immediate or deferred, and leaves flushing or
    // finishing the list to the caller.
    void draw_frame(ID3D11DeviceContext *ctx)
    {
        for (int i = 0; i < DRAWS; ++i) {
            D3D11_MAPPED_SUBRESOURCE mapped{};
            if (ctx->Map(cb, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped) == S_OK) {
                // Steps through a 64 x 64 grid of offsets 1/32 apart, so consecutive draws have
                // different constants. Draw 100 gets x = 36 / 32 = 1.125 and y = 1 / 32 = 0.03125;
                // the pattern repeats after 4096 draws.
                const float o[4] = {float(i % 64) / 32.0f, float(i / 64 % 64) / 32.0f, 0, 0};
                std::memcpy(mapped.pData, o, sizeof o);
                ctx->Unmap(cb, 0);
            }
            ctx->PSSetShaderResources(0, 1, &views[i & 1]);
            ctx->Draw(3, 0);
        }
    }

    // Releases in reverse order of creation, so a view goes before its texture. The list is
    // emptied, so a second call does nothing.
    void release()
    {
        for (auto it = objects.rbegin(); it != objects.rend(); ++it)
            (*it)->Release();
        objects.clear();
    }
};

// Times draw_frame and the flush on the device's immediate context. A missing device or object
// marks this benchmark as failed and lets the others run.
void device_draws(benchmark::State &state, Device *d)
{
    if (!d->device) {
        state.SkipWithError("no device");
        return;
    }
    DrawObjects o;
    if (!o.make(d->device)) {
        state.SkipWithError("objects refused");
        o.release();
        return;
    }
    ID3D11DeviceContext *ctx = d->context;
    o.bind(ctx);
    for (auto _ : state) {
        o.draw_frame(ctx);
        ctx->Flush();
        // The clock stands still while the GPU catches up, so each timed frame starts with no work
        // left over from the one before.
        state.PauseTiming();
        wait_idle(d);
        state.ResumeTiming();
    }
    // Unbinds everything first, so the context no longer refers to the objects that are released
    // next.
    ctx->ClearState();
    o.release();
    // The inverted rate is time divided by draws, in seconds: 100 frames are 1,000,000 draws, and
    // 0.25 s for them gives 250 ns, which is printed with an n suffix.
    state.counters["ns_per_draw"] = benchmark::Counter(double(state.iterations()) * DRAWS,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The draws recorded on a deferred context. `execute_timed`: a worker thread records (untimed) and the timed part is
// the immediate context running the list; else the timed part is the recording, on this thread.
void deferred_draws(benchmark::State &state, bool execute_timed)
{
    Device *d = &g_vulkan;
    ID3D11DeviceContext *deferred = nullptr;
    // The device is tested first, so a missing device skips the creating call. From here on each
    // way out has to release the deferred context.
    if (!d->device || d->device->CreateDeferredContext(0, &deferred) != S_OK) {
        state.SkipWithError("no deferred context");
        return;
    }
    DrawObjects o;
    if (!o.make(d->device)) {
        state.SkipWithError("objects refused");
        o.release();
        deferred->Release();
        return;
    }
    for (auto _ : state) {
        ID3D11CommandList *list = nullptr;
        // Pause and resume must alternate strictly. When execution is timed, the clock stops for
        // the recording, runs for the execution and stops again for the wait; when recording is
        // timed, it stops once, after the list is finished.
        if (execute_timed) {
            state.PauseTiming();
            std::thread recorder([&] {
                // FinishCommandList(0) returns the deferred context to its default state, so the
                // bindings have to be made again for each list.
                o.bind(deferred);
                o.draw_frame(deferred);
                deferred->FinishCommandList(0, &list);
            });
            // The join makes the finished list visible to this thread; it must come before the
            // list is read.
            recorder.join();
            state.ResumeTiming();
        } else {
            o.bind(deferred);
            o.draw_frame(deferred);
            deferred->FinishCommandList(0, &list);
            state.PauseTiming();
        }
        // The list stays null if finishing it failed; the frame then goes on to the wait without
        // executing anything.
        if (list) {
            // Passing 0 leaves the immediate context in its default state afterwards. That is
            // harmless here, because the state the draws need is recorded in the list itself.
            d->context->ExecuteCommandList(list, 0);
            d->context->Flush();
        }
        // In the recording case the clock was already stopped above, and a second pause would
        // break the pairing.
        if (execute_timed)
            state.PauseTiming();
        wait_idle(d);
        // The last Release is the immediate context's thread's.
        if (list)
            list->Release();
        state.ResumeTiming();
    }
    o.release();
    deferred->Release();
    state.counters["ns_per_draw"] = benchmark::Counter(double(state.iterations()) * DRAWS,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The calls the device records for such draws, straight on Vulkan and recorded and reset each frame: one render pass
// for the frame, everything made before the loop starts, the constants copied into a mapped ring and picked by a
// dynamic offset.
void bare_vulkan_draws(benchmark::State &state)
{
    // Uses the VkDevice behind the Vulkan render device, so both loops run on the same driver and
    // device. The adapter information is needed later for the queue family of the command pool.
    VulkanDevice *device = g_vulkan.device ? vulkan_device_of(g_vulkan.device) : nullptr;
    VulkanAdapterInfo adapter{};
    if (!device || !vulkan_adapter(0, &adapter)) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    VkDevice vk = device->vk();
    ShaderContainer *vs = new ShaderContainer, *ps = new ShaderContainer;
    read_shader_container(g_vs.data(), g_vs.size(), vs, nullptr);
    read_shader_container(g_ps.data(), g_ps.size(), ps, nullptr);
    VkShaderModule modules[2];
    for (int i = 0; i < 2; ++i) {
        const ShaderContainer *k = i ? ps : vs;
        // Vulkan wants the code as aligned 32-bit words but its size in bytes, hence the copy into
        // a word vector and the factor of 4.
        std::vector<std::uint32_t> words(k->word_count);
        std::memcpy(words.data(), k->words, words.size() * 4);
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, words.size() * 4,
                                      words.data()};
        vkCreateShaderModule(vk, &info, nullptr, &modules[i]);
    }
    // The target and two textures come from the device; their layouts do not matter to recording.
    D3D11_TEXTURE2D_DESC desc{SIZE,
                              SIZE,
                              1,
                              1,
                              DXGI_FORMAT_R8G8B8A8_UNORM,
                              {1, 0},
                              D3D11_USAGE_DEFAULT,
                              D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
                              0,
                              0};
    ID3D11Texture2D *textures[3] = {};
    VkImageView views[3];
    // Images 0 and 1 are the ones sampled by turns; image 2 is the target of the framebuffer. They
    // share one description, which allows both uses.
    for (int i = 0; i < 3; ++i) {
        g_vulkan.device->CreateTexture2D(&desc, nullptr, &textures[i]);
        VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                   nullptr,
                                   0,
                                   vulkan_resource_of(textures[i])->image,
                                   VK_IMAGE_VIEW_TYPE_2D,
                                   VK_FORMAT_R8G8B8A8_UNORM,
                                   {},
                                   {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
        vkCreateImageView(vk, &info, nullptr, &views[i]);
    }
    // The contents are loaded and not cleared, and the layout is GENERAL before, during and after
    // the pass, so the pass itself asks for no layout change.
    VkAttachmentDescription attachment{0,
                                       VK_FORMAT_R8G8B8A8_UNORM,
                                       VK_SAMPLE_COUNT_1_BIT,
                                       VK_ATTACHMENT_LOAD_OP_LOAD,
                                       VK_ATTACHMENT_STORE_OP_STORE,
                                       VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                       VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                       VK_IMAGE_LAYOUT_GENERAL,
                                       VK_IMAGE_LAYOUT_GENERAL};
    VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_GENERAL};
    VkSubpassDescription subpass{0,      VK_PIPELINE_BIND_POINT_GRAPHICS, 0, nullptr, 1, &colour, nullptr, nullptr, 0,
                                 nullptr};
    VkRenderPassCreateInfo pass_info{
        VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 1, &attachment, 1, &subpass, 0, nullptr};
    VkRenderPass pass;
    vkCreateRenderPass(vk, &pass_info, nullptr, &pass);
    VkFramebufferCreateInfo fb_info{
        VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, 1, &views[2], SIZE, SIZE, 1};
    VkFramebuffer framebuffer;
    vkCreateFramebuffer(vk, &fb_info, nullptr, &framebuffer);
    // The numbers come from slot_binding for slot 0 of each class and must be those the compiled
    // shaders carry for b0, t0 and s0. The uniform buffer is dynamic, so one set can serve many
    // draws with a different offset each time.
    const VkDescriptorSetLayoutBinding bindings[] = {
        {slot_binding(ShaderStage::vertex, SlotClass::constant_buffer, 0), VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1,
         VK_SHADER_STAGE_VERTEX_BIT, nullptr},
        {slot_binding(ShaderStage::pixel, SlotClass::shader_resource, 0), VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1,
         VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {slot_binding(ShaderStage::pixel, SlotClass::sampler, 0), VK_DESCRIPTOR_TYPE_SAMPLER, 1,
         VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 3,
                                             bindings};
    VkDescriptorSetLayout set_layout;
    vkCreateDescriptorSetLayout(vk, &set_info, nullptr, &set_layout);
    VkPipelineLayoutCreateInfo layout_info{
        VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set_layout, 0, nullptr};
    VkPipelineLayout pipeline_layout;
    vkCreatePipelineLayout(vk, &layout_info, nullptr, &pipeline_layout);
    // Two sets with one descriptor of each type need two of each; the pool is made for exactly
    // that and has no room for a third set.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 2},
                                          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, 2}};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 2, 3, sizes};
    VkDescriptorPool pool;
    vkCreateDescriptorPool(vk, &pool_info, nullptr, &pool);
    VkBuffer ring = VK_NULL_HANDLE;
    VulkanAllocation ring_memory;
    // One 256-byte slot per draw, 2,560,000 bytes in all, so no draw overwrites the constants of
    // another in the frame. 256 is the largest offset alignment Vulkan lets a device demand for
    // uniform buffers, so multiples of it are valid everywhere.
    device->make_buffer(DRAWS * 256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true, false, &ring, &ring_memory, "bench");
    VkSamplerCreateInfo sampler_info{};
    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    VkSampler sampler;
    vkCreateSampler(vk, &sampler_info, nullptr, &sampler);
    VkDescriptorSet sets[2];
    const VkDescriptorSetLayout set_layouts[2] = {set_layout, set_layout};
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 2, set_layouts};
    vkAllocateDescriptorSets(vk, &alloc, sets);
    // The sets differ only in the sampled image. Both describe 16 bytes at the start of the ring,
    // and the dynamic offset given at bind time is added to that. The info structures are locals,
    // so the update has to happen inside the loop body.
    for (int i = 0; i < 2; ++i) {
        VkDescriptorBufferInfo buffer{ring, 0, 16};
        VkDescriptorImageInfo image{VK_NULL_HANDLE, views[i], VK_IMAGE_LAYOUT_GENERAL};
        VkDescriptorImageInfo sampled{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
        VkWriteDescriptorSet writes[3] = {
            {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, sets[i], bindings[0].binding, 0, 1,
             VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, nullptr, &buffer, nullptr},
            {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, sets[i], bindings[1].binding, 0, 1,
             VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &image, nullptr, nullptr},
            {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, sets[i], bindings[2].binding, 0, 1,
             VK_DESCRIPTOR_TYPE_SAMPLER, &sampled, nullptr, nullptr}};
        vkUpdateDescriptorSets(vk, 3, writes, 0, nullptr);
    }
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                                                  VK_SHADER_STAGE_VERTEX_BIT, modules[0], "main", nullptr},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                                                  VK_SHADER_STAGE_FRAGMENT_BIT, modules[1], "main", nullptr}};
    VkVertexInputBindingDescription vertex_binding{0, 8, VK_VERTEX_INPUT_RATE_VERTEX};
    // The location is taken from the compiled shader's first input, POSITION, rather than assumed,
    // so it follows whatever the compiler assigned.
    VkVertexInputAttributeDescription attribute{vs->inputs[0].location, 0, VK_FORMAT_R32G32_SFLOAT, 0};
    VkPipelineVertexInputStateCreateInfo vertex_input{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO, nullptr, 0, 1, &vertex_binding, 1, &attribute};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
                                                    nullptr, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_FALSE};
    // The pointers may be null because viewport and scissor are dynamic, but the counts must still
    // be given.
    VkPipelineViewportStateCreateInfo viewport_state{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, nullptr, 1, nullptr};
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    // The remaining zeros mean filled polygons and no culling. The width has to be set, since 0 is
    // not a valid value without the wide-lines feature.
    raster.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    // Enables the four colour channels; the zero left by the initialiser would write nothing.
    // Blending itself stays off.
    blend.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo colour_blend{};
    colour_blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    colour_blend.attachmentCount = 1;
    colour_blend.pAttachments = &blend;
    // Dynamic because the loop sets both again for each draw. No depth state is given in the
    // pipeline, as the subpass has no depth attachment.
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 2,
                                             dynamic_states};
    VkGraphicsPipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pipeline_info.stageCount = 2;
    pipeline_info.pStages = stages;
    pipeline_info.pVertexInputState = &vertex_input;
    pipeline_info.pInputAssemblyState = &assembly;
    pipeline_info.pViewportState = &viewport_state;
    pipeline_info.pRasterizationState = &raster;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pColorBlendState = &colour_blend;
    pipeline_info.pDynamicState = &dynamic;
    pipeline_info.layout = pipeline_layout;
    pipeline_info.renderPass = pass;
    VkPipeline pipeline;
    vkCreateGraphicsPipelines(vk, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline);
    const float triangle[6] = {-1, -1, -0.9f, -1, -1, -0.9f};
    D3D11_BUFFER_DESC vb_desc{sizeof triangle, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA vb_data{triangle, 0, 0};
    ID3D11Buffer *vb = nullptr;
    // The same triangle as DrawObjects::make, created through the D3D11 device. The loop uses only
    // its VkBuffer, so the D3D11 buffer has to be kept until the loop is over.
    g_vulkan.device->CreateBuffer(&vb_desc, &vb_data, &vb);
    const VkBuffer vertex_buffer = vulkan_resource_of(vb)->buffer;
    // The reset flag is what allows vkResetCommandBuffer on a single buffer; without it only the
    // whole pool could be reset.
    VkCommandPoolCreateInfo command_pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                              VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                              adapter.graphics_queue_family};
    VkCommandPool command_pool;
    vkCreateCommandPool(vk, &command_pool_info, nullptr, &command_pool);
    VkCommandBufferAllocateInfo command_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, command_pool,
                                             VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer commands;
    vkAllocateCommandBuffers(vk, &command_info, &commands);

    // Starts at the bottom edge with a negative height, which turns Vulkan's downward y axis into
    // the upward one of D3D.
    const VkViewport viewport{0, float(SIZE), float(SIZE), -float(SIZE), 0, 1};
    const VkRect2D scissor{{0, 0}, {SIZE, SIZE}};
    // Each pass records one frame and resets the buffer without submitting it. The buffer is
    // therefore never pending, the reset needs no wait, and the time is purely that of recording.
    for (auto _ : state) {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                       VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        vkBeginCommandBuffer(commands, &begin);
        VkRenderPassBeginInfo pass_begin{
            VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass, framebuffer, scissor, 0, nullptr};
        vkCmdBeginRenderPass(commands, &pass_begin, VK_SUBPASS_CONTENTS_INLINE);
        for (int i = 0; i < DRAWS; ++i) {
            // The same offsets as in draw_frame; change both together or the loops no longer do
            // the same work.
            const float o[4] = {float(i % 64) / 32.0f, float(i / 64 % 64) / 32.0f, 0, 0};
            std::memcpy(ring_memory.mapped + std::size_t(i) * 256, o, sizeof o);
            // Pipeline, viewport, scissor and vertex buffer do not change between draws, yet they
            // are set each time to match the calls being compared. Moving them out of the loop
            // would lower the baseline and shift the ratio.
            vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            vkCmdSetViewport(commands, 0, 1, &viewport);
            vkCmdSetScissor(commands, 0, 1, &scissor);
            // The byte position of the slot written above: draw 3 uses offset 768. One offset is
            // passed because the set has one dynamic descriptor.
            const std::uint32_t dynamic_offset = std::uint32_t(i) * 256;
            vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &sets[i & 1], 1,
                                    &dynamic_offset);
            const VkDeviceSize zero = 0;
            vkCmdBindVertexBuffers(commands, 0, 1, &vertex_buffer, &zero);
            vkCmdDraw(commands, 3, 1, 0, 0);
        }
        vkCmdEndRenderPass(commands);
        vkEndCommandBuffer(commands);
        vkResetCommandBuffer(commands, 0);
    }
    // Nothing was submitted, so no wait is needed before the objects go. Destroying the command
    // pool and the descriptor pool also frees the command buffer and the sets taken from them.
    vkDestroyCommandPool(vk, command_pool, nullptr);
    vkDestroyPipeline(vk, pipeline, nullptr);
    vkDestroySampler(vk, sampler, nullptr);
    vkDestroyDescriptorPool(vk, pool, nullptr);
    vkDestroyPipelineLayout(vk, pipeline_layout, nullptr);
    vkDestroyDescriptorSetLayout(vk, set_layout, nullptr);
    vkDestroyFramebuffer(vk, framebuffer, nullptr);
    vkDestroyRenderPass(vk, pass, nullptr);
    // Each image belongs to its D3D11 texture, so the view made here goes first and the texture
    // after it.
    for (int i = 0; i < 3; ++i) {
        vkDestroyImageView(vk, views[i], nullptr);
        textures[i]->Release();
    }
    for (VkShaderModule m : modules)
        vkDestroyShaderModule(vk, m, nullptr);
    // The ring came from the device's make_buffer, so it goes back through the device together
    // with its memory instead of being destroyed directly.
    device->retire(ring, VK_NULL_HANDLE, ring_memory, 0);
    vb->Release();
    delete vs;
    delete ps;
    state.counters["ns_per_draw"] = benchmark::Counter(double(state.iterations()) * DRAWS,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace bench_vulkan_draws

int main(int argc, char **argv)
{
    using namespace bench_vulkan_draws;
    // Takes the library's own options out of the arguments, so whatever is left is unknown and
    // ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const tools::ShaderCompileResult vs =
        tools::compile_hlsl_shader(k_vertex, "bench.hlsl", ShaderStage::vertex, "main");
    const tools::ShaderCompileResult ps = tools::compile_hlsl_shader(k_pixel, "bench.hlsl", ShaderStage::pixel, "main");
    // Both shaders are compiled before this test, so one message can carry the errors of either.
    if (!vs.ok || !ps.ok) {
        std::printf("shaders: %s%s\n", vs.error.c_str(), ps.error.c_str());
        return 1;
    }
    g_vs = vs.container;
    g_ps = ps.container;
    if (!g_devices.open(g_allocator))
        return 1;
    benchmark::RegisterBenchmark("bare_vulkan_10000_draws", bare_vulkan_draws)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("vulkan_device_10000_draws", device_draws, &g_vulkan)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("cpu_device_10000_draws", device_draws, &g_cpu)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("vulkan_deferred_record_10000_draws", deferred_draws, false)
        ->Unit(benchmark::kMillisecond);
    // Its timed part is a few microseconds of a frame that takes milliseconds: a fixed count, or the runner would
    // repeat it until the microseconds add up to its minimum time.
    benchmark::RegisterBenchmark("vulkan_deferred_execute_10000_draws", deferred_draws, true)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(200);
    // Keeps the results of the runs so that they can be looked up by name below; the names there
    // must match the registered ones.
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // The benchmarks are registered in milliseconds, which is why the printout multiplies by 1e6
    // to get nanoseconds: 2.5 ms a frame becomes 250 ns for each of its 10,000 draws.
    const double bare = reporter.cpu_time_of("bare_vulkan_10000_draws");
    const double vulkan = reporter.cpu_time_of("vulkan_device_10000_draws");
    const double cpu = reporter.cpu_time_of("cpu_device_10000_draws");
    // A bare time of zero prints a ratio of 0.00 instead of dividing by it; the deferred ratios
    // below are guarded in the same way.
    std::printf("\nCPU time per draw changing a constant buffer and a texture: bare Vulkan %.0f ns, Vulkan device %.0f "
                "ns (%.2fx the bare loop; goal at most 1.5x), CPU device %.0f ns\n",
                bare * 1e6 / DRAWS, vulkan * 1e6 / DRAWS, bare > 0 ? vulkan / bare : 0.0, cpu * 1e6 / DRAWS);
    const double record = reporter.cpu_time_of("vulkan_deferred_record_10000_draws");
    // The library appends the fixed iteration count to the name, so this string has to change
    // along with the Iterations call above.
    const double execute = reporter.cpu_time_of("vulkan_deferred_execute_10000_draws/iterations:200");
    std::printf("On a deferred context: recording %.0f ns a draw on the recording thread (%.2fx the bare loop), "
                "running the list %.1f ns a draw on the immediate context's thread (%.3fx what the immediate context "
                "spends drawing them itself)\n",
                record * 1e6 / DRAWS, bare > 0 ? record / bare : 0.0, execute * 1e6 / DRAWS,
                vulkan > 0 ? execute / vulkan : 0.0);
    // Closed only after the last benchmark, since each of them releases its own objects on the
    // devices before it returns.
    g_devices.close();
    benchmark::Shutdown();
    return 0;
}
