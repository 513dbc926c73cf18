// The data tool's command line: what each command takes, the usage text, and one clear message per misuse.
// parse_command_line only reads the arguments (nothing is opened); every mistake it finds is written to stderr as
// "data_tool: <what was wrong>" followed by a pointer to --help, and the caller exits with USAGE_EXIT_CODE.
// Plain functions on the tool's only thread.
//   Command command;  if (!parse_command_line(argc, argv, command)) return USAGE_EXIT_CODE;
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ironfern::data_tool {

inline constexpr int USAGE_EXIT_CODE = 2;

enum class CommandKind { Help, BuildDatabase, BuildBundles, BuildMod, Inspect, Load };

struct Command {
    CommandKind kind = CommandKind::Help;
    std::string source;            // build: the source folder; inspect: the optional --source folder
    std::string output;            // build: the output folder (the mod file for --mod); inspect and load: the data
    std::string package;           // load: the package's name
    std::vector<std::string> mods; // build --database: the mods' source folders
    bool names = true;             // build --bundles: false with --no-names (a release build)
};

// The usage text, as --help prints it.
void print_usage(std::FILE *out);
// False, with the message written, on a misuse.
bool parse_command_line(int argc, char **argv, Command &out);
// Reports a misuse found after parsing (an output inside its source); answers USAGE_EXIT_CODE.
int report_misuse(const char *command, const std::string &what);

} // namespace ironfern::data_tool
