// Records the engine's log messages for the lifetime of the object, so tests can check what was reported.
#pragma once

#include "foundation/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace ironfern::resource_test {

class LogRecorder {
public:
    struct Message {
        LogLevel level;
        std::string category, text;
    };

    LogRecorder() { set_log_sink(&LogRecorder::record, this); }
    ~LogRecorder() { set_log_sink(nullptr, nullptr); }

    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        LogRecorder &self = *static_cast<LogRecorder *>(user);
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_messages.push_back({level, category ? category : "", text ? text : ""});
    }

    std::mutex m_mutex;
    std::vector<Message> m_messages;
};

} // namespace ironfern::resource_test
