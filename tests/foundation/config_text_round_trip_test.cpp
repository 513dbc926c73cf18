// Random documents read by the config reader and, written as strict JSON, by RapidJSON (full-precision numbers):
// both trees must hold the same values, their members in the slot order that member() gives for the same keys in
// the same order. Each tree is then written back as config text and must read back equal, nil members aside (the
// writer drops them; members re-inserted in the order printed may settle in other slots once a table has grown, so
// that comparison goes by key).
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/config_writer.h"
#include "support/test_allocator.h"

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

namespace config_text_round_trip_test {

// Node keeps a vector of Member, and Member holds a Node by value, so the name must exist first.
// Member has to be complete before the vector is used.
struct Member;

// One generated document: a value tree kept as plain data, printed in both syntaxes.
struct Node {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;                                  // string value
    std::vector<Member> members; // object (unique keys) or array (keys unused)
};

// A pair of an incomplete type cannot sit in a vector under every standard library, a struct of one can.
struct Member {
    Member(std::string key, Node node) : first(std::move(key)), second(std::move(node)) {}
    std::string first;
    Node second;
};

// Every choice is a draw from one seeded stream, so the order of the draws is part of the result:
// adding or removing one changes what follows it for the same seed.
class Generator {
public:
    explicit Generator(u32 seed) : m_random(seed) {}

    Node document()
    {
        Node root = object(0);
        return root;
    }

private:
    // Gives 0 to n - 1, so n must not be 0. The slight bias of the modulo is harmless here.
    u32 below(u32 n) { return u32(m_random() % n); }

    std::string key()
    {
        static const char *const bare[] = {"a", "name", "size", "x_1", "render_settings", "very_long_key_name_over_19"};
        // The last two bytes form one UTF-8 character but are picked singly, so a key may hold
        // half of it. The "- 1" at the pick keeps out the closing NUL, which would cut the key
        // short where it is passed as a C string.
        static const char odd[] = " =:,\"{}[]#\\/\t\xc3\xa9";
        std::string k = below(2) ? bare[below(6)] : "";
        const u32 extra = below(4);
        for (u32 i = 0; i < extra; ++i)
            k += below(4) ? char('a' + below(26)) : odd[below(sizeof odd - 1)];
        return k.empty() ? std::string("k") : k;
    }

    std::string text()
    {
        static const char alphabet[] = "abc XYZ 019 _-+.:=,{}[]\"\\/\n\t\r\b\f\x01\x7f\xc3\xa9";
        std::string t;
        const u32 n = below(12);
        for (u32 i = 0; i < n; ++i)
            t += alphabet[below(sizeof alphabet - 1)];
        return t;
    }

    double number()
    {
        // Every case gives a finite value, as JSON has no spelling for infinity or NaN. Case 0
        // gives whole numbers from -99999 to 99999, the remainder keeping its dividend's sign;
        // case 1 runs from -2000000 to 2294967.295; case 2 multiplies 1 to 1000000 by a power of
        // two between -100 and 99.
        switch (below(5)) {
        case 0: return double(i32(m_random()) % 100000);
        case 1: return double(m_random()) / 1000.0 - 2e6;
        case 2: return std::ldexp(double(m_random() % 1000000 + 1), int(below(200)) - 100);
        case 3: return 0.0;
        default: {
            std::uniform_real_distribution<double> any(-1e6, 1e6);
            return any(m_random);
        }
        }
    }

    Node value(u32 depth)
    {
        Node n;
        // Below depth 4 one draw in four gives an array and one in eight an object. At depth 4
        // only the scalar cases 0 to 4 can come up, which ends the recursion through array() and
        // object().
        switch (below(depth < 4 ? 8 : 5)) {
        case 0: n.kind = Node::Null; break;
        case 1:
            n.kind = Node::Bool;
            n.boolean = below(2);
            break;
        case 2:
        case 3:
            n.kind = Node::Number;
            n.number = number();
            break;
        case 4:
            n.kind = Node::String;
            n.text = text();
            break;
        case 5:
        case 6: n = array(depth + 1); break;
        default: n = object(depth + 1); break;
        }
        return n;
    }

