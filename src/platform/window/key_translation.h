// Keyboard keys of the window system, numbered as USB HID keyboard usages (the numbering SDL's scancodes use),
// translated to the Windows virtual-key number, set-1 scan code and extended-key flag that the input code expects.
// Left and right modifiers share one virtual key (Shift 0x10, Control 0x11, Alt 0x12) and differ in scan code or
// extended flag, as they do in Windows key messages. Pure functions: any thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct KeyTranslation {
    u32 virtual_key = 0; // 0: a key the engine has no number for
    u8 scan_code = 0;
    bool extended = false;
};

// The table entry of a physical key.
KeyTranslation translate_key_usage(u32 usage);
// The same, with the virtual key of a letter or digit key taken from the layout's character for it (keycode, a
// lower-case ASCII letter or digit, or anything else to keep the physical key's number), since Windows names
// character keys by the layout: the key left of S is 'Q' on an AZERTY keyboard.
KeyTranslation translate_key(u32 usage, u32 keycode);

} // namespace ironfern
