/*
 * Walks a config text once, character by character, and notes the line where each object key and
 * array element starts. Scanner holds the cursor and the current line; its scan keeps a stack of
 * open objects and arrays, builds each path from the top frame and hands it to record. The
 * SourceLines constructor runs that walk to fill m_lines, and line_of looks paths up later, so
 * both sides must cut and hash a path in the same way.
 */
#include "source_lines.h"

#include "foundation/config_value.h"

#include <functional>
#include <vector>

namespace ironfern::data_tool {

namespace source_lines_detail {

// Paths are cut to this length, so hostile nesting of long keys cannot copy the text over and over; sources of the
// tool's kinds stay far below it.
constexpr size_t MAX_PATH = 1024;

// Kept by the path's hash: a fixed cost per key whatever its path's length.
void record(std::map<u64, u32> &out, std::string &path, u32 line)
{
    // The caller's string is cut too, so a frame pushed with it afterwards starts from at most
    // MAX_PATH characters.
    if (path.size() > MAX_PATH)
        path.resize(MAX_PATH);
    // emplace leaves an existing entry alone: a key given twice keeps its first line, and paths
    // that are equal once cut share one entry.
    out.emplace(std::hash<std::string>()(path), line);
}

// An open object or array. path is what its members' paths begin with, empty for the root; index
// numbers the next element and matters to arrays only.
struct Frame {
    std::string path;
    bool array = false;
    u32 index = 0;
};

// Refers to the text without owning it. The cursor only moves forward, and a newline has to be
// passed through step or skip_blank, or m_line falls behind.
class Scanner {
public:
    explicit Scanner(const std::string &text) : m_text(text) {}

    // Whitespace, commas and both kinds of comments.
    void skip_blank()
    {
        while (m_at < m_text.size()) {
            const char c = m_text[m_at];
            if (c == '\n') {
                ++m_line;
                ++m_at;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == ',') {
                ++m_at;
            } else if (c == '/' && m_at + 1 < m_text.size() && m_text[m_at + 1] == '/') {
                // Stops on the newline, which the outer loop then counts.
                while (m_at < m_text.size() && m_text[m_at] != '\n')
                    ++m_at;
            } else if (c == '/' && m_at + 1 < m_text.size() && m_text[m_at + 1] == '*') {
                m_at += 2;
                while (m_at < m_text.size() &&
                       !(m_text[m_at] == '*' && m_at + 1 < m_text.size() && m_text[m_at + 1] == '/'))
                    step();
                // A comment that is never closed runs to the end of the text.
                m_at = m_at + 2 < m_text.size() ? m_at + 2 : m_text.size();
            } else {
                return;
            }
        }
    }

    void step()
    {
        if (m_text[m_at] == '\n')
            ++m_line;
        ++m_at;
    }

    // A quoted text (or a """triple-quoted""" one); answers its characters, escapes kept as written.
    std::string quoted()
    {
        std::string out;
        if (m_text.compare(m_at, 3, "\"\"\"") == 0) {
            m_at += 3;
            while (m_at < m_text.size() && m_text.compare(m_at, 3, "\"\"\"") != 0) {
                out += m_text[m_at];
                step();
            }
            m_at = m_at + 3 < m_text.size() ? m_at + 3 : m_text.size();
            return out;
        }
        ++m_at;
        while (m_at < m_text.size() && m_text[m_at] != '"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // text.
            if (m_text[m_at] == '\\' && m_at + 1 < m_text.size()) {
                out += m_text[m_at];
                step();
            }
            out += m_text[m_at];
            step();
        }
        if (m_at < m_text.size())
            ++m_at;
        return out;
    }

    // A bare word: a key, a number, true, false or null.
    std::string bare()
    {
        std::string out;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '=' || c == ':' || c == '{' ||
                c == '}' || c == '[' || c == ']' || c == '"' ||
                (c == '/' && m_at + 1 < m_text.size() && (m_text[m_at + 1] == '/' || m_text[m_at + 1] == '*')))
                break;
            out += c;
            ++m_at;
        }
        // Empty when the cursor already stands on a delimiter; nothing is consumed then, so the
        // caller has to move on itself.
        return out;
    }

    void scan(std::map<u64, u32> &out)
    {
        std::vector<Frame> stack;
        skip_blank();
        // The outer braces of the root object are optional; a root array is an array.
        if (m_at < m_text.size() && (m_text[m_at] == '{' || m_text[m_at] == '[')) {
            stack.push_back({"", m_text[m_at] == '['});
            ++m_at;
        } else {
            stack.push_back({"", false});
        }
        while (!stack.empty()) {
            skip_blank();
            if (m_at >= m_text.size())
                return;
            const char c = m_text[m_at];
            // Either closer pops the innermost frame, whichever kind opened it. Once the root is
            // popped the loop ends, and text behind it is not scanned.
            if (c == '}' || c == ']') {
                ++m_at;
                stack.pop_back();
                continue;
            }
            Frame &frame = stack.back();
            std::string path;
            if (frame.array) {
                // Nested lists add one index per level, as in "grid[1][0]".
                path = frame.path + "[" + std::to_string(frame.index++) + "]";
            } else {
                // Taken before the key is read, since a triple-quoted key may span lines.
                const u32 line = m_line;
                const std::string key = c == '"' ? quoted() : bare();
                if (key.empty() && c != '"') {
                    ++m_at; // a stray character the reader would have refused
                    continue;
                }
                path = frame.path.empty() ? key : frame.path + "." + key;
                record(out, path, line);
                skip_blank();
                if (m_at < m_text.size() && (m_text[m_at] == '=' || m_text[m_at] == ':'))
                    ++m_at;
                skip_blank();
                if (m_at >= m_text.size())
                    return;
            }
            if (frame.array)
                record(out, path, m_line);
            const char v = m_text[m_at];
            if (v == '{' || v == '[') {
                ++m_at;
                // push_back may move the frames, so the frame reference must not be used after it.
                // At the depth limit the scan ends and keeps the lines found so far.
                if (stack.size() < CONFIG_MAX_DEPTH)
                    stack.push_back({path, v == '['});
                else
                    return;
            } else if (v == '"') {
                quoted();
            } else if (bare().empty()) {
                // Steps over a stray delimiter; without this an array holding a lone '=' would
                // never advance.
                ++m_at;
            }
        }
    }

private:
    const std::string &m_text;
    size_t m_at = 0;
    u32 m_line = 1;
};

} // namespace source_lines_detail

SourceLines::SourceLines(const std::string &text)
{
    source_lines_detail::Scanner(text).scan(m_lines);
}

u32 SourceLines::line_of(const std::string &path) const
{
    std::string p = path.substr(0, source_lines_detail::MAX_PATH);
    while (!p.empty()) {
        auto found = m_lines.find(std::hash<std::string>()(p));
        if (found != m_lines.end())
            return found->second;
        const size_t cut = p.find_last_of(".[");
        if (cut == std::string::npos)
            break;
        p.resize(cut);
    }
    return 1;
}

} // namespace ironfern::data_tool
