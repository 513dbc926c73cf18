// A pseudo-terminal for console tests: the test writes to the master side what a user would type and reads back
// what the program echoed, so the real termios and poll paths run without the test process's own terminal.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace ironfern::test {

class PseudoTerminal {
public:
    PseudoTerminal()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0)
            m_slave = ::open(ptsname(m_master), O_RDWR | O_NOCTTY);
    }
    ~PseudoTerminal()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
    }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    bool ok() const { return m_slave >= 0; }
    int slave() const { return m_slave; }
    // Echoes compared byte for byte need the terminal to leave output alone (no CR LF doubling).
    bool disable_output_processing()
    {
        struct termios mode;
        if (tcgetattr(m_slave, &mode) != 0)
            return false;
        mode.c_oflag &= ~tcflag_t(OPOST);
        return tcsetattr(m_slave, TCSANOW, &mode) == 0;
    }
    void type(const std::string &bytes) { ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // What the program wrote to the terminal since the last call.
    std::string output()
    {
        std::string text;
        char buffer[512];
        struct pollfd p {m_master, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(m_master, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            text.append(buffer, size_t(n));
        }
        return text;
    }

private:
    int m_master = -1;
    int m_slave = -1;
};

} // namespace ironfern::test
