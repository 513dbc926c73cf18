/*
 * Moves commands through an input queue, one worker thread and an output queue, each queue paired
 * with its own lock and event. post feeds the worker loop, which executes a command and hands it
 * to post_result; collect_results then completes it on the caller's thread. An event is reset only
 * under its queue's lock and once that queue is found empty, so commands left queued by stop are
 * still noticed after a later start.
 */
#include "foundation/command_thread.h"

#include "foundation/assert.h"
#include "foundation/thread_registry.h"

namespace ironfern {

namespace command_thread_detail {
// Posted to end the worker; never executed, completed or freed.
Command g_stop_marker;
} // namespace command_thread_detail

CommandThread::CommandThread(Allocator &allocator, ThreadRegistry &registry, const char *thread_name)
    : m_allocator(&allocator), m_registry(&registry), m_input(allocator),
      m_input_event(true, true, "command thread input queue"), m_output(allocator),
      m_output_event(true, true, "command thread output queue")
{
    // Started in the body, once every queue, lock and event is constructed, because the worker
    // uses them immediately.
    start(thread_name);
}

CommandThread::~CommandThread()
{
    // The worker must be joined first, or it could still push a result after the output queue was
    // drained.
    stop();
    drain(m_input, m_input_lock, m_input_event);
    drain(m_output, m_output_lock, m_output_event);
}

bool CommandThread::start(const char *thread_name)
{
    if (m_running)
        return true;
    m_thread_id = m_registry->create_thread(thread_name, worker_main, this, THREAD_PRIORITY_NORMAL, 0);
    m_running = m_thread_id != 0;
    return m_running;
}

void CommandThread::destroy_command(Command *command)
{
    command->~Command();
    m_allocator->deallocate(command);
}

void CommandThread::drain(RingQueue<Command *> &queue, CriticalSection &lock, Event &event)
{
    for (;;) {
        Command *command = nullptr;
        {
            ScopedCriticalSection guard(lock);
            if (!queue.pop_front(command)) {
                event.reset();
                return;
            }
        }
        if (command && command != &command_thread_detail::g_stop_marker)
            destroy_command(command);
    }
}

void CommandThread::post(Command *command)
{
    ScopedCriticalSection guard(m_input_lock);
    // Set whenever the queue turns non-empty and reset only by the worker after finding it empty under this lock,
    // so the worker cannot sleep through a post.
    if (m_input.empty())
        m_input_event.set();
    m_input.push_back(command);
}

void CommandThread::post_result(Command *command)
{
    ScopedCriticalSection guard(m_output_lock);
    if (m_output.empty())
        m_output_event.set();
    // The event is set before the push, but a woken reader must wait for this lock and so finds
    // the command.
    m_output.push_back(command);
}

void CommandThread::execute_now(Command *command)
{
    command->execute();
    post_result(command);
}

void CommandThread::worker_main(void *context)
{
    CommandThread *self = static_cast<CommandThread *>(context);
    for (;;) {
        self->m_input_event.wait();
        for (;;) {
            Command *command = nullptr;
            {
                ScopedCriticalSection guard(self->m_input_lock);
                if (!self->m_input.pop_front(command)) {
                    self->m_input_event.reset();
                    break;
                }
            }
            // A null command leaves the event set, so the outer wait returns at once and reading
            // goes on.
            if (!command)
                break;
            // Commands queued behind the marker stay there for the next start or for the
            // destructor.
            if (command == &command_thread_detail::g_stop_marker)
                return;
            command->execute();
            self->post_result(command); // the input lock is released: the two are never held together
        }
    }
}

void CommandThread::collect_results()
{
    for (;;) {
        Command *command = nullptr;
        {
            ScopedCriticalSection guard(m_output_lock);
            if (!m_output.pop_front(command)) {
                m_output_event.reset();
                return;
            }
        }
        if (!command)
            return;
        // No lock is held here, so complete may post further commands. After a false answer the
        // command is not touched again.
        if (command->complete())
            destroy_command(command);
    }
}

void CommandThread::stop()
{
    if (!m_running)
        return;
    // Joining from the worker would make it wait for its own end.
    IRONFERN_ASSERT(current_thread_id() != m_thread_id, "CommandThread", "a command cannot stop its own thread");
    post(&command_thread_detail::g_stop_marker);
    m_registry->join(m_thread_id);
    m_running = false;
}

} // namespace ironfern
