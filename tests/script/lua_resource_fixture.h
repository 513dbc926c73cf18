// "lua" resources for script tests: chunks written into a bundle in a scratch folder and loaded into a real
// ResourceManager (with its loader thread), so the environment finds them as it does in the game. Also a recorder
// of log messages. Main thread.
//   LuaResources resources;  resources.add("a/b", "return 1");  resources.load();  ... resources.manager()
#pragma once

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "script/lua_resource_loader.h"
#include "writers/bundle_writer.h"
#include "support/temp_directory.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ironfern::script_test {

// Call add() for each chunk, then load() once, then hand out manager(). Whatever uses the manager
// has to be destroyed before this object.
class LuaResources {
public:
    LuaResources()
    {
        m_loader = std::make_unique<ResourceLoader>(m_registry, nullptr);
        m_manager = std::make_unique<ResourceManager>(*m_loader);
        ResourceTypeRecord *record = m_manager->register_type(lua_resource_type());
        // The type needs its allocator and load function before load() requests the first
        // resource.
        record->allocator = &m_allocator;
        record->load = load_lua_resource;
    }
    ~LuaResources()
    {
        // Each name requested in load() is given back while the manager and the bundle still
        // exist. The manager then goes before the loader it was built on. Left to member order,
        // the bundle would be destroyed before both.
        for (u64 name : m_names)
            m_manager->unload(lua_resource_type(), name, m_bundle.get());
        m_manager.reset();
        m_loader.reset();
    }

    // The resource's bytes: u32 size (the chunk's unless claimed says otherwise), four unread bytes, the chunk.
    LuaResources &add(const std::string &name, const std::string &chunk, u32 claimed = ~0u)
    {
        std::vector<u8> bytes(8 + chunk.size());
        // ~0u stands for "not given", so it cannot itself be claimed. With claimed at 4096, an 8
        // byte chunk makes a 16 byte resource whose header still says 4096.
        const u32 size = claimed != ~0u ? claimed : u32(chunk.size());
        std::memcpy(bytes.data(), &size, 4);
        // Filled with a nonzero pattern, so that code which did read these bytes would not find
        // harmless zeros.
        std::memset(bytes.data() + 4, 0xee, 4);
        std::memcpy(bytes.data() + 8, chunk.data(), chunk.size());
        const u64 id = IdString64(name.c_str()).id;
        m_writer.resource(lua_resource_type(), id, bytes);
        // Kept for load() and the destructor, which go through the same ids.
        m_names.push_back(id);
        return *this;
    }
    void load()
    {
        // Both files have to be on disk before the reader opens them, and the index is read before
        // any resource is requested.
        EXPECT_TRUE(test::write_whole_file(m_directory / "scripts", m_writer.bundle()));
        EXPECT_TRUE(test::write_whole_file(m_directory / "scripts.stream", m_writer.stream_file()));
        m_bundle = std::make_unique<BundleReader>(m_file_system, "scripts", "scripts.stream");
        EXPECT_NE(m_bundle->read_index(), nullptr);
        for (u64 name : m_names)
            m_manager->load(lua_resource_type(), name, m_bundle.get());
        // All requests are made first, so a single flush covers them.
        m_manager->flush();
    }
    ResourceManager *manager() { return m_manager.get(); }

private:
    // Declaration order matters: the registry is built from the allocator, and the file system
    // from the directory's path.
    ProxyAllocator m_allocator{"script_test", *default_allocator(), 1};
    ThreadRegistry m_registry{m_allocator, "main"};
    test::TempDirectory m_directory;
    DiskFileSystem m_file_system{m_directory.path().c_str()};
    test::BundleWriter m_writer;
    std::vector<u64> m_names;
    std::unique_ptr<ResourceLoader> m_loader;
    std::unique_ptr<ResourceManager> m_manager;
    std::unique_ptr<BundleReader> m_bundle;
};

// Use one at a time: the destructor clears the log sink and does not restore an earlier one.
class LuaLogRecorder {
public:
    struct Message {
        LogLevel level;
        std::string category, text;
    };

    LuaLogRecorder() { set_log_sink(&LuaLogRecorder::record, this); }
    ~LuaLogRecorder() { set_log_sink(nullptr, nullptr); }

    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<std::string> texts(const char *category)
    {
        std::vector<std::string> out;
        // messages() takes the lock and returns a copy. Locking here as well would deadlock, since
        // std::mutex is not recursive.
        for (const Message &m : messages())
            if (m.category == category)
                out.push_back(m.text);
        return out;
    }

private:
    // Static because the sink is a plain function pointer; the recorder arrives as the user
    // pointer.
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        LuaLogRecorder &self = *static_cast<LuaLogRecorder *>(user);
        std::lock_guard<std::mutex> lock(self.m_mutex);
        // The texts are copied, so the caller's pointers need not outlive the call. Null becomes
        // an empty string, because std::string cannot be built from null.
        self.m_messages.push_back({level, category ? category : "", text ? text : ""});
    }

    std::mutex m_mutex;
    std::vector<Message> m_messages;
};

} // namespace ironfern::script_test
