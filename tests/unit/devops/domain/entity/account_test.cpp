/*
 * Pins down the account entity's two outward forms, its JSON and its table mapping. The password
 * and the TOTP fields belong to the mapping but must stay out of the JSON.
 */
#include "devops/domain/entity/account.h"

#include <gtest/gtest.h>

#include "base/orm/mapper.h"
#include "base/utils/json_writer.h"

namespace {

// The hidden fields are given values so that a leak would show. Comparing the whole text also
// catches a new field or a changed key order; unset times come out as null and unset strings as
// "".
TEST(AccountEntity, PasswordAndTotpNeverInJson) {
  entity::Account a;
  a.Id = 3;
  a.Username = "alice";
  a.Password = "$argon2id$secret";
  a.Status = -1;
  a.Role = "viewer";
  a.Disabled = 1;
  a.TotpSecret = "enc:v1:sealed";
  a.TotpPending = "enc:v1:pending";
  a.TotpLastStep = 57000000;
  EXPECT_EQ(utils::json::ToJson(a),
            R"({"id":3,"createTime":null,"creatorId":0,"creator":"","updateTime":null,)"
            R"("modifierId":0,"modifier":"","username":"alice","status":-1,"role":"viewer",)"
            R"("disabled":1})");
}

// The order is compared too, with the shared id and audit columns ahead of the account's own.
TEST(AccountEntity, TableAndColumns) {
  using M = orm::Meta<entity::Account>;
  EXPECT_EQ(M::Table(), "t_account");
  const auto& cols = M::Columns();
  const std::vector<std::string> got(cols.begin(), cols.end());
  EXPECT_EQ(got, (std::vector<std::string>{"id", "create_time", "creator_id", "creator",
                                           "update_time", "modifier_id", "modifier", "username",
                                           "password", "status", "role", "disabled", "totp_secret",
                                           "totp_pending", "totp_last_step"}));
}

}  // namespace
