// Name resolution of the ResourceManager: explicit overrides beat flag overrides; among flag overrides the highest
// non-negative priority wins (flag 0 counts as priority 0, ties go to the slot added first); the result is resolved
// again until it stops changing. Chains are walked with a bounded list of visited names so that a cycle written by
// a script ends with a warning instead of hanging every lookup under the manager's lock.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/resource_manager.h"

namespace ironfern {

namespace resource_name_resolution_detail {

const char *id_text(u64 id)
{
    return format_id64(IdString64::from_id(id));
}

// Lowest i32, given to a flag that has no entry in m_flag_priorities. It lies below the starting
// best of -1 in resolve_once, so an inactive flag can't win.
constexpr i32 NO_PRIORITY = i32(0x80000000u);

} // namespace resource_name_resolution_detail

// A second call for the same name replaces the first override. An unregistered type is ignored
// without a message, so the type must be registered before its overrides are set.
void ResourceManager::set_override(u64 type, u64 name, u64 override_name)
{
    ScopedWrite lock(m_lock);
    if (ResourceTypeTable *table = find_table(type))
        table->overrides.get_or_insert(name) = override_name;
}

void ResourceManager::clear_override(u64 type, u64 name)
{
    ScopedWrite lock(m_lock);
    if (ResourceTypeTable *table = find_table(type))
        table->overrides.remove(name);
}

// Priorities are shared by all types, and setting a flag again replaces its priority. A negative
// priority leaves the flag without effect, because resolve_once starts from -1. Flag 0 is never
// looked up, so a priority stored for it changes nothing.
void ResourceManager::set_override_flag(u64 flag, i32 priority)
{
    ScopedWrite lock(m_lock);
    m_flag_priorities.get_or_insert(flag) = priority;
}

void ResourceManager::clear_override_flag(u64 flag)
{
    ScopedWrite lock(m_lock);
    m_flag_priorities.remove(flag);
}

// Counts references per (type, name, flag), so several owners can add the same record and each can
// remove it again. Records of unregistered types are skipped.
void ResourceManager::add_flag_overrides(const FlagOverrideRecord *records, u32 count)
{
    ScopedWrite lock(m_lock);
    for (u32 r = 0; r < count; ++r) {
        const FlagOverrideRecord record = records[r];
        ResourceTypeTable *table = find_table(record.type);
        if (!table)
            continue;
        FlagOverrideList &list = table->flag_overrides.get_or_insert(record.name);
        bool found = false;
        for (i32 i = 0; i < list.count && !found; ++i) {
            if (list.slots[i].flag == record.flag) {
                // The slot keeps the override name it was created with; a repeated flag only adds
                // a reference, even if its record carries another name.
                ++list.slots[i].references;
                found = true;
            }
        }
        if (found)
            continue;
        if (list.count == i32(FlagOverrideList::CAPACITY)) {
            log_warning("ResourceManager",
                        format_message("`%s` `%s` has %u override flags already; flag `%s` is ignored",
                                       resource_name_resolution_detail::id_text(record.type),
                                       resource_name_resolution_detail::id_text(record.name),
                                       FlagOverrideList::CAPACITY,
                                       resource_name_resolution_detail::id_text(record.flag)));
            continue;
        }
        list.slots[list.count++] = {record.flag, record.override_name, 1};
    }
}

void ResourceManager::remove_flag_overrides(const FlagOverrideRecord *records, u32 count)
{
    ScopedWrite lock(m_lock);
    for (u32 r = 0; r < count; ++r) {
        const FlagOverrideRecord record = records[r];
        ResourceTypeTable *table = find_table(record.type);
        if (!table)
            continue;
        const u32 slot = table->flag_overrides.find(record.name);
        if (slot == HashMap<u64, FlagOverrideList>::END)
            continue;
        FlagOverrideList &list = table->flag_overrides.value(slot);
        // The add side keeps at most one slot per flag, so the search can stop at the first match.
        // With two references, the first removal leaves 1 and the override stays in force; the
        // second brings it to 0 and frees the slot. A record that was never added matches nothing
        // and changes nothing.
        for (i32 i = 0; i < list.count; ++i) {
            if (list.slots[i].flag != record.flag)
                continue;
            if (--list.slots[i].references == 0)
                list.slots[i] = list.slots[--list.count];
            break;
        }
    }
}

u64 ResourceManager::resolve_name(u64 type, u64 name)
{
    ScopedRead lock(m_lock);
    ResourceTypeTable *table = find_table(type);
    return table ? resolve_in_table(*table, name) : name;
}

// Takes one step of a chain and returns the name itself when nothing applies, which is how the
// caller knows the chain has ended. The caller holds the lock.
u64 ResourceManager::resolve_once(ResourceTypeTable &table, u64 name)
{
    const u32 explicit_slot = table.overrides.find(name);
    // Returned before any flag is examined, so an explicit override of a name to itself pins that
    // name against its flag overrides.
    if (explicit_slot != HashMap<u64, u64>::END)
        return table.overrides.value(explicit_slot);
    const u32 slot = table.flag_overrides.find(name);
    if (slot == HashMap<u64, FlagOverrideList>::END)
        return name;
    const FlagOverrideList &list = table.flag_overrides.value(slot);
    i32 best = -1;
    u64 candidate = name;
    for (i32 i = 0; i < list.count; ++i) {
        i32 priority = 0;
        if (list.slots[i].flag != 0) {
            const u32 p = m_flag_priorities.find(list.slots[i].flag);
            priority = p == HashMap<u64, i32>::END ? resource_name_resolution_detail::NO_PRIORITY
                                                   : m_flag_priorities.value(p);
        }
        // Strictly greater, so an equal priority keeps the earlier slot. With slots at priorities
        // 0, 5 and 5, the second is chosen; if every priority is negative, the name stays
        // unchanged.
        if (priority > best) {
            best = priority;
            candidate = list.slots[i].override_name;
        }
    }
    return candidate;
}

u64 ResourceManager::resolve_through_overrides(ResourceTypeTable &table, u64 name)
{
    u64 visited[MAX_NAME_HOPS];
    u32 hops = 0;
    u64 current = name;
    for (;;) {
        const u64 candidate = resolve_once(table, current);
        if (candidate == current)
            return current;
        // The starting name is not stored in visited, so it is compared separately. For A to B to
        // A, the second step yields A again and the result is B, the last name reached before the
        // repeat.
        bool repeated = candidate == name;
        for (u32 i = 0; i < hops && !repeated; ++i)
            repeated = visited[i] == candidate;
        // The length test also protects the array: after 64 stored names, a further new candidate
        // ends the walk here instead of being written past the end.
        if (repeated || hops == MAX_NAME_HOPS) {
            log_warning("ResourceManager",
                        format_message("Overrides of `%s` `%s` loop or run too long; using `%s`",
                                       resource_name_resolution_detail::id_text(table.record.type),
                                       resource_name_resolution_detail::id_text(name),
                                       resource_name_resolution_detail::id_text(current)));
            return current;
        }
        visited[hops++] = candidate;
        current = candidate;
    }
}

} // namespace ironfern
