/*
 * Flattens the configuration's nested layer lists into numbered layers and keeps the resulting
 * configs sorted by name id. load empties the set and sends each section through add_section,
 * which parses one config per member and hands it to add. parse_layer_elements expands insertion
 * points and leaves other elements to parse_layer_element, which follows a static branch or builds
 * one layer. One counter and one LayerListWalk run through the whole recursion, so numbering and
 * limits span the config. find relies on the order that add keeps.
 */
#include "render/layer_config_set.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/render_config_conditions.h"
#include "render/render_globals.h"

#include <cstring>

namespace ironfern {

namespace layer_config_detail {

u32 sort_mode_from_name(const char *name)
{
    if (std::strcmp(name, "BACK_FRONT") == 0)
        return LAYER_SORT_BACK_FRONT;
    if (std::strcmp(name, "EXPLICIT") == 0)
        return LAYER_SORT_EXPLICIT;
    return LAYER_SORT_FRONT_BACK;
}

// Takes a length because a piece cut from a longer string has no terminator of its own. Comparing
// lengths first keeps "DEPT" from matching "DEPTH"; an unknown word gives 0 and adds nothing to
// the caller's flags.
u32 clear_flag_from_name(const char *name, u32 length)
{
    struct Flag {
        const char *text;
        u32 flag;
    };
    static constexpr Flag FLAGS[] = {{"SURFACE", LAYER_CLEAR_SURFACE}, {"DEPTH", LAYER_CLEAR_DEPTH},
                                     {"STENCIL", LAYER_CLEAR_STENCIL}};
    for (const Flag &f : FLAGS)
        if (std::strlen(f.text) == length && std::memcmp(f.text, name, length) == 0)
            return f.flag;
    return 0;
}

// Accepts an array of names or one string with bars: "SURFACE|DEPTH" gives 1 | 2 = 3. Spaces are
// not trimmed, so "SURFACE " has 8 characters and matches nothing. Other types give 0.
u32 parse_clear_flags(ConstConfigValue value)
{
    u32 flags = 0;
    if (value.is_array()) {
        for (u32 i = 0; i < value.array_size(); ++i) {
            const char *s = value.element(i).string_value();
            flags |= clear_flag_from_name(s, u32(std::strlen(s)));
        }
    } else if (value.blob_type() == ConfigBlobType::String) {
        const char *s = value.string_value();
        for (const char *piece = s;;) {
            const char *bar = std::strchr(piece, '|');
            const u32 length = bar ? u32(bar - piece) : u32(std::strlen(piece));
            flags |= clear_flag_from_name(piece, length);
            if (!bar)
                break;
            piece = bar + 1;
        }
    }
    return flags;
}

void too_many_targets(const LayerListSource &source, u32 layer_name)
{
    log_error("LayerConfig", format_message("A layer (%s) of layer config \"%s\" names more than %u render targets; "
                                            "the further ones are ignored",
                                            format_id32(IdString32::from_id(layer_name)), source.config_name,
                                            LAYER_RENDER_TARGET_SLOTS));
}

// Pieces between single spaces, empty ones included.
void parse_render_targets(ConstConfigValue value, Layer &layer, const LayerListSource &source)
{
    if (value.is_array()) {
        for (u32 i = 0; i < value.array_size(); ++i) {
            if (i >= LAYER_RENDER_TARGET_SLOTS) {
                too_many_targets(source, layer.name_id);
                return;
            }
            layer.render_targets[i] = IdString32(value.element(i).string_value()).id;
        }
        return;
    }
    const char *s = value.string_value();
    u32 slot = 0;
    // Each piece uses up a slot, even an empty one: "a  b", with two spaces, puts a in slot 0,
    // zero in slot 1 and b in slot 2. A space after the eighth name makes a ninth piece, which is
    // reported.
    for (const char *piece = s;; ++slot) {
        const char *space = std::strchr(piece, ' ');
        const u32 length = space ? u32(space - piece) : u32(std::strlen(piece));
        if (slot >= LAYER_RENDER_TARGET_SLOTS) {
            too_many_targets(source, layer.name_id);
            return;
        }
        layer.render_targets[slot] = length ? IdString32::from_data(length, piece).id : 0;
        if (!space)
            return;
        piece = space + 1;
    }
}

// One parse of a layer list: its source, and the elements it may still visit. Every element (layer, branch or
// insertion point) costs one; an extension that inserts its point twice into itself would otherwise expand 2^16
// times within the depth bound. Each limit is reported once per parse.
struct LayerListWalk {
    const LayerListSource &source;
    u32 elements_left = MAX_LAYER_LIST_ELEMENTS;
    bool depth_reported = false;
    bool budget_reported = false;
    bool layers_reported = false;
};

// Depths 0 to 15 may expand, 16 may not. The result is true on each such call, but only the first
// one logs.
bool too_deep(LayerListWalk &walk, u32 depth)
{
    if (depth < MAX_LAYER_NESTING)
        return false;
    if (!walk.depth_reported)
        log_error("LayerConfig", format_message("Layer config \"%s\" nests insertion points or static branches "
                                                "deeper than %u; the inner ones are not expanded",
                                                walk.source.config_name, MAX_LAYER_NESTING));
    walk.depth_reported = true;
    return true;
}

// Takes one element from the budget; false (reported once) when it is spent.
bool take_element(LayerListWalk &walk)
{
    // Exactly 4096 elements pass without an error. Asking for one more sets budget_reported, which
    // the loops over elements also test so that they stop early.
    if (walk.elements_left > 0) {
        --walk.elements_left;
        return true;
    }
    if (!walk.budget_reported)
        log_error("LayerConfig", format_message("Layer config \"%s\" expands to more than %u elements through its "
                                                "insertion points and static branches; the rest is left out",
                                                walk.source.config_name, MAX_LAYER_LIST_ELEMENTS));
    walk.budget_reported = true;
    return false;
}

void parse_layer_element(LayerConfig &out, u32 &counter, ConstConfigValue element, LayerListWalk &walk, u32 depth)
{
    const LayerListSource &source = walk.source;
    if (!take_element(walk))
        return;
    if (is_static_branch(element)) {
        if (too_deep(walk, depth))
            return;
        // The branch is resolved now, from the current settings and caps. The layers keep no trace
        // of it, so a later change shows only after another parse.
        ConstConfigValue list = static_branch_elements(element, render_settings(), render_caps());
        // Recursing into this function, not parse_layer_elements, is what leaves insertion points
        // inside a branch unexpanded.
        for (u32 i = 0; i < list.array_size() && !walk.budget_reported; ++i)
            parse_layer_element(out, counter, list.element(i), walk, depth + 1);
        return;
    }
    Layer layer;
    layer.name_id = IdString32(element.member("name").string_value()).id;
    // counter holds the layers built so far, and the new layer's ordinal is counter + 1. The first
    // gets 1 << 55, the last allowed 511 << 55; 512 << 55 would overflow 64 bits to 0.
    if (counter >= MAX_LAYERS_PER_CONFIG) {
        if (!walk.layers_reported)
            log_error("LayerConfig", format_message("Layer config \"%s\" has more than %u layers; layer %s and any after it are left out",
                                                source.config_name, MAX_LAYERS_PER_CONFIG,
                                                format_id32(IdString32::from_id(layer.name_id))));
        walk.layers_reported = true;
        return;
    }
    layer.sort_mode = sort_mode_from_name(element.member("sort").string_value());
    parse_render_targets(element.member("render_targets"), layer, source);
    layer.depth_stencil_target = IdString32(element.member("depth_stencil_target").string_value()).id;
    layer.resource_generator = IdString32(element.member("resource_generator").string_value()).id;
    ConstConfigValue resolve = element.member("max_resolve_count");
    if (resolve.blob_type() == ConfigBlobType::Integer)
        layer.max_resolve_count = i32(resolve.value);
    layer.clear_flags = parse_clear_flags(element.member("clear_flags"));
    layer.invalidate_targets = element.member("invalidate_targets").bool_value(false);
    layer.sort_key = u64(counter + 1) << 55;
    ++counter;
    out.push_back(layer);
}

// Inserted layers take their numbers where the insertion point stands. For a list A, point, B and
// an extension inserting X and Y, the ordinals are A 1, X 2, Y 3, B 4.
void parse_layer_elements(ConstConfigValue layers, LayerConfig &out, u32 &counter, LayerListWalk &walk, u32 depth)
{
    const LayerListSource &source = walk.source;
    for (u32 i = 0; i < layers.array_size() && !walk.budget_reported; ++i) {
        ConstConfigValue element = layers.element(i);
        ConstConfigValue point = element.member("extension_insertion_point");
        // No element is taken from the budget on this path, because parse_layer_element takes it;
        // doing both would charge a layer twice.
        if (point.blob_type() != ConfigBlobType::String) {
            parse_layer_element(out, counter, element, walk, depth);
            continue;
        }
        if (!take_element(walk))
            return;
        for (u32 e = 0; e < source.extension_count; ++e) {
            ConstConfigValue insertion = source.extension_roots[e].member("insert_at").member(point.string_value());
            if (!insertion.is_object())
                continue;
            // An extension may insert into its own point; the depth bound ends that.
            if (too_deep(walk, depth))
                return;
            parse_layer_elements(insertion.member("layers"), out, counter, walk, depth + 1);
        }
    }
}

} // namespace layer_config_detail

using namespace layer_config_detail;

void parse_render_config_layers(LayerConfig &out, u32 &counter, ConstConfigValue element,
                                const LayerListSource &source, u32 depth)
{
    // Each call starts with a full element budget, but the counter is the caller's, so several
    // calls can extend one config with continuous numbering.
    LayerListWalk walk{source};
    parse_layer_element(out, counter, element, walk, depth);
}

void parse_layer_list(ConstConfigValue layers, LayerConfig &out, u32 &counter, const LayerListSource &source,
                      u32 depth)
{
    LayerListWalk walk{source};
    parse_layer_elements(layers, out, counter, walk, depth);
}

LayerConfigSet::LayerConfigSet(Allocator &allocator) : m_allocator(&allocator), m_entries(allocator) {}

LayerConfigSet::~LayerConfigSet() { clear(); }

// The set owns its entries, so pointers obtained from find are invalid afterwards. Configs added
// with engine_config go too, and have to be added again after a load.
void LayerConfigSet::clear()
{
    for (LayerConfigSetEntry *e : m_entries)
        m_allocator->make_delete(e);
    m_entries.clear();
    m_game_configs = 0;
}

void LayerConfigSet::load(ConstConfigValue layer_configs, const ConstConfigValue *extension_roots,
                          u32 extension_count)
{
    clear();
    // The configuration's section goes first: add keeps equal names in order of arrival and find
    // returns the first, so an extension's config of the same name does not replace it.
    add_section(layer_configs, extension_roots, extension_count);
    for (u32 e = 0; e < extension_count; ++e)
        add_section(extension_roots[e].member("append").member("layer_configs"), extension_roots, extension_count);
}

void LayerConfigSet::add_section(ConstConfigValue section, const ConstConfigValue *extension_roots,
                                 u32 extension_count)
{
    for (u32 m = 0; m < section.member_count(); ++m) {
        LayerListSource source{extension_roots, extension_count, section.member_name(m)};
        LayerConfig layers(*m_allocator);
        u32 counter = 0;
        parse_layer_list(section.member_value(m), layers, counter, source);
        // A refused config stays in the local array and is freed with it; the loop carries on with
        // the next member.
        add(IdString32(section.member_name(m)).id, layers, section.member_name(m));
    }
}

bool LayerConfigSet::add(u32 name_id, LayerConfig &layers, const char *name_for_errors, bool engine_config)
{
    // Counting the configuration's own configs separately keeps them from filling the slots meant
    // for the engine's, whichever come first.
    if (!engine_config && m_game_configs >= MAX_GAME_LAYER_CONFIGS) {
        log_error("LayerConfig",
                  format_message("Layer config \"%s\" (%s) is refused: a render configuration holds at most %u layer "
                                 "configs of its own",
                                 name_for_errors, format_id32(IdString32::from_id(name_id)), MAX_GAME_LAYER_CONFIGS));
        return false;
    }
    if (m_entries.size() >= MAX_LAYER_CONFIGS) {
        log_error("LayerConfig",
                  format_message("Layer config \"%s\" (%s) is refused: shader passes hold at most %u layer configs",
                                 name_for_errors, format_id32(IdString32::from_id(name_id)), MAX_LAYER_CONFIGS));
        return false;
    }
    if (!engine_config)
        ++m_game_configs;
    auto *entry = m_allocator->make_new<LayerConfigSetEntry>(*m_allocator);
    entry->name_id = name_id;
    entry->layers.swap(layers);
    // Stable insertion: configs of one name keep the order they were added in.
    u32 i = m_entries.size();
    // The push only makes room; the loop then moves larger ids up by one. Adding 5 to 3, 5, 9
    // moves 9 to slot 3 and puts the new entry in slot 2, behind the older 5.
    m_entries.push_back(entry);
    while (i > 0 && m_entries[i - 1]->name_id > name_id) {
        m_entries[i] = m_entries[i - 1];
        --i;
    }
    m_entries[i] = entry;
    // Entries behind the new one have moved, so an index read before this add may be stale.
    for (u32 k = 0; k < m_entries.size(); ++k)
        m_entries[k]->index = k;
    return true;
}

// Binary search for the first entry not below name_id. Looking for 5 in 3, 5, 5, 9 takes hi from 4
// to 2 to 1, then lo to 1, the earlier of the two.
const LayerConfigSetEntry *LayerConfigSet::find(u32 name_id) const
{
    u32 lo = 0, hi = m_entries.size();
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (m_entries[mid]->name_id < name_id)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo equals the size when the set is empty or every id is smaller, so the bound is tested
    // before the entry is read.
    return lo < m_entries.size() && m_entries[lo]->name_id == name_id ? m_entries[lo] : nullptr;
}

} // namespace ironfern
