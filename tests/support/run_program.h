// Runs a program as a child process and collects what it printed and how it ended, for tests of the tools and the
// engine program. Output goes through files in the caller's folder, so nothing can block on a full pipe.
// Test thread only; a program that cannot start ends with exit code 127.
//   RunResult r = run_program({tool, "--help"}, dir.path());  EXPECT_EQ(r.exit_code, 0);
#pragma once

#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ironfern::test {

struct RunResult {
    int exit_code = -1; // -1 when the program was ended by a signal
    std::string out, err;
};

inline RunResult run_program(const std::vector<std::string> &arguments, const std::string &scratch_directory,
                             const std::string &working_directory = "")
{
    const std::string out_file = scratch_directory + "/.run_program.out";
    const std::string err_file = scratch_directory + "/.run_program.err";
    const pid_t child = fork();
    if (child == 0) {
        if (!freopen(out_file.c_str(), "w", stdout) || !freopen(err_file.c_str(), "w", stderr))
            _exit(127);
        if (!working_directory.empty() && chdir(working_directory.c_str()) != 0)
            _exit(127);
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    RunResult result;
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    auto slurp = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    result.out = slurp(out_file);
    result.err = slurp(err_file);
    unlink(out_file.c_str());
    unlink(err_file.c_str());
    return result;
}

} // namespace ironfern::test
