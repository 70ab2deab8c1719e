/*
 * Checks machine id parsing with the shared signed table, then the reading of that id from a
 * request's path parameters.
 */
#include "devops/apis/machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/biz/biz_error.h"
#include "base/web/context.h"
#include "path_id_cases.h"

namespace apis {
namespace {

TEST(MachineIdTest, ParsesSignedDecimalAndRefusesZero) {
  for (const auto& c : idcases::SignedNonZeroCases()) {
    EXPECT_EQ(idcases::IdOrRefused(ParseMachineId, c.text, "machineId错误"), c.id)
        << "text: \"" << c.text << "\"";
  }
}

TEST(MachineIdTest, ReadsThePathParameter) {
  web::Context g(nullptr, "GET", "/api/machines/12/top");
  g.SetParams({{"other", "5"}, {"machineId", "12"}});
  EXPECT_EQ(GetMachineId(g), 12u);
  // The new list replaces the earlier one, so machineId is now absent, and a missing parameter is
  // refused like a bad one.
  g.SetParams({{"other", "5"}});
  EXPECT_THROW(GetMachineId(g), biz::BizError);
}

}  // namespace
}  // namespace apis
