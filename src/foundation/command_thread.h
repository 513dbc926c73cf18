// A worker thread for slow requests (file input and output, mod scans, cloud transfers) that hands finished
// requests back. The owner posts Command objects allocated from the thread's allocator; the worker executes them
// in order and moves them to the output queue; the owner's collect_results() completes them, in the order they
// reached that queue, on its own thread and frees those whose complete() answers true. A command may post progress
// messages straight to the output queue with post_result() while it executes.
// post and post_result: any thread. collect_results: one thread at a time (the owner's). The allocator must be
// locked: the worker's queue grows from it. Commands still queued when the thread is destroyed are freed without
// running. If the system refuses the thread, running() stays false (logged by the registry) and posts wait for a
// start() that succeeds. The two queue locks are never held together.
//
//     CommandThread io(save_allocator, registry, "save_system");
//     io.post(save_allocator.make_new<WriteSave>(...));   ...   io.collect_results();   // once per frame
#pragma once

#include "foundation/event.h"
#include "foundation/ring_queue.h"

namespace ironfern {

class ThreadRegistry;

class Command {
public:
    virtual ~Command() = default;
    // On the worker thread.
    virtual void execute() {}
    // On the collecting thread. True: the command thread destroys the command and frees it through its allocator;
    // false: the command's memory now belongs to someone else.
    virtual bool complete() { return true; }
};

class CommandThread {
public:
    CommandThread(Allocator &allocator, ThreadRegistry &registry, const char *thread_name);
    // stop(), then every command still queued is destroyed and freed without executing or completing.
    ~CommandThread();
    CommandThread(const CommandThread &) = delete;
    CommandThread &operator=(const CommandThread &) = delete;

    // Starts the worker; false (logged) when the system refuses the thread. Does nothing while running.
    bool start(const char *thread_name);
    void post(Command *command);
    // Queues command as finished, without executing it.
    void post_result(Command *command);
    // Executes command on the calling thread at once, then post_result(command).
    void execute_now(Command *command);
    void collect_results();
    // Executes the commands posted so far, ends the worker and joins it; their results stay to be collected.
    // Does nothing when not running.
    void stop();

    bool running() const { return m_running; }
    u32 thread_id() const { return m_thread_id; }
    Allocator &allocator() const { return *m_allocator; }
    // Set while the output queue holds results (or before the first collection): owners may wait on it.
    Event &output_event() { return m_output_event; }

private:
    static void worker_main(void *context);
    void destroy_command(Command *command);
    void drain(RingQueue<Command *> &queue, CriticalSection &lock, Event &event);

    Allocator *m_allocator;
    ThreadRegistry *m_registry;
    bool m_running = false;
    u32 m_thread_id = 0;
    RingQueue<Command *> m_input;
    CriticalSection m_input_lock;
    Event m_input_event;
    RingQueue<Command *> m_output;
    CriticalSection m_output_lock;
    Event m_output_event;
};

} // namespace ironfern
