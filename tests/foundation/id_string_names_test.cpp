#include "foundation/id_string.h"
#include "foundation/id_string_names.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

class IdStringNamesTest : public ::testing::Test {
protected:
    ~IdStringNamesTest() override { clear_id_string_names(); }
    u32 add(const std::string &text) { return register_id_string_names(text.data(), text.size(), m_allocator); }
    test::TestAllocator m_allocator{"id string names test"};
};

// Stored names print as themselves, in both widths; other ids keep their hash; clearing forgets them all.
TEST_F(IdStringNamesTest, StoredNamesPrintAsTextAndOthersAsHashes)
{
    EXPECT_EQ(add("boot\nunits/box\r\nlid\n"), 3u);
    EXPECT_STREQ(format_id64(IdString64("units/box")), "units/box");
    EXPECT_STREQ(format_id32(IdString32("boot")), "boot");
    EXPECT_STREQ(format_id64(IdString64("lid")), "lid");
    char hashed[32];
    std::snprintf(hashed, sizeof hashed, "#ID[%016llx]", (unsigned long long)IdString64("unknown").id);
    EXPECT_STREQ(format_id64(IdString64("unknown")), hashed);
    clear_id_string_names();
    EXPECT_EQ(std::string(format_id64(IdString64("units/box"))).rfind("#ID[", 0), 0u);
    EXPECT_EQ(id_string32_name(IdString32("boot").id), nullptr);
}

// Lines that cannot be names are skipped, the rest kept: empty lines, control characters, a last line without its
// newline, a line over the limit; a name seen twice (in one text or two) counts once and keeps its first text.
TEST_F(IdStringNamesTest, OnlyLinesThatCanBeNamesAreStored)
{
    const std::string too_long(ID_STRING_NAME_MAX + 1, 'x');
    const std::string limit(ID_STRING_NAME_MAX, 'y');
    EXPECT_EQ(add("\n\nbad\tname\nbe\x01l\n" + too_long + "\n" + limit + "\nlast"), 2u);
    EXPECT_STREQ(id_string64_name(IdString64(limit.c_str()).id), limit.c_str());
    EXPECT_STREQ(id_string64_name(IdString64("last").id), "last");
    EXPECT_EQ(id_string64_name(IdString64("bad\tname").id), nullptr);
    EXPECT_EQ(id_string64_name(IdString64(too_long.c_str()).id), nullptr);
    EXPECT_EQ(add("last\nlast\nnew\n"), 1u);
    EXPECT_STREQ(id_string64_name(IdString64("new").id), "new");
    EXPECT_EQ(add(""), 0u);
    EXPECT_EQ(register_id_string_names(nullptr, 10, m_allocator), 0u);
}

// Readers on other threads see either no name or the whole name while the main thread registers more.
TEST_F(IdStringNamesTest, OtherThreadsReadWhileNamesAreRegistered)
{
    std::atomic<bool> stop{false};
    std::atomic<u32> torn{0};
    std::thread reader([&] {
        const IdString64 id("units/box");
        while (!stop.load()) {
            const char *text = format_id64(id);
            if (std::string(text) != "units/box" && std::string(text).rfind("#ID[", 0) != 0)
                ++torn;
        }
    });
    for (int i = 0; i < 50; ++i)
        add("n" + std::to_string(i) + "\nunits/box\n");
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_STREQ(format_id64(IdString64("units/box")), "units/box");
}

} // namespace
} // namespace ironfern
