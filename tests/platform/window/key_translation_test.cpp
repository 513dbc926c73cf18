#include "platform/window/key_translation.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace key_translation_test {

// Expected numbers are the ones Windows key messages carry (virtual-key codes from WinUser.h, set-1 make codes).
struct Case {
    u32 usage;
    u32 virtual_key;
    u8 scan_code;
    bool extended;
};
const Case cases[] = {
    {4, 'A', 0x1e, false},     // first letter
    {29, 'Z', 0x2c, false},    // last letter
    {30, '1', 0x02, false},    // digits start at 1 ...
    {39, '0', 0x0b, false},    // ... and end at 0
    {40, 0x0d, 0x1c, false},   // Enter
    {88, 0x0d, 0x1c, true},    // keypad Enter: same key number, extended
    {41, 0x1b, 0x01, false},   // Escape
    {42, 0x08, 0x0e, false},   // Backspace
    {43, 0x09, 0x0f, false},   // Tab
    {44, 0x20, 0x39, false},   // Space
    {53, 0xc0, 0x29, false},   // grave accent: the usual console key
    {58, 0x70, 0x3b, false},   // F1
    {61, 0x73, 0x3e, false},   // F4 (Alt+F4)
    {68, 0x7a, 0x57, false},   // F11: scan codes jump after F10
    {69, 0x7b, 0x58, false},   // F12
    {73, 0x2d, 0x52, true},    // Insert: navigation block is extended
    {76, 0x2e, 0x53, true},    // Delete
    {79, 0x27, 0x4d, true},    // Right arrow
    {82, 0x26, 0x48, true},    // Up arrow
    {84, 0x6f, 0x35, true},    // keypad divide: extended, shares the slash scan code
    {98, 0x60, 0x52, false},   // keypad 0 is not Insert
    {100, 0xe2, 0x56, false},  // ISO extra key (OEM 102)
    {224, 0x11, 0x1d, false},  // left Control
    {228, 0x11, 0x1d, true},   // right Control: same key, extended
    {225, 0x10, 0x2a, false},  // left Shift
    {229, 0x10, 0x36, false},  // right Shift: own scan code, never extended
    {226, 0x12, 0x38, false},  // left Alt
    {230, 0x12, 0x38, true},   // right Alt / AltGr: extended, what the AltGr rule looks for
    {227, 0x5b, 0x5b, true},   // left Windows key
    {231, 0x5c, 0x5c, true},   // right Windows key
    {0, 0, 0, false},          // no key
    {3, 0, 0, false},          // a usage between table rows
    {200, 0, 0, false},        // beyond the keyboard page's keys we number
    {100000, 0, 0, false},     // far out of range
};

TEST(KeyTranslation, PhysicalKeysGetWindowsNumbers)
{
    for (const Case &c : cases) {
        KeyTranslation t = translate_key_usage(c.usage);
        EXPECT_EQ(t.virtual_key, c.virtual_key) << "usage " << c.usage;
        EXPECT_EQ(t.scan_code, c.scan_code) << "usage " << c.usage;
        EXPECT_EQ(t.extended, c.extended) << "usage " << c.usage;
    }
}

TEST(KeyTranslation, CharacterKeysFollowTheLayoutOthersDoNot)
{
    struct LayoutCase {
        u32 usage;
        u32 keycode;
        u32 virtual_key;
    };
    const LayoutCase layout_cases[] = {
        {4, 'q', 'Q'},    // AZERTY: the key left of S types q, Windows calls it 'Q'
        {20, 'a', 'A'},   // ... and the other way round
        {29, 'y', 'Y'},   // QWERTZ swaps Y and Z
        {51, 'm', 'M'},   // AZERTY's M sits on the US semicolon key
        {30, '&', '1'},   // a non-alphanumeric character keeps the physical number
        {89, '1', 0x61},  // keypad 1 stays a keypad key whatever it types
        {44, ' ', 0x20},  // Space is not a character key here
    };
    for (const LayoutCase &c : layout_cases) {
        KeyTranslation t = translate_key(c.usage, c.keycode);
        EXPECT_EQ(t.virtual_key, c.virtual_key) << "usage " << c.usage << " keycode " << c.keycode;
        EXPECT_EQ(t.scan_code, translate_key_usage(c.usage).scan_code) << "scan code is the physical key's";
    }
}

} // namespace key_translation_test
} // namespace ironfern
