#include "platform/window/key_translation.h"

namespace ironfern {
namespace key_translation_detail {

struct KeyRow {
    u16 usage;
    u8 virtual_key;
    u8 scan_code;
    bool extended;
};

// USB HID keyboard usage -> Windows virtual key, set-1 scan code, extended flag. Sorted by usage.
constexpr KeyRow KEY_ROWS[] = {
    {4, 'A', 0x1e, false},   {5, 'B', 0x30, false},   {6, 'C', 0x2e, false},   {7, 'D', 0x20, false},
    {8, 'E', 0x12, false},   {9, 'F', 0x21, false},   {10, 'G', 0x22, false},  {11, 'H', 0x23, false},
    {12, 'I', 0x17, false},  {13, 'J', 0x24, false},  {14, 'K', 0x25, false},  {15, 'L', 0x26, false},
    {16, 'M', 0x32, false},  {17, 'N', 0x31, false},  {18, 'O', 0x18, false},  {19, 'P', 0x19, false},
    {20, 'Q', 0x10, false},  {21, 'R', 0x13, false},  {22, 'S', 0x1f, false},  {23, 'T', 0x14, false},
    {24, 'U', 0x16, false},  {25, 'V', 0x2f, false},  {26, 'W', 0x11, false},  {27, 'X', 0x2d, false},
    {28, 'Y', 0x15, false},  {29, 'Z', 0x2c, false},
    {30, '1', 0x02, false},  {31, '2', 0x03, false},  {32, '3', 0x04, false},  {33, '4', 0x05, false},
    {34, '5', 0x06, false},  {35, '6', 0x07, false},  {36, '7', 0x08, false},  {37, '8', 0x09, false},
    {38, '9', 0x0a, false},  {39, '0', 0x0b, false},
    {40, 0x0d, 0x1c, false}, // Enter
    {41, 0x1b, 0x01, false}, // Escape
    {42, 0x08, 0x0e, false}, // Backspace
    {43, 0x09, 0x0f, false}, // Tab
    {44, 0x20, 0x39, false}, // Space
    {45, 0xbd, 0x0c, false}, // - (OEM minus)
    {46, 0xbb, 0x0d, false}, // = (OEM plus)
    {47, 0xdb, 0x1a, false}, // [ (OEM 4)
    {48, 0xdd, 0x1b, false}, // ] (OEM 6)
    {49, 0xdc, 0x2b, false}, // backslash (OEM 5)
    {50, 0xdc, 0x2b, false}, // the key left of Enter on ISO keyboards shares the backslash position
    {51, 0xba, 0x27, false}, // ; (OEM 1)
    {52, 0xde, 0x28, false}, // ' (OEM 7)
    {53, 0xc0, 0x29, false}, // ` (OEM 3)
    {54, 0xbc, 0x33, false}, // ,
    {55, 0xbe, 0x34, false}, // .
    {56, 0xbf, 0x35, false}, // / (OEM 2)
    {57, 0x14, 0x3a, false}, // Caps Lock
    {58, 0x70, 0x3b, false}, {59, 0x71, 0x3c, false}, {60, 0x72, 0x3d, false}, {61, 0x73, 0x3e, false},
    {62, 0x74, 0x3f, false}, {63, 0x75, 0x40, false}, {64, 0x76, 0x41, false}, {65, 0x77, 0x42, false},
    {66, 0x78, 0x43, false}, {67, 0x79, 0x44, false}, {68, 0x7a, 0x57, false}, {69, 0x7b, 0x58, false},
    {70, 0x2c, 0x37, true},  // Print Screen
    {71, 0x91, 0x46, false}, // Scroll Lock
    {72, 0x13, 0x45, false}, // Pause
    {73, 0x2d, 0x52, true},  // Insert
    {74, 0x24, 0x47, true},  // Home
    {75, 0x21, 0x49, true},  // Page Up
    {76, 0x2e, 0x53, true},  // Delete
    {77, 0x23, 0x4f, true},  // End
    {78, 0x22, 0x51, true},  // Page Down
    {79, 0x27, 0x4d, true},  // Right
    {80, 0x25, 0x4b, true},  // Left
    {81, 0x28, 0x50, true},  // Down
    {82, 0x26, 0x48, true},  // Up
    {83, 0x90, 0x45, true},  // Num Lock
    {84, 0x6f, 0x35, true},  // keypad /
    {85, 0x6a, 0x37, false}, // keypad *
    {86, 0x6d, 0x4a, false}, // keypad -
    {87, 0x6b, 0x4e, false}, // keypad +
    {88, 0x0d, 0x1c, true},  // keypad Enter
    {89, 0x61, 0x4f, false}, {90, 0x62, 0x50, false}, {91, 0x63, 0x51, false}, {92, 0x64, 0x4b, false},
    {93, 0x65, 0x4c, false}, {94, 0x66, 0x4d, false}, {95, 0x67, 0x47, false}, {96, 0x68, 0x48, false},
    {97, 0x69, 0x49, false}, {98, 0x60, 0x52, false}, // keypad 1-9, 0
    {99, 0x6e, 0x53, false},  // keypad .
    {100, 0xe2, 0x56, false}, // the extra key left of Z on ISO keyboards (OEM 102)
    {101, 0x5d, 0x5d, true},  // Application (menu) key
    {104, 0x7c, 0x64, false}, {105, 0x7d, 0x65, false}, {106, 0x7e, 0x66, false}, {107, 0x7f, 0x67, false},
    {108, 0x80, 0x68, false}, {109, 0x81, 0x69, false}, {110, 0x82, 0x6a, false}, {111, 0x83, 0x6b, false},
    {112, 0x84, 0x6c, false}, {113, 0x85, 0x6d, false}, {114, 0x86, 0x6e, false}, {115, 0x87, 0x76, false}, // F13-F24
    {224, 0x11, 0x1d, false}, // left Control
    {225, 0x10, 0x2a, false}, // left Shift
    {226, 0x12, 0x38, false}, // left Alt
    {227, 0x5b, 0x5b, true},  // left Windows key
    {228, 0x11, 0x1d, true},  // right Control
    {229, 0x10, 0x36, false}, // right Shift: its own scan code, not extended
    {230, 0x12, 0x38, true},  // right Alt (AltGr)
    {231, 0x5c, 0x5c, true},  // right Windows key
    {257, 0x12, 0x38, true},  // SDL's "mode switch", what some X11 layouts report for AltGr
};

} // namespace key_translation_detail

KeyTranslation translate_key_usage(u32 usage)
{
    using key_translation_detail::KEY_ROWS;
    u32 low = 0, high = sizeof(KEY_ROWS) / sizeof(KEY_ROWS[0]);
    while (low < high) {
        u32 mid = (low + high) / 2;
        if (KEY_ROWS[mid].usage < usage)
            low = mid + 1;
        else
            high = mid;
    }
    KeyTranslation result;
    if (low < sizeof(KEY_ROWS) / sizeof(KEY_ROWS[0]) && KEY_ROWS[low].usage == usage) {
        result.virtual_key = KEY_ROWS[low].virtual_key;
        result.scan_code = KEY_ROWS[low].scan_code;
        result.extended = KEY_ROWS[low].extended;
    }
    return result;
}

KeyTranslation translate_key(u32 usage, u32 keycode)
{
    KeyTranslation result = translate_key_usage(usage);
    // Only the main block's character keys follow the layout; keypad digits, Space and the rest keep their number.
    bool character_key = (usage >= 4 && usage <= 39) || (usage >= 45 && usage <= 56) || usage == 100;
    if (character_key) {
        if (keycode >= 'a' && keycode <= 'z')
            result.virtual_key = keycode - 'a' + 'A';
        else if (keycode >= '0' && keycode <= '9')
            result.virtual_key = keycode;
    }
    return result;
}

} // namespace ironfern
