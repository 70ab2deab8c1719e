/*
 * Registers running statements under an id so that another request can stop them, and makes and
 * checks such ids. Started and Ended bracket a statement while Cancel may come from another
 * thread, and the query's own mutex puts the three in order. The registry guards its map with a
 * separate mutex.
 */
#include "devops/infrastructure/db/running_queries.h"

#include <sodium.h>

#include <array>

namespace db {

RunningQuery::RunningQuery(std::string id, std::uint64_t dbId, std::uint64_t accountId)
    : Id(std::move(id)), DbId(dbId), AccountId(accountId) {}

bool RunningQuery::Started(unsigned long thread) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  thread_ = thread;
  running_ = true;
  return true;
}

void RunningQuery::Ended() {
  // Waits for a kill under way, so it never reaches the connection's next user.
  std::lock_guard lock(mu_);
  running_ = false;
}

bool RunningQuery::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// The lock is held through KillQuery, which is what makes Ended wait. A cancel that comes before
// Started sends no kill; it sets cancelled_, and Started then refuses the statement.
utils::Err RunningQuery::Cancel(StatementKiller& killer) {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (!running_) return {};
  return killer.KillQuery(thread_);
}

utils::Result<std::unique_ptr<RunningQueries::Entry>> RunningQueries::Add(std::string id,
                                                                          std::uint64_t dbId,
                                                                          std::uint64_t accountId) {
  auto query = std::make_shared<RunningQuery>(id, dbId, accountId);
  {
    // Both checks and the insert share one lock, so two calls with the same id cannot both
    // register.
    std::lock_guard lock(mu_);
    if (queries_.contains(id)) return utils::Error{"queryId已在使用"};
    if (queries_.size() >= max_) return utils::Error{"运行中的查询过多，请稍后再试"};
    queries_.emplace(std::move(id), query);
  }
  return std::make_unique<Entry>(*this, std::move(query));
}

std::shared_ptr<RunningQuery> RunningQueries::Find(std::string_view id, std::uint64_t dbId) const {
  std::lock_guard lock(mu_);
  auto it = queries_.find(std::string(id));
  if (it == queries_.end() || it->second->DbId != dbId) return nullptr;
  return it->second;
}

std::size_t RunningQueries::Size() const {
  std::lock_guard lock(mu_);
  return queries_.size();
}

void RunningQueries::remove(const RunningQuery& query) {
  std::lock_guard lock(mu_);
  auto it = queries_.find(query.Id);
  // The address is compared too, so a different query registered under the same id stays.
  if (it != queries_.end() && it->second.get() == &query) queries_.erase(it);
}

bool ValidQueryId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string NewQueryId() {
  std::array<unsigned char, 16> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  // Two digits for each of the 16 bytes and a terminating zero make 33; the 32 digits kept pass
  // ValidQueryId.
  std::array<char, 33> hex;
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  return std::string(hex.data(), 32);
}

}  // namespace db
