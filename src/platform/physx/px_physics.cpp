/*
 * Creates the single physics object with its scenes, materials and height fields, and runs scene
 * steps on a worker thread. A step job is submitted to a locked linked queue, and the worker takes
 * jobs from its head, runs each outside the lock and then signals that job's own semaphore. The
 * creation functions check their input first, and on bad input report an error and return null.
 * The physics object must be created before anything is made from it, and its release frees the
 * slot for another.
 */
#include "platform/physx/px_physics.h"

#include "os/critical_section.h"
#include "os/thread.h"
#include "platform/physx/px_dispatcher_internal.h"
#include "platform/physx/px_objects_internal.h"
#include "platform/physx/px_report_internal.h"
#include "platform/physx/px_scene_internal.h"

#include <BulletDynamics/Dynamics/btRigidBody.h>

#include <atomic>

namespace ironfern {

namespace {

// Set by PxCreateBasePhysics and cleared by PhysicsImpl::release; while it is not null, a second
// creation is refused.
px_detail::PhysicsImpl *g_physics = nullptr;
bool g_extensions = false;

// PhysX bodies fall asleep after about 0.4 s at rest; Bullet's default is 2 s.
constexpr btScalar kDeactivationSeconds = 0.4f;

// A first-in, first-out queue served by at most one thread, whatever thread count was asked for:
// with 4, getWorkerCount answers 4 but one worker runs the jobs in turn. m_lock guards the list
// and m_stop, while the two atomics let the worker poll without taking the lock.
class DefaultCpuDispatcherImpl final : public px_detail::StepDispatcher {
public:
    explicit DefaultCpuDispatcherImpl(PxU32 threads) : m_threads(threads)
    {
        // With no threads m_worker stays invalid, so submit returns false and the job is left to
        // the caller.
        if (threads == 0) {
            return;
        }
        const StartedThread started = start_thread(&worker_main, nullptr, this, THREAD_PRIORITY_NORMAL, 0);
        if (started.thread_id == 0) {
            // Steps then run on the caller's thread, as with no worker.
            PX_REPORT(PxErrorCode::eDEBUG_WARNING,
                      "PxDefaultCpuDispatcherCreate: no worker thread (error %d); scenes step on the caller's thread",
                      started.error);
            return;
        }
        m_worker = started.handle;
        set_thread_name_by_id(started.thread_id, "physx_worker");
        // With a single processor, polling would only keep the submitting thread from running. The
        // worker reads this only after a wake, and none is sent before the constructor has
        // finished.
        m_may_poll = processor_count() > 1;
    }
    ~DefaultCpuDispatcherImpl()
    {
        if (m_worker == INVALID_THREAD_HANDLE) {
            return;
        }
        {
            // The worker leaves only when it finds the queue empty, so jobs still queued here are
            // run before wait_thread returns.
            ScopedCriticalSection lock(m_lock);
            m_stop = true;
        }
        m_wake.release();
        wait_thread(m_worker);
    }
    PxU32 getWorkerCount() const override { return m_threads; }
    void release() override { px_detail::px_delete(this); }
    bool submit(px_detail::StepJob &job) override
    {
        if (m_worker == INVALID_THREAD_HANDLE) {
            return false;
        }
        job.next = nullptr;
        {
            ScopedCriticalSection lock(m_lock);
            (m_tail ? m_tail->next : m_head) = &job;
            m_tail = &job;
            // Counted before m_polling is exchanged below: if the exchange finds the worker
            // polling and skips the wake, the worker still finds this job when it next takes the
            // lock.
            m_queued.fetch_add(1, std::memory_order_release);
        }
        // A polling worker sees the job counted; one that does not poll (or has just stopped) is woken.
        if (!m_polling.exchange(false, std::memory_order_acq_rel)) {
            m_wake.release();
        }
        return true;
    }
    void expect() override
    {
        // No wake is needed if the worker is already polling, has a job queued or has a wake
        // pending; this keeps repeated calls from piling up wakes.
        if (m_worker == INVALID_THREAD_HANDLE || m_polling.load(std::memory_order_acquire) ||
            m_queued.load(std::memory_order_acquire) > 0 || m_wake.count() > 0) {
            return;
        }
        m_wake.release();
    }
    // True means the job was still queued and the worker will neither run it nor release its
    // finished semaphore. False means it is not in the queue, for instance because the worker has
    // already taken it.
    bool take_back(px_detail::StepJob &job) override
    {
        ScopedCriticalSection lock(m_lock);
        px_detail::StepJob *before = nullptr;
        for (px_detail::StepJob *queued = m_head; queued; before = queued, queued = queued->next) {
            if (queued != &job) {
                continue;
            }
            (before ? before->next : m_head) = job.next;
            if (m_tail == &job) {
                // When the job was the only one, before is null, so head and tail both become null
                // and the next submit starts a new list.
                m_tail = before;
            }
            job.next = nullptr;
            m_queued.fetch_sub(1, std::memory_order_relaxed);
            return true; // the worker's wake for it finds nothing and waits again
        }
        return false;
    }

private:
    static void worker_main(void *self) { static_cast<DefaultCpuDispatcherImpl *>(self)->work(); }
    // Woken ahead of a job (expect): polls for it a bounded number of steps, announcing it so that the submit
    // skips the wake-up.
    void poll_for_job()
    {
        constexpr std::uint32_t POLL_STEPS = 4096;
        m_polling.store(true, std::memory_order_release);
        // The loop ends at the first queued job or when the steps run out; work() then looks at
        // the queue under the lock in either case.
        for (std::uint32_t steps = 0; m_queued.load(std::memory_order_acquire) == 0 && steps < POLL_STEPS;) {
            spin_wait_step(steps);
        }
        m_polling.store(false, std::memory_order_release);
    }
    void work()
    {
        for (;;) {
            m_wake.wait();
            // A stop request skips the polling, so that the destructor need not wait for it to run
            // out.
            if (m_may_poll && m_queued.load(std::memory_order_acquire) == 0) {
                bool stop;
                {
                    ScopedCriticalSection lock(m_lock);
                    stop = m_stop;
                }
                if (!stop) {
                    poll_for_job();
                }
            }
            px_detail::StepJob *job;
            bool stop;
            {
                ScopedCriticalSection lock(m_lock);
                // Takes one job per wake. Two jobs submitted to a worker that is not polling leave
                // two wakes, so the second is taken on the next round.
                job = m_head;
                if (job) {
                    m_head = job->next;
                    if (!m_head) {
                        m_tail = nullptr;
                    }
                    m_queued.fetch_sub(1, std::memory_order_relaxed);
                }
                stop = m_stop;
            }
            if (job) {
                // Run without the lock, so that submit and take_back are not held up by a long
                // step.
                job->run(job->context);
                // The job is not touched after this, since whoever waits on it may now reuse or
                // destroy it.
                job->finished.release();
            } else if (stop) {
                return;
            }
        }
    }

