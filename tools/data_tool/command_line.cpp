/*
 * Turns the arguments into a Command: the first word picks a parser, which checks its own
 * arguments in order and stops at the first mistake. Refusals go through misuse, which writes the
 * message and answers false, so a parser can return it directly. Parsers fill the Command as they
 * go, so after a refusal it may be half set and only its contents after a true answer count. The
 * usage text is fixed except for the resource types, which print_usage appends from the shared
 * table.
 */
#include "command_line.h"

#include "foundation/types.h"
#include "known_resource_types.h"

#include <cstring>

namespace ironfern::data_tool {

namespace command_line_detail {

const char USAGE[] =
    "usage: data_tool build --database <source> <output> [<mod source>...]\n"
    "       data_tool build --bundles [--no-names] <source> <output>\n"
    "       data_tool build --mod <source> <output file>\n"
    "       data_tool inspect [--source <source>] <output>\n"
    "       data_tool load <output> <package>\n"
    "       data_tool --help\n"
    "\n"
    "build --database  a development database (exploded_database.db and data/) in <output>, for the engine's\n"
    "                  --data-dir; the resources of the mods named after it join the database\n"
    "build --bundles   one bundle per package in <output>, for the engine's --bundle-dir\n"
    "                  (both layouts get the names they hashed beside the data, id_names.txt, so that the\n"
    "                  engine's messages and inspect name resources; --no-names leaves them out, for release)\n"
    "build --mod       one mod bundle, the file a game finds in its \"mods\" folder\n"
    "inspect           lists the packages and resources of built data (a folder, or one mod bundle) and reads\n"
    "                  each back, naming ids from the names beside the data or from the --source folder\n"
    "load              loads one package of built data the way the engine does at start-up\n"
    "\n"
    "A game's source holds settings.ini, one \"<name>.package\" listing per package (a \"<name>.<type>\" per line)\n"
    "and one file per resource, \"<path>.<type>\". Every \".lua\" file is compiled, and a syntax error fails the\n"
    "build; \".render_config\" and \".strings\" files are config text (strings: language = { key = \"text\" });\n"
    "\".unit\" files are config text of scene-graph nodes (nodes = [{ name = \"root\" }, { name = \"lid\",\n"
    "parent = \"root\", position = [0, 1, 0] }]), script_data and bones (bones = [\"root\", \"lid\"], which make\n"
    "the resource \"<unit>.bones\"); \".level\" files place units (units = [{ unit = \"units/box\", name = \"box\",\n"
    "position = [1, 2, 3] }]) with object_sets, script_data and a level_unit; \".animation\" files are clips of a\n"
    "unit's bones (unit = \"units/box\", length = 2, bones = [{ name = \"lid\", position = [{ time = 1, value =\n"
    "[0, 2, 0] }] }], events = [{ time = 1, name = \"open\" }]), keys of position, rotation and scale by bone; a\n"
    "pose is position, rotation (quaternion) and scale, or pose = [16 numbers]; \".flow\" files are flow graphs\n"
    "(nodes = [{ name = \"a\", type = \"<type>\", inputs = { port = \"b.port\" } }], events = [{ from = \"a.out\",\n"
    "to = \"b.in\" }], externals = [{ event = \"open\", to = \"a.in\" }], outputs = [{ name = \"x\", from =\n"
    "\"a.port\" }]), which units and levels also hold under their flow key; errors name file, line and key;\n"
    "a mod's \"<name>.mod\" is its description; other files go in as they are. Files of a type the engine does\n"
    "not load are skipped with a warning. The output must not lie inside the source.\n"
    "Before writing, a build checks settings.ini's keys against the types the engine reads, that every package\n"
    "line names a file of the source, and that every level or script a package lists names, by a literal, only\n"
    "resources some package lists (World.load_level, World.spawn_unit, Unit.crossfade_animation, require):\n"
    "an error in the boot package, a warning elsewhere; a failed build writes nothing.\n"
    "Exit codes: 0 done, 1 bad source or data that does not read back, 2 a misuse of the command line.\n";

// Drops the exit code that report_misuse answers, since the parsers answer only true or false.
bool misuse(const char *command, const std::string &what)
{
    report_misuse(command, what);
    return false;
}

// Only two leading dashes make an option, so a path such as "-out" passes as an ordinary argument.
// The second character is read only after a first dash, so an empty argument ends the test at its
// terminator.
bool is_option(const char *argument)
{
    return argument[0] == '-' && argument[1] == '-';
}

bool parse_build(int argc, char **argv, Command &out)
{
    // The count includes the program and the command, so a layout is present from 3 up.
    if (argc < 3)
        return misuse("build", "name the layout: --database, --bundles or --mod");
    const char *layout = argv[2];
    if (std::strcmp(layout, "--database") == 0)
        out.kind = CommandKind::BuildDatabase;
    else if (std::strcmp(layout, "--bundles") == 0)
        out.kind = CommandKind::BuildBundles;
    else if (std::strcmp(layout, "--mod") == 0)
        out.kind = CommandKind::BuildMod;
    else if (is_option(layout))
        return misuse("build", "unknown option \"" + std::string(layout) + "\" (--database, --bundles or --mod)");
    else
        return misuse("build", "name the layout before the source: --database, --bundles or --mod");
    const std::string command = std::string("build ") + layout;
    const char *output_name = out.kind == CommandKind::BuildMod ? "<output file>" : "<output>";
    // Dropping the option by moving argv and argc one step lets the fixed indices below serve both
    // forms: for build --bundles --no-names src out, argc goes from 6 to 5 and src moves from
    // argv[4] to argv[3]. The layout was read before this and keeps its value.
    if (out.kind == CommandKind::BuildBundles && argc > 3 && std::strcmp(argv[3], "--no-names") == 0) {
        out.names = false;
        ++argv;
        --argc;
    }
    // Has to run before the counts are checked: in build --mod src --no-names the count is right,
    // and the option would be taken as the output file.
    for (int i = 3; i < argc; ++i)
        if (is_option(argv[i]))
            return misuse(command.c_str(), "unknown option \"" + std::string(argv[i]) + "\"" +
                                               (std::strcmp(argv[i], "--no-names") == 0
                                                    ? " here (only build --bundles takes it, before the source)"
                                                    : ""));
    if (argc < 4)
        return misuse(command.c_str(), std::string("missing <source> and ") + output_name);
    if (argc < 5)
        return misuse(command.c_str(), std::string("missing ") + output_name + " after the source");
    if (argc > 5 && out.kind != CommandKind::BuildDatabase)
        return misuse(command.c_str(),
                      "unexpected argument \"" + std::string(argv[5]) + "\" (only build --database takes mod sources)");
    out.source = argv[3];
    out.output = argv[4];
    // With exactly a source and an output, argc is 5 and the range is empty. Only the database
    // layout gets here with more, so the other layouts leave mods empty.
    out.mods.assign(argv + 5, argv + argc);
    return true;
}

bool parse_inspect(int argc, char **argv, Command &out)
{
    out.kind = CommandKind::Inspect;
    int i = 2;
    // The option is recognised only before the output; in inspect out --source src it is refused
    // below as an unexpected argument.
    if (i < argc && std::strcmp(argv[i], "--source") == 0) {
        // Another option in the folder's place counts as a missing folder, so it is not swallowed
        // as the value.
        if (i + 1 >= argc || is_option(argv[i + 1]))
            return misuse("inspect", "--source needs the source folder");
        out.source = argv[i + 1];
        i += 2;
    }
    // From here i stands at the output in both forms, argv[2] without a source folder and argv[4]
    // with one.
    if (i < argc && is_option(argv[i]))
        return misuse("inspect", "unknown option \"" + std::string(argv[i]) + "\" (only --source)");
    if (i >= argc)
        return misuse("inspect", "missing <output>, the built data to inspect");
    if (i + 1 < argc)
        return misuse("inspect", "unexpected argument \"" + std::string(argv[i + 1]) + "\"");
    out.output = argv[i];
    return true;
}

bool parse_load(int argc, char **argv, Command &out)
{
    out.kind = CommandKind::Load;
    // Options are looked for before the counts, so load --x is told about the unknown option and
    // not about a missing package.
    for (int i = 2; i < argc; ++i)
        if (is_option(argv[i]))
            return misuse("load", "unknown option \"" + std::string(argv[i]) + "\"");
    if (argc < 3)
        return misuse("load", "missing <output> and <package>");
    if (argc < 4)
        return misuse("load", "missing <package> after the output");
    if (argc > 4)
        return misuse("load", "unexpected argument \"" + std::string(argv[4]) + "\"");
    out.output = argv[2];
    out.package = argv[3];
    return true;
}

} // namespace command_line_detail

void print_usage(std::FILE *out)
{
    std::fputs(command_line_detail::USAGE, out);
    std::fputs("Resource types:", out);
    // The length of the heading just written, which shares its line with the first names.
    u32 column = 15;
    // The table ends with a null pointer, so a list without one would be read past its end.
    for (const char *const *type = ENGINE_RESOURCE_TYPES; *type; ++type) {
        // The extra one is the space printed before the name.
        const u32 width = u32(std::strlen(*type)) + 1;
        // At column 110 a name of five letters still fits, ending at 116, while one of six would
        // reach 117 and starts a new line.
        if (column + width > 116) {
            std::fputs("\n", out);
            column = 0;
        }
        std::fprintf(out, " %s", *type);
        column += width;
    }
    std::fputs("\n", out);
}

int report_misuse(const char *command, const std::string &what)
{
    // An empty command leaves out the space too, giving "data_tool: " where a named one gives
    // "data_tool load: ".
    std::fprintf(stderr, "data_tool%s%s: %s\nrun \"data_tool --help\" for the usage\n", *command ? " " : "", command,
                 what.c_str());
    return USAGE_EXIT_CODE;
}

bool parse_command_line(int argc, char **argv, Command &out)
{
    using namespace command_line_detail;
    // Clears what an earlier parse left, as the parsers set only the fields their command uses.
    out = Command();
    if (argc < 2)
        return misuse("", "no command given (build, inspect or load)");
    const char *command = argv[1];
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 || std::strcmp(command, "help") == 0) {
        out.kind = CommandKind::Help;
        return true;
    }
    // Looked for ahead of the parsers, which would refuse it as an unknown option. It wins over
    // other mistakes, even an unknown command, but only in its long form: "-h" after a command is
    // an ordinary argument.
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0) {
            out.kind = CommandKind::Help;
            return true;
        }
    if (std::strcmp(command, "build") == 0)
        return parse_build(argc, argv, out);
    if (std::strcmp(command, "inspect") == 0)
        return parse_inspect(argc, argv, out);
    if (std::strcmp(command, "load") == 0)
        return parse_load(argc, argv, out);
    return misuse("", "unknown command \"" + std::string(command) + "\" (build, inspect or load)");
}

} // namespace ironfern::data_tool
