/*
 * Lists the sound output devices by starting a temporary FAudio engine, asking it for each device
 * in turn and handing the visitor a record with the name converted to UTF-8. The visitor runs
 * synchronously inside the call, and the engine is released before the function returns.
 */
#include "platform/audio/audio_devices.h"

#include <FAudio.h>

namespace ironfern {

namespace audio_devices_detail {

// FAudio names devices in UTF-16; the report is UTF-8. An unpaired surrogate becomes U+FFFD.
void utf16_to_utf8(const int16_t *in, u32 in_count, char *out, u32 out_size)
{
    u32 o = 0;
    for (u32 i = 0; i < in_count && in[i] != 0; ++i) {
        // Through u16 first, because the input is signed: 0xd83d would otherwise sign-extend to
        // 0xffffd83d and miss the surrogate ranges.
        u32 c = static_cast<u16>(in[i]);
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < in_count && static_cast<u16>(in[i + 1]) >= 0xdc00 &&
            static_cast<u16>(in[i + 1]) < 0xe000) {
            // Joins the pair: 0xd83d 0xde00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600. The low half
            // is then skipped.
            c = 0x10000 + ((c - 0xd800) << 10) + (static_cast<u16>(in[i + 1]) - 0xdc00);
            ++i;
        } else if (c >= 0xd800 && c < 0xe000) {
            c = 0xfffd;
        }
        char bytes[4];
        u32 n;
        if (c < 0x80) {
            bytes[0] = char(c);
            n = 1;
        } else if (c < 0x800) {
            bytes[0] = char(0xc0 | (c >> 6));
            bytes[1] = char(0x80 | (c & 0x3f));
            n = 2;
        } else if (c < 0x10000) {
            bytes[0] = char(0xe0 | (c >> 12));
            bytes[1] = char(0x80 | ((c >> 6) & 0x3f));
            bytes[2] = char(0x80 | (c & 0x3f));
            n = 3;
        } else {
            bytes[0] = char(0xf0 | (c >> 18));
            bytes[1] = char(0x80 | ((c >> 12) & 0x3f));
            bytes[2] = char(0x80 | ((c >> 6) & 0x3f));
            bytes[3] = char(0x80 | (c & 0x3f));
            n = 4;
        }
        // A character that does not fit whole is left out, so the name never ends in half a character.
        if (o + n + 1 > out_size)
            break;
        for (u32 k = 0; k < n; ++k)
            out[o++] = bytes[k];
    }
    // The size test in the loop keeps one byte free for this terminator; out_size must be at least
    // 1.
    out[o] = 0;
}

} // namespace audio_devices_detail

bool visit_audio_devices(AudioDeviceVisitor visit, void *user)
{
    FAudio *engine = nullptr;
    if (FAudioCreate(&engine, 0, FAUDIO_DEFAULT_PROCESSOR) != 0 || !engine)
        return false;
    uint32_t count = 0;
    // A failed count is treated as no devices, and the call still returns true.
    if (FAudio_GetDeviceCount(engine, &count) != 0)
        count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        FAudioDeviceDetails details;
        if (FAudio_GetDeviceDetails(engine, i, &details) != 0)
            continue;
        AudioDeviceInfo info;
        audio_devices_detail::utf16_to_utf8(details.DisplayName,
                                            sizeof(details.DisplayName) / sizeof(details.DisplayName[0]),
                                            info.display_name, sizeof(info.display_name));
        info.sample_rate = details.OutputFormat.Format.nSamplesPerSec;
        info.channels = details.OutputFormat.Format.nChannels;
        info.channel_mask = details.OutputFormat.dwChannelMask;
        // The record lives for one iteration on this stack frame, so a visitor that wants to keep
        // it must copy it.
        visit(info, user);
    }
    FAudio_Release(engine);
    return true;
}

} // namespace ironfern
