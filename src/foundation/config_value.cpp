#include "foundation/config_value.h"

#include "foundation/config_tree_arena.h"

namespace ironfern {

namespace {

// A string payload with its text in the same block, right after it. Only for allocators that free in bulk: there
// the text is never freed on its own (a later growth hands the old text to deallocate, which frees nothing), and
// the payload is never destroyed one by one. The capacity is what a separate text block would have had.
class JoinedString : public DynamicString {
public:
    JoinedString(Allocator &allocator, u32 capacity) : DynamicString(allocator)
    {
        m_data = reinterpret_cast<char *>(this + 1);
        m_capacity = capacity;
    }
};
static_assert(sizeof(JoinedString) == sizeof(DynamicString) && sizeof(DynamicString) % alignof(DynamicString) == 0);

DynamicString *make_string_payload(Allocator &a, u32 length)
{
    if (!a.frees_in_bulk()) {
        auto *payload = a.make_new<DynamicString>(a);
        payload->resize(length);
        return payload;
    }
    // resize's capacity for a fresh string: room for the text and its NUL, at least 10.
    u32 capacity = Array<char>::grown_capacity(0, length + 1);
    u64 bytes = sizeof(JoinedString) + u64(capacity);
    MemoryBlock block = a.allocate(bytes, alignof(JoinedString));
    if (!block.pointer)
        allocation_failed(a, bytes, alignof(JoinedString));
    auto *payload = new (block.pointer) JoinedString(a, capacity);
    payload->resize(length);
    return payload;
}

} // namespace

ConfigValue::ConfigValue(const ConfigValue &other) : m_tag(0), m_owner(other.allocator())
{
    m_data.number = 0;
    if (m_owner)
        copy_from(other, *static_cast<Allocator *>(m_owner));
}

Allocator *ConfigValue::allocator() const
{
    Allocator *a = payload_allocator();
    if (ConfigTreeArena *arena = ConfigTreeArena::from(a))
        return &arena->backing();
    return a;
}

Allocator *ConfigValue::payload_allocator() const
{
    switch (kind()) {
    case ConfigKind::String: return &static_cast<DynamicString *>(m_owner)->allocator();
    case ConfigKind::Array: return &static_cast<Array<ConfigValue> *>(m_owner)->allocator();
    case ConfigKind::Object: return &static_cast<ConfigObject *>(m_owner)->allocator();
    default: return static_cast<Allocator *>(m_owner);
    }
}

template <class Payload> void ConfigValue::release_payload(Payload *payload)
{
    Allocator &a = payload->allocator();
    // Every payload below a container lives on the container's allocator, and freeing memory is all that releasing
    // does: on an allocator that frees in bulk (scratch memory) the walk through the tree would free nothing.
    if (!a.frees_in_bulk())
        a.make_delete(payload);
    m_owner = &a;
}

void ConfigValue::release()
{
    if (m_tag & OWNS_TREE) {
        // Every payload of the tree is in its arena: nothing below needs a visit.
        auto *arena = static_cast<ConfigTreeArena *>(payload_allocator());
        m_owner = &arena->backing();
        ConfigTreeArena::destroy(arena);
        m_tag = 0;
        m_data.number = 0;
        return;
    }
    switch (kind()) {
    case ConfigKind::Nil: return;
    case ConfigKind::Bool:
    case ConfigKind::Number: break;
    case ConfigKind::String: release_payload(static_cast<DynamicString *>(m_owner)); break;
    // The array's destructor releases the elements, last first.
    case ConfigKind::Array: {
        auto *elements = static_cast<Array<ConfigValue> *>(m_owner);
        // A tree is mostly cache misses to release: the children's payloads are asked for together, before the
        // walk reaches them one by one.
        if (!elements->allocator().frees_in_bulk())
            for (const ConfigValue &element : *elements)
                element.prefetch_payload();
        release_payload(elements);
        break;
    }
    case ConfigKind::Object: {
        auto *members = static_cast<ConfigObject *>(m_owner);
        if (!members->allocator().frees_in_bulk())
            for (const auto &entry : *members)
                entry.value.prefetch_payload();
        release_payload(members);
        break;
    }
    }
    m_tag = 0;
    m_data.number = 0;
}

const ConfigValue &ConfigValue::null_value()
{
    static const ConfigValue shared{NullTag{}};
    return shared;
}

DynamicString &ConfigValue::set_string(const char *text, u32 length)
{
    if (!text)
        text = "";
    if (length == NOT_FOUND)
        length = u32(std::strlen(text));
    // The text may be this value's own: the new payload is built before the old one is freed.
    DynamicString *payload = make_string_payload(*payload_source(), length);
    if (length)
        std::memcpy(payload->data(), text, length);
    // Readers fill fresh nil values: the call is saved for them.
    if (m_tag)
        release();
    m_tag = u32(ConfigKind::String);
    m_owner = payload;
    return *payload;
}

Array<ConfigValue> &ConfigValue::set_array(u32 n)
{
    if (m_tag)
        release();
    Allocator &a = *static_cast<Allocator *>(m_owner);
    auto *payload = a.make_new<Array<ConfigValue>>(a);
    if (n > 0)
        payload->set_capacity(n > 10 ? n : 10);
    m_tag = u32(ConfigKind::Array);
    m_owner = payload;
    return *payload;
}

ConfigObject &ConfigValue::set_object(u32 n)
{
    if (m_tag)
        release();
    Allocator &a = *static_cast<Allocator *>(m_owner);
    auto *payload = a.make_new<ConfigObject>(n, n ? hash_map_cellar_size(n) : 0u, a);
    m_tag = u32(ConfigKind::Object);
    m_owner = payload;
    return *payload;
}

ConfigValue &ConfigValue::member(const char *key)
{
    if (!is_object())
        set_object(0);
    return object()->get_or_insert(key);
}

const ConfigValue *ConfigValue::find_member(const char *key) const
{
    const ConfigObject *map = object();
    if (!map)
        return nullptr;
    u32 slot = map->find(key);
    return slot == ConfigObject::END ? nullptr : &map->value(slot);
}

ConfigValue &ConfigValue::append_element()
{
    if (!is_array())
        set_array(0);
    Array<ConfigValue> &elements = *array();
    u32 n = elements.size();
    if (n == 0xffffffffu)
        allocation_failed(elements.allocator(), (u64(n) + 1) * sizeof(ConfigValue), alignof(ConfigValue));
    elements.resize(n + 1);
    return elements[n];
}

ConfigValue &ConfigValue::element(u32 i)
{
    if (!is_array())
        set_array(0);
    Array<ConfigValue> &elements = *array();
    if (i >= elements.size()) {
        // i + 1 elements cannot be counted in 32 bits: that is a request no allocator can serve.
        if (i == 0xffffffffu)
            allocation_failed(elements.allocator(), (u64(i) + 1) * sizeof(ConfigValue), alignof(ConfigValue));
        elements.resize(i + 1);
    }
    return elements[i];
}

void ConfigValue::copy_from(const ConfigValue &other, Allocator &allocator)
{
    switch (other.kind()) {
    case ConfigKind::Nil: return;
    case ConfigKind::Bool:
    case ConfigKind::Number: break;
    case ConfigKind::String: {
        auto *payload = allocator.make_new<DynamicString>(allocator);
        payload->assign(*other.string());
        m_owner = payload;
        break;
    }
    case ConfigKind::Array: {
        const Array<ConfigValue> &source = *other.array();
        auto *payload = allocator.make_new<Array<ConfigValue>>(allocator);
        m_owner = payload;
        payload->resize(source.size());
        for (u32 i = 0; i < source.size(); ++i)
            (*payload)[i].copy_from(source[i], allocator);
        break;
    }
    case ConfigKind::Object: {
        auto *payload = allocator.make_new<ConfigObject>(allocator);
        m_owner = payload;
        payload->assign(*other.object());
        break;
    }
    }
    m_tag = other.m_tag & ~OWNS_TREE;
    m_data = other.m_data;
}

void ConfigValue::take(ConfigValue &other)
{
    Allocator *a = other.payload_source();
    m_tag = other.m_tag;
    m_data = other.m_data;
    m_owner = other.m_owner;
    other.m_tag = 0;
    other.m_data.number = 0;
    other.m_owner = a;
}

void ConfigValue::assign(const ConfigValue &other)
{
    if (&other == this)
        return;
    Allocator *a = payload_source();
    if (!a)
        a = other.allocator();
    if (!a)
        return;
    // other may live inside this tree: the copy is complete before anything of this value is freed.
    ConfigValue copy(*a);
    copy.copy_from(other, *a);
    release();
    take(copy);
}

void ConfigValue::merge(const ConfigValue &other)
{
    if (!other.is_object())
        return;
    // other may lie inside this tree, where inserting members would move or free it: merge from a private copy,
    // whose payloads can then be moved instead of copied a second time. A tree's owner that is not an object yet
    // frees its blocks when it becomes one, so the copy is made below them.
    Allocator &a = (m_tag & OWNS_TREE) && !is_object() ? *allocator() : *payload_allocator();
    ConfigValue snapshot(a);
    snapshot.copy_from(other, a);
    merge_owned(snapshot);
}

bool ConfigValue::build_tree(bool (*build)(void *context, ConfigValue &tree), void *context)
{
    Allocator *a = payload_allocator();
    if (!(m_tag & OWNS_TREE) && (a->frees_in_bulk() || ConfigTreeArena::from(a)))
        return build(context, *this);
    Allocator &backing = *allocator();
    ConfigTreeArena *arena = ConfigTreeArena::create(backing);
    if (!arena)
        allocation_failed(backing, 4096, 16);
    ConfigValue tree(*arena);
    bool ok = build(context, tree);
    if (tree.m_tag == 0) {
        ConfigTreeArena::destroy(arena);
        return ok;
    }
    release();
    m_tag = tree.m_tag | OWNS_TREE;
    m_data = tree.m_data;
    m_owner = tree.m_owner;
    // tree's payload now belongs to this value: it must not release it.
    tree.m_tag = 0;
    tree.m_owner = &backing;
    return ok;
}

void ConfigValue::merge_owned(ConfigValue &source)
{
    for (auto &entry : *source.object()) {
        ConfigValue &incoming = entry.value;
        if (ConfigObject *mine = object()) {
            u32 slot = mine->find(entry.key.c_str());
            if (slot != ConfigObject::END && mine->value(slot).is_object() && incoming.is_object()) {
                mine->value(slot).merge_owned(incoming);
                continue;
            }
        }
        ConfigValue &target = member(entry.key.c_str());
        if (target.payload_allocator() == incoming.payload_allocator()) {
            target.release();
            target.take(incoming);
        } else {
            // Children stay on their container's allocator.
            target.assign(incoming);
        }
    }
}

} // namespace ironfern
