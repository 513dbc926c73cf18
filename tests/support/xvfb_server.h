// An X server of its own for a test: Xvfb on a display it picks itself, stopped with the object. Tests that need
// a real display start one and skip, with the reason, where none can run (no Xvfb installed, none starts).
// Test thread only.
//   XvfbServer server; std::string reason;
//   if (!server.start(reason)) GTEST_SKIP() << reason;
//   setenv("DISPLAY", server.display().c_str(), 1);
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ironfern::test {

inline bool on_path(const char *program)
{
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;
    ~XvfbServer() { stop(); }

    // Xvfb picks a free display itself and writes its number to a pipe once it accepts connections, so tests run
    // side by side (or beside another user's server) never share or race for a display.
    bool start(std::string &out_reason)
    {
        if (!on_path("Xvfb")) {
            out_reason = "Xvfb is not installed";
            return false;
        }
        int fds[2];
        if (pipe(fds) != 0) {
            out_reason = "no pipe for Xvfb's display number";
            return false;
        }
        const std::string write_fd = std::to_string(fds[1]);
        const char *argv[] = {"Xvfb", "-displayfd", write_fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                              nullptr};
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const bool spawned = posix_spawnp(&m_pid, "Xvfb", nullptr, nullptr, const_cast<char **>(argv), environ) == 0;
        close(fds[1]);
        if (!spawned) {
            m_pid = 0;
            close(fds[0]);
            out_reason = "Xvfb could not be started";
            return false;
        }
        std::string number;
        pollfd readable{fds[0], POLLIN, 0};
        while (poll(&readable, 1, 30000) == 1) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            stop();
            out_reason = "no X display could be started with Xvfb";
            return false;
        }
        m_display = ":" + number;
        return true;
    }
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
    }
    const std::string &display() const { return m_display; }

private:
    pid_t m_pid = 0;
    std::string m_display;
};

} // namespace ironfern::test
