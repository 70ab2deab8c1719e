#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/utils/error.h"
#include "devops/infrastructure/db/db.h"

namespace db {

/// One grid query while its request runs: who started it, on which database, and the
/// server session its statement runs in, so that it can be stopped.
class RunningQuery final : public QueryWatch {
 public:
  RunningQuery(std::string id, std::uint64_t dbId, std::uint64_t accountId);

  const std::string Id;
  const std::uint64_t DbId;
  const std::uint64_t AccountId;

  bool Started(unsigned long thread) override;
  void Ended() override;
  bool Cancelled() const;

  /// Marks it cancelled (a statement not yet sent will not be) and ends its statement
  /// through killer when one is running.
  utils::Err Cancel(StatementKiller& killer);

 private:
  mutable std::mutex mu_;
  unsigned long thread_ = 0;
  bool running_ = false;
  bool cancelled_ = false;
};

/// The grid queries running now, by id; bounded, each entry removed when its request
/// ends (see Entry).
class RunningQueries {
 public:
  explicit RunningQueries(std::size_t max) : max_(max) {}

  /// Removes its query from the registry when it goes.
  class Entry {
   public:
    Entry(RunningQueries& owner, std::shared_ptr<RunningQuery> query)
        : owner_(owner), query_(std::move(query)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { owner_.remove(*query_); }
    RunningQuery& Query() const { return *query_; }

   private:
    RunningQueries& owner_;
    std::shared_ptr<RunningQuery> query_;
  };

  /// Registers a query under a free id; the failure when the id is taken or the
  /// registry holds max queries already.
  utils::Result<std::unique_ptr<Entry>> Add(std::string id, std::uint64_t dbId,
                                            std::uint64_t accountId);
  /// The running query of that id on that database, or null.
  std::shared_ptr<RunningQuery> Find(std::string_view id, std::uint64_t dbId) const;
  std::size_t Size() const;

 private:
  void remove(const RunningQuery& query);

  const std::size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<RunningQuery>> queries_;
};

/// Whether a client's query id is usable: 1 to 64 ASCII letters, digits, '-' and '_'.
bool ValidQueryId(std::string_view id);
/// A fresh random query id.
std::string NewQueryId();

}  // namespace db
