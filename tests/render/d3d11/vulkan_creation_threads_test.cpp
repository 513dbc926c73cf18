// The Vulkan render device's creation calls are free-threaded: worker threads make textures and buffers with
// initial data (device-local ones go through the upload command buffer, host-resident ones are written in place),
// views, samplers and queries, and record updates on deferred contexts of their own, while the test's thread keeps
// the immediate context clearing, updating, copying, mapping and submitting. Afterwards every resource holds exactly
// its initial bytes, the lists executed leave their last update, and the validation layer said nothing. Run under
// ThreadSanitizer with the other concurrency tests.
#include "on_each_device.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

// Sets creation calls on several threads against a busy immediate context. Each worker runs make()
// with a result slot of its own, so the results need no lock, while the test's thread loops over
// clears, updates, copies and maps until the workers are done. Only after the joins does it
// execute the recorded lists, read the resources back and compare them with pattern(), from which
// the workers filled them. The references the workers took are released there too.
constexpr int WORKERS = 3;
constexpr int ROUNDS = 24;
// A texture of 8 x 8 texels with 4 bytes each takes 256 bytes, the size of the vertex buffers, so
// one array fills both.
constexpr UINT SIZE = 8;

// The sum wraps at 256: worker 1, round 2, byte 30 gives 71 + 26 + 210 = 307, stored as 51. With
// these worker and round counts the starting bytes all differ, so a resource that received another
// one's data fails the comparison.
std::uint8_t pattern(int worker, int round, int i)
{
    return std::uint8_t(worker * 71 + round * 13 + i * 7);
}

// Plain pointers that each own one reference. Copying a Made adds none, so the copy in the vector
// is the one to release.
struct Made {
    ID3D11Texture2D *texture = nullptr;
    ID3D11Buffer *buffer = nullptr;
    ID3D11Buffer *constants = nullptr;
    // The view, the sampler and the query of one round; a creation that failed shows as a size
    // below 3.
    std::vector<IUnknown *> others;
};

// What a worker records on its deferred context: each round's bytes into one buffer of its own.
struct Recorded {
    ID3D11Buffer *target = nullptr;
    std::vector<ID3D11CommandList *> lists;
};

