// A canonical one-line text of a ConfigValue tree for test expectations, independent of the config writer:
// objects with their keys sorted, {k:v,...}; arrays [a,b]; strings in double quotes with bytes outside printable
// ASCII (and '"', '\') as \xNN; numbers with "%.17g" (NaN as nan, -0 as -0). Also helpers that parse a text held
// in a block of exactly its length, so AddressSanitizer catches any read past the end.
#pragma once

#include "foundation/config_reader.h"
#include "foundation/config_value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ironfern::test {

// A string in the dump's quoting, for oracles that dump trees of other readers in the same text.
inline void config_dump_string(const char *s, size_t length, std::string &out)
{
    out += '"';
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

inline void config_dump_to(const ConfigValue &value, std::string &out)
{
    switch (value.kind()) {
    case ConfigKind::Nil: out += "null"; return;
    case ConfigKind::Bool: out += value.bool_value() ? "true" : "false"; return;
    case ConfigKind::Number: {
        char text[40];
        f64 x = value.number();
        if (std::isnan(x))
            std::snprintf(text, sizeof text, "nan");
        else if (x == 0 && std::signbit(x))
            std::snprintf(text, sizeof text, "-0");
        else
            std::snprintf(text, sizeof text, "%.17g", x);
        out += text;
        return;
    }
    case ConfigKind::String: {
        config_dump_string(value.c_str(), value.string_length(), out);
        return;
    }
    case ConfigKind::Array: {
        out += '[';
        bool first = true;
        for (const ConfigValue &e : *value.array()) {
            if (!first)
                out += ',';
            first = false;
            config_dump_to(e, out);
        }
        out += ']';
        return;
    }
    case ConfigKind::Object: {
        std::vector<std::pair<std::string, const ConfigValue *>> members;
        for (const auto &entry : *value.object())
            members.emplace_back(entry.key.c_str(), &entry.value);
        std::sort(members.begin(), members.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        out += '{';
        bool first = true;
        for (const auto &m : members) {
            if (!first)
                out += ',';
            first = false;
            out += m.first;
            out += ':';
            config_dump_to(*m.second, out);
        }
        out += '}';
        return;
    }
    }
}

inline std::string config_dump(const ConfigValue &value)
{
    std::string out;
    config_dump_to(value, out);
    return out;
}

// config_text_parse over a heap copy of exactly text.size() bytes (no terminator): answers the error message or
// an empty string.
inline std::string config_parse_exact(const std::string &text, ConfigValue &out)
{
    std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
    if (!text.empty())
        std::memcpy(copy.get(), text.data(), text.size());
    const char *error = config_text_parse(copy.get(), u32(text.size()), out);
    return error ? std::string(error) : std::string();
}

} // namespace ironfern::test
