/*
 * Stamps audit fields from one clock reading, so a record with Id 0 gets the same CreateTime and
 * UpdateTime.
 */
#include "base/model/model.h"

namespace model {

void Model::SetBaseInfo(const LoginAccount* account) {
  const utils::DateTime now = utils::DateTime::Now(true);
  const bool fresh = Id == 0;
  if (fresh) CreateTime = now;
  UpdateTime = now;
  if (account == nullptr) return;
  if (fresh) {
    CreatorId = account->Id;
    Creator = account->Username;
  }
  ModifierId = account->Id;
  Modifier = account->Username;
}

}  // namespace model
