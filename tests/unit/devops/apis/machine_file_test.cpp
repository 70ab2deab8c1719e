/*
 * Runs the shared signed id table through the machine file id parser, expecting its own refusal
 * text for each refused row.
 */
#include "devops/apis/machine_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/biz/biz_error.h"
#include "path_id_cases.h"

namespace apis {
namespace {

TEST(MachineFileIdTest, DecimalOrRefused) {
  for (const auto& c : idcases::SignedNonZeroCases()) {
    EXPECT_EQ(idcases::IdOrRefused(ParseMachineFileId, c.text, "fileId错误"), c.id) << c.text;
  }
}

}  // namespace
}  // namespace apis
