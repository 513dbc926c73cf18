// Deferred contexts: calls and map data recorded into command lists, replayed in order on the immediate context
// (each WRITE_DISCARD a version of its own), the map rules of deferred contexts, the state rules of
// FinishCommandList and ExecuteCommandList, and recorded updates keeping the caller's bytes.
#include "support/cpu_bindable_objects.h"

#include "platform/d3d11/cpu_device_context.h"

#include <cstring>

namespace ironfern::test {
namespace {

// Pairs the probe's immediate context with one deferred context. Members are initialised in
// declaration order, and the ones after probe read from it, so probe has to stay first.
// Destruction runs the other way, after the destructor body has released the deferred context.
struct DeferredContexts : ::testing::Test {
    CpuDeviceProbe probe;
    ID3D11DeviceContext *immediate = probe.context;
    // The inspection side of the immediate context, with its draw and call logs. What a deferred
    // context records shows up in its draw log once a list has been executed.
    CpuDeviceContext *cpu = cpu_context_of(probe.context);
    CpuBindableObjects objects{probe.device};
    ID3D11DeviceContext *deferred = nullptr;

    // Uses EXPECT because GoogleTest's fatal assertions contain a return statement that a
    // constructor does not allow.
    DeferredContexts() { EXPECT_EQ(probe.device->CreateDeferredContext(0, &deferred), S_OK); }
    ~DeferredContexts() override
    {
        if (deferred)
            deferred->Release();
    }

