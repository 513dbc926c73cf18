// The kind of a settings value in words, for messages that tell a key of the wrong type from a missing one. Plain
// functions on read-only blob views, any thread.
#pragma once

#include "foundation/const_config_value.h"

namespace ironfern {

// "a boolean", "a number", "a string", "an array", "an object" or "null"; null when the value is absent (the null
// view a member lookup answers for a key that is not there).
const char *settings_value_kind(ConstConfigValue value);

// The error text for a key that is there with another type than the one the engine reads:
// "<what> has the wrong type: <expected> is expected, got <kind>." written into out (capacity bytes, always ended);
// false, and out empty, when the value is absent or of the type (integers and floats are both numbers).
bool settings_wrong_type_message(ConstConfigValue value, ConfigBlobType expected, const char *what, char *out,
                                 u32 capacity);

} // namespace ironfern
