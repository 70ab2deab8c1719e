#include "devops/application/db_app.h"

#include "devops/infrastructure/persistence/db_repo.h"

namespace application {

const dbApp Db(persistence::DbDao);

model::PageResult<vo::SelectDataDbVO> dbApp::GetPageList(
    const entity::Db& condition, const model::PageParam& page,
    std::initializer_list<model::OrderTerm> orderBy) const {
  return dbRepo.GetDbList(condition, page, orderBy);
}

utils::Err dbApp::GetDbBy(entity::Db& condition,
                          std::initializer_list<std::string_view> cols) const {
  return dbRepo.GetDb(condition, cols);
}

std::optional<entity::Db> dbApp::GetById(std::uint64_t id,
                                         std::initializer_list<std::string_view> cols) const {
  return dbRepo.GetById(id, cols);
}

std::shared_ptr<db::DbInstance> dbApp::GetDbInstance(std::uint64_t id) const {
  return db::GetDbInstance(id, [this](std::uint64_t dbId) { return dbRepo.GetById(dbId); });
}

}  // namespace application
