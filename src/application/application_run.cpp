#include "application/application_run.h"

#include "application/application.h"
#include "application/application_option_table.h"
#include "application/application_options.h"
#include "application/command_window.h"
#include "application/script_game.h"
#include "application/system_report.h"
#include "foundation/global_random_state.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/random_seed.h"
#include "foundation/static_allocator.h"
#include "foundation/temp_allocator.h"
#include "os/clock.h"
#include "platform/crash/crash_signals.h"
#include "platform/crash/fatal_message_box.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace ironfern {

volatile u8 hold_released = 0;

void command_line_arguments(i32 argc, char **argv, Array<DynamicString> &out_arguments)
{
    // Linux hands the arguments over as bytes already: they are taken as the UTF-8 they are meant to be.
    for (i32 i = 0; i < argc; ++i) {
        out_arguments.resize(out_arguments.size() + 1);
        if (argv[i] && argv[i][0])
            out_arguments[out_arguments.size() - 1].assign(argv[i]);
    }
}

void show_warning_box(const char *caption, const char *format, ...)
{
    va_list args;
    va_list copy;
    va_start(args, format);
    va_copy(copy, args);
    i32 length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    TempAllocator scratch;
    MemoryBlock block = scratch.allocate(u64(length > 0 ? length : 0) + 1, 4);
    char *text = static_cast<char *>(block.pointer);
    std::vsnprintf(text, u64(length > 0 ? length : 0) + 1, format, args);
    va_end(args);
    show_fatal_message_box(caption, text);
}

ImmediateResult run_immediate_options(const ApplicationOptions &options)
{
    create_system_report(options.core.rendering);
    seed_global_random_state(make_random_seed());

    if (options.help) {
        char text[16 * 1024];
        application_option_table_help(text, sizeof text);
        print_to_std_stream(1, "%s", text);
        return {true, 0};
    }
    if (options.version) {
        const char *revision = Application::source_revision();
        print_to_std_stream(1, "Version: %s\n", revision[0] ? revision : "Unknown");
        return {true, 0};
    }
    if (options.hold) {
        show_warning_box("Waiting for Debugger", "Attach to process %d then click OK to escape hold", i32(getpid()));
        while (hold_released == 0) {
            sleep_milliseconds(100);
            if (debugger_attached_signal_safe())
                break;
        }
    }
    if (options.run_unit_tests) {
        print_to_std_stream(1, "Engine not built with unit test support.\n");
        return {true, NO_UNIT_TESTS_EXIT_CODE};
    }
    return {false, 0};
}

i32 run_application_object(const ApplicationOptions &options, GameFactory game_factory)
{
    StaticAllocator &allocator = *application_static_allocator();
    Application *application = allocator.make_new<Application>(options, game_factory);
    i32 exit_code = application->run();
    allocator.make_delete(application);
    return exit_code;
}

i32 application_run(i32 argc, char **argv, GameFactory game_factory)
{
    Array<DynamicString> arguments(*default_allocator());
    command_line_arguments(argc, argv, arguments);
    // The options parser takes C strings and may rewrite them in place (single-dash options).
    Array<char *> argument_pointers(*default_allocator());
    for (u32 i = 0; i < arguments.size(); ++i)
        argument_pointers.push_back(const_cast<char *>(arguments[i].c_str()));

    i32 exit_code = 0;
    {
        ApplicationOptions options;
        parse_application_options(options, argument_pointers.size(), argument_pointers.data());
        create_command_window(options.window.console);
        // Linux timers already have fine resolution, and nothing puts the machine to sleep under a running
        // program the way an idle timer does elsewhere: no timer period to raise, no sleep to hold off.
        ImmediateResult immediate = run_immediate_options(options);
        if (immediate.stop) {
            exit_code = immediate.exit_code;
        } else {
            exit_code = run_application_object(options, game_factory);
        }
    }
    // The console is restored also when an immediate option stopped the run, so the terminal is left as found.
    destroy_command_window();
    argument_pointers.set_capacity(0);
    arguments.set_capacity(0);
    destroy_system_report();
    return exit_code;
}

Game *make_default_game(Allocator &allocator, Application &application)
{
    return allocator.make_new<ScriptGame>(application);
}

} // namespace ironfern
