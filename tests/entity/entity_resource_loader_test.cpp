/*
 * Feeds entity resources built in memory through the loader and checks what comes back. A sound
 * resource yields an allocated block that the caller frees, while a damaged or truncated one
 * yields null and one log line. The allocator's live block count at the end shows that the failed
 * loads leave nothing behind.
 */
#include "entity/entity_resource_loader.h"

#include "entity/data_component.h"
#include "foundation/log.h"
#include "resource/memory_input_stream.h"
#include "resource/shared_ref.h"
#include "resource/stream_reader.h"
#include "support/test_allocator.h"
#include "writers/entity_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern {
namespace {

// Wraps the bytes in a stream and a reader, as the loader expects. A non-null result belongs to
// the caller, who returns it to the same allocator. The id 0x1234 is what the log line of a failed
// load must show.
void *load(const std::vector<u8> &bytes, Allocator &allocator)
{
    SharedRef<InputStream> memory =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, memory);
    return load_entity_resource(nullptr, 0x1234, reader, allocator, nullptr);
}

TEST(EntityResourceLoader, AGoodResourceLoadsAndADamagedOneFailsWithItsName)
{
    test::TestAllocator allocator("entity_resources");
    test::EntityWriter w;
    w.entity();
    w.entity(0);
    // The instance sits on entity 1, the child of entity 0, with guid 5 and id 2.
    w.component(DataComponent::TYPE)
        .instance(1, 5, 2)
        .data(test::data_instance({3}, test::PropertyBlockWriter().text(1, "x").bytes()));
    std::vector<u8> bytes = w.bytes();
    void *loaded = load(bytes, allocator);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(entity_resource_extent(loaded), bytes.size());
    allocator.deallocate(loaded);

    std::vector<std::string> lines;
    set_log_sink([](LogLevel, const char *, const char *text,
                    void *user) { static_cast<std::vector<std::string> *>(user)->push_back(text); },
                 &lines);
    // The property block inside the data record claims more bytes than the record has.
    bytes[bytes.size() - 32] = 0xff; // the block (the last 32 bytes) begins with its size
    std::vector<u8> cut(bytes.begin(), bytes.begin() + 20);
    EXPECT_EQ(load(bytes, allocator), nullptr);
    EXPECT_EQ(load(cut, allocator), nullptr);
    set_log_sink(nullptr, nullptr);
    // One line for each failed load, in the order of the calls: first the damaged block, then the
    // 20-byte cut.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("#ID[0000000000001234]"), std::string::npos);
    EXPECT_NE(lines[1].find("shorter than its header"), std::string::npos);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

} // namespace
} // namespace ironfern
