// The process, build and time functions of the Application module: argv, ids, the exit code of quit, the time-step
// keywords and make_hash.
#include "application_module_fixture.h"
#include "foundation/property_blob.h"
#include "os/url_opener.h"
#include "plugin/application_c_api.h"
#include "support/temp_directory.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace ironfern::application_test {
namespace {

// MurmurHash64A as Austin Appleby published it, written out here so the engine's hash is checked against an
// independent copy.
u64 murmur64a_oracle(const void *key, int len, u64 seed)
{
    const u64 m = 0xc6a4a7935bd1e995ull;
    const int r = 47;
    u64 h = seed ^ (u64(len) * m);
    const u8 *data = static_cast<const u8 *>(key);
    // Rounds down to whole blocks of eight: 17 bytes give 16 here, two rounds of the loop, and
    // leave one byte for the switch.
    const u8 *end = data + (len / 8) * 8;
    for (; data != end; data += 8) {
        u64 k;
        // Copied because the key may not be aligned for a u64; the bytes are taken in the
        // machine's own order.
        std::memcpy(&k, data, 8);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    // Enters at the highest leftover byte and falls through to byte 0, so three bytes land at
    // shifts 16, 8 and 0. The multiply sits in case 1, which every non-empty tail reaches once; a
    // length divisible by 8 skips it.
    switch (len & 7) {
    case 7: h ^= u64(data[6]) << 48; [[fallthrough]];
    case 6: h ^= u64(data[5]) << 40; [[fallthrough]];
    case 5: h ^= u64(data[4]) << 32; [[fallthrough]];
    case 4: h ^= u64(data[3]) << 24; [[fallthrough]];
    case 3: h ^= u64(data[2]) << 16; [[fallthrough]];
    case 2: h ^= u64(data[1]) << 8; [[fallthrough]];
    case 1: h ^= u64(data[0]); h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

std::string hex(u64 h)
{
    // Sixteen digits and the NUL. Leading zeros are kept, so the text has the same width for every
    // hash.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)h);
    return text;
}

TEST(ApplicationModuleProcess, MakeHashChainsMurmurHash64AOverItsArguments)
{
    AppScript s;
    s.boot();
    const u64 ff = 0xff;
    const f64 one_and_half = 1.5;
    const u8 yes = 1, no = 0;
    // Works out the last case by hand: "z" is no hex digit, so its one character is hashed with
    // seed 0, the table adds nothing, and the double 2.0 is hashed with the first result as its
    // seed.
    u64 chained = murmur64a_oracle("z", 1, 0);
    const f64 two = 2.0;
    chained = murmur64a_oracle(&two, 8, chained);
    const u64 spelled = 0x0123456789abcdefull;
    struct Case {
        const char *arguments;
        std::string expected;
        const char *why;
    };
    const Case cases[] = {
        {"", "0000000000000000", "no argument"},
        {"'00ff'", hex(murmur64a_oracle(&ff, 8, 0)), "lower-case hex: the eight bytes of the number"},
        {"'0123456789abcdef'", hex(murmur64a_oracle(&spelled, 8, 0)), "sixteen digits"},
        {"'00FF'", hex(murmur64a_oracle("00FF", 4, 0)), "an upper-case digit: the characters"},
        {"'0123456789abcdef0'", hex(murmur64a_oracle("0123456789abcdef0", 17, 0)), "seventeen digits: characters"},
        {"''", hex(murmur64a_oracle("", 0, 0)), "the empty string: no bytes"},
        {"nil", hex(murmur64a_oracle("nil", 4, 0)), "nil: its text and NUL"},
        {"true, false", hex(murmur64a_oracle(&no, 1, murmur64a_oracle(&yes, 1, 0))), "booleans: one byte each"},
        {"1.5", hex(murmur64a_oracle(&one_and_half, 8, 0)), "a number: its double"},
        {"'z', {}, 2", hex(chained), "each hash seeds the next; a table is skipped"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(s.run(std::string("return Application.make_hash(") + c.arguments + ")"), c.expected) << c.why;
}

TEST(ApplicationModuleProcess, SetTimeStepPolicyReadsKeywordsWithTheirNumbers)
{
    AppScript s;
    s.boot();
    struct Case {
        const char *arguments;
        u32 fixed, fixed_rate, throttle;
        f32 jump;
        const char *why;
    };
    // Row two sets throttle to 45, then no_throttle puts it back to 0. In row four 'FIXED' does
    // not match 'fixed', so its 30 is skipped like any stray number and only the throttle is set.
    const Case cases[] = {
        {"'fixed', 30, 'throttle', 60", 1, 30, 60, 0.0f, "two keywords"},
        {"'throttle', 45, 'fixed', 30, 99, 'no_throttle'", 1, 30, 0, 0.0f, "extra numbers are skipped"},
        {"'jump', 0.5, 'variable'", 0, 0, 0, 0.5f, "a jump waits for the next step"},
        {"'FIXED', 30, 'sideways', 'throttle', 20", 0, 0, 20, 0.0f, "unknown keywords are ignored"},
        {"'system_step_range', 0, 0.1, 'fixed', 1", 1, 1, 0, 0.0f, "a range from 0 and a rate of 1 are steps"},
    };
    for (const Case &c : cases) {
        // The policy belongs to the application and outlives a call, so without this reset a case
        // would inherit the fields set by the one before it.
        s.app->time_step_policy() = TimeStepPolicy{};
        // An empty text means the call returned nothing and raised no error, since run() would put
        // an error's message here.
        ASSERT_EQ(s.run(std::string("Application.set_time_step_policy(") + c.arguments + ")"), "") << c.why;
        const TimeStepPolicy &policy = s.app->time_step_policy();
        EXPECT_EQ(policy.fixed, c.fixed) << c.why;
        EXPECT_EQ(policy.fixed_rate, c.fixed_rate) << c.why;
        EXPECT_EQ(policy.throttle, c.throttle) << c.why;
        EXPECT_EQ(policy.jump, c.jump) << c.why;
    }
    s.app->time_step_policy() = TimeStepPolicy{};
    // The later keyword wins: 5, 1, 0.25 are switched off by no_smoothing and then replaced by 7,
    // 2, 0.5, read as history frames, outliers and lerp.
    s.run("Application.set_time_step_policy('smoothing', 5, 1, 0.25, 'no_smoothing', 'smoothing', 7, 2, 0.5)");
    const TimeStepPolicy &policy = s.app->time_step_policy();
    EXPECT_TRUE(policy.smoothing);
    EXPECT_EQ(policy.history_frames, 7u);
    EXPECT_EQ(policy.outliers, 2u);
    EXPECT_EQ(policy.lerp, 0.5f);
}

// Numbers that would hand the game NaN, negative or zero steps on every frame after are the script's error, named
// by their keyword, and the call changes nothing (keywords before the refused one included).
TEST(ApplicationModuleProcess, SetTimeStepPolicyRefusesNumbersThatGiveNoUsableStep)
{
    AppScript s;
    s.boot();
    struct Case {
        const char *arguments, *keyword;
    };
    // In Lua 0/0 is NaN and 1/0 is infinity. The rows that begin with a valid 'throttle', 60 show
    // that a later refusal also drops what was accepted before it. A keyword with its number
    // missing is refused too, and so is a fixed rate of 0.5, below the 1 accepted in the test
    // above.
    const Case cases[] = {
        {"'system_step_range', 0/0, 0.1", "system_step_range"},
        {"'system_step_range', 0, 0/0", "system_step_range"},
        {"'system_step_range', -1, 0.1", "system_step_range"},
        {"'system_step_range', 0, -1", "system_step_range"},
        {"'system_step_range', 0, 0", "system_step_range"},
        {"'system_step_range', 0, 1/0", "system_step_range"},
        {"'throttle', 60, 'fixed', 0", "fixed"},
        {"'throttle', 60, 'fixed', 0/0", "fixed"},
        {"'throttle', 60, 'fixed', -5", "fixed"},
        {"'throttle', 60, 'fixed'", "fixed"},
        {"'throttle', 60, 'fixed', 0.5", "fixed"},
        {"'jump', 0/0", "jump"},
        {"'external_multiplier', -1/0", "external_multiplier"},
        {"'smoothing', 5, 1, 0/0", "smoothing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        s.app->time_step_policy() = TimeStepPolicy{};
        const std::string answer = s.run(std::string("Application.set_time_step_policy(") + c.arguments + ")");
        // Searched for and not compared whole, because run() puts "error: " in front and the rest
        // of the message is left open.
        EXPECT_NE(answer.find(std::string("Application.set_time_step_policy: \"") + c.keyword + "\""),
                  std::string::npos)
            << answer;
        // The policy was set to its defaults just before the call, so equality with a new one
        // shows that the refused call wrote none of these fields.
        const TimeStepPolicy fresh;
        const TimeStepPolicy &now = s.app->time_step_policy();
        EXPECT_TRUE(now.fixed == fresh.fixed && now.fixed_rate == fresh.fixed_rate && now.throttle == fresh.throttle &&
                    now.smoothing == fresh.smoothing && now.lerp == fresh.lerp && now.jump == fresh.jump &&
                    now.external_multiplier == fresh.external_multiplier && now.system_min == fresh.system_min &&
                    now.system_max == fresh.system_max)
            << "nothing changed";
        // Frames go on with finite, positive steps.
        for (int frame = 0; frame < 3; ++frame) {
            // Several frames are run because a bad number kept in the policy could show up after
            // the first step.
            const f32 step = s.app->time_step_policy().update(1.0f / 60.0f);
            EXPECT_TRUE(std::isfinite(step) && step > 0.0f) << step;
        }
    }
}

TEST(ApplicationModuleProcess, ArgvIsTheProcessOwnCommandLineAsSeparateResults)
{
    // Linux lists the running process's arguments here, each ended by a NUL, which gives the test
    // a source apart from the engine's.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> expected;
    // Steps from one NUL to the next. For "a", NUL, "bc", NUL it starts at 0 and 2 and stops at 5,
    // the size. It relies on the last argument having its NUL as well.
    for (size_t at = 0; at < raw.size(); at = raw.find('\0', at) + 1)
        expected.push_back(raw.c_str() + at);
    // expected[0] is read further down, so an empty list has to stop the test here.
    ASSERT_FALSE(expected.empty());

    AppScript s;
    s.boot();
    std::string joined;
    for (const std::string &argument : expected)
        joined += (joined.empty() ? "" : ",") + argument;
    EXPECT_EQ(s.run("return Application.argv()"), joined);

    // A buffer with room for the first argument only: one stored, the full size answered.
    const u32 needed = application_c_api_argv(nullptr, 0);
    // Each argument takes its characters, a NUL and an 8-byte pointer after the header, so "ab"
    // adds 2 + 1 + 8 = 11. A null buffer of size 0 only asks for this total.
    u32 expected_needed = sizeof(ApplicationArgv);
    for (const std::string &argument : expected)
        expected_needed += u32(argument.size()) + 1 + 8;
    EXPECT_EQ(needed, expected_needed);
    // Made of u64 so that the header and its pointers are aligned. Rounding up to whole words
    // leaves at most 7 spare bytes, too few for a second argument, which needs 9 even when empty.
    std::vector<u64> buffer((sizeof(ApplicationArgv) + expected[0].size() + 1 + 8 + 7) / 8);
    ApplicationArgv *head = reinterpret_cast<ApplicationArgv *>(buffer.data());
    // The answer is the full size even when not everything fits, so a caller compares it with the
    // buffer's size to learn that arguments were left out.
    EXPECT_EQ(application_c_api_argv(head, u32(buffer.size() * 8)), needed);
    EXPECT_EQ(head->count, 1u);
    EXPECT_EQ(std::string(head->arguments[0]), expected[0]);
    const char *begin = reinterpret_cast<const char *>(buffer.data());
    // With the next check this proves that the pointer leads into the caller's buffer, text and
    // NUL included, and not to storage kept elsewhere.
    EXPECT_GE(head->arguments[0], begin);
    EXPECT_LE(head->arguments[0] + expected[0].size() + 1, begin + buffer.size() * 8) << "inside the buffer";
}

TEST(ApplicationModuleProcess, BuildProcessAndTimeFacts)
{
    AppScript s;
    s.boot();
    // Scripts are told win32 although the test itself runs on Linux; the LINUX constant is only a
    // name to compare with.
    EXPECT_EQ(s.run("return Application.platform(), Application.source_platform(), Application.build(), "
                    "Application.WIN32, Application.LINUX"),
              "win32,win32,release,win32,linux");
    EXPECT_EQ(s.run("return #Application.build_identifier(), Application.build_identifier():match('^%x+$') ~= nil"),
              "40,true");
    EXPECT_EQ(s.run("return Application.process_id(), Application.session_id()"), std::to_string(getpid()) + ",0");
    // The total is cut to whole seconds, so the texts match only for a whole value, which Lua
    // prints without a fraction; no update() is called before this.
    EXPECT_EQ(s.run("return type(Application.sysinfo()), Application.time_since_launch()"),
              "string," + std::to_string(int(s.app->total_time())));
    // select counts the results, which tells a function that returns nothing from one that returns
    // nil.
    EXPECT_EQ(
        s.run("return select('#', Application.update_render_world(1, 2)), "
              "select('#', Application.restart_file_log()), select('#', Application.performance_hud_command('x'))"),
        "0,0,0");
}

TEST(ApplicationModuleProcess, ApplicationDataIsSharedScriptData)
{
    AppScript s;
    s.boot();
    // Data that was never set gives no result, so the count is 0 and not 1.
    EXPECT_EQ(s.run("Application.set_data('player', 'lives', 3) "
                    "return Application.get_data('player', 'lives'), Application.has_data('player'), "
                    "Application.has_data('enemy'), select('#', Application.get_data('enemy', 'lives'))"),
              "3,true,false,0");
    // Looks from the C++ side: the data is held by the Application, not just by the Lua state.
    EXPECT_GT(s.app->application_data().size(), 8u);
}

// Only web addresses reach the opener, each as its one argument, never through a shell.
TEST(ApplicationModuleProcess, OpenUrlInBrowserOpensOnlyWebAddressesAsOneArgument)
{
    test::TempDirectory directory;
    const std::string record = directory.path() + "/opened";
    const std::string opener = directory.path() + "/opener";
    {
        // The inner scope closes the file before it is run, as Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream script(opener);
        // Writes each argument in brackets on its own line. An address split at its space would
        // show as two lines, and one passed through a shell would lose the part after the
        // semicolon.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" << record << "'; done\n";
    }
    chmod(opener.c_str(), 0755);
    set_url_opener_program(opener.c_str());
    AppScript s;
    s.boot();
    // Only the https address gets through: the file scheme and the upper-case HTTP are turned
    // away. The nil comes last, so an error from it could not keep the other calls from running.
    s.run("Application.open_url_in_browser('file:///etc/passwd') Application.open_url_in_browser('HTTP://x') "
          "Application.open_url_in_browser('https://example.com/a b;touch gone') "
          "Application.open_url_in_browser(nil)");
    // The opener runs as a process of its own, so its record can be read only once it has ended.
    ASSERT_TRUE(wait_for_url_openers(60000));
    // Cleared so that no later test starts a script that disappears with the temporary directory.
    set_url_opener_program(nullptr);
    std::ifstream in(record);
    const std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(opened, "[https://example.com/a b;touch gone]\n");
}

// quit ends the run after the current frame with the code given, 0 without one; the process exits with it.
TEST(ApplicationModuleProcessDeathTest, QuitEndsTheProcessWithItsExitCode)
{
    // This style starts the test program afresh for the child in place of only forking it, which
    // matters when threads may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *call;
        int code;
    };
    const Case cases[] = {{"ironfern.Application.quit()", 0}, {"ironfern.Application.quit(3)", 3}};
    for (const Case &c : cases) {
        // The block runs in a child process, whose exit code and error output are then checked.
        // The limit of 10 frames ends the loop even if quit had no effect. The code is read before
        // the application is destroyed, and the application is destroyed by hand because std::exit
        // does not run the destructors of locals.
        EXPECT_EXIT(
            {
                AppScript s;
                s.boot("", (std::string("function init() end function update() ") + c.call +
                            " end function render() end function shutdown() end")
                               .c_str());
                i32 code = -1;
                for (u32 frame = 0; frame < 10 && s.app->update(); ++frame) {
                }
                code = s.app->exit_code();
                s.app.reset();
                std::exit(code);
            },
            ::testing::ExitedWithCode(c.code), "Lua signals application exit.*C API signals application exit.")
            << c.call;
    }
}

} // namespace
} // namespace ironfern::application_test
