/*
 * Compiles the text form of physics properties into the writer's bytes. The tables are read in
 * order of need: collision types give filters their bits, filters give shape templates their
 * masks, materials back the surfaces, and surfaces set the columns of the tire friction tables.
 * The helpers report through one shared SourceText and mostly carry on, so a single run can show
 * several mistakes; whether there were any is asked before the records are sorted and written.
 * Names turn into 32-bit ids on the way, and their texts stay in maps for lookups and messages.
 */
#include "physics_properties_source.h"

#include "foundation/id_string.h"
#include "source_values.h"
#include "writers/physics_properties_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace ironfern::data_tool {
namespace physics_properties_source_detail {

// Each type takes one bit of a u64 mask, bits 0 to 61. A higher limit would run into the two bits
// kept for the engine.
constexpr u32 MAX_COLLISION_TYPES = 62;
constexpr u32 MAX_LIST = 65536;

// The member as a finite number of at least min, into out; absent leaves out. False (reported) otherwise.
bool number(SourceText &source, const ConfigValue &object, const std::string &path, const char *key, f32 min, f32 &out)
{
    const ConfigValue *value = object.find_member(key);
    if (!value || value->is_nil())
        return true;
    const f32 x = f32(value->number());
    // The tests run on the narrowed f32, the value that gets stored. isfinite is needed beside the
    // bound because x < min is false for NaN, which would otherwise pass.
    if (!value->is_number() || !std::isfinite(x) || x < min) {
        char bound[32];
        std::snprintf(bound, sizeof(bound), "%g", double(min));
        source.fail(key_path(path, key), std::string("a finite number of at least ") + bound);
        return false;
    }
    out = x;
    return true;
}

// Adds bit to out when the member is true. False and absent both leave out as it was, so several
// keys can share one flags word, each call adding its own bit.
bool flag(SourceText &source, const ConfigValue &object, const std::string &path, const char *key, u32 bit, u32 &out)
{
    const ConfigValue *value = object.find_member(key);
    if (!value || value->is_nil())
        return true;
    if (!value->is_bool()) {
        source.fail(key_path(path, key), "true or false");
        return false;
    }
    if (value->bool_value())
        out |= bit;
    return true;
}

// The texts of an array member, each non-empty; false (reported) when present and not that.
bool names(SourceText &source, const ConfigValue &object, const std::string &path, const char *key,
           std::vector<std::string> &out)
{
    const ConfigValue *list = source.array(object, path, key);
    // An absent member is a success with nothing added, while one that is there but gives no array
    // is a failure.
    if (!list)
        return object.find_member(key) == nullptr;
    if (list->array_size() > MAX_LIST) {
        source.fail(key_path(path, key), "holds at most " + std::to_string(MAX_LIST) + " names");
        return false;
    }
    bool ok = true;
    for (u32 i = 0; i < list->array_size(); ++i) {
        const ConfigValue &name = (*list->array())[i];
        if (!name.is_string() || name.string_length() == 0) {
            source.fail(key_path(path, key) + "[" + std::to_string(i) + "]", "not a text (a name in quotes)");
            // A bad entry fails the call but not the loop, so the entries after it are still
            // checked and the good ones still reach out.
            ok = false;
            continue;
        }
        out.emplace_back(name.c_str(), name.string_length());
    }
    return ok;
}

// The id of a record's name; a second name of the same id (a different text) is refused.
bool record_id(SourceText &source, std::map<u32, std::string> &ids, const std::string &path, const std::string &name,
               u32 &out)
{
    // The map is keyed by id, so one insert finds both a repeated name and two names that hash
    // alike; the text kept with the id picks the message. Each table passes its own map, so a
    // material and a shape template may share a name. out is set even on refusal, and the callers
    // then drop the record.
    out = IdString32(name.c_str()).id;
    auto [at, added] = ids.insert({out, name});
    if (!added) {
        source.fail(path, at->second == name
                              ? "\"" + name + "\" is given twice"
                              : "\"" + name + "\" and \"" + at->second + "\" have the same id; rename one");
        return false;
    }
    return true;
}

// The position in MODES is the stored value: average 0, min 1, multiply 2, max 3, so the array's
// order must not change. An absent or empty mode gives 0, the average. An unknown one returns 0
// too, but it has been reported, so the compile ends before that value is written.
u32 combine_mode(SourceText &source, const ConfigValue &object, const std::string &path, const char *key)
{
    static const char *const MODES[] = {"average", "min", "multiply", "max"};
    std::string mode;
    if (!source.text(object, path, key, false, mode) || mode.empty())
        return 0;
    for (u32 m = 0; m < 4; ++m)
        if (mode == MODES[m])
            return m;
    source.fail(key_path(path, key), "\"" + mode + "\" is none of \"average\", \"min\", \"multiply\", \"max\"");
    return 0;
}

// Bit numbers by collision type name, counted from 0 in the order of collision_types.
struct Types {
    std::map<std::string, u32> bits;
};

// The bits of the collision types an array names.
bool type_bits(SourceText &source, const Types &types, const ConfigValue &object, const std::string &path,
               const char *key, u64 &out)
{
    std::vector<std::string> listed;
    if (!names(source, object, path, key, listed))
        return false;
    bool ok = true;
    for (u32 i = 0; i < listed.size(); ++i) {
        auto found = types.bits.find(listed[i]);
        if (found == types.bits.end()) {
            source.fail(key_path(path, key) + "[" + std::to_string(i) + "]",
                        "no collision type \"" + listed[i] + "\" in collision_types");
            ok = false;
            continue;
        }
        // The cast must come before the shift, because bit numbers go up to 61 and a 32-bit 1
        // cannot reach them. Types on bits 0 and 2 give the mask 5, and a type listed twice
        // changes nothing.
        out |= u64(1) << found->second;
    }
    return ok;
}

// Each member of a table object, an object itself, by its name and path.
template <class F>
void each_record(SourceText &source, const ConfigValue &root, const char *table, const char *what, F f)
{
    // Without the table f is not called at all. A member with an empty name, or one that is not an
    // object, is reported and passed over, so f can count on a named object.
    const ConfigValue *records = source.object(root, "", table);
    if (!records)
        return;
    for (const auto &member : *records->object()) {
        const std::string name(member.key.c_str());
        const std::string path = key_path(table, name.c_str());
        if (name.empty()) {
            source.fail(path, std::string(what) + " needs a name");
            continue;
        }
        if (!member.value.is_object()) {
            source.fail(path, std::string(what) + " is an object ({ key = value })");
            continue;
        }
        f(name, path, member.value);
    }
}

// name is the 32-bit id here, not the text, so records end up in ascending order of id. record_id
// has refused equal ids within a table, so no two records tie and the unstable sort has one
// possible result.
template <class T> void sort_by_name(std::vector<T> &records)
{
    std::sort(records.begin(), records.end(), [](const T &a, const T &b) { return a.name < b.name; });
}

} // namespace physics_properties_source_detail

