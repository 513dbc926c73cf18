// A fresh directory under $TMPDIR (or /tmp) for one test, removed with everything in it when the object goes.
// Helpers write and read whole files by path relative to it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace ironfern::test {

inline std::string temp_base()
{
    const char *base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// A death test's child runs the fixture again and dies without its destructors, so its directories are named after
// the parent process, which removes them when it exits normally.
inline bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

inline std::string child_directory_prefix(long parent) { return "ironfern-test-child-" + std::to_string(parent) + "-"; }

struct ChildDirectorySweep {
    ~ChildDirectorySweep()
    {
        if (in_death_test_child())
            return;
        const std::string prefix = child_directory_prefix(long(getpid()));
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(temp_base(), error)) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                std::filesystem::remove_all(entry.path(), error);
        }
    }
};
inline ChildDirectorySweep child_directory_sweep;

class TempDirectory {
public:
    TempDirectory()
    {
        const std::string name =
            in_death_test_child() ? child_directory_prefix(long(getppid())) : std::string("ironfern-test-");
        std::string pattern = temp_base() + "/" + name + "XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        const char *made = mkdtemp(buffer.data());
        EXPECT_NE(made, nullptr) << "mkdtemp failed for " << pattern;
        m_path = made ? made : "";
    }
    ~TempDirectory()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    TempDirectory(const TempDirectory &) = delete;
    TempDirectory &operator=(const TempDirectory &) = delete;

    const std::string &path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }

    void write(const std::string &name, const std::string &bytes) const
    {
        std::ofstream out(*this / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    std::string read(const std::string &name) const
    {
        std::ifstream in(*this / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void make_directory(const std::string &name) const { std::filesystem::create_directories(*this / name); }
    bool exists(const std::string &name) const { return std::filesystem::exists(*this / name); }

private:
    std::string m_path;
};

// Bytes that differ at every offset within a long period, so a misplaced chunk is always seen.
inline std::string patterned_bytes(std::size_t n, std::uint32_t seed = 1)
{
    std::string bytes(n, '\0');
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

} // namespace ironfern::test
