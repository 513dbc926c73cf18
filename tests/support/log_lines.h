// Records the warnings and errors logged while it lives, as "category: text", for tests that check what was said.
// It takes the log's one sink on construction and gives it back on destruction, so only one lives at a time; the
// thread that logs must be the test's own (nothing is locked).
#pragma once

#include "foundation/log.h"

#include <string>
#include <vector>

namespace ironfern::test {

struct LogLines {
    std::vector<std::string> warnings;
    std::vector<std::string> errors;

    LogLines() { set_log_sink(&record, this); }
    ~LogLines() { set_log_sink(nullptr, nullptr); }
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;

    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        LogLines &log = *static_cast<LogLines *>(user);
        const std::string line = std::string(category) + ": " + text;
        if (level == LogLevel::Warning)
            log.warnings.push_back(line);
        else if (level == LogLevel::Error)
            log.errors.push_back(line);
    }
    void clear()
    {
        warnings.clear();
        errors.clear();
    }
};

} // namespace ironfern::test
