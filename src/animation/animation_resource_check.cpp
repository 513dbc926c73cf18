/*
 * Walks a clip's bytes in stored order, from the header over the tables and the initial values to
 * the key stream, and stops at the first thing it refuses. One offset, `at`, moves through the
 * data, and each read is preceded by a test that its bytes lie inside the buffer. The public check
 * logs the reason, and the load callback passes that check on to the common loader.
 */
#include "animation/animation_resource.h"
#include "resource/checked_resource_load.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/stream_reader.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace animation_resource_check_detail {

template <class T> T read_at(const u8 *p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// The decoder takes the square root of 1 - a² - b² - c² unclamped: a packed rotation must keep it real.
bool packed_rotation_is_real(u32 packed)
{
    // Each 10-bit field maps 0 to -0.75, 512 to 0 and 1023 to just under 0.75. Three fields of 0
    // give 1 - 3 × 0.5625 = -0.6875 and are refused.
    const f32 a = f32((packed >> 2) & 0x3ff) * (3.0f / 2048.0f) - 0.75f;
    const f32 b = f32((packed >> 12) & 0x3ff) * (3.0f / 2048.0f) - 0.75f;
    const f32 c = f32((packed >> 22) & 0x3ff) * (3.0f / 2048.0f) - 0.75f;
    return 1.0f - a * a - b * b - c * c >= 0.0f;
}

// The reason the clip is refused, or null.
const char *animation_refusal(const u8 *data, u64 size)
{
    if (!data || size < AnimationResource::HEADER_SIZE)
        return "shorter than its header";
    const u32 bones = read_at<u32>(data + AnimationResource::BONE_COUNT_OFFSET);
    const f32 length = read_at<f32>(data + AnimationResource::LENGTH_OFFSET);
    const u32 block = read_at<u32>(data + AnimationResource::BLOCK_OFFSET_OFFSET);
    const u32 curves = read_at<u32>(data + AnimationResource::CURVE_COUNT_OFFSET);
    const u32 events = read_at<u32>(data + AnimationResource::EVENT_COUNT_OFFSET);
    // Written as a negated comparison so that NaN is refused as well.
    if (!(length >= 0.0f) || std::isinf(length))
        return "its length is not a time";
    if (block > size)
        return "its block offset lies outside the data";
    // The 64-bit factors keep large counts from wrapping around to a small offset.
    u64 at = AnimationResource::HEADER_SIZE + 8ull * events + 8ull * curves;
    if (at > size)
        return "its event or curve key table runs past the end";

    // Initial-value block.
    const u64 flags_at = at + 2;
    // Three bits per bone, filled up to whole 16-bit words: 6 bones need 18 bits and so take 4
    // bytes.
    at = flags_at + (3ull * bones + 15) / 16 * 2;
    if (at > size)
        return "its initial-value flags run past the end";
    // Each bone takes at least 16 bytes: a count beyond what the data can hold is refused before the walk.
    if (u64(bones) * 16 > size - at)
        return "its initial values run past the end";
    auto bit = [&](u64 k) { return (data[flags_at + k / 8] >> (k % 8)) & 1; };
    for (u64 i = 0; i < bones; ++i) {
        // A set bit selects the short form: 6 bytes instead of 12 for position and scale, 4
        // instead of 16 for the rotation. The smallest bone is thus 6 + 4 + 6 = 16 bytes.
        at += bit(3 * i) ? 6 : 12;
        if (bit(3 * i + 1)) {
            // The rotation is read right here, so its bytes are tested now; what is merely skipped
            // is covered by the test at the end of the pass.
            if (at + 4 > size)
                return "its initial values run past the end";
            if (!packed_rotation_is_real(read_at<u32>(data + at)))
                return "an initial rotation does not decode";
            at += 4;
        } else {
            at += 16;
        }
        at += bit(3 * i + 2) ? 6 : 12;
        if (at > size)
            return "its initial values run past the end";
    }
    at += 4ull * curves;
    if (at > size)
        return "its initial curve values run past the end";

    // Key stream.
    for (;;) {
        // Each pass either returns or moves `at` on by at least 2 bytes, so the loop ends even
        // without an end record.
        if (at + 2 > size)
            return "its key stream has no end record";
        const u16 word = read_at<u16>(data + at);
        // If either of the top two bits is set, they alone are the kind and the rest of the word
        // is data. Otherwise the whole word is the kind.
        const u16 kind = (word & 0xC000) ? u16(word & 0xC000) : word;
        if (kind >= 0x4000) {
            if (at + 4 > size)
                return "a key record runs past the end";
            const u32 h = (u32(word) << 16) | read_at<u16>(data + at + 2);
            // These are bits 4 to 13 of the first word: 0x4050 names bone 5.
            u64 bone = (h >> 20) & 0x3ff;
            u64 payload = at + 4;
            // The value 1023 is an escape: the index follows as a 32-bit number counted from 1023,
            // so an extra 0 means bone 1023. The 64-bit sum cannot wrap back below the bone count.
            if (bone == 1023) {
                if (at + 8 > size)
                    return "a key record runs past the end";
                bone = u64(read_at<u32>(data + at + 4)) + 1023;
                payload = at + 8;
            }
            const u64 end = payload + (kind == 0xC000 ? 4 : 6);
            if (end > size)
                return "a key record runs past the end";
            if (bone >= bones)
                return "a key names a bone beyond the bone count";
            if (kind == 0xC000 && !packed_rotation_is_real(read_at<u32>(data + payload)))
                return "a rotation key does not decode";
            at = end;
            continue;
        }
        u64 record = 2;
        u64 limit = 0; // the count the index must stay below; 0: no index
        switch (kind) {
        case 2: record = 10; break;
        // The end record accepts the clip; bytes after it are not looked at.
        case 3: return nullptr;
        case 4:
        case 6: record = 22, limit = bones; break;
        case 5: record = 26, limit = bones; break;
        case 7: record = 14, limit = curves; break;
        default: break;
        }
        if (at + record > size)
            return "a key record runs past the end";
        // Records longer than 10 bytes carry an index right after the kind word. The record size
        // decides this, not the limit, so in a clip without curves the limit of 0 refuses every
        // curve key.
        if (record > 10 && read_at<u32>(data + at + 2) >= limit)
            return kind == 7 ? "a curve key names a curve beyond the curve count"
                             : "a key names a bone beyond the bone count";
        at += record;
    }
}

} // namespace animation_resource_check_detail

bool check_animation_resource(const void *data, u64 size, const char *name)
{
    const char *reason = animation_resource_check_detail::animation_refusal(static_cast<const u8 *>(data), size);
    if (!reason)
        return true;
    // A null name is logged as an empty one.
    log_error("Animation", format_message("Animation `%s` refused: %s", name ? name : "", reason));
    return false;
}

void *load_animation_resource(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    return load_checked_in_place("Animation", "Animation", name, reader, allocator, check_animation_resource);
}

} // namespace ironfern
