// Shared set-up of the threading tests: a leak-checking test allocator behind one locked proxy (every thread
// allocates through it), a ThreadRegistry with the test's thread as "main", and recorders for logged errors and
// failed asserts. Scratch memory for the calling thread's TempAllocators comes from the same locked proxy.
#pragma once

#include "foundation/assert.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/page_allocator.h"
#include "foundation/proxy_allocator.h"
#include "foundation/temp_memory_pool.h"
#include "foundation/thread_registry.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace ironfern::test {

class ThreadingTest : public ::testing::Test {
protected:
    struct Logged {
        LogLevel level;
        std::string category;
        std::string text;
    };

    ThreadingTest()
    {
        set_log_sink(record_log, this);
        set_assert_handler(record_assert, this);
        set_thread_temp_memory_sources(&m_locked, 4096, &m_locked);
    }

    ~ThreadingTest() override
    {
        destroy_thread_temp_memory_pools();
        // Later tests of a program that started memory draw scratch from the global sources again.
        if (PageAllocator *pages = page_allocator())
            set_thread_temp_memory_sources(pages, pages->page_unit() > 4096 ? pages->page_unit() : 4096,
                                           default_allocator());
        set_assert_handler(nullptr, nullptr);
        set_log_sink(nullptr, nullptr);
    }

    std::vector<Logged> errors()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<Logged> out;
        for (const Logged &l : m_logged)
            if (l.level == LogLevel::Error)
                out.push_back(l);
        return out;
    }

    std::vector<Logged> warnings()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<Logged> out;
        for (const Logged &l : m_logged)
            if (l.level == LogLevel::Warning)
                out.push_back(l);
        return out;
    }

    std::vector<std::string> failed_asserts()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_asserts;
    }

    TestAllocator m_allocator{"test_threads"};
    ProxyAllocator m_locked{"test_locked", m_allocator, 1};
    ThreadRegistry m_registry{m_locked, "main"};

private:
    static void record_log(LogLevel level, const char *category, const char *text, void *user)
    {
        ThreadingTest *self = static_cast<ThreadingTest *>(user);
        std::lock_guard<std::mutex> guard(self->m_mutex);
        self->m_logged.push_back({level, category, text});
    }

    static void record_assert(const AssertFailure &failure, void *user)
    {
        ThreadingTest *self = static_cast<ThreadingTest *>(user);
        std::lock_guard<std::mutex> guard(self->m_mutex);
        self->m_asserts.push_back(std::string(failure.category) + ": " + failure.text);
    }

    std::mutex m_mutex;
    std::vector<Logged> m_logged;
    std::vector<std::string> m_asserts;
};

} // namespace ironfern::test
