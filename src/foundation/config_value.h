// The dynamic value of configuration data: nil, boolean, number, string, array or object, nested to any depth.
// Settings texts are read into it, written from it and compiled from it. Every value records the Allocator its
// payload comes from; children are created on their container's allocator, so a tree normally lives on one.
// A tree is owned by its root: releasing the root frees every payload below it. A tree made by build_tree (what the
// text reader does) carves its payloads from blocks of its own on the allocator it was given and returns them all at
// once; allocator() still answers the allocator given. Assigning and merging copy; trees never share payloads. One
// thread at a time per tree; only null_value() may be reached from several threads.
// Asking an array operation of a non-array (or an object operation of a non-object) first turns the value into an
// empty array (object), discarding what it held. References from member(), element() and append_element() stay
// valid until the next call that may reallocate the containing object or array.
#pragma once

#include "foundation/config_object.h"
#include "foundation/dynamic_string.h"

namespace ironfern {

class ConfigValue;

// The payload of an object value: text keys hashed with MurmurHash2, members visited in slot order.
using ConfigObject = ConfigMembers<ConfigValue>;

// Readers, writers and the blob compiler refuse trees nested deeper than this (counting the root container as 1),
// so user-editable text can never exhaust the stack.
inline constexpr u32 CONFIG_MAX_DEPTH = 256;

// The kind lives in the low 3 bits of the tag. Codes 4 and 7 are reserved and never created.
enum class ConfigKind : u32 { Nil = 0, Bool = 1, Number = 2, String = 3, Array = 5, Object = 6 };

class ConfigValue {
public:
    // A nil value whose later payloads come from allocator.
    explicit ConfigValue(Allocator &allocator) : m_tag(0), m_owner(&allocator) { m_data.number = 0; }
    // A deep copy on the source's allocator.
    ConfigValue(const ConfigValue &other);
    ConfigValue &operator=(const ConfigValue &) = delete;
    // Inline: most values of a tree are scalars, and releasing a tree visits every one of them.
    ~ConfigValue()
    {
        if (m_tag > u32(ConfigKind::Number))
            release();
    }

    ConfigKind kind() const { return ConfigKind(m_tag & 7u); }
    bool is_nil() const { return kind() == ConfigKind::Nil; }
    bool is_bool() const { return kind() == ConfigKind::Bool; }
    bool is_number() const { return kind() == ConfigKind::Number; }
    bool is_string() const { return kind() == ConfigKind::String; }
    bool is_array() const { return kind() == ConfigKind::Array; }
    bool is_object() const { return kind() == ConfigKind::Object; }

    // The allocator payloads come from (for a tree made by build_tree, the allocator its blocks come from); null
    // only for the shared null value.
    Allocator *allocator() const;

    // Typed reads; each answers the empty form (false, 0, "", null) for a value of another kind.
    bool bool_value() const { return is_bool() && m_data.boolean; }
    f64 number() const { return is_number() ? m_data.number : 0.0; }
    const char *c_str() const { return is_string() ? string()->c_str() : DynamicString::EMPTY; }
    // Bytes of the text without its NUL (a text may hold NUL bytes of its own).
    u32 string_length() const { return is_string() ? string()->length() : 0; }
    const DynamicString *string() const { return is_string() ? static_cast<DynamicString *>(m_owner) : nullptr; }
    Array<ConfigValue> *array() { return is_array() ? static_cast<Array<ConfigValue> *>(m_owner) : nullptr; }
    const Array<ConfigValue> *array() const
    {
        return is_array() ? static_cast<const Array<ConfigValue> *>(m_owner) : nullptr;
    }
    ConfigObject *object() { return is_object() ? static_cast<ConfigObject *>(m_owner) : nullptr; }
    const ConfigObject *object() const { return is_object() ? static_cast<const ConfigObject *>(m_owner) : nullptr; }

    // Frees the payload; the value becomes nil and keeps its allocator.
    void release();
    // One process-wide nil without an allocator; what readers answer for missing elements.
    static const ConfigValue &null_value();

