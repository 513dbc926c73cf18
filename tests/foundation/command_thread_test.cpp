#include "foundation/command_thread.h"

#include "support/wait_until.h"
#include "threading_fixture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

namespace ironfern {
namespace {

// What happened to the commands, in order: "x" + name when executed, "c" + name when completed, "d" + name when
// destroyed.
struct Journal {
    std::mutex mutex;
    std::string events;
    std::atomic<int> executed{0};
    void add(char what, char name)
    {
        std::lock_guard<std::mutex> guard(mutex);
        events += what;
        events += name;
    }
    std::string read()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
};

class Noted : public Command {
public:
    Noted(Journal &journal, char name, bool free_on_complete = true)
        : m_journal(journal), m_name(name), m_free_on_complete(free_on_complete)
    {}
    ~Noted() override { m_journal.add('d', m_name); }
    void execute() override
    {
        m_journal.add('x', m_name);
        m_executed_on = current_thread_id();
        m_journal.executed.fetch_add(1);
    }
    bool complete() override
    {
        m_journal.add('c', m_name);
        return m_free_on_complete;
    }
    u32 executed_on() const { return m_executed_on; }

protected:
    Journal &m_journal;
    char m_name;
    bool m_free_on_complete;
    u32 m_executed_on = 0;
};

// Reports progress (a message straight to the output queue) while it executes.
class WithProgress : public Noted {
public:
    WithProgress(Journal &journal, char name, CommandThread &thread) : Noted(journal, name), m_thread(thread) {}
    void execute() override
    {
        m_thread.post_result(m_thread.allocator().make_new<Noted>(m_journal, 'p'));
        Noted::execute();
    }

private:
    CommandThread &m_thread;
};

// Holds the worker until released.
class Blocker : public Noted {
public:
    Blocker(Journal &journal, char name, std::atomic<bool> &release) : Noted(journal, name), m_release(release) {}
    void execute() override
    {
        while (!m_release.load())
            std::this_thread::yield();
        Noted::execute();
    }

private:
    std::atomic<bool> &m_release;
};

using CommandThreadTest = test::ThreadingTest;

TEST_F(CommandThreadTest, WorkerStartsWithTheInputEventSetAndGoesToSleepOnIt)
{
    const u32 blocked_before = threads_waiting_on_events();
    CommandThread thread(m_locked, m_registry, "save_system");
    ASSERT_TRUE(thread.running());
    EXPECT_STREQ(m_registry.thread_name(thread.thread_id()), "save_system");
    // It found the queue empty, reset the set event and sleeps rather than spinning.
    EXPECT_TRUE(test::wait_until([&] { return threads_waiting_on_events() == blocked_before + 1; }));
}

TEST_F(CommandThreadTest, CommandsExecuteOnTheWorkerAndCompleteInOrderWithProgressBetween)
{
    Journal journal;
    CommandThread thread(m_locked, m_registry, "ModManager");
    Noted *a = m_locked.make_new<Noted>(journal, 'A');
    thread.post(a);
    thread.post(m_locked.make_new<WithProgress>(journal, 'B', thread));
    thread.post(m_locked.make_new<Noted>(journal, 'C'));
    ASSERT_TRUE(test::wait_until([&] { return journal.executed.load() == 3; }));
    EXPECT_EQ(journal.read(), "xAxBxC");
    thread.output_event().wait(); // set for the first result
    thread.collect_results();
    EXPECT_EQ(journal.read(), "xAxBxC"
                              "cAdA"
                              "cpdp"
                              "cBdB"
                              "cCdC");
    EXPECT_FALSE(thread.output_event().wait_timeout(0)) << "reset once the results are collected";
}

TEST_F(CommandThreadTest, WorkerRunsOnItsOwnThread)
{
    Journal journal;
    CommandThread thread(m_locked, m_registry, "steam_cloud");
    Noted *command = m_locked.make_new<Noted>(journal, 'A', false);
    thread.post(command);
    // Executed does not mean posted back yet: collecting until it has been completed takes the command out of the
    // result queue before it is deleted here (else the thread's destructor would destroy it a second time).
    ASSERT_TRUE(test::wait_until([&] {
        thread.collect_results();
        return journal.read().find("cA") != std::string::npos;
    }));
    EXPECT_EQ(command->executed_on(), thread.thread_id());
    m_locked.make_delete(command); // kept by complete() answering false
}

TEST_F(CommandThreadTest, StopExecutesQueuedCommandsFirstAndASecondStopDoesNothing)
{
    Journal journal;
    std::atomic<bool> release{false};
    CommandThread thread(m_locked, m_registry, "save_system");
    thread.post(m_locked.make_new<Blocker>(journal, 'A', release));
    thread.post(m_locked.make_new<Noted>(journal, 'B'));
    thread.post(m_locked.make_new<Noted>(journal, 'C'));
    const u32 id = thread.thread_id();
    std::thread releaser([&] { release = true; });
    thread.stop();
    releaser.join();
    EXPECT_FALSE(thread.running());
    EXPECT_FALSE(m_registry.is_registered(id)) << "joined";
    EXPECT_EQ(journal.read(), "xAxBxC");
    thread.stop();
    thread.collect_results(); // results stay until collected
    EXPECT_EQ(journal.read(), "xAxBxC"
                              "cAdA"
                              "cBdB"
                              "cCdC");
}

TEST_F(CommandThreadTest, CompleteAnsweringFalseLeavesTheCommandToItsNewOwner)
{
    Journal journal;
    CommandThread thread(m_locked, m_registry, "save_system");
    Noted *kept = m_locked.make_new<Noted>(journal, 'K', false);
    thread.execute_now(kept); // on this thread, completed at the next collection
    EXPECT_EQ(kept->executed_on(), current_thread_id());
    EXPECT_EQ(journal.read(), "xK");
    thread.collect_results();
    EXPECT_EQ(journal.read(), "xKcK") << "neither destroyed nor freed";
    m_locked.make_delete(kept);
}

TEST_F(CommandThreadTest, DestructionFreesQueuedCommandsWithoutRunningThem)
{
    Journal journal;
    refuse_thread_starts(1);
    {
        CommandThread thread(m_locked, m_registry, "dlclist");
        EXPECT_FALSE(thread.running());
        EXPECT_EQ(errors().size(), 1u);
        thread.post(m_locked.make_new<Noted>(journal, 'A'));
        thread.post(m_locked.make_new<Noted>(journal, 'B'));
        thread.post_result(m_locked.make_new<Noted>(journal, 'R'));
        thread.stop(); // not running: nothing
    }
    EXPECT_EQ(journal.read(), "dAdBdR");
    // The test allocator's destructor checks that every command was freed.
}

TEST_F(CommandThreadTest, StartingAfterARefusalRunsWhatWasPosted)
{
    Journal journal;
    refuse_thread_starts(1);
    CommandThread thread(m_locked, m_registry, "ModManager");
    ASSERT_FALSE(thread.running());
    thread.post(m_locked.make_new<Noted>(journal, 'A'));
    ASSERT_TRUE(thread.start("ModManager"));
    ASSERT_TRUE(test::wait_until([&] { return journal.executed.load() == 1; }));
    thread.stop();
    thread.collect_results();
    EXPECT_EQ(journal.read(), "xAcAdA");
}

} // namespace
} // namespace ironfern