namespace ppsd = physics_properties_source_detail;

// The bytes come in as source text and are replaced in the last step, so a false answer leaves the
// source text in place.
bool compile_physics_properties_source(const std::string &relative, std::vector<u8> &in_out_bytes)
{
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    const ConfigValue &root = source.root();
    // The key lists here and below end in nullptr, so a new key goes before that entry. It also
    // needs code that reads it.
    static const char *const KEYS[] = {"collision_types", "collision_filters", "materials",  "shape_templates",
                                       "actor_templates", "surfaces",          "tire_types", nullptr};
    source.only_keys(root, "", "physics properties", KEYS);
    test::PhysicsPropertiesDesc desc;

    ppsd::Types types;
    std::vector<std::string> type_names;
    // Bits follow list positions, so a type inserted in the middle moves the bits of those after
    // it in the compiled masks.
    if (ppsd::names(source, root, "", "collision_types", type_names)) {
        if (type_names.size() > ppsd::MAX_COLLISION_TYPES)
            source.fail("collision_types", "at most 62 collision types (bits 62 and 63 are the engine's)");
        // The loop keeps to the limit even after the failure above, so the shift in type_bits
        // stays within 64 bits.
        for (u32 i = 0; i < type_names.size() && i < ppsd::MAX_COLLISION_TYPES; ++i)
            if (!types.bits.insert({type_names[i], i}).second)
                source.fail("collision_types[" + std::to_string(i) + "]", "\"" + type_names[i] + "\" is listed twice");
    }

    std::map<u32, std::string> filter_ids;
    std::map<std::string, test::CollisionFilterDesc> filters;
    ppsd::each_record(source, root, "collision_filters", "a collision filter",
                      [&](const std::string &name, const std::string &path, const ConfigValue &record) {
                          static const char *const FILTER_KEYS[] = {"is", "collides_with", nullptr};
                          source.only_keys(record, path, "a collision filter", FILTER_KEYS);
                          test::CollisionFilterDesc filter;
                          if (!ppsd::record_id(source, filter_ids, path, name, filter.name))
                              return;
                          // The answers of type_bits are not needed: it has reported any unknown
                          // type, and going on lets the rest of the record be checked.
                          ppsd::type_bits(source, types, record, path, "is", filter.is);
                          ppsd::type_bits(source, types, record, path, "collides_with", filter.collides_with);
                          filters[name] = filter;
                          desc.collision_filters.push_back(filter);
                      });

    std::map<u32, std::string> material_ids;
    std::map<std::string, u32> material_names;
    ppsd::each_record(source, root, "materials", "a material",
                      [&](const std::string &name, const std::string &path, const ConfigValue &record) {
                          static const char *const MATERIAL_KEYS[] = {
                              "dynamic_friction", "static_friction",     "restitution", "density",
                              "friction_combine", "restitution_combine", nullptr};
                          source.only_keys(record, path, "a material", MATERIAL_KEYS);
                          test::PhysicsMaterialDesc m;
                          if (!ppsd::record_id(source, material_ids, path, name, m.name))
                              return;
                          // A number that is not given keeps the default of PhysicsMaterialDesc,
                          // since the helper leaves its target alone for an absent key.
                          ppsd::number(source, record, path, "dynamic_friction", 0, m.dynamic_friction);
                          ppsd::number(source, record, path, "static_friction", 0, m.static_friction);
                          ppsd::number(source, record, path, "restitution", 0, m.restitution);
                          ppsd::number(source, record, path, "density", 0, m.density);
                          m.friction_combine_mode = ppsd::combine_mode(source, record, path, "friction_combine");
                          m.restitution_combine_mode = ppsd::combine_mode(source, record, path, "restitution_combine");
                          material_names[name] = m.name;
                          desc.materials.push_back(m);
                      });

    std::map<u32, std::string> shape_ids;
    ppsd::each_record(source, root, "shape_templates", "a shape template",
                      [&](const std::string &name, const std::string &path, const ConfigValue &record) {
                          static const char *const SHAPE_KEYS[] = {"collision_filter", "flags", nullptr};
                          // No flag here may have the value 0, because the lookup below uses 0 to
                          // mean that no name matched.
                          static const std::pair<const char *, u32> FLAGS[] = {{"no_simulation", 0x01},
                                                                               {"no_contact_response", 0x04},
                                                                               {"no_scene_query", 0x08},
                                                                               {"ccd", 0x10},
                                                                               {"trigger", 0x20}};
                          source.only_keys(record, path, "a shape template", SHAPE_KEYS);
                          test::ShapeTemplateDesc s;
                          if (!ppsd::record_id(source, shape_ids, path, name, s.name))
                              return;
                          std::string filter;
                          if (source.text(record, path, "collision_filter", false, filter) && !filter.empty()) {
                              auto found = filters.find(filter);
                              if (found == filters.end()) {
                                  source.fail(key_path(path, "collision_filter"),
                                              "no collision filter \"" + filter + "\" in collision_filters");
                              } else {
                                  // The template gets copies of the filter's two masks, not a link
                                  // to the filter, so collision_filters must be read before this
                                  // table. Without a filter the masks keep the defaults of
                                  // ShapeTemplateDesc.
                                  s.is = found->second.is;
                                  s.collides_with = found->second.collides_with;
                              }
                          }
                          std::vector<std::string> flags;
                          ppsd::names(source, record, path, "flags", flags);
                          for (u32 i = 0; i < flags.size(); ++i) {
                              u32 bit = 0;
                              for (const auto &[flag_name, value] : FLAGS)
                                  if (flags[i] == flag_name)
                                      bit = value;
                              if (bit == 0)
                                  source.fail(key_path(path, "flags") + "[" + std::to_string(i) + "]",
                                              "\"" + flags[i] +
                                                  "\" is none of \"no_simulation\", "
                                                  "\"no_contact_response\", \"no_scene_query\", \"ccd\", \"trigger\"");
                              // The flags "ccd" and "trigger" together add 0x10 | 0x20 = 0x30; an
                              // unknown one adds nothing.
                              s.flags |= bit;
                          }
                          desc.shape_templates.push_back(s);
                      });

    std::map<u32, std::string> actor_ids;
    ppsd::each_record(source, root, "actor_templates", "an actor template",
                      [&](const std::string &name, const std::string &path, const ConfigValue &record) {
                          static const char *const ACTOR_KEYS[] = {"dynamic",
                                                                   "kinematic",
                                                                   "disable_collision",
                                                                   "disable_contact_response",
                                                                   "disable_gravity",
                                                                   "mass",
                                                                   "minimum_inertia_ratio",
                                                                   "inertia",
                                                                   "linear_damping",
                                                                   "angular_damping",
                                                                   nullptr};
                          source.only_keys(record, path, "an actor template", ACTOR_KEYS);
                          test::ActorTemplateDesc a;
                          if (!ppsd::record_id(source, actor_ids, path, name, a.name))
                              return;
                          ppsd::flag(source, record, path, "dynamic", 0x01, a.flags);
                          ppsd::flag(source, record, path, "kinematic", 0x02, a.flags);
                          ppsd::flag(source, record, path, "disable_collision", 0x04, a.flags);
                          ppsd::flag(source, record, path, "disable_contact_response", 0x08, a.flags);
                          ppsd::flag(source, record, path, "disable_gravity", 0x10, a.flags);
                          // Both flags must be read before this test. Bits 0x01 and 0x02 together
                          // pass, while 0x02 without 0x01 is refused.
                          if ((a.flags & 0x02) && !(a.flags & 0x01))
                              source.fail(key_path(path, "kinematic"), "a kinematic actor is a dynamic one too");
                          ppsd::number(source, record, path, "mass", 0, a.mass);
                          ppsd::number(source, record, path, "minimum_inertia_ratio", 0, a.minimum_inertia_ratio);
                          ppsd::number(source, record, path, "linear_damping", 0, a.linear_damping);
                          ppsd::number(source, record, path, "angular_damping", 0, a.angular_damping);
                          // Read into a local array first, so an inertia that is absent or cannot
                          // be read leaves the template's default alone. The lower bound is
                          // checked here because the call passes none.
                          f32 inertia[3] = {0, 0, 0};
                          if (source.numbers(record, path, "inertia", 3, inertia)) {
                              for (u32 k = 0; k < 3; ++k) {
                                  if (inertia[k] < 0)
                                      source.fail(key_path(path, "inertia"), "no inertia is below 0");
                                  a.inertia[k] = inertia[k];
                              }
                          }
                          desc.actor_templates.push_back(a);
                      });

    // Surfaces are materials picked by name. A surface's position in this list is its column in
    // the friction tables, which is why the list keeps the source's order while other tables are
    // sorted at the end.
    std::vector<std::string> surfaces;
    std::map<std::string, u32> surface_index;
    if (ppsd::names(source, root, "", "surfaces", surfaces)) {
        for (u32 i = 0; i < surfaces.size(); ++i) {
            const std::string at = "surfaces[" + std::to_string(i) + "]";
            if (!surface_index.insert({surfaces[i], i}).second)
                source.fail(at, "\"" + surfaces[i] + "\" is listed twice");
            else if (!material_names.count(surfaces[i]))
                source.fail(at, "no material \"" + surfaces[i] + "\" in materials");
            // This is the hash record_id uses, so the id equals the one stored in the material
            // itself.
            desc.surface_materials.push_back(IdString32(surfaces[i].c_str()).id);
        }
    }
    if (const ConfigValue *tires = source.array(root, "", "tire_types")) {
        std::map<u32, std::string> tire_ids;
        for (u32 i = 0; i < tires->array_size() && i < ppsd::MAX_LIST; ++i) {
            const std::string path = "tire_types[" + std::to_string(i) + "]";
            const ConfigValue &tire = (*tires->array())[i];
            if (!tire.is_object()) {
                source.fail(path, "a tire type is { name = \"...\", friction = { surface = number } }");
                continue;
            }
            static const char *const TIRE_KEYS[] = {"name", "friction", nullptr};
            source.only_keys(tire, path, "a tire type", TIRE_KEYS);
            std::string name;
            test::TireFrictionDesc table;
            // Without a usable name there is no id to file the table under, so the tire is skipped
            // together with its friction.
            if (!source.text(tire, path, "name", true, name) ||
                !ppsd::record_id(source, tire_ids, key_path(path, "name"), name, table.tire_type))
                continue;
            // One entry per surface, in the order of surfaces: for "ice" then "rock", a friction
            // of { rock = 0.9 ice = 0.1 } becomes 0.1, 0.9. The 1.0 is a fill value; a surface the
            // tire leaves out is refused below, not left at 1.0.
            table.friction.assign(surfaces.size(), 1.0f);
            std::vector<bool> given(surfaces.size(), false);
            if (const ConfigValue *friction = source.object(tire, path, "friction")) {
                for (const auto &member : *friction->object()) {
                    const std::string surface(member.key.c_str());
                    const std::string at = key_path(key_path(path, "friction"), surface.c_str());
                    auto found = surface_index.find(surface);
                    if (found == surface_index.end()) {
                        source.fail(at, "no surface \"" + surface + "\" in surfaces");
                        continue;
                    }
                    ppsd::number(source, *friction, key_path(path, "friction"), surface.c_str(), 0,
                                 table.friction[found->second]);
                    // Marked even when the number was refused, so the same surface does not also
                    // get the message about a missing friction.
                    given[found->second] = true;
                }
            }
            for (u32 s = 0; s < surfaces.size(); ++s)
                if (!given[s])
                    source.fail(key_path(path, "friction"), "no friction for the surface \"" + surfaces[s] + "\"");
            // This list keeps the source's order while the tables are sorted below. Each table
            // carries its tire's id, so it can still be matched to its tire.
            desc.tire_types.push_back(table.tire_type);
            desc.tire_friction_tables.push_back(table);
        }
        // The loop stops at the limit, so a longer list is refused here, after its first 65536
        // tires have been checked.
        if (tires->array_size() > ppsd::MAX_LIST)
            source.fail("tire_types", "at most " + std::to_string(ppsd::MAX_LIST) + " tire types");
    }
    // Failures from the tables above take effect here. The test must come before the write,
    // because refused records were dropped or hold stopgap values such as combine mode 0.
    if (!source.ok())
        return false;
    ppsd::sort_by_name(desc.materials);
    ppsd::sort_by_name(desc.shape_templates);
    ppsd::sort_by_name(desc.actor_templates);
    ppsd::sort_by_name(desc.collision_filters);
    // These tables are ordered by tire_type, which sort_by_name does not look at. Each moves as a
    // whole, so its friction columns still follow the order of surfaces.
    std::sort(
        desc.tire_friction_tables.begin(), desc.tire_friction_tables.end(),
        [](const test::TireFrictionDesc &a, const test::TireFrictionDesc &b) { return a.tire_type < b.tire_type; });
    in_out_bytes = test::write_physics_properties(desc);
    return true;
}

} // namespace ironfern::data_tool
