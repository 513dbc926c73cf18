// Reading the values of a config-text source (a unit or a level) for its compiler: the parsed tree, the lines of its
// keys, and typed reads that report a refused value as "data_tool: <file>:<line>: <key>: <why>" on stderr and mark
// the source failed, so one pass shows every fault. Poses are 16 numbers (a matrix in rows, the translation in the
// fourth) or any of position (3), rotation (a quaternion x, y, z, w) and scale (3). Script data is an object of
// booleans, numbers and texts. Plain values on the tool's only thread; the tree lives on the default allocator.
#pragma once

#include "foundation/config_value.h"
#include "foundation/math_types.h"
#include "source_lines.h"

#include <string>

namespace ironfern::data_tool {

class SourceText {
public:
    // Parses the text; a syntax error is reported (with the reader's line) and leaves root() nil.
    SourceText(const std::string &relative, const std::string &text);
    SourceText(const SourceText &) = delete;
    SourceText &operator=(const SourceText &) = delete;

    const ConfigValue &root() const { return m_root; }
    bool ok() const { return m_ok; }
    const std::string &file() const { return m_relative; }
    // Reports a refused value at its key's line and marks the source failed.
    void fail(const std::string &key, const std::string &why);

    // The member's text; false (reported) when present and not a text, or when required and absent.
    bool text(const ConfigValue &object, const std::string &path, const char *key, bool required, std::string &out);
    // The member's array of exactly n finite numbers; false (reported) when present and not that.
    bool numbers(const ConfigValue &object, const std::string &path, const char *key, u32 n, f32 *out);
    // A member that is neither absent nor an object/array as asked is reported.
    const ConfigValue *object(const ConfigValue &object, const std::string &path, const char *key);
    const ConfigValue *array(const ConfigValue &object, const std::string &path, const char *key);
    // Every member of the object must be one of the names (ended by nullptr); others are reported, naming what
    // the object is ("a node") and the keys it takes.
    void only_keys(const ConfigValue &object, const std::string &path, const char *what, const char *const *names);

private:
    std::string m_relative;
    SourceLines m_lines;
    ConfigValue m_root;
    bool m_ok = true;
};

struct SourcePose {
    Vector3 position = {0, 0, 0};
    Quaternion rotation = Quaternion::identity();
    Vector3 scale = {1, 1, 1};
};

// The pose of an object's pose, position, rotation and scale members (identity parts when absent).
bool read_pose(SourceText &source, const ConfigValue &object, const std::string &path, SourcePose &out);
// Row-vector matrix of a pose: scale, then rotation, then translation.
Matrix4x4 pose_matrix(const SourcePose &pose);
Matrix4x4 multiply(const Matrix4x4 &a, const Matrix4x4 &b);

// "a.b" -> "a.b.key"; "" -> "key".
std::string key_path(const std::string &path, const char *key);

} // namespace ironfern::data_tool
