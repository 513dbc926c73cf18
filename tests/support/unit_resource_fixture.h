// Unit resource descriptions for tests and fuzz corpora: a scene-graph-only unit and one with every section filled
// (each shape type, joints of kind 0 and 1, a vehicle, a two-layer terrain, a skinned mesh whose skin is table
// entry geometry count + 1, a geometry data table with one triangle tree). Plain values; any thread.
#pragma once

#include "writers/unit_resource_writer.h"

namespace ironfern::test {

UnitResourceDesc scene_graph_only_unit();
UnitResourceDesc full_unit();

} // namespace ironfern::test
