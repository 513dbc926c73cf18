/*
 * Turns the text of a photometric file into one row of half floats, reading its numbers as a
 * single stream of tokens. read_header has to run before tokenize, since it finds the line where
 * the numbers begin. From then on each call of number takes one token, so the order of calls in
 * compile_ies_source is the layout of the file, and values the result does not use must still be
 * read to stay in step. Problems go through fail, and the caller's bytes are replaced only at the
 * very end, so a refused source leaves them as they were.
 */
#include "ies_source.h"

#include "foundation/half_float.h"
#include "writers/ies_writer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ironfern::data_tool {

namespace ies_source_detail {

// More angles than any photometer measures; keeps a hostile count from asking for gigabytes.
constexpr f64 MOST_ANGLES = 100000;
// read_header spells this limit out in its message, so the two change together.
constexpr u32 MOST_TEXELS = 4096;
constexpr f64 DEGREES_TO_RADIANS = 3.14159265358979323846 / 180.0;

struct Token {
    std::string text;
    u32 line;
};

class IesText {
public:
    IesText(const std::string &relative, const std::string &text) : m_relative(relative)
    {
        size_t start = 0;
        // The test is "<=" so that an empty text still gives one line; "a\n" gives "a" and an
        // empty line.
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            m_lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        // Errors about a file that ends too early point at the last line with text on it, not at
        // blank lines behind it.
        for (u32 i = 0; i < m_lines.size(); ++i)
            if (!trimmed(m_lines[i]).empty())
                m_last_line = i + 1;
    }

    // The result is false in every case, so a caller can report and leave in one return statement.
    bool fail(u32 line, const std::string &field, const std::string &why)
    {
        std::fprintf(stderr, "data_tool: %s:%u: %s: %s\n", m_relative.c_str(), line, field.c_str(), why.c_str());
        return false;
    }

    // The header up to the TILT line: keywords, and the line after which the numbers begin.
    bool read_header(u32 &out_texels, std::string &out_tilt)
    {
        out_texels = IES_DEFAULT_TEXELS;
        for (u32 i = 0; i < m_lines.size(); ++i) {
            std::string line = trimmed(m_lines[i]);
            // The search stops at the first line that starts with TILT, so a [_TEXELS] line takes
            // effect only above it; of several, the last one counts.
            if (line.rfind("TILT", 0) == 0) {
                const size_t equals = line.find('=');
                if (equals == std::string::npos)
                    return fail(i + 1, "TILT", "is not TILT=NONE, TILT=INCLUDE or TILT=<file>");
                out_tilt = trimmed(line.substr(equals + 1));
                // i counts from 0, so i + 1 is the index of the line below TILT.
                m_next_line = i + 1;
                return true;
            }
            if (line.rfind("[_TEXELS]", 0) == 0) {
                char *end = nullptr;
                const std::string value = trimmed(line.substr(9));
                // The empty value needs its own test, because strtol leaves *end at the closing
                // zero for it too. Trailing text such as "256 px" fails on *end, and a number too
                // big for a long is clamped by strtol and fails the range.
                const long n = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end || n < 1 || n > long(MOST_TEXELS))
                    return fail(i + 1, "[_TEXELS]", "not a whole number from 1 to 4096");
                out_texels = u32(n);
            }
        }
        return fail(m_last_line, "TILT", "the file has no TILT line");
    }

    // The numbers after the header, each with its line.
    void tokenize()
    {
        // Line breaks, blanks and commas all just separate numbers, so a list may be wrapped
        // anywhere: "0,45 90" gives three tokens.
        for (u32 i = m_next_line; i < m_lines.size(); ++i) {
            const std::string &line = m_lines[i];
            size_t p = 0;
            while (p < line.size()) {
                while (p < line.size() && (std::isspace(u8(line[p])) || line[p] == ','))
                    ++p;
                size_t q = p;
                while (q < line.size() && !std::isspace(u8(line[q])) && line[q] != ',')
                    ++q;
                if (q > p)
                    m_tokens.push_back({line.substr(p, q - p), i + 1});
                p = q;
            }
        }
    }

    // The next number; false (reported) at the end of the file or for a token that is not a finite number.
    bool number(const std::string &field, f64 &out)
    {
        if (m_next >= m_tokens.size())
            return fail(m_last_line, field, "the file ends before it");
        const Token &t = m_tokens[m_next++];
        char *end = nullptr;
        // A token is never empty, so a zero at *end proves that all of it was a number. strtod
        // also takes "nan" and "inf" and turns 1e999 into infinity, which the isfinite test
        // refuses.
        out = std::strtod(t.text.c_str(), &end);
        if (*end || !std::isfinite(out))
            return fail(t.line, field, "\"" + t.text + "\" is not a number");
        return true;
    }
    // The count stays an f64 until it has passed the range test, so an enormous value is refused
    // before anything casts it to an integer.
    bool count(const std::string &field, f64 &out)
    {
        if (!number(field, out))
            return false;
        if (out < 1 || out > MOST_ANGLES || std::floor(out) != out)
            return fail(line(), field, "not a whole number from 1 to 100000");
        return true;
    }
    // The line of the number read last.
    u32 line() const { return m_next ? m_tokens[m_next - 1].line : 1; }
    u32 last_line() const { return m_last_line; }
    size_t remaining() const { return m_tokens.size() - m_next; }

private:
    static std::string trimmed(const std::string &s)
    {
        const size_t a = s.find_first_not_of(" \t\r");
        if (a == std::string::npos)
            return {};
        return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
    }

    std::string m_relative;
    std::vector<std::string> m_lines;
    std::vector<Token> m_tokens;
    u32 m_next_line = 0;
    u32 m_last_line = 1;
    size_t m_next = 0;
};

