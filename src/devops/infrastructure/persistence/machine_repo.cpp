/*
 * Reads and writes hosts, mostly through the generic data access, with hand-written SQL where a
 * change must be conditional or span several tables. Those statements run through the write
 * helper, and their lambda returns the first failure to it. Secrets sit in four columns: listing
 * leaves them out, promotion moves one into another and clears the rest, and the sealed count
 * covers all four, so a new secret column means checking all three.
 */
#include "devops/infrastructure/persistence/machine_repo.h"

#include <string>
#include <vector>

#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "devops/domain/entity/machine_file.h"
#include "devops/domain/entity/machine_script.h"
#include "devops/infrastructure/persistence/sealed_count.h"

namespace persistence {
namespace {

using Meta = orm::Meta<entity::Machine>;

}  // namespace

const machineRepo MachineDao;

model::PageResult<entity::Machine> machineRepo::GetMachineList(
    const entity::Machine& condition, const model::PageParam& page,
    std::initializer_list<model::OrderTerm> orderBy,
    const std::vector<std::uint64_t>* onlyIds) const {
  // No secret column is named here, so page rows come without passwords or keys; GetById is the
  // way to those.
  return model::GetPageOf(
      page, condition,
      {"Id", "Name", "Username", "Ip", "Port", "CreateTime", "Creator", "CreatorId"}, orderBy,
      {"id", onlyIds});
}

utils::Err machineRepo::GetMachine(entity::Machine& condition,
                                   std::initializer_list<std::string_view> cols) const {
  return model::GetBy(condition, cols);
}

std::optional<entity::Machine> machineRepo::GetById(
    std::uint64_t id, std::initializer_list<std::string_view> cols) const {
  entity::Machine m;
  if (utils::Err err = model::GetById(m, id, cols)) {
    // No row is an ordinary answer; anything else is worth a line.
    if (!err->Is(utils::ErrorKind::NotFound)) {
      global::Log->Error("读取机器[" + std::to_string(id) + "]失败: " + err->Text);
    }
    return std::nullopt;
  }
  return m;
}

void machineRepo::Create(entity::Machine& machine) const {
  if (utils::Err err = model::Insert(machine)) global::Log->Error("新增机器失败: " + err->Text);
}

void machineRepo::UpdateById(const entity::Machine& machine) const {
  if (utils::Err err = model::UpdateById(machine)) {
    global::Log->Error("更新机器[" + std::to_string(machine.Id) + "]失败: " + err->Text);
  }
}

// Unlike the void overload, this one returns the error and passes on which fields to write.
utils::Err machineRepo::UpdateById(const entity::Machine& machine,
                                   std::initializer_list<std::string_view> written) const {
  return model::UpdateById(machine, written);
}

// Makes the pending key the active one only if the row still holds the text in machine.PendingKey.
// If another call replaced or promoted it meanwhile, the WHERE matches nothing and the result is
// false. machine must carry the Id, the stored non-empty pending key and the modifier fields.
utils::Result<bool> machineRepo::PromotePendingKey(const entity::Machine& machine) const {
  // MariaDB evaluates SET from left to right, so private_key must take its value before
  // pending_key is blanked; the other way round would leave the host with an empty key.
  static const std::string sql =
      "UPDATE " + orm::Quote(Meta::Table()) +
      " SET `private_key` = `pending_key`, `passphrase` = '', `password` = '', "
      "`pending_key` = '', `update_time` = ?, `modifier_id` = ?, `modifier` = ? "
      "WHERE `id` = ? AND `pending_key` = ?";
  // Same order as the placeholders: three for SET, then two for WHERE.
  std::vector<orm::Value> params{
      orm::CodecOf<decltype(machine.UpdateTime)>::ToValue(machine.UpdateTime),
      orm::Codec<std::uint64_t>::ToValue(machine.ModifierId),
      orm::Codec<std::string>::ToValue(machine.Modifier),
      orm::Codec<std::uint64_t>::ToValue(machine.Id),
      orm::Codec<std::string>::ToValue(machine.PendingKey),
  };
  std::uint64_t changed = 0;
  utils::Err err = model::detail::Write([&](orm::Conn& conn) -> utils::Err {
    auto r = conn.Exec(sql, params);
    if (!r) return r.Failure();
    changed = r->AffectedRows;
    return {};
  });
  if (err) return *err;
  return changed > 0;
}

// An id without any rows is still a success, since only failed statements are reported.
utils::Err machineRepo::DeleteWithDependents(std::uint64_t id) const {
  const std::string byMachine = " WHERE `machine_id` = ?";
  std::vector<std::string> statements{
      "DELETE FROM " + orm::Quote(orm::Meta<entity::MachineFile>::Table()) + byMachine,
      "DELETE FROM `t_host_group_member`" + byMachine,
      "DELETE FROM `t_grant` WHERE `kind` = 'host' AND `target_id` = ?",
      "DELETE FROM " + orm::Quote(Meta::Table()) + " WHERE `id` = ?",
  };
  // The scripts of the shared id belong to every host.
  if (id != entity::kSharedScriptMachineId) {
    statements.push_back("DELETE FROM " + orm::Quote(orm::Meta<entity::MachineScript>::Table()) +
                         byMachine);
  }
  // One parameter list serves each statement, so a statement added above must have exactly one
  // placeholder, for the machine id.
  std::vector<orm::Value> params{orm::Codec<std::uint64_t>::ToValue(id)};
  return model::detail::Write([&](orm::Conn& conn) -> utils::Err {
    for (const auto& sql : statements) {
      if (auto done = conn.Exec(sql, params); !done) return done.Failure();
    }
    return {};
  });
}

utils::Result<std::int64_t> machineRepo::CountSealedElsewhere(std::string_view fingerprint) const {
  // The qualifier is needed: inside the class, the member of the same name hides the free
  // function.
  return persistence::CountSealedElsewhere(
      Meta::Table(), {"password", "private_key", "passphrase", "pending_key"}, fingerprint);
}

}  // namespace persistence
