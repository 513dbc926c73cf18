/*
 * Runs clip bytes through the validity check and the loader built on the same format. Clips are
 * written from descriptions and damaged either in the description or in the finished bytes, and
 * the check has to refuse each damaged one. The last test goes through the loader, which hands
 * back the accepted bytes unchanged in memory of the given allocator, and null for a refused clip.
 */
#include "animation/animation_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "support/log_lines.h"
#include "support/test_allocator.h"
#include "writers/animation_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace ironfern {
namespace {

using test::AnimationClipDesc;
using test::AnimationRecordDesc;

// Two bones (the first with compressed initial values) and one curve; the stream holds every kind of record, a
// compressed key through the bone extension included.
AnimationClipDesc every_record_clip()
{
    // With 1030 bones, index 1029 is the last valid one, so the compressed keys below can use
    // indices above 1024 and still be accepted.
    AnimationClipDesc d = test::animation_clip(1030, 1.0f);
    d.bones[0] = {{1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}, true, true, true};
    d.curve_keys = {4};
    d.events = {{0.5f, 9}};
    d.position_keys = {{0, 0.5f, {1, 0, 0}, true}, {1029, 0.5f, {1, 0, 0}, true}, {1, 0.5f, {1, 0, 0}, false}};
    d.rotation_keys = {{1025, 0.5f, {0, 0, 0, 1}, true}, {2, 0.5f, {0, 0, 0, 1}, false}};
    d.scale_keys = {{3, 0.5f, {2, 2, 2}, true}, {4, 0.5f, {2, 2, 2}, false}};
    d.curve_key_values = {{0, 0.5f, 1.0f}};
    return d;
}

bool check(const std::vector<u8> &bytes, const char *name = "clip")
{
    return check_animation_resource(bytes.data(), bytes.size(), name);
}

TEST(AnimationResourceCheck, AcceptsEveryRecordKindAndRefusesEveryTruncation)
{
    const std::vector<u8> bytes = test::write_animation_clip(every_record_clip());
    ASSERT_TRUE(check(bytes));
    test::LogLines log;
    // n stays below the full size, so each proper prefix is tried, the empty one included; one
    // error per refusal gives the log as many entries as the clip has bytes.
    for (size_t n = 0; n < bytes.size(); ++n)
        ASSERT_FALSE(check_animation_resource(bytes.data(), n, "cut")) << n;
    ASSERT_EQ(log.errors.size(), bytes.size());
    EXPECT_NE(log.errors.back().find("Animation: Animation `cut` refused"), std::string::npos);
}

TEST(AnimationResourceCheck, RefusesIndicesRotationsAndHeadersTheDecoderCannotUse)
{
    using R = AnimationRecordDesc;
    auto record = [](u16 kind, u32 index) {
        R r;
        r.kind = kind;
        r.index = index;
        return r;
    };
    // Three components of -0.75 have squares of 0.5625 each, 1.6875 in sum, and 1 - 1.6875 =
    // -0.6875 leaves no real fourth component.
    R bad_packed = record(R::COMPRESSED_ROTATION, 0);
    bad_packed.raw_payload = true;
    bad_packed.packed = 0; // three times -0.75: the square root's argument is negative
    const R end;
    struct Case {
        const char *what;
        std::function<void(AnimationClipDesc &)> change;
    };
    const Case cases[] = {
        {"compressed bone", [&](AnimationClipDesc &d) { d.records = {record(R::COMPRESSED_POSITION, 2), end}; }},
        {"extended bone", [&](AnimationClipDesc &d) { d.records = {record(R::COMPRESSED_SCALE, 0xffffffffu), end}; }},
        {"raw bone", [&](AnimationClipDesc &d) { d.records = {record(R::RAW_ROTATION, 2), end}; }},
        {"curve index", [&](AnimationClipDesc &d) { d.records = {record(R::CURVE, 1), end}; }},
        {"packed rotation key", [&](AnimationClipDesc &d) { d.records = {bad_packed, end}; }},
        {"no end record", [&](AnimationClipDesc &d) { d.records = {record(R::EVENT, 1)}; }},
        {"negative length", [](AnimationClipDesc &d) { d.length = -1.0f; }},
        {"NaN length", [](AnimationClipDesc &d) { d.length = std::nanf(""); }},
        {"block offset", [](AnimationClipDesc &d) { d.block_offset = 100000; }},
    };
    test::LogLines log;
    for (const Case &c : cases) {
        // Two bones and one curve make bone 2 and curve 1 the first indices out of range; a fresh
        // clip per case keeps the changes apart.
        AnimationClipDesc d = test::animation_clip(2, 1.0f);
        d.curve_keys = {1};
        c.change(d);
        EXPECT_FALSE(check(test::write_animation_clip(d))) << c.what;
    }
    // Counts beyond what the data holds.
    for (u32 offset : {AnimationResource::BONE_COUNT_OFFSET, AnimationResource::CURVE_COUNT_OFFSET,
                       AnimationResource::EVENT_COUNT_OFFSET}) {
        std::vector<u8> bytes = test::write_animation_clip(test::animation_clip(2, 1.0f));
        const u32 huge = 0x7fffffffu;
        // Written over the finished bytes, so the header claims 0x7fffffff entries while the data
        // is still that of a two-bone clip.
        std::memcpy(bytes.data() + offset, &huge, 4);
        EXPECT_FALSE(check(bytes)) << offset;
    }
    // An initial packed rotation that does not decode.
    AnimationClipDesc d = test::animation_clip(1, 1.0f);
    d.bones[0].packed_rotation = true;
    std::vector<u8> bytes = test::write_animation_clip(d);
    const u32 zero = 0;
    // Byte 48 is where the first bone's packed rotation starts; four zero bytes are the same
    // undecodable value as in the packed rotation key case above.
    std::memcpy(bytes.data() + 32 + 2 + 2 + 12, &zero, 4);
    EXPECT_FALSE(check(bytes));
}

TEST(AnimationResourceCheck, TheLoadKeepsTheBytesOfAnAcceptedClipAndNothingOfARefusedOne)
{
    test::TestAllocator allocator;
    test::LogLines log;
    const std::vector<u8> good = test::write_animation_clip(every_record_clip());
    // One byte short, which the truncation test above shows is enough for a refusal.
    const std::vector<u8> bad(good.begin(), good.end() - 1);
    for (const std::vector<u8> *bytes : {&good, &bad}) {
        void *loaded = nullptr;
        {
            // Reader and stream end with this block, so a loaded clip is compared after both are
            // gone and cannot lean on them.
            SharedRef<InputStream> memory = SharedRef<InputStream>::adopt(
                allocator.make_new<MemoryInputStream>(bytes->data(), bytes->size()), allocator);
            StreamReader reader(allocator, memory);
            loaded = load_animation_resource(nullptr, 0x5a, reader, allocator, nullptr);
        }
        if (bytes == &good) {
            ASSERT_NE(loaded, nullptr);
            EXPECT_EQ(std::memcmp(loaded, good.data(), good.size()), 0);
            // The caller owns a loaded clip; the count of 0 live blocks at the end shows that this
            // one call frees all of it.
            allocator.deallocate(loaded);
        } else {
            EXPECT_EQ(loaded, nullptr);
        }
    }
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_NE(log.errors[0].find("Animation: Animation `"), std::string::npos);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

} // namespace
} // namespace ironfern
