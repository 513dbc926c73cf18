// Strict JSON read as config text, written back by the config writer and read again (what the config tool does),
// checked against RapidJSON's reading of the same document. Strings carry every JSON escape, raw UTF-8 and
// characters beyond U+FFFF written as escaped surrogate pairs, which must come out as four-byte UTF-8.
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/config_writer.h"
#include "support/config_dump.h"
#include "support/test_allocator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <rapidjson/document.h>
#include <string>
#include <utility>
#include <vector>

namespace ironfern {
namespace config_json_round_trip_test {

// The canonical dump of support/config_dump.h, built from RapidJSON's tree: the oracle.
void dump_json(const rapidjson::Value &value, std::string &out)
{
    switch (value.GetType()) {
    case rapidjson::kNullType: out += "null"; return;
    case rapidjson::kFalseType: out += "false"; return;
    case rapidjson::kTrueType: out += "true"; return;
    case rapidjson::kNumberType: {
        char text[40];
        const double x = value.GetDouble();
        if (x == 0 && std::signbit(x))
            std::snprintf(text, sizeof text, "-0");
        else
            std::snprintf(text, sizeof text, "%.17g", x);
        out += text;
        return;
    }
    case rapidjson::kStringType: {
        test::config_dump_string(value.GetString(), value.GetStringLength(), out);
        return;
    }
    case rapidjson::kArrayType: {
        out += '[';
        for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
            if (i)
                out += ',';
            dump_json(value[i], out);
        }
        out += ']';
        return;
    }
    case rapidjson::kObjectType: {
        std::vector<std::pair<std::string, const rapidjson::Value *>> members;
        for (auto m = value.MemberBegin(); m != value.MemberEnd(); ++m)
            members.emplace_back(std::string(m->name.GetString(), m->name.GetStringLength()), &m->value);
        std::sort(members.begin(), members.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        out += '{';
        bool first = true;
        for (const auto &m : members) {
            if (!first)
                out += ',';
            first = false;
            out += m.first;
            out += ':';
            dump_json(*m.second, out);
        }
        out += '}';
        return;
    }
    }
}

void append_utf8(std::string &out, u32 code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xc0 | (code >> 6));
        out += char(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += char(0xe0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    } else {
        out += char(0xf0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3f));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    }
}

// Random strict-JSON documents (fixed seed). Object members are never null: the writer leaves nil members out,
// which is its documented form, not a loss.
class JsonGenerator {
public:
    explicit JsonGenerator(u32 seed) : m_random(seed) {}

    std::string document()
    {
        std::string out;
        object(out, 0);
        return out;
    }

private:
    u32 below(u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(m_random); }

    void hex4(std::string &out, u32 unit)
    {
        char text[8];
        std::snprintf(text, sizeof text, below(2) ? "\\u%04x" : "\\u%04X", unit);
        out += text;
    }

    // A code point of any plane, outside the surrogates.
    u32 code_point()
    {
        switch (below(4)) {
        case 0: {
            // Printable ASCII but the two characters that would need an escape when written raw.
            const u32 c = 0x20 + below(0x5e);
            return c == '"' || c == '\\' ? c + 1 : c;
        }
        case 1: return 0x80 + below(0x780);
        case 2: {
            u32 c = 0x800 + below(0xf800 - 0x800);
            return c >= 0xd800 ? c + 0x800 : c;
        }
        default: return 0x10000 + below(0x100000);
        }
    }

    void string(std::string &out)
    {
        out += '"';
        const u32 length = below(12);
        for (u32 i = 0; i < length; ++i) {
            switch (below(6)) {
            case 0: {
                static const char *const escapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
                out += escapes[below(8)];
                break;
            }
            case 1: hex4(out, 1 + below(0x7f)); break;
            case 2: {
                // Beyond U+FFFF as an escaped surrogate pair: the case the reader used to break.
                const u32 c = below(0x100000); // offset from U+10000
                hex4(out, 0xd800 + (c >> 10));
                hex4(out, 0xdc00 + (c & 0x3ff));
                break;
            }
            case 3: {
                const u32 c = code_point();
                if (c < 0x10000)
                    hex4(out, c);
                else
                    append_utf8(out, c);
                break;
            }
            case 4: append_utf8(out, code_point()); break;
            default: {
                const char c = char(0x20 + below(0x5f));
                if (c == '"' || c == '\\')
                    out += '\\';
                out += c;
            }
            }
        }
        out += '"';
    }

    void number(std::string &out)
    {
        char text[40];
        switch (below(3)) {
        case 0: std::snprintf(text, sizeof text, "%d", int(below(2000000)) - 1000000); break;
        case 1:
            std::snprintf(text, sizeof text, "%.17g", std::uniform_real_distribution<double>(-1e6, 1e6)(m_random));
            break;
        default: {
            double x;
            do {
                const u64 bits = u64(m_random()) << 32 | m_random();
                std::memcpy(&x, &bits, 8);
            } while (!std::isfinite(x));
            std::snprintf(text, sizeof text, "%.17g", x);
        }
        }
        out += text;
    }

    void value(std::string &out, u32 depth, bool may_be_null)
    {
        switch (below(depth < 4 ? 7 : 5)) {
        case 0: out += may_be_null ? "null" : "true"; break;
        case 1: out += below(2) ? "true" : "false"; break;
        case 2: number(out); break;
        case 3:
        case 4: string(out); break;
        case 5: array(out, depth + 1); break;
        default: object(out, depth + 1);
        }
    }

    void array(std::string &out, u32 depth)
    {
        out += '[';
        const u32 count = below(5);
        for (u32 i = 0; i < count; ++i) {
            if (i)
                out += ", ";
            value(out, depth, true);
        }
        out += ']';
    }

    void object(std::string &out, u32 depth)
    {
        out += '{';
        const u32 count = below(6);
        std::vector<std::string> keys;
        for (u32 i = 0; i < count; ++i) {
            // Keys are strings with the same escapes, distinct and never empty.
            std::string key;
            do {
                key.clear();
                string(key);
            } while (key.size() <= 2 || std::find(keys.begin(), keys.end(), key) != keys.end());
            keys.push_back(key);
            if (i)
                out += ", ";
            out += key;
            out += ": ";
            value(out, depth, false);
        }
        out += '}';
    }

    std::mt19937 m_random;
};

TEST(ConfigJsonRoundTrip, RandomStrictJsonWithCharactersBeyondTheBasicPlaneReadsWritesAndReadsBackExactly)
{
    JsonGenerator generator(20261214);
    test::TestAllocator allocator;
    for (int round = 0; round < 400; ++round) {
        const std::string json = generator.document();
        rapidjson::Document oracle;
        oracle.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(json.data(),
                                                                                                 json.size());
        ASSERT_FALSE(oracle.HasParseError()) << json;
        std::string expected;
        dump_json(oracle, expected);

        ConfigValue first(allocator);
        ASSERT_EQ(test::config_parse_exact(json, first), "") << json;
        ASSERT_EQ(test::config_dump(first), expected) << json;

        Array<char> written(allocator);
        ASSERT_TRUE(config_text_write(first, written, round % 2 == 0));
        const std::string text(written.data() ? written.data() : "", written.size());
        // An empty root object is written as an empty text, which leaves the value it is read into as it was.
        ConfigValue second(allocator);
        second.set_object(0);
        ASSERT_EQ(test::config_parse_exact(text, second), "") << text;
        ASSERT_EQ(test::config_dump(second), expected) << json << "\nwritten as\n" << text;
        first.release();
        second.release();
    }
}

} // namespace config_json_round_trip_test
} // namespace ironfern
