#include "os/url_opener.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ironfern {
namespace url_opener_test {

constexpr std::uint32_t WAIT_LIMIT_MS = 60000; // generous: only a broken opener takes this long

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A stub "xdg-open" first on PATH that writes its argument count and each argument (in brackets) to a file, so the
// test sees exactly what the opener received.
class UrlOpener : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ironfern_url_opener_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_record = m_dir + "/arguments";
        write_stub(m_dir + "/xdg-open");
        const char *path = std::getenv("PATH");
        m_old_path = path ? path : "";
        setenv("PATH", (m_dir + ":" + m_old_path).c_str(), 1);
    }

    void TearDown() override
    {
        EXPECT_TRUE(wait_for_url_openers(WAIT_LIMIT_MS));
        set_url_opener_program(nullptr);
        setenv("PATH", m_old_path.c_str(), 1);
        std::remove(m_record.c_str());
        std::remove((m_dir + "/xdg-open").c_str());
        std::remove((m_dir + "/other-opener").c_str());
        rmdir(m_dir.c_str());
    }

    void write_stub(const std::string &path)
    {
        std::ofstream script(path);
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$#\" > '" << m_record << "'\n"
               << "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" << m_record << "'; done\n";
        script.close();
        chmod(path.c_str(), 0755);
    }

    bool opener_ran() { return access(m_record.c_str(), F_OK) == 0; }

    std::string m_dir, m_record, m_old_path;
};

TEST_F(UrlOpener, WebAddressReachesTheOpenerAsOneUntouchedArgument)
{
    // Spaces, quotes and shell syntax would split or run something if a shell were involved.
    const char *url = "https://example.com/a b?q='x'&r=\"y\";$(touch /tmp/ironfern_pwned)`id`|*";
    ASSERT_TRUE(open_url(url));
    ASSERT_TRUE(wait_for_url_openers(WAIT_LIMIT_MS));
    EXPECT_EQ(read_file(m_record), std::string("1\n[") + url + "]\n");
    EXPECT_NE(access("/tmp/ironfern_pwned", F_OK), 0);

    ASSERT_TRUE(open_url("http://localhost:8080/"));
    ASSERT_TRUE(wait_for_url_openers(WAIT_LIMIT_MS));
    EXPECT_EQ(read_file(m_record), "1\n[http://localhost:8080/]\n");
}

TEST_F(UrlOpener, OtherTextsAreRefusedWithoutStartingAnything)
{
    const char *refused[] = {
        "ftp://example.com/file",       // another scheme
        "HTTP://example.com/",          // the scheme must be lower-case
        "Https://example.com/",         // likewise
        "http:/example.com",            // one slash short
        "file:///etc/passwd",           // local files are not web addresses
        "javascript:alert(1)",          // nor is script
        " https://example.com/",        // leading space
        "-https://example.com/",        // would read as an option to the opener
        "https://example.com/\nrm -rf", // control characters never belong in an address
        "",                             // empty
    };
    for (const char *text : refused)
        EXPECT_FALSE(open_url(text)) << text;
    EXPECT_FALSE(open_url(nullptr));
    ASSERT_TRUE(wait_for_url_openers(WAIT_LIMIT_MS));
    EXPECT_FALSE(opener_ran());
}

TEST_F(UrlOpener, ProgramCanBeReplacedAndAMissingOneIsReported)
{
    write_stub(m_dir + "/other-opener");
    set_url_opener_program("other-opener");
    ASSERT_TRUE(open_url("https://example.com/other"));
    ASSERT_TRUE(wait_for_url_openers(WAIT_LIMIT_MS));
    EXPECT_EQ(read_file(m_record), "1\n[https://example.com/other]\n");

    set_url_opener_program("ironfern-no-such-opener");
    EXPECT_FALSE(open_url("https://example.com/"));
    EXPECT_TRUE(wait_for_url_openers(0)); // a failed start leaves nothing to wait for
}

} // namespace url_opener_test
} // namespace ironfern
