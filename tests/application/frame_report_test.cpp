// The frame report's one line: milliseconds per frame and each part's share of the frame, wall and CPU time, and
// the game's waits within the rest; the renderer's world views run beside the main thread, so the rest never goes
// below zero; no frames, no line.
#include "application/frame_report.h"
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern::application_test {
namespace frame_report_test {

struct InfoLines {
    std::vector<std::string> lines;
    InfoLines() { set_log_sink(&record, this); }
    ~InfoLines() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel, const char *category, const char *text, void *user)
    {
        static_cast<InfoLines *>(user)->lines.push_back(std::string(category) + ": " + text);
    }
};

TEST(FrameReport, TheLineGivesMillisecondsPerFrameAndSharesWithTheRestNeverBelowZero)
{
    struct Case {
        FrameReport report;
        const char *line; // null: nothing logged
    } cases[] = {
        {{4, 0.04, 0.004, 0.002, 0.001, 0.0008},
         "Application: Frame report: 4 frames, 10.00 ms a frame: game 1.00 ms (10.0 %), render world 0.50 ms (5.0 %), "
         "device and the rest 8.50 ms (85.0 %), the game's calls in render fences and display "
         "changes 0.00 ms (0.0 %) of it; CPU time on their threads: game 0.25 ms (2.5 %), render world 0.20 ms (2.0 %)"},
        {{2, 0.01, 0.006, 0.006, 0.006, 0.004},
         "Application: Frame report: 2 frames, 5.00 ms a frame: game 3.00 ms (60.0 %), render world 3.00 ms (60.0 %), "
         "device and the rest 0.00 ms (0.0 %), the game's calls in render fences and display "
         "changes 0.00 ms (0.0 %) of it; CPU time on their threads: game 3.00 ms (60.0 %), render world 2.00 ms "
         "(40.0 %)"},
        {{5, 0.1, 0.005, 0.005, 0.004, 0.004, 0.03},
         "Application: Frame report: 5 frames, 20.00 ms a frame: game 1.00 ms (5.0 %), render world 1.00 ms (5.0 %), "
         "device and the rest 18.00 ms (90.0 %), the game's calls in render fences and display "
         "changes 6.00 ms (30.0 %) of it; CPU time on their threads: game 0.80 ms (4.0 %), render world 0.80 ms "
         "(4.0 %)"},
        {{0, 0.0, 0.0, 0.0, 0.0, 0.0}, nullptr},
    };
    for (const Case &c : cases) {
        InfoLines log;
        c.report.log();
        if (!c.line) {
            EXPECT_TRUE(log.lines.empty());
            continue;
        }
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], c.line);
    }
}

} // namespace frame_report_test
} // namespace ironfern::application_test
