// Finds the directories of the current project of a development toolchain, for an engine started with
// "--toolchain" DIRECTORY: the toolchain's "ToolChainConfiguration_1_9.config" names the projects and which one is
// current; from it come the data directory (and with "--bundle" the bundle directory), the source directory and the
// folders mapped into the project. Every string of the result is a copy in the cursor's arena. Start-up thread only.
// Without "--toolchain" the result is all zero; a configuration that cannot be read or names no usable project is
// logged under "ApplicationOptions" and also gives an all-zero result, so the engine falls back to its own search.
#pragma once

#include "application/argument_cursor.h"

namespace ironfern {

inline constexpr const char *TOOLCHAIN_CONFIGURATION_NAME = "ToolChainConfiguration_1_9.config";

struct ToolchainProject {
    char *data_dir = nullptr;
    char *bundle_dir = nullptr;
    char *source_dir = nullptr;
    u32 mapped_count = 0;
    char **mapped_names = nullptr; // parallel to mapped_paths
    char **mapped_paths = nullptr;
};

ToolchainProject toolchain_project_lookup(const ArgumentCursor &cursor);

} // namespace ironfern
