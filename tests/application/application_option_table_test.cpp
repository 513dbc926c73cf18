#include "application/application_option_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace ironfern::application_test {
namespace {

std::string read_source_file(const std::string &relative)
{
    std::ifstream in(std::string(IRONFERN_SOURCE_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in) << relative;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> table_names()
{
    std::set<std::string> names;
    for (const ApplicationOptionDoc *option = APPLICATION_OPTION_TABLE; option->name; ++option) {
        if (!option->argument)
            continue; // a group's heading
        EXPECT_TRUE(names.insert(option->name).second) << option->name << " is in the table twice";
        EXPECT_STRNE(option->summary, "") << option->name;
    }
    return names;
}

// Every option name the parser looks up (a "--name" text in the files that read options) is in the table, and the
// table names nothing else: a new option cannot go undocumented, a removed one cannot stay documented.
TEST(ApplicationOptionTable, NamesExactlyTheOptionsTheParserReads)
{
    std::set<std::string> read;
    auto option_character = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    for (const char *file : {"src/application/application_options.cpp", "src/application/toolchain_project.cpp"}) {
        const std::string text = read_source_file(file);
        for (size_t at = text.find("\"--"); at != std::string::npos; at = text.find("\"--", at + 1)) {
            size_t end = at + 3;
            while (end < text.size() && option_character(text[end]))
                ++end;
            if (end < text.size() && text[end] == '"' && end > at + 3)
                read.insert(text.substr(at + 1, end - at - 1));
        }
    }
    EXPECT_GT(read.size(), 50u);
    EXPECT_EQ(table_names(), read);
}

// docs/command-line.md holds the table's rows as they are generated; when they differ, the message is the block to
// paste.
TEST(ApplicationOptionTable, TheDocumentHoldsTheGeneratedTable)
{
    std::vector<char> buffer(64 * 1024);
    const u32 length = application_option_table_markdown(buffer.data(), u32(buffer.size()));
    ASSERT_LT(length + 1, buffer.size());
    const std::string rows(buffer.data(), length);
    const std::string document = read_source_file("docs/command-line.md");
    const std::string begin = "<!-- generated from the option table: src/application/application_option_table.cpp -->\n"
                              "| option | what it does |\n|---|---|\n";
    const size_t start = document.find(begin);
    const size_t end = document.find("<!-- end of the generated table -->");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(document.substr(start + begin.size(), end - start - begin.size()), rows)
        << "docs/command-line.md is out of date; its table should read:\n"
        << rows;
}

TEST(ApplicationOptionTable, MarkdownIsCutCleanlyWhenTheBufferIsShort)
{
    char small[40];
    const u32 length = application_option_table_markdown(small, sizeof small);
    EXPECT_EQ(length, sizeof small - 1);
    EXPECT_EQ(small[length], '\0');
}

} // namespace
} // namespace ironfern::application_test