    // Both are inline: readers fill many fresh nil values, which have nothing to release.
    void set_bool(bool b)
    {
        if (m_tag)
            release();
        m_tag = u32(ConfigKind::Bool);
        m_data.number = 0;
        m_data.boolean = b;
    }
    // Doubles, floats and integers alike are stored as f64.
    void set_number(f64 x)
    {
        if (m_tag)
            release();
        m_tag = u32(ConfigKind::Number);
        m_data.number = x;
    }
    // length NOT_FOUND means strlen(text). The text may hold NUL bytes when length is given.
    DynamicString &set_string(const char *text, u32 length = NOT_FOUND);
    // An empty array; capacity max(n, 10) when n > 0, no block when n is 0.
    Array<ConfigValue> &set_array(u32 n);
    // An empty object with n buckets and its cellar; no slots when n is 0.
    ConfigObject &set_object(u32 n);

    // The member of key, added as nil when absent; the value becomes an object first when it is not one.
    ConfigValue &member(const char *key);
    // The member of key, or null when the value is not an object or has no such member.
    const ConfigValue *find_member(const char *key) const;
    // Members of an object other are merged in: where both sides hold an object under one key the merge descends,
    // anything else is replaced by a copy of other's member. Nothing happens when other is not an object.
    void merge(const ConfigValue &other);

    // A new nil element at the end; the value becomes an array first when it is not one.
    ConfigValue &append_element();
    // Element i, growing the array with nils up to i + 1 elements; the value becomes an array first when needed.
    ConfigValue &element(u32 i);
    // Elements of an array; 0 for every other kind.
    u32 array_size() const { return is_array() ? array()->size() : 0; }

    // A deep copy of other on this value's allocator (other's when this one has none). other may be this value or
    // lie anywhere inside it. Objects keep their slot layout, so the copy iterates in the source's order.
    void assign(const ConfigValue &other);

    // For readers that make a whole tree at once: build(context, tree) fills a nil value whose payloads come from
    // blocks of their own, taken from this value's allocator; what it built (complete or not) then replaces this
    // value, which owns those blocks and frees them together when released. A build that leaves the value nil
    // changes nothing. On an allocator that frees in bulk, or inside such a tree, build fills this value directly.
    // Answers what build answered.
    bool build_tree(bool (*build)(void *context, ConfigValue &tree), void *context);

private:
    // Set beside the kind on a value that owns the blocks of its tree (its payload's allocator is that tree's arena).
    static constexpr u32 OWNS_TREE = 0x100;

    struct NullTag {};
    explicit ConfigValue(NullTag) : m_tag(0), m_owner(nullptr) { m_data.number = 0; }

    // Where this value's payload and its children's come from (a tree's arena inside such a tree).
    Allocator *payload_allocator() const;
    // Where a new payload of this value comes from: payload_allocator(), except that a tree's owner, whose blocks
    // go when its payload does, draws on the allocator below them.
    Allocator *payload_source() const { return (m_tag & OWNS_TREE) ? allocator() : payload_allocator(); }
    template <class Payload> void release_payload(Payload *payload);
    // Asks for the payload's first line ahead of its release.
    void prefetch_payload() const
    {
        if (m_tag > u32(ConfigKind::Number))
            __builtin_prefetch(m_owner, 1, 3);
    }
    // Builds a deep copy of other's payload on allocator into this value, which must hold no payload.
    void copy_from(const ConfigValue &other, Allocator &allocator);
    // Takes other's tag, data and payload; other becomes nil on its own allocator.
    void take(ConfigValue &other);
    // Merge from a tree this value owns alone (on the same allocator): payloads move instead of being copied.
    void merge_owned(ConfigValue &source);

    u32 m_tag;
    union {
        f64 number;
        bool boolean;
    } m_data;
    // The allocator for nil, boolean and number values; the payload (DynamicString, Array<ConfigValue>,
    // ConfigObject) for the others.
    void *m_owner;
};

} // namespace ironfern