// The body of a worker thread. It carries on after a failed creation and pushes a Made each round,
// so the null pointers are caught by the test's checks after the join.
void make(ID3D11Device *device, int worker, std::vector<Made> &out, Recorded &recorded)
{
    ID3D11DeviceContext *deferred = nullptr;
    EXPECT_EQ(device->CreateDeferredContext(0, &deferred), S_OK);
    D3D11_BUFFER_DESC target{256, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    // Made without initial data: its contents come only from the lists, once they are executed.
    EXPECT_EQ(device->CreateBuffer(&target, nullptr, &recorded.target), S_OK);
    for (int round = 0; round < ROUNDS; ++round) {
        Made m;
        std::vector<std::uint8_t> bytes(SIZE * SIZE * 4);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = pattern(worker, round, int(i));
        D3D11_TEXTURE2D_DESC t{SIZE, SIZE, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                               D3D11_BIND_SHADER_RESOURCE, 0, 0};
        const D3D11_SUBRESOURCE_DATA texels{bytes.data(), SIZE * 4, 0};
        EXPECT_EQ(device->CreateTexture2D(&t, &texels, &m.texture), S_OK);
        D3D11_BUFFER_DESC b{256, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
        const D3D11_SUBRESOURCE_DATA data{bytes.data(), 0, 0};
        EXPECT_EQ(device->CreateBuffer(&b, &data, &m.buffer), S_OK);
        D3D11_BUFFER_DESC c{64, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
        // The buffer is 64 bytes long, so it takes just the first 64 of the 256.
        EXPECT_EQ(device->CreateBuffer(&c, &data, &m.constants), S_OK);
        ID3D11ShaderResourceView *view = nullptr;
        if (m.texture && device->CreateShaderResourceView(m.texture, nullptr, &view) == S_OK)
            m.others.push_back(view);
        D3D11_SAMPLER_DESC s{D3D11_FILTER_MIN_MAG_MIP_POINT,
                             D3D11_TEXTURE_ADDRESS_CLAMP,
                             D3D11_TEXTURE_ADDRESS_CLAMP,
                             D3D11_TEXTURE_ADDRESS_CLAMP,
                             0,
                             1,
                             D3D11_COMPARISON_NEVER,
                             {0, 0, 0, 0},
                             0,
                             float(round)};
        // The round is the sampler's maximum LOD, so a worker describes a different sampler each
        // round, while workers in the same round describe the same one.
        ID3D11SamplerState *sampler = nullptr;
        if (device->CreateSamplerState(&s, &sampler) == S_OK)
            m.others.push_back(sampler);
        const D3D11_QUERY_DESC q{D3D11_QUERY_TIMESTAMP, 0};
        ID3D11Query *query = nullptr;
        if (device->CreateQuery(&q, &query) == S_OK)
            m.others.push_back(query);
        out.push_back(m);
        ID3D11CommandList *list = nullptr;
        if (deferred && recorded.target) {
            // The update copies the bytes while recording, so the vector may go at the end of the
            // round although the list runs much later.
            deferred->UpdateSubresource(recorded.target, 0, nullptr, bytes.data(), 0, 0);
            // Finishing in every round gives one list per round, each with a single update of the
            // same buffer.
            EXPECT_EQ(deferred->FinishCommandList(0, &list), S_OK);
            recorded.lists.push_back(list);
        }
    }
    // The finished lists do not need the context they were recorded on.
    if (deferred)
        deferred->Release();
}

// A resource's bytes through a staging copy read on the immediate context.
std::vector<std::uint8_t> read_back(ID3D11Device *device, ID3D11DeviceContext *context, ID3D11Resource *resource,
                                    bool texture)
{
    std::vector<std::uint8_t> out;
    ID3D11Resource *staging = nullptr;
    if (texture) {
        // CopyResource wants the same size and format on both sides, so this description repeats
        // that of the textures under test.
        D3D11_TEXTURE2D_DESC d{SIZE, SIZE, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_STAGING, 0,
                               D3D11_CPU_ACCESS_READ, 0};
        ID3D11Texture2D *t = nullptr;
        EXPECT_EQ(device->CreateTexture2D(&d, nullptr, &t), S_OK);
        staging = t;
    } else {
        D3D11_BUFFER_DESC d{256, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
        ID3D11Buffer *b = nullptr;
        EXPECT_EQ(device->CreateBuffer(&d, nullptr, &b), S_OK);
        staging = b;
    }
    // The empty result then fails the caller's comparison.
    if (!staging)
        return out;
    context->CopyResource(staging, resource);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Mapping for reading without flags waits until the copy has finished.
    if (context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped) == S_OK) {
        const auto *bytes = static_cast<const std::uint8_t *>(mapped.pData);
        // The mapped rows may be further apart than their 32 bytes of texels, so each row is taken
        // on its own and the padding is left out.
        if (texture)
            for (UINT row = 0; row < SIZE; ++row)
                out.insert(out.end(), bytes + row * mapped.RowPitch, bytes + row * mapped.RowPitch + SIZE * 4);
        else
            out.assign(bytes, bytes + 256);
        context->Unmap(staging, 0);
    }
    staging->Release();
    return out;
}

TEST(VulkanCreationThreads, resources_made_on_several_threads_while_the_context_works_hold_their_initial_data)
{
    IRONFERN_MAKE_THREADED_VULKAN_DEVICE(device, context);
    // The count so far; the test answers only for messages that come after it.
    const std::uint64_t messages = vulkan_validation_messages();

    // The immediate context's own work: a target cleared and copied, a buffer updated, constants renamed.
    D3D11_TEXTURE2D_DESC t{SIZE, SIZE, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                           D3D11_BIND_RENDER_TARGET, 0, 0};
    // Two textures of one description, as the copy in the loop requires.
    ID3D11Texture2D *target = nullptr, *copy = nullptr;
    ID3D11RenderTargetView *target_view = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&t, nullptr, &target), S_OK);
    ASSERT_EQ(device->CreateTexture2D(&t, nullptr, &copy), S_OK);
    ASSERT_EQ(device->CreateRenderTargetView(target, nullptr, &target_view), S_OK);
    D3D11_BUFFER_DESC b{256, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    ID3D11Buffer *updated = nullptr, *constants = nullptr;
    ASSERT_EQ(device->CreateBuffer(&b, nullptr, &updated), S_OK);
    D3D11_BUFFER_DESC c{64, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    ASSERT_EQ(device->CreateBuffer(&c, nullptr, &constants), S_OK);

    std::vector<Made> made[WORKERS];
    Recorded recorded[WORKERS];
    std::atomic<int> running{WORKERS};
    // Counts this thread as well, so that the workers and the immediate context start together.
    std::latch start(WORKERS + 1);
    std::vector<std::thread> threads;
    for (int w = 0; w < WORKERS; ++w)
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            make(device, w, made[w], recorded[w]);
            // Comes after make() has returned, so at zero no worker is creating anything.
            --running;
        });
    start.arrive_and_wait();
    std::uint8_t bytes[256] = {};
    int rounds = 0;
    // At least a few rounds, so the context works while the workers still make.
    while (running.load() > 0 || rounds < 4) {
        const float colour[4] = {float(rounds % 5) / 4, 0, 0, 1};
        context->ClearRenderTargetView(target_view, colour);
        bytes[0] = std::uint8_t(rounds);
        context->UpdateSubresource(updated, 0, nullptr, bytes, 0, 0);
        context->CopyResource(copy, target);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        // Discarding on every round asks for fresh memory while earlier rounds may still be in
        // use.
        if (context->Map(constants, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped) == S_OK) {
            std::memcpy(mapped.pData, bytes, 64);
            context->Unmap(constants, 0);
        }
        // Submits in each round, so that submissions too happen while the workers create.
        context->Flush();
        ++rounds;
    }
    // The workers' vectors are read only from here on, when no thread writes them.
    for (std::thread &thread : threads)
        thread.join();

    for (int w = 0; w < WORKERS; ++w) {
        ASSERT_TRUE(recorded[w].target);
        ASSERT_EQ(recorded[w].lists.size(), std::size_t(ROUNDS));
        // The lists run in the order of their rounds, each overwriting the whole buffer, so the
        // bytes of round 23 remain.
        for (ID3D11CommandList *list : recorded[w].lists) {
            context->ExecuteCommandList(list, 0);
            list->Release();
        }
        std::vector<std::uint8_t> last(256);
        for (std::size_t i = 0; i < last.size(); ++i)
            last[i] = pattern(w, ROUNDS - 1, int(i));
        EXPECT_EQ(read_back(device, context, recorded[w].target, false), last) << "worker " << w;
        recorded[w].target->Release();
        ASSERT_EQ(made[w].size(), std::size_t(ROUNDS));
        for (int round = 0; round < ROUNDS; ++round) {
            Made &m = made[w][round];
            ASSERT_TRUE(m.texture && m.buffer && m.constants) << "worker " << w << ", round " << round;
            EXPECT_EQ(m.others.size(), 3u);
            std::vector<std::uint8_t> expected(SIZE * SIZE * 4);
            for (std::size_t i = 0; i < expected.size(); ++i)
                expected[i] = pattern(w, round, int(i));
            EXPECT_EQ(read_back(device, context, m.texture, true), expected) << "worker " << w << ", round " << round;
            expected.resize(256);
            EXPECT_EQ(read_back(device, context, m.buffer, false), expected) << "worker " << w << ", round " << round;
            D3D11_MAPPED_SUBRESOURCE mapped{};
            // A dynamic buffer cannot be mapped for reading. Mapping without overwrite keeps its
            // contents, where a discard would give up the initial data to be checked.
            ASSERT_EQ(context->Map(m.constants, 0, D3D11_MAP_WRITE_NO_OVERWRITE, 0, &mapped), S_OK);
            EXPECT_EQ(std::memcmp(mapped.pData, expected.data(), 64), 0) << "worker " << w << ", round " << round;
            context->Unmap(m.constants, 0);
            for (IUnknown *o : m.others)
                o->Release();
            m.texture->Release();
            m.buffer->Release();
            m.constants->Release();
        }
    }
    target_view->Release();
    target->Release();
    copy->Release();
    updated->Release();
    constants->Release();
    // Everything made from the device is released before it, so the zero below shows that no
    // reference was left over.
    context->Release();
    EXPECT_EQ(device->Release(), 0u);
    // Compared after the device is gone, so that messages from its destruction count too.
    EXPECT_EQ(vulkan_validation_messages(), messages) << "the Khronos validation layer reported problems (see log)";
}

} // namespace
} // namespace ironfern