    // Writes 16 bytes whatever the size of the buffer, so it must be at least that long. A failed
    // Map ends this helper, not the calling test.
    void map_fill(ID3D11DeviceContext *context, ID3D11Buffer *buffer, D3D11_MAP type, std::uint8_t value)
    {
        D3D11_MAPPED_SUBRESOURCE mapped{};
        ASSERT_EQ(context->Map(buffer, 0, type, 0, &mapped), S_OK);
        std::memset(mapped.pData, value, 16);
        context->Unmap(buffer, 0);
    }
    // Closes the recording and hands the list to the caller, who releases it. The default of 0
    // resets the deferred context, and a failure yields null.
    ID3D11CommandList *finish(BOOL restore = 0)
    {
        ID3D11CommandList *list = nullptr;
        EXPECT_EQ(deferred->FinishCommandList(restore, &list), S_OK);
        return list;
    }
};

// The shader and the buffer are bound once, before either map. Each draw must still see the bytes
// that were current at its own place in the recording, so replay cannot simply leave the final
// contents in the buffer.
TEST_F(DeferredContexts, a_draw_between_two_discarding_maps_sees_the_first_bytes_after_replay)
{
    ID3D11Buffer *cb = objects.dynamic_constants;
    deferred->VSSetShader(objects.vs, nullptr, 0);
    deferred->VSSetConstantBuffers(0, 1, &cb);
    map_fill(deferred, cb, D3D11_MAP_WRITE_DISCARD, 0xA1);
    deferred->Draw(3, 0);
    map_fill(deferred, cb, D3D11_MAP_WRITE_DISCARD, 0xB2);
    deferred->Draw(3, 3);
    EXPECT_EQ(cpu->draw_log().size(), 0u) << "recording executes nothing";
    ID3D11CommandList *list = finish();
    ASSERT_NE(list, nullptr);

    immediate->Draw(1, 0); // the list's draws follow what the immediate context drew before
    immediate->ExecuteCommandList(list, 0);
    ASSERT_EQ(cpu->draw_log().size(), 3u);
    // Record 0 is the immediate context's own draw, so the list's two draws are records 1 and 2,
    // with start vertices 0 and 3.
    for (std::size_t i = 1; i < 3; ++i) {
        const CpuDrawRecord &r = cpu->draw_log()[i];
        EXPECT_EQ(r.counts.start, i == 1 ? 0u : 3u);
        EXPECT_EQ(r.shader_ids[0], objects.ids[0]);
        ASSERT_EQ(r.constant_buffers.count, 1u);
        for (std::uint32_t b = 0; b < 16; ++b)
            ASSERT_EQ(r.constant_buffers[0].bytes[b], i == 1 ? 0xA1 : 0xB2) << "draw " << i << " byte " << b;
    }
    EXPECT_EQ(probe.read(cb, 0), std::vector<std::uint8_t>(16, 0xB2)) << "the last discard is the buffer's value";

    // A list replays as often as it is executed.
    immediate->ExecuteCommandList(list, 0);
    // Three records from before and two from the second replay.
    EXPECT_EQ(cpu->draw_log().size(), 5u);
    // Record 3 is the first draw of the second replay. It reads 0xA1 although the buffer was left
    // at 0xB2, so the list supplies its own bytes each time.
    EXPECT_EQ(cpu->draw_log()[3].constant_buffers[0].bytes[0], 0xA1);
    list->Release();
}

TEST_F(DeferredContexts, each_list_keeps_the_objects_it_names_alive_however_often_it_names_them)
{
    ID3D11Buffer *buffer = nullptr;
    const D3D11_BUFFER_DESC desc{16, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    ASSERT_EQ(probe.device->CreateBuffer(&desc, nullptr, &buffer), S_OK);
    // Taken with the new buffer included, so its destruction will show as live - 1.
    const std::uint64_t live = probe.cpu->counters(CpuObjectKind::buffer).live;
    // The same buffer is named three times in one list, and the references must still balance when
    // that list is released.
    for (int i = 0; i < 3; ++i)
        deferred->VSSetConstantBuffers(0, 1, &buffer);
    ID3D11CommandList *first = finish();
    // The same object again in the next list, which must hold it on its own.
    deferred->VSSetShader(objects.vs, nullptr, 0);
    for (int i = 0; i < 3; ++i) {
        deferred->VSSetConstantBuffers(1, 1, &buffer);
        deferred->Draw(3, 0);
    }
    ID3D11CommandList *second = finish();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // With the first list and the test's own reference gone, and the deferred context reset by
    // finish, the second list is what holds the buffer.
    first->Release();
    buffer->Release();
    EXPECT_EQ(probe.cpu->counters(CpuObjectKind::buffer).live, live) << "the second list keeps the buffer";

    immediate->ExecuteCommandList(second, 0);
    ASSERT_EQ(cpu->draw_log().size(), 3u);
    EXPECT_EQ(cpu->draw_log()[2].constant_buffers.count, 1u);
    // The execution did not restore state, so the immediate context holds no binding to the
    // buffer, and releasing the list destroys it.
    second->Release();
    EXPECT_EQ(probe.cpu->counters(CpuObjectKind::buffer).live, live - 1);
}

// The list itself is sound; whether its map passes depends on the state of the immediate context
// at the time of replay. The same list is therefore run twice, with the buffer mapped and then
// unmapped.
TEST_F(DeferredContexts, a_replayed_discard_of_a_buffer_the_immediate_context_has_mapped_is_refused_as_the_call_is)
{
    ID3D11Buffer *cb = objects.dynamic_constants;
    map_fill(deferred, cb, D3D11_MAP_WRITE_DISCARD, 0xC3);
    ID3D11CommandList *list = finish();
    ASSERT_NE(list, nullptr);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Left open across the first execution on purpose.
    ASSERT_EQ(immediate->Map(cb, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
    std::memset(mapped.pData, 0x11, 16);
    const std::uint64_t refusals = probe.cpu->refusals();
    immediate->ExecuteCommandList(list, 0);
    // One refusal for the whole replay: the recorded Unmap that follows the refused Map adds none.
    EXPECT_EQ(probe.cpu->refusals(), refusals + 1);
    // The outer map survives the refused replay, so its 0x11 bytes are what the buffer ends up
    // with.
    immediate->Unmap(cb, 0);
    EXPECT_EQ(probe.read(cb, 0), std::vector<std::uint8_t>(16, 0x11));

    immediate->ExecuteCommandList(list, 0);
    EXPECT_EQ(probe.read(cb, 0), std::vector<std::uint8_t>(16, 0xC3));
    // One Map by the test, one refused in the first replay and one accepted in the second. The two
    // Unmap entries are the test's own and that of the second replay.
    EXPECT_EQ(cpu->call_log().count(CpuContextCall::Map), 3u) << "every Map is logged, the refused one too";
    EXPECT_EQ(cpu->call_log().count(CpuContextCall::Unmap), 2u);
    list->Release();
}

TEST_F(DeferredContexts, only_discards_and_no_overwrite_after_a_discard_may_map_and_nothing_reads_back)
{
    ID3D11Buffer *cb = objects.dynamic_constants;
    ID3D11Buffer *staging = objects.buffer(16, 0, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    struct Case {
        const char *what;
        ID3D11Buffer *buffer;
        D3D11_MAP type;
    };
    const Case refused[] = {
        {"NO_OVERWRITE before any discard", cb, D3D11_MAP_WRITE_NO_OVERWRITE},
        {"READ", staging, D3D11_MAP_READ},
        {"WRITE", staging, D3D11_MAP_WRITE},
        {"READ_WRITE", staging, D3D11_MAP_READ_WRITE},
        {"DISCARD of a non-dynamic buffer", objects.constants, D3D11_MAP_WRITE_DISCARD},
    };
    for (const Case &c : refused) {
        const std::uint64_t refusals = probe.cpu->refusals();
        // Any non-null address serves; the refused Map has to replace it with null.
        mapped.pData = &mapped;
        EXPECT_EQ(deferred->Map(c.buffer, 0, c.type, 0, &mapped), E_INVALIDARG) << c.what;
        EXPECT_EQ(mapped.pData, nullptr) << c.what;
        EXPECT_EQ(probe.cpu->refusals(), refusals + 1) << c.what;
    }

    ASSERT_EQ(deferred->Map(cb, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
    // Remembered in a variable because the refused second map reuses the mapped structure.
    void *discarded = mapped.pData;
    EXPECT_EQ(deferred->Map(cb, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), E_INVALIDARG) << "mapped twice";
    ID3D11CommandList *list = nullptr;
    // The refusal does not discard the recording: the map can still be closed afterwards, and the
    // no-overwrite map that follows still finds its discard.
    EXPECT_EQ(deferred->FinishCommandList(0, &list), DXGI_ERROR_INVALID_CALL) << "a map is still open";
    EXPECT_EQ(list, nullptr);
    deferred->Unmap(cb, 0);
    ASSERT_EQ(deferred->Map(cb, 0, D3D11_MAP_WRITE_NO_OVERWRITE, 0, &mapped), S_OK);
    EXPECT_EQ(mapped.pData, discarded) << "no-overwrite writes into the bytes of the discard before it";
    deferred->Unmap(cb, 0);

    ID3D11Query *query = nullptr;
    const D3D11_QUERY_DESC event{D3D11_QUERY_EVENT, 0};
    ASSERT_EQ(probe.device->CreateQuery(&event, &query), S_OK);
    deferred->End(query);
    BOOL done = 0;
    // A deferred context can record the End of a query but has no result to hand out, since
    // nothing it records has been executed yet.
    EXPECT_EQ(deferred->GetData(query, &done, sizeof done, 0), DXGI_ERROR_INVALID_CALL);
    query->Release();

    // A new list forgets the discards of the one before.
    list = finish();
    EXPECT_EQ(deferred->Map(cb, 0, D3D11_MAP_WRITE_NO_OVERWRITE, 0, &mapped), E_INVALIDARG);
    if (list)
        list->Release();
}

// No list is executed here, so the two maps of the deferred context stay in its own log and the
// immediate context's log holds just its single one.
TEST_F(DeferredContexts, each_context_logs_the_map_types_it_was_asked_for_in_order)
{
    ID3D11Buffer *cb = objects.dynamic_constants;
    map_fill(deferred, cb, D3D11_MAP_WRITE_DISCARD, 1);
    map_fill(deferred, cb, D3D11_MAP_WRITE_NO_OVERWRITE, 2);
    map_fill(immediate, cb, D3D11_MAP_WRITE_DISCARD, 3);
    const CpuCallLog &log = cpu_context_of(deferred)->call_log();
    ASSERT_EQ(log.map_count(), 2u);
    EXPECT_EQ(log.map_type(0), std::uint32_t(D3D11_MAP_WRITE_DISCARD));
    EXPECT_EQ(log.map_type(1), std::uint32_t(D3D11_MAP_WRITE_NO_OVERWRITE));
    ASSERT_EQ(cpu->call_log().map_count(), 1u);
    cpu->clear_logs();
    EXPECT_EQ(cpu->call_log().map_count(), 0u);
}

// The two contexts bind different stages, so a state that leaks from one to the other shows in the
// draw record or in the getters.
TEST_F(DeferredContexts, finishing_and_executing_without_restore_leave_both_contexts_without_bindings)
{
    immediate->PSSetShader(objects.ps, nullptr, 0);
    immediate->OMSetRenderTargets(1, &objects.target_view, nullptr);
    deferred->VSSetShader(objects.vs, nullptr, 0);
    deferred->Draw(3, 0);
    ID3D11CommandList *list = finish(0);
    ID3D11VertexShader *vs = nullptr;
    deferred->VSGetShader(&vs, nullptr, nullptr);
    EXPECT_EQ(vs, nullptr) << "FinishCommandList(FALSE) resets the deferred context";

    immediate->ExecuteCommandList(list, 0);
    ASSERT_EQ(cpu->draw_log().size(), 1u);
    const CpuDrawRecord &r = cpu->draw_log()[0];
    // An id of 0 stands for no shader. The immediate context had a pixel shader bound, and the
    // list's draw must not see it.
    EXPECT_EQ(r.shader_ids[int(ShaderStage::pixel)], 0u) << "a list starts from the cleared state";
    EXPECT_EQ(r.render_targets.count, 0u);
    EXPECT_EQ(r.shader_ids[0], objects.ids[0]);
    ID3D11PixelShader *ps = nullptr;
    // The getters add a reference to what they return. Null is expected here, so there is nothing
    // to release.
    immediate->PSGetShader(&ps, nullptr, nullptr);
    ID3D11RenderTargetView *rtv = nullptr;
    immediate->OMGetRenderTargets(1, &rtv, nullptr);
    immediate->VSGetShader(&vs, nullptr, nullptr);
    EXPECT_EQ(ps, nullptr);
    EXPECT_EQ(rtv, nullptr);
    EXPECT_EQ(vs, nullptr);
    list->Release();
}

// Covers the TRUE form of both calls: keeping the deferred state past a finish, and giving the
// immediate state back after an execution.
TEST_F(DeferredContexts, restoring_keeps_the_immediate_state_and_carries_the_deferred_state_into_the_next_list)
{
    immediate->PSSetShader(objects.ps, nullptr, 0);
    deferred->VSSetShader(objects.vs, nullptr, 0);
    // The shader was bound during this first recording. Just the second list is executed below, so
    // its draw gets the shader from the state it carried over.
    ID3D11CommandList *first = finish(1);
    deferred->Draw(3, 0); // sees the shader bound before the first finish
    ID3D11CommandList *second = finish(0);

    immediate->ExecuteCommandList(second, 1);
    ASSERT_EQ(cpu->draw_log().size(), 1u);
    EXPECT_EQ(cpu->draw_log()[0].shader_ids[0], objects.ids[0]);
    // Restoring happens after the list has run; while it runs, the pixel shader of the immediate
    // context stays out of its draws.
    EXPECT_EQ(cpu->draw_log()[0].shader_ids[int(ShaderStage::pixel)], 0u);
    ID3D11PixelShader *ps = nullptr;
    immediate->PSGetShader(&ps, nullptr, nullptr);
    EXPECT_EQ(ps, objects.ps) << "ExecuteCommandList(TRUE) gives the immediate context its state back";
    if (ps)
        ps->Release();
    first->Release();
    second->Release();
}

TEST_F(DeferredContexts, recorded_calls_keep_the_callers_bytes_and_objects_and_misuse_is_refused)
{
    ID3D11Buffer *buffer = nullptr;
    const D3D11_BUFFER_DESC desc{16, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    ASSERT_EQ(probe.device->CreateBuffer(&desc, nullptr, &buffer), S_OK);
    std::uint8_t bytes[16];
    std::memset(bytes, 0x5A, sizeof bytes);
    // A null box updates the whole buffer, and the two pitches have no meaning for one, so both
    // are 0.
    deferred->UpdateSubresource(buffer, 0, nullptr, bytes, 0, 0);
    std::memset(bytes, 0, sizeof bytes); // the caller reuses its bytes at once
    const FLOAT colour[4] = {1, 0, 0, 1};
    deferred->ClearRenderTargetView(objects.target_view, colour);
    ID3D11CommandList *list = finish();
    buffer->Release(); // the list keeps it alive
    // The buffer made in this test and five others, which are all that remain once the list is
    // released.
    EXPECT_EQ(probe.cpu->counters(CpuObjectKind::buffer).live, 6u);

    immediate->ExecuteCommandList(list, 0);
    // The clear colour has red at 1, which is stored as 0xff in the first byte.
    EXPECT_EQ(probe.read(objects.target, 0)[0], 0xff);
    // The test's own reference is already gone, so this read depends on the list and has to come
    // before its release.
    EXPECT_EQ(probe.read(buffer, 0), std::vector<std::uint8_t>(16, 0x5A));
    EXPECT_EQ(cpu->call_log().count(CpuContextCall::UpdateSubresource), 1u) << "replayed calls are the immediate's";
    list->Release();
    EXPECT_EQ(probe.cpu->counters(CpuObjectKind::buffer).live, 5u);

    ID3D11CommandList *none = reinterpret_cast<ID3D11CommandList *>(1);
    // Finishing is an operation of deferred contexts; the immediate one refuses it and clears the
    // out pointer.
    EXPECT_EQ(immediate->FinishCommandList(0, &none), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(deferred->GetType(), D3D11_DEVICE_CONTEXT_DEFERRED);
    EXPECT_EQ(immediate->GetType(), D3D11_DEVICE_CONTEXT_IMMEDIATE);
    ID3D11DeviceContext *flagged = nullptr;
    // The API reserves the flags argument of CreateDeferredContext, so anything but 0 is invalid.
    EXPECT_EQ(probe.device->CreateDeferredContext(1, &flagged), E_INVALIDARG);
    EXPECT_EQ(flagged, nullptr);
    // ExecuteCommandList returns no code, so a null list shows in the count of ignored calls.
    const std::uint64_t ignored = probe.cpu->ignored_calls();
    immediate->ExecuteCommandList(nullptr, 0);
    EXPECT_EQ(probe.cpu->ignored_calls(), ignored + 1);
}

} // namespace
} // namespace ironfern::test
