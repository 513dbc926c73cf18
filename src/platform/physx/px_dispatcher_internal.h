// The dispatcher's worker (only for files of src/platform/physx/): a dispatcher made with at least one thread owns
// one worker thread that runs the steps scenes hand it, one at a time in the order handed; Bullet steps a world on
// one thread, so further threads would only wait. A job's finished semaphore is released once the job has run; the
// scene that handed it waits on it before it touches the Bullet world again, or takes it back and runs it itself if
// the worker has not begun it. submit, take_back, expect and release run on the thread that owns the scenes; the job
// runs on the worker, or on that thread when taken back.
#pragma once

#include "os/semaphore.h"
#include "platform/physx/px_scene.h"

namespace ironfern::px_detail {

struct StepJob {
    void (*run)(void *context) = nullptr;
    void *context = nullptr;
    Semaphore finished{0, 1};
    StepJob *next = nullptr;
};

class StepDispatcher : public PxDefaultCpuDispatcher {
public:
    // False without a worker: the caller runs the job itself.
    virtual bool submit(StepJob &job) = 0;
    // Takes a submitted job back if the worker has not begun it (true: the caller runs it itself, and its finished
    // semaphore is not released); a thread about to wait for a job runs it rather than waiting for the worker to
    // wake.
    virtual bool take_back(StepJob &job) = 0;
    // A job is expected soon (a step was just fetched and the next follows within the frame): the worker wakes now
    // and, when the process may run on more than one processor, polls for the job a short while before it sleeps
    // again, so that the job begins at once and its submit needs no wake-up. Nothing without a worker.
    virtual void expect() = 0;
};

} // namespace ironfern::px_detail