    PxU32 m_threads;
    ThreadHandle m_worker = INVALID_THREAD_HANDLE;
    CriticalSection m_lock;
    Semaphore m_wake;
    px_detail::StepJob *m_head = nullptr;
    px_detail::StepJob *m_tail = nullptr;
    bool m_stop = false;
    bool m_may_poll = false;
    std::atomic<PxU32> m_queued{0};      // jobs in the queue
    std::atomic<bool> m_polling{false}; // the worker polls for a job (poll_for_job)
};

} // namespace

PxDefaultCpuDispatcher *PxDefaultCpuDispatcherCreate(PxU32 thread_count, PxU32 *)
{
    return px_detail::px_new<DefaultCpuDispatcherImpl>("PxDefaultCpuDispatcher", thread_count);
}

PxPhysics *PxCreateBasePhysics(PxU32 version, PxFoundation &foundation, const PxTolerancesScale &scale, bool,
                               PxProfileZoneManager *)
{
    if (version != PX_PHYSICS_VERSION) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxCreateBasePhysics: version mismatch");
        return nullptr;
    }
    if (&foundation != PxGetFoundation() || g_physics || !scale.isValid()) {
        PX_REPORT(PxErrorCode::eINVALID_OPERATION,
                  "PxCreateBasePhysics: needs the living foundation, no other physics object and a valid scale");
        return nullptr;
    }
    // This is a Bullet global, so it applies to every Bullet body in the process and not just to
    // one scene.
    gDeactivationTime = kDeactivationSeconds;
    g_physics = px_detail::px_new<px_detail::PhysicsImpl>("PxPhysics", foundation, scale);
    return g_physics;
}

PxPhysics *PxGetPhysics()
{
    return g_physics;
}
void PxRegisterHeightFields(PxPhysics &) {}
bool PxInitExtensions(PxPhysics &)
{
    g_extensions = true;
    return true;
}
void PxCloseExtensions()
{
    g_extensions = false;
}
bool PxExtensionsStarted()
{
    return g_extensions;
}

namespace px_detail {

PhysicsImpl::PhysicsImpl(PxFoundation &foundation, const PxTolerancesScale &scale)
    : m_foundation(foundation), m_scale(scale)
{}

void PhysicsImpl::release()
{
    // Live objects only cause a warning; the release goes ahead regardless.
    if (m_scenes || m_materials || m_convex_meshes || m_triangle_meshes || m_height_fields) {
        PX_REPORT(PxErrorCode::eDEBUG_WARNING,
                  "PxPhysics::release: objects still alive (%u scenes, %u materials, %u convex meshes, %u triangle "
                  "meshes, %u height fields)",
                  m_scenes, m_materials, m_convex_meshes, m_triangle_meshes, m_height_fields);
    }
    g_physics = nullptr;
    px_delete(this);
}

PxScene *PhysicsImpl::createScene(const PxSceneDesc &desc)
{
    if (!desc.isValid() || !desc.gravity.isFinite()) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                  "PxPhysics::createScene: the description needs a filter shader, a CPU dispatcher and finite "
                  "gravity");
        return nullptr;
    }
    return px_new<SceneImpl>("PxScene", *this, desc);
}

PxMaterial *PhysicsImpl::createMaterial(PxReal static_friction, PxReal dynamic_friction, PxReal restitution)
{
    // The finite checks are needed because NaN fails every comparison and would pass the range
    // tests. Friction has no upper limit, so 1.5 is accepted, while a restitution of 1.5 is
    // refused.
    if (!std::isfinite(static_friction) || !std::isfinite(dynamic_friction) || !std::isfinite(restitution) ||
        static_friction < 0.0f || dynamic_friction < 0.0f || restitution < 0.0f || restitution > 1.0f) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                  "PxPhysics::createMaterial: frictions must be >= 0 and restitution within [0, 1]");
        return nullptr;
    }
    return px_new<MaterialImpl>("PxMaterial", *this, static_friction, dynamic_friction, restitution);
}

PxHeightField *PhysicsImpl::createHeightField(const PxHeightFieldDesc &desc)
{
    if (!desc.isValid()) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxPhysics::createHeightField: the description is not valid");
        return nullptr;
    }
    return px_new<HeightFieldImpl>("PxHeightField", *this, desc);
}

} // namespace px_detail
} // namespace ironfern
