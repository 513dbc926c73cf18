// A real file queue whose worker a test can hold, to script when a stream file opens and when its reads arrive: an
// open of a path starting with "held" blocks the worker until let_go, so every request submitted after it waits
// behind it. The files are those of a temporary directory; the queue is the process-wide one, made and taken down
// with the object. Main thread (the worker blocks on the file system's own lock).
#pragma once

#include "foundation/memory.h"
#include "foundation/thread_registry.h"
#include "resource/async_file.h"
#include "resource/disk_file_system.h"
#include "resource/file_queue.h"
#include "support/temp_directory.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace ironfern::test {

class GatedFileSystem : public DiskFileSystem {
public:
    using DiskFileSystem::DiskFileSystem;

    InputStreamOrError open_input(const char *name, Allocator &allocator, bool read_ahead) override
    {
        if (std::strncmp(name, "held", 4) == 0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_holding = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_holding; });
        }
        return DiskFileSystem::open_input(name, allocator, read_ahead);
    }
    bool holding()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_holding;
    }
    void let_go()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = false;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
};

struct HeldFileQueue {
    TempDirectory directory;
    std::unique_ptr<ThreadRegistry> own_threads;
    GatedFileSystem files{directory.path().c_str()};
    AsyncFile *blocker = nullptr;

    // The worker joins threads, or a registry of the queue's own when there is none yet.
    explicit HeldFileQueue(ThreadRegistry *threads = nullptr)
    {
        if (!threads) {
            own_threads = std::make_unique<ThreadRegistry>(*default_allocator(), "main");
            threads = own_threads.get();
        }
        directory.write("held", "");
        create_file_queue(*default_allocator(), *threads);
    }
    ~HeldFileQueue()
    {
        let_go(); // a failed test must not leave the worker held
        destroy_file_queue(*default_allocator());
    }
    // Returns once the worker is held: every request submitted before has been carried out.
    void hold()
    {
        blocker = default_allocator()->make_new<AsyncFile>(files, "held");
        EXPECT_TRUE(wait_until([&] { return files.holding(); }));
    }
    void let_go()
    {
        files.let_go();
        if (blocker) {
            blocker->release();
            default_allocator()->make_delete(blocker);
            blocker = nullptr;
        }
    }
};

} // namespace ironfern::test
