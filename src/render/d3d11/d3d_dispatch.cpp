// The device's execution of render contexts: dispatch (gather and sort, the merger's step, then the immediate or
// the deferred path) and execute_resource_contexts, with the pieces of the parallel path.
#include "render/d3d11/d3d_dispatch.h"

#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "os/thread.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_geometry_creator.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/d3d11/render_job_merger.h"
#include "render/render_globals.h"

#include <atomic>

namespace ironfern {

namespace d3d_dispatch_detail {

const char CATEGORY[] = "D3DRenderDevice";

// A missing capability (or no registries at all) reads as false.
bool use_deferred_contexts()
{
    if (!render_globals_initialized())
        return false;
    static const u32 name = IdString32("use_deferred_contexts").id;
    return render_caps().get(name).bool_value();
}

} // namespace d3d_dispatch_detail

namespace ddd = d3d_dispatch_detail;

void find_dispatch_preambles(const RenderContextEntry *entries, u32 count, u32 jobs, u32 per,
                             RenderContextEntry *preambles)
{
    if (jobs == 0)
        return;
    preambles[0] = {0, nullptr, 0};
    for (u32 i = 1; i < jobs; ++i) {
        // Job i's window runs from just past job i - 1's first entry to its own first entry; job 1's starts at
        // entry 0, so a command stream there reaches every later job that sees no newer one.
        const u64 first = u64(i) * per;
        const u64 hi = first < count ? first : count;
        const u64 previous = u64(i - 1) * per + 1;
        const u64 lo = i == 1 ? 0 : previous < hi ? previous : hi;
        preambles[i] = preambles[i - 1];
        for (u64 j = hi + 1; j-- > lo;) {
            if (j < count && (entries[j].flags & ENTRY_COMMAND_STREAM)) {
                preambles[i] = entries[j];
                break;
            }
        }
    }
}

bool DispatchHandover::execute_recorded()
{
    const u32 first = next;
    while (next < jobs && std::atomic_ref<u32>(recorded[next]).load(std::memory_order_acquire) != 0) {
        ID3D11CommandList *list = executors[next]->command_list();
        if (!list)
            break;
        immediate->ExecuteCommandList(list, 0);
        ++next;
    }
    return next != first;
}

bool DispatchHandover::stalled() const
{
    return next < jobs && std::atomic_ref<u32>(recorded[next]).load(std::memory_order_acquire) != 0 &&
           !executors[next]->command_list();
}

void parallel_dispatch_kernel(JobDecl *slice)
{
    D3DContextExecutor &executor = **slice->at<D3DContextExecutor *>(1, 0);
    const RenderContextEntry &preamble = *slice->at<RenderContextEntry>(2, 0);
    if (preamble.packet)
        executor.execute_bindings(preamble);
    executor.execute(slice->item_count, slice->at<RenderContextEntry>(0, 0));
    executor.finish_command_list();
    if (u32 *recorded = slice->at<u32>(3, 0))
        std::atomic_ref<u32>(*recorded).store(1, std::memory_order_release);
    // The renderer thread, helping with the jobs, hands over what is recorded before it takes another job.
    DispatchHandover *handover = slice->at<DispatchHandover>(4, 0);
    if (handover && handover->renderer == std::this_thread::get_id())
        handover->execute_recorded();
}

void D3DRenderDevice::dispatch(u32 count, RenderContext **contexts, u32)
{
    const bool deferred = ddd::use_deferred_contexts();
    gather_and_sort_entries(contexts, count, m_sorted_entries);
    merge_sorted_entries();
    if (!m_sorted_entries.empty() && m_immediate_executor) {
        if (!deferred || !execute_sorted_entries_deferred())
            execute_sorted_entries_immediately();
        // Objects a worker replaced (a grown buffer's predecessor) were kept while other workers recorded.
        m_resource_manager->geometry_creator().release_retired();
    }
    end_merged_dispatch();
}

// The render-job merger's step: it folds mergeable render jobs of the sorted entries into instanced ones, in place.
void D3DRenderDevice::merge_sorted_entries()
{
    if (m_merger)
        m_merger->merge(m_sorted_entries);
}

// The merger's render contexts of this dispatch go back to the pool once every entry has been executed.
void D3DRenderDevice::end_merged_dispatch()
{
    if (m_merger)
        m_merger->end_dispatch();
}

void D3DRenderDevice::execute_sorted_entries_immediately()
{
    m_immediate_executor->execute(m_sorted_entries.size(), m_sorted_entries.data());
    m_immediate_executor->merge_input_layouts();
}

ID3D11DeviceContext *D3DRenderDevice::take_deferred_context()
{
    if (!m_idle_deferred_contexts.empty()) {
        ID3D11DeviceContext *context = m_idle_deferred_contexts.back();
        m_idle_deferred_contexts.pop_back();
        return context;
    }
    ID3D11DeviceContext *context = nullptr;
    const HRESULT result = m_device->CreateDeferredContext(0, &context);
    if (FAILED(result) || !context) {
        log_warning(ddd::CATEGORY, format_message("No deferred context could be made (0x%08x): the frame is "
                                                  "executed on the immediate context",
                                                  unsigned(result)));
        return nullptr;
    }
    return context;
}

bool D3DRenderDevice::execute_sorted_entries_deferred()
{
    TempAllocator2048 temp;
    const u32 count = m_sorted_entries.size();
    const u32 jobs = JobManager::job_count(count, PARALLEL_DISPATCH_SPLIT);
    const u32 per = JobManager::items_per_job(count, PARALLEL_DISPATCH_SPLIT);
    Array<RenderContextEntry> preambles(temp);
    Array<D3DContextExecutor *> executors(temp);
    preambles.resize(jobs);
    executors.resize(jobs);
    find_dispatch_preambles(m_sorted_entries.data(), count, jobs, per, preambles.data());

    for (u32 i = 0; i < jobs; ++i) {
        ID3D11DeviceContext *context = take_deferred_context();
        if (!context) {
            for (u32 j = 0; j < i; ++j) {
                m_idle_deferred_contexts.push_back(executors[j]->context());
                m_allocator.make_delete(executors[j]);
            }
            return false;
        }
        executors[i] = m_allocator.make_new<D3DContextExecutor>(*this, *m_resource_manager, m_allocator);
        executors[i]->set_context(context);
    }

    Array<u32> recorded(temp);
    recorded.resize(jobs);
    for (u32 i = 0; i < jobs; ++i)
        recorded[i] = 0;
    DispatchHandover handover;
    handover.immediate = m_immediate_context.get();
    handover.executors = executors.data();
    handover.recorded = recorded.data();
    handover.jobs = jobs;

    JobDecl decl("parallel_dispatch_job");
    decl.set_kernel(parallel_dispatch_kernel);
    decl.set_item_count(count);
    decl.set_parameter(0, {m_sorted_entries.data(), sizeof(RenderContextEntry)}, 0);
    decl.set_parameter(1, {executors.data(), sizeof(D3DContextExecutor *)}, JOB_PARAMETER_PER_JOB);
    decl.set_parameter(2, {preambles.data(), sizeof(RenderContextEntry)}, JOB_PARAMETER_PER_JOB);
    decl.set_parameter(3, {recorded.data(), sizeof(u32)}, JOB_PARAMETER_PER_JOB);
    decl.set_parameter(4, {&handover, 0}, JOB_PARAMETER_PER_JOB);
    if (m_job_manager) {
        // The renderer thread executes each list as soon as it and those before it are recorded, and helps with the
        // jobs while none is ready.
        handover.renderer = std::this_thread::get_id();
        const i32 group = m_job_manager->run(decl, PARALLEL_DISPATCH_SPLIT);
        ThreadPool &pool = *m_job_manager->thread_pool();
        u32 steps = 0;
        while (handover.next < jobs && !handover.stalled()) {
            // Once the pool's queues are empty, asking it again costs a system call: only every few spins, so that
            // a loaded machine's cores go to the workers still recording.
            if (handover.execute_recorded() || ((steps & 15) == 0 && pool.run_one_task()))
                steps = 0;
            else
                spin_wait_step(steps);
        }
        m_job_manager->wait(group);
    } else {
        // Without a job manager the renderer thread records the chunks itself, in order.
        for (u32 i = 0; i < jobs; ++i) {
            const u32 first = i * per, n = count - first < per ? count - first : per;
            JobDecl slice = JobDecl::slice(decl, i, first, n);
            parallel_dispatch_kernel(&slice);
        }
    }

    // Every job has ended: the lists not executed yet follow in order, a job without a list by its entries.
    for (u32 i = handover.next; i < jobs; ++i) {
        D3DContextExecutor *executor = executors[i];
        if (ID3D11CommandList *list = executor->command_list()) {
            m_immediate_context->ExecuteCommandList(list, 0);
        } else {
            // The chunk's recording was refused: its entries run here, in their place in the order.
            const u32 first = i * per, n = count - first < per ? count - first : per;
            log_warning(ddd::CATEGORY, format_message("A deferred context gave no command list: its %u entries are "
                                                      "executed on the immediate context",
                                                      n));
            m_immediate_executor->reset();
            if (preambles[i].packet)
                m_immediate_executor->execute_bindings(preambles[i]);
            m_immediate_executor->execute(n, m_sorted_entries.data() + first);
        }
    }
    for (u32 i = 0; i < jobs; ++i) {
        D3DContextExecutor *executor = executors[i];
        m_idle_deferred_contexts.push_back(executor->context());
        executor->merge_input_layouts();
        m_allocator.make_delete(executor);
    }
    // Executing a list without restoring state leaves the immediate context cleared: its executor must not go on
    // trusting what it bound before.
    m_immediate_executor->reset();
    m_immediate_executor->merge_input_layouts();
    return true;
}

void D3DRenderDevice::execute_resource_contexts(u32 count, RenderResourceContext **contexts, u32)
{
    for (u32 i = 0; i < count; ++i)
        if (contexts[i])
            m_resource_manager->execute_resource_context(*contexts[i], m_immediate_context.get());
    // Records may have moved or gone: nothing the executor holds may point at them any more.
    if (m_immediate_executor)
        m_immediate_executor->reset();
}

} // namespace ironfern