// The averaged candela at angle t, linear between the listed angles; 0 before the first, the last value after it.
f64 sample(const std::vector<f64> &angles, const std::vector<f64> &candela, f64 t)
{
    if (t < angles.front())
        return 0;
    // With angles 0 and 90 holding 100 and 50, t = 45 gives f = 0.5 and a result of 75. A list of
    // one angle skips the loop and gives its only value.
    for (size_t i = 1; i < angles.size(); ++i)
        if (t <= angles[i]) {
            const f64 span = angles[i] - angles[i - 1];
            // The span is positive for strictly rising angles; the test keeps a repeated angle
            // from dividing by zero.
            const f64 f = span > 0 ? (t - angles[i - 1]) / span : 1;
            return candela[i - 1] + (candela[i] - candela[i - 1]) * f;
        }
    return candela.back();
}

} // namespace ies_source_detail

bool compile_ies_source(const std::string &relative, std::vector<u8> &in_out_bytes)
{
    using namespace ies_source_detail;
    IesText ies(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    u32 texels = 0;
    std::string tilt;
    if (!ies.read_header(texels, tilt))
        return false;
    ies.tokenize();
    f64 v = 0;
    // Three pairs mean six numbers: three angles, then three factors. They are read only to bring
    // the stream to the lamp data.
    if (tilt == "INCLUDE") {
        f64 pairs = 0;
        if (!ies.number("lamp-to-luminaire geometry", v) || !ies.count("number of tilt angles", pairs))
            return false;
        for (f64 i = 0; i < 2 * pairs; ++i)
            if (!ies.number(i < pairs ? "tilt angles" : "tilt multiplying factors", v))
                return false;
    }
    f64 vertical_count = 0, horizontal_count = 0;
    // These values are dropped: the row is divided by its own peak, so a factor common to all
    // candelas, like the multiplier, cancels out.
    static const char *const FIELDS[] = {"number of lamps", "lumens per lamp", "candela multiplier"};
    for (const char *field : FIELDS)
        if (!ies.number(field, v))
            return false;
    if (!ies.count("number of vertical angles", vertical_count) ||
        !ies.count("number of horizontal angles", horizontal_count))
        return false;
    // Each count may be 100000 on its own, so the product is limited too, to 1000000 values. It is
    // formed in f64, where it cannot overflow.
    if (vertical_count * horizontal_count > MOST_ANGLES * 10)
        return ies.fail(ies.line(), "number of horizontal angles", "too many candela values");
    static const char *const MORE[] = {"photometric type", "units type", "width", "length", "height",
                                       "ballast factor", "future use", "input watts"};
    for (const char *field : MORE)
        if (!ies.number(field, v))
            return false;

    const size_t nv = size_t(vertical_count), nh = size_t(horizontal_count);
    std::vector<f64> angles(nv);
    for (size_t i = 0; i < nv; ++i) {
        if (!ies.number("vertical angles", angles[i]))
            return false;
        // An angle equal to the one before is refused as well, which sample relies on for its
        // interpolation.
        if (angles[i] < 0 || angles[i] > 180 || (i > 0 && angles[i] <= angles[i - 1]))
            return ies.fail(ies.line(), "vertical angles", "not rising from 0 to 180 degrees");
    }
    // Horizontal angles are checked as numbers but not kept: each horizontal plane weighs the same
    // in the average, however the planes are spaced.
    for (size_t i = 0; i < nh; ++i)
        if (!ies.number("horizontal angles", v))
            return false;
    // Counting first lets the message give both totals. Tokens beyond the declared number are
    // ignored.
    if (ies.remaining() < nv * nh)
        return ies.fail(ies.last_line(), "candela values",
                        std::to_string(nv * nh) + " declared, " + std::to_string(ies.remaining()) + " given");
    std::vector<f64> average(nv, 0.0);
    // The values come plane by plane: all vertical angles for the first horizontal angle, then all
    // for the next.
    for (size_t h = 0; h < nh; ++h)
        for (size_t i = 0; i < nv; ++i) {
            if (!ies.number("candela values", v))
                return false;
            if (v < 0)
                return ies.fail(ies.line(), "candela values", "a negative candela value");
            average[i] += v / f64(nh);
        }

    f64 peak = 0;
    size_t last_lit = 0;
    for (size_t i = 0; i < nv; ++i) {
        peak = std::max(peak, average[i]);
        if (average[i] > 0)
            last_lit = i;
    }
    // This also guards the division by peak below, and makes certain that last_lit names an angle
    // with light.
    if (peak <= 0)
        return ies.fail(ies.last_line(), "candela values", "every one is 0: the profile emits no light");
    // With angles 0, 30, 60, 90 and averages 10, 5, 0, 0 the last lit index is 1 and the range
    // ends at 60, so the fade from 5 to 0 is kept. If the last angle is lit, the range ends there.
    const f64 largest = angles[last_lit + 1 < nv ? last_lit + 1 : nv - 1];
    std::vector<u16> row(texels);
    for (u32 i = 0; i < texels; ++i) {
        // A range of 60 over 4 texels samples 0, 20, 40 and 60. A single texel samples angle 0,
        // which also avoids dividing by texels - 1 = 0.
        const f64 t = texels > 1 ? largest * f64(i) / f64(texels - 1) : 0.0;
        // Values end up between 0 and 1. The peak belongs to a listed angle, so when no texel
        // falls on that angle the largest texel can be below 1.
        row[i] = float_to_half(f32(sample(angles, average, t) / peak));
    }
    in_out_bytes = test::write_ies_profile(f32(largest * DEGREES_TO_RADIANS), row);
    return true;
}

} // namespace ironfern::data_tool