    Node array(u32 depth)
    {
        Node n;
        n.kind = Node::Array;
        const u32 count = below(6);
        for (u32 i = 0; i < count; ++i)
            n.members.emplace_back("", value(depth));
        return n;
    }

    Node object(u32 depth)
    {
        Node n;
        n.kind = Node::Object;
        // The root gets 1 to 40 draws and so at least one member, since its first key cannot be
        // taken; nested objects get 0 to 9 and may be empty.
        const u32 count = depth == 0 ? 1 + below(40) : below(10);
        for (u32 i = 0; i < count; ++i) {
            std::string k = key();
            // A repeated key is dropped without drawing a value, so there can be fewer members
            // than count. compare() needs unique keys: it looks members up by name and expects
            // equal counts.
            bool taken = false;
            for (auto &m : n.members)
                taken = taken || m.first == k;
            if (!taken)
                n.members.emplace_back(k, value(depth));
        }
        return n;
    }

    std::mt19937 m_random;
};

bool is_bare(const std::string &key)
{
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return !key.empty();
}

void append_json_string(std::string &out, const std::string &text)
{
    out += '"';
    // Read as unsigned, since 0xc3 in a signed char is -61 and would pass the test for c < 0x20
    // below.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

void append_number(std::string &out, double x)
{
    char text[40];
    // 17 significant digits tell any two doubles apart, so a correctly rounding reader gets the
    // same value back and the comparisons can use ==. 0.1 is printed as 0.10000000000000001. The
    // longest form, with sign, point and a three-digit exponent, takes 24 characters.
    std::snprintf(text, sizeof text, "%.17g", x);
    out += text;
}

// Strict JSON, or (relaxed) config text: bare keys where possible, '=' or ':', commas or none, comments, and the
// root's braces left out.
void print(std::string &out, const Node &n, bool relaxed, std::mt19937 &random, bool root = false)
{
    // Strict printing returns before drawing, and the other tests of relaxed below also come
    // before their draws, so JSON output never advances random.
    auto separator = [&] {
        if (!relaxed)
            return std::string(", ");
        switch (random() % 4) {
        case 0: return std::string(" ");
        case 1: return std::string(",\n");
        case 2: return std::string(" /* c */ ");
        // The line feed ends the comment; without it the next member would be read as part of it.
        default: return std::string(" // c\n");
        }
    };
    switch (n.kind) {
    case Node::Null: out += "null"; break;
    case Node::Bool: out += n.boolean ? "true" : "false"; break;
    case Node::Number: append_number(out, n.number); break;
    case Node::String: append_json_string(out, n.text); break;
    case Node::Array:
        out += "[";
        for (size_t i = 0; i < n.members.size(); ++i) {
            if (i)
                out += separator();
            print(out, n.members[i].second, relaxed, random);
        }
        out += "]";
        break;
    case Node::Object: {
        // Only a relaxed root may go without braces, about half the time. The nested calls below
        // leave root at false, because without a closing brace a nested object's members would run
        // on into its parent's.
        const bool braces = !(relaxed && root && random() % 2);
        out += braces ? "{" : "";
        for (size_t i = 0; i < n.members.size(); ++i) {
            if (i)
                out += separator();
            if (relaxed && is_bare(n.members[i].first))
                out += n.members[i].first;
            else
                append_json_string(out, n.members[i].first);
            out += relaxed && random() % 2 ? " = " : ": ";
            print(out, n.members[i].second, relaxed, random);
        }
        out += braces ? "}" : "\n";
        break;
    }
    }
}

// The config tree against RapidJSON's; a message naming the first difference, or "".
std::string compare(const ConfigValue &ours, const rapidjson::Value &theirs, const std::string &path)
{
    auto differs = [&](const char *what) { return path + ": " + what; };
    // The switch follows RapidJSON's type, and each case checks our kind before trusting a value,
    // as a typed read of another kind answers an empty form: number() on a boolean is 0 and could
    // pass for a real zero.
    switch (theirs.GetType()) {
    case rapidjson::kNullType: return ours.is_nil() ? "" : differs("not nil");
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
        return ours.is_bool() && ours.bool_value() == theirs.GetBool() ? "" : differs("boolean differs");
    case rapidjson::kNumberType:
        return ours.is_number() && ours.number() == theirs.GetDouble() ? "" : differs("number");
    case rapidjson::kStringType:
        return ours.is_string() && std::string(ours.c_str(), ours.string_length()) ==
                                       std::string(theirs.GetString(), theirs.GetStringLength())
                   ? ""
                   : differs("string differs");
    case rapidjson::kArrayType: {
        if (!ours.is_array() || ours.array_size() != theirs.Size())
            return differs("array size");
        for (u32 i = 0; i < theirs.Size(); ++i) {
            std::string d = compare((*ours.array())[i], theirs[i], path + "[" + std::to_string(i) + "]");
            if (!d.empty())
                return d;
        }
        return "";
    }
    case rapidjson::kObjectType: {
        // With equal counts and distinct names on RapidJSON's side, finding each of its members
        // also shows that ours holds no extra one.
        if (!ours.is_object() || ours.object()->size() != theirs.MemberCount())
            return differs("member count");
        for (auto m = theirs.MemberBegin(); m != theirs.MemberEnd(); ++m) {
            const ConfigValue *member = ours.find_member(m->name.GetString());
            if (!member)
                return differs("member missing");
            std::string d = compare(*member, m->value, path + "." + m->name.GetString());
            if (!d.empty())
                return d;
        }
        return "";
    }
    }
    return differs("unknown kind");
}

// Where two config trees differ, or "" when they are equal. Members are compared in slot order when ordered, by
// key otherwise.
std::string tree_difference(const ConfigValue &a, const ConfigValue &b, bool ordered, const std::string &path = "root")
{
    if (a.kind() != b.kind())
        return path + ": kinds differ";
    switch (a.kind()) {
    case ConfigKind::Bool: return a.bool_value() == b.bool_value() ? "" : path + ": booleans differ";
    case ConfigKind::Number: return a.number() == b.number() ? "" : path + ": numbers differ";
    case ConfigKind::String:
        return std::string(a.c_str(), a.string_length()) == std::string(b.c_str(), b.string_length())
                   ? ""
                   : path + ": strings differ: [" + a.c_str() + "] [" + b.c_str() + "]";
    case ConfigKind::Array:
        // Nil elements count here even when ordered is false: the writer has to keep them, as
        // dropping one would shift those after it.
        if (a.array_size() != b.array_size())
            return path + ": array sizes differ";
        for (u32 i = 0; i < a.array_size(); ++i) {
            std::string d =
                tree_difference((*a.array())[i], (*b.array())[i], ordered, path + "[" + std::to_string(i) + "]");
            if (!d.empty())
                return d;
        }
        return "";
    case ConfigKind::Object: {
        if (!ordered) {
            // The writer drops nil members, so they are left out on both sides.
            auto present = [](const ConfigValue &object) {
                u32 n = 0;
                for (const auto &entry : *object.object())
                    n += entry.value.is_nil() ? 0 : 1;
                return n;
            };
            // {x: null, y: 1} against {y: 1} counts 1 and 1. Equal counts, with each non-nil
            // member of a found equal in b below, rule out an extra one in b.
            if (present(a) != present(b))
                return path + ": member counts differ";
            for (const auto &entry : *a.object()) {
                if (entry.value.is_nil())
                    continue;
                const ConfigValue *other = b.find_member(entry.key.c_str());
                if (!other)
                    return path + ": no member " + entry.key.c_str();
                std::string d = tree_difference(entry.value, *other, false, path + "." + entry.key.c_str());
                if (!d.empty())
                    return d;
            }
            return "";
        }
        auto x = a.object()->begin();
        auto y = b.object()->begin();
        for (; x != a.object()->end() && y != b.object()->end(); ++x, ++y) {
            if (std::strcmp(x->key.c_str(), y->key.c_str()) != 0)
                return path + ": member order differs at " + x->key.c_str() + " / " + y->key.c_str();
            std::string d = tree_difference(x->value, y->value, true, path + "." + x->key.c_str());
            if (!d.empty())
                return d;
        }
        return x == a.object()->end() && y == b.object()->end() ? "" : path + ": member counts differ";
    }
    default: return "";
    }
}

// The same tree built through member() and append_element() in the document's order.
void build(ConfigValue &out, const Node &n)
{
    switch (n.kind) {
    case Node::Null: out.release(); break;
    case Node::Bool: out.set_bool(n.boolean); break;
    case Node::Number: out.set_number(n.number); break;
    case Node::String: out.set_string(n.text.data(), u32(n.text.size())); break;
    case Node::Array:
        // Makes the value an array even if no element follows, so that [] does not stay nil.
        out.set_array(0);
        for (auto &m : n.members)
            build(out.append_element(), m.second);
        break;
    case Node::Object:
        out.set_object(0);
        // Each member is filled to the bottom before the next is asked for: member() can rehash
        // the table, after which a reference from an earlier call may no longer hold.
        for (auto &m : n.members)
            build(out.member(m.first.c_str()), m.second);
        break;
    }
}

TEST(ConfigTextRoundTrip, RandomDocumentsReadAsRapidJsonReadsThemAndWriteBackUnchanged)
{
    test::TestAllocator allocator;
    // One stream runs through all seeds, so the spacing and comments in a config text depend on
    // the documents printed before it. Running a failing seed alone gives another layout; the
    // message holds the text that failed.
    std::mt19937 layout(7);
    for (u32 seed = 1; seed <= 1000; ++seed) {
        SCOPED_TRACE(seed);
        const Node document = Generator(seed).document();
        std::string json, config;
        print(json, document, false, layout, true);
        print(config, document, true, layout, true);

        rapidjson::Document theirs;
        // Without the flag RapidJSON's faster conversion can miss the nearest double by a few
        // units in the last place, and the exact comparison in compare() would fail.
        theirs.Parse<rapidjson::kParseFullPrecisionFlag>(json.data(), json.size());
        ASSERT_FALSE(theirs.HasParseError()) << json;
        ConfigValue from_json(allocator), from_config(allocator);
        const char *error = config_text_parse(json.data(), u32(json.size()), from_json);
        // What follows << is evaluated only when the assertion fails, so a null error is never
        // streamed.
        ASSERT_EQ(error, nullptr) << error << "\n" << json;
        error = config_text_parse(config.data(), u32(config.size()), from_config);
        ASSERT_EQ(error, nullptr) << error << "\n" << config;
        ASSERT_EQ(compare(from_json, theirs, "root"), "") << json;
        ASSERT_EQ(compare(from_config, theirs, "root"), "") << config;

        // Members sit where member() puts them, so every path prints them in one order.
        ConfigValue built(allocator);
        build(built, document);
        ASSERT_EQ(tree_difference(from_config, built, true), "") << config;
        ASSERT_EQ(tree_difference(from_json, built, true), "") << json;

        Array<char> written(allocator);
        config_text_write(from_config, written, false);
        ConfigValue again(allocator);
        // A root whose members are all nil is written as one line feed, which reads as nothing at all.
        again.set_object(0);
        error = config_text_parse(written.data(), written.size(), again);
        ASSERT_EQ(error, nullptr) << error;
        ASSERT_EQ(tree_difference(again, from_config, false), "") << std::string(written.data(), written.size());
    }
    // The trees and the written text live inside the loop body and are destroyed each round, so a
    // block still live here was leaked by one of them.
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

} // namespace config_text_round_trip_test

} // namespace ironfern
