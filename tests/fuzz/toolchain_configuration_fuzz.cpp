// The toolchain configuration ("ToolChainConfiguration_1_9.config") read for "--toolchain": the input is the
// file's text. Whatever it names, the result's strings must be readable to their ends and its lists as long as
// their count.
#include "application/application_options.h"
#include "application/argument_cursor.h"
#include "application/toolchain_project.h"
#include "fuzz_target.h"

#include <cstring>
#include <string>

IRONFERN_FUZZ_TARGET(toolchain_configuration)
{
    using namespace ironfern;
    constexpr const char *NAME = "toolchain_configuration";
    const std::string file = std::string("settings/") + TOOLCHAIN_CONFIGURATION_NAME;
    fuzz::write_scratch_file(file.c_str(), data, size);
    std::string program = "ironfern", option = "--toolchain", folder = fuzz::scratch_directory(), bundle = "--bundle";
    char *arguments[] = {program.data(), option.data(), folder.data(), bundle.data()};
    ApplicationOptions options;
    ArgumentCursor cursor = make_argument_cursor(arguments, 4, options.arena);
    ToolchainProject project = toolchain_project_lookup(cursor);
    size_t touched = 0;
    for (const char *s : {project.data_dir, project.bundle_dir, project.source_dir})
        touched += s ? std::strlen(s) : 0;
    FUZZ_CHECK(NAME, project.mapped_count == 0 || (project.mapped_names && project.mapped_paths));
    for (u32 i = 0; i < project.mapped_count; ++i)
        touched += std::strlen(project.mapped_names[i]) + std::strlen(project.mapped_paths[i]);
    // A project found gives both directories.
    FUZZ_CHECK(NAME, (project.data_dir == nullptr) == (project.source_dir == nullptr));
    (void)touched;
}
