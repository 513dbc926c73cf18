// The process's run: turns the command line into ApplicationOptions, sets up the console (CommandWindow), builds
// the system report and the random seed, answers the options that end the run at once ("--version", "--hold",
// "--run-unit-tests"), and otherwise builds, runs and destroys the one Application. Linux has no system timer
// period and no sleep hold to change, so those two steps do nothing here. Main thread, between memory start-up
// and shutdown; the answer is the process exit code.
//   memory_startup();  i32 code = application_run(argc, argv, make_default_game);  memory_shutdown();
#pragma once

#include "application/game.h"
#include "foundation/dynamic_string.h"

namespace ironfern {

class ApplicationOptions;

struct ImmediateResult {
    bool stop;
    i32 exit_code;
};

// What "--run-unit-tests" answers: this engine has no built-in unit tests.
inline constexpr i32 NO_UNIT_TESTS_EXIT_CODE = -1;

// The "--hold" wait also ends when this becomes non-zero; nothing in the engine writes it (a debugger may).
extern volatile u8 hold_released;

// Appends one UTF-8 string per argument (argument 0 is the program path); an empty argument is an empty string.
void command_line_arguments(i32 argc, char **argv, Array<DynamicString> &out_arguments);

ImmediateResult run_immediate_options(const ApplicationOptions &options);
// Builds the Application from application_static_allocator, runs it, destroys it; its exit code.
i32 run_application_object(const ApplicationOptions &options, GameFactory game_factory);
i32 application_run(i32 argc, char **argv, GameFactory game_factory);

// The caption and the printf-style text in a warning box (standard error, and a dialog where one can be shown);
// returns when it is closed.
void show_warning_box(const char *caption, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The game the engine runs by default.
Game *make_default_game(Allocator &allocator, Application &application);

} // namespace ironfern
