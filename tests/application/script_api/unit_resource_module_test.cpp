// The UnitResource script module: script data read by name or id, missing paths, and a game with no unit resource.
#include "unit_script_fixture.h"

namespace ironfern::application_test {
namespace unit_resource_module_test {

TEST(UnitResourceModule, ScriptDataByNameOrIdAndMissingPaths)
{
    UnitScript s;
    s.boot_units();
    EXPECT_EQ(s.run("return UnitResource.get_data('units/crate', 'health'), "
                    "UnitResource.get_data(IdString64('units/crate'), 'health'), "
                    "UnitResource.has_data('units/crate', 'health'), UnitResource.has_data('units/crate', 'armour'), "
                    "UnitResource.get_data('units/crate', 'armour'), UnitResource.has_data('units/small', 'health')"),
              "5,5,true,false,nil,false");
}

TEST(UnitResourceModule, WithoutAnyUnitResourceNothingIsRead)
{
    AppScript s;
    s.boot();
    EXPECT_EQ(s.run("return select('#', UnitResource.get_data('units/crate', 'health')), "
                    "UnitResource.has_data('units/crate', 'health')"),
              "0,false");
}

} // namespace unit_resource_module_test
} // namespace ironfern::application_test
