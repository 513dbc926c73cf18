/*
 * Puts the kind of a settings value into words and builds the error line for a value of the wrong
 * type. The message function compares those words after the type tags, so two types that read the
 * same to a user pass as one.
 */
#include "application/settings_value_kind.h"

#include <cstdio>
#include <cstring>

namespace ironfern {

namespace settings_value_kind_detail {

const char *kind_of_type(ConfigBlobType type)
{
    switch (type) {
    case ConfigBlobType::Nil: return "null";
    case ConfigBlobType::Bool: return "a boolean";
    case ConfigBlobType::Integer:
    case ConfigBlobType::Float: return "a number";
    case ConfigBlobType::String: return "a string";
    case ConfigBlobType::Array: return "an array";
    case ConfigBlobType::Object: return "an object";
    }
    // Reached only by a tag outside the cases above, so the caller still gets text to print rather
    // than null.
    return "a value of unknown type";
}

} // namespace settings_value_kind_detail

const char *settings_value_kind(ConstConfigValue value)
{
    if (!value.blob)
        return nullptr;
    return settings_value_kind_detail::kind_of_type(value.blob_type());
}

bool settings_wrong_type_message(ConstConfigValue value, ConfigBlobType expected, const char *what, char *out,
                                 u32 capacity)
{
    // With a capacity of 0 not even the terminator may be written.
    if (capacity)
        out[0] = 0;
    if (!value.blob || value.blob_type() == expected)
        return false;
    // Integers and floats are both numbers to the reader of the settings.
    if (std::strcmp(settings_value_kind(value), settings_value_kind_detail::kind_of_type(expected)) == 0)
        return false;
    std::snprintf(out, capacity, "%s has the wrong type: %s is expected, got %s.", what,
                  settings_value_kind_detail::kind_of_type(expected), settings_value_kind(value));
    return true;
}

} // namespace ironfern
