// A fresh directory under $TMPDIR (or /tmp) for one test, removed with everything in it when the object goes.
// Helpers write and read whole files by path relative to it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern::test {

class TempDirectory {
public:
    TempDirectory()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/ironfern-test-XXXXXX";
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
