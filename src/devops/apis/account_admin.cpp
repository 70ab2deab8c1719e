/*
 * Translates the admin requests for accounts, host groups and grants, and each caller's own
 * profile and password, into calls on App. Bodies are bound to the Form structs, and results are
 * copied into the VO structs, which fix what a client can see. Handlers set rc.ReqParam as the
 * record of the request, leaving passwords out of it. Paths that carry an id all go through
 * PathIdOf.
 */
#include "devops/apis/account_admin.h"

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/biz/biz_error.h"
#include "base/ginx/ginx.h"
#include "base/model/view_copy.h"
#include "devops/apis/path_id.h"

namespace apis {
namespace {

constexpr std::string_view kBadId = "id错误";

// Id 0 asks for a creation. The optional fields keep "not sent" apart from an empty text or false,
// so a change can leave a field alone.
struct AccountForm {
  std::uint64_t Id = 0;
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  std::optional<std::string> Role;
  std::optional<bool> Enabled;
};
// Boost.Describe sees just the members listed here; a new field has to be added to this list as
// well.
BOOST_DESCRIBE_STRUCT(AccountForm, (), (Id, Username, Password, Role, Enabled))

struct HostGroupForm {
  std::uint64_t Id = 0;
  std::string Name;
  std::vector<std::uint64_t> MachineIds;
};
BOOST_DESCRIBE_STRUCT(HostGroupForm, (), (Id, Name, MachineIds))

struct GrantForm {
  std::uint64_t AccountId = 0;
  std::string Kind;
  std::uint64_t TargetId = 0;
};
BOOST_DESCRIBE_STRUCT(GrantForm, (), (AccountId, Kind, TargetId))

struct PasswordForm {
  std::string Old;
  std::string New;
};
BOOST_DESCRIBE_STRUCT(PasswordForm, (), (Old, New))

struct IdVO {
  std::uint64_t Id = 0;
};
BOOST_DESCRIBE_STRUCT(IdVO, (), (Id))

struct NewAccountVO {
  // The answer to a creation whose password was generated; it carries that password in clear text.
  std::uint64_t Id = 0;
  std::string Password;
};
BOOST_DESCRIBE_STRUCT(NewAccountVO, (), (Id, Password))

struct AccountVO {
  std::uint64_t Id = 0;
  std::string Username;
  std::string Role;
  bool Enabled = true;
  // Tells whether there is a second factor; neither its secret nor the password hash has a field
  // here.
  bool Totp = false;
  utils::OptDateTime CreateTime;
};
BOOST_DESCRIBE_STRUCT(AccountVO, (), (Id, Username, Role, Enabled, Totp, CreateTime))

struct MeVO {
  std::uint64_t Id = 0;
  std::string Username;
  std::string Role;
};
BOOST_DESCRIBE_STRUCT(MeVO, (), (Id, Username, Role))

struct HostGroupVO {
  std::uint64_t Id = 0;
  std::string Name;
  std::vector<std::uint64_t> MachineIds;
  utils::OptDateTime CreateTime;
};
BOOST_DESCRIBE_STRUCT(HostGroupVO, (), (Id, Name, MachineIds, CreateTime))

struct GrantVO {
  std::uint64_t Id = 0;
  std::uint64_t AccountId = 0;
  std::string Kind;
  std::uint64_t TargetId = 0;
  utils::OptDateTime CreateTime;
};
BOOST_DESCRIBE_STRUCT(GrantVO, (), (Id, AccountId, Kind, TargetId, CreateTime))

std::uint64_t PathIdOf(const web::Context& g) {
  const std::optional<std::int64_t> id = ParsePathId(g.Param("id"));
  // Text that does not parse, "0" and "-3" all fail with the same message, so the cast below
  // cannot wrap.
  biz::IsTrue(id && *id > 0, kBadId);
  return static_cast<std::uint64_t>(*id);
}

}  // namespace

void AccountAdmin::Accounts(ctx::ReqCtx& rc) const {
  rc.ResData = model::PageOf<AccountVO>(App->Accounts(ginx::GetPageParam(*rc.GinCtx)));
}

void AccountAdmin::SaveAccount(ctx::ReqCtx& rc) const {
  AccountForm form;
  ginx::BindJsonAndValid(*rc.GinCtx, form);
  // Never the password.
  rc.ReqParam = utils::Sprintf("[id: %d, username: %s, role: %s]", form.Id,
                               form.Username.value_or(""), form.Role.value_or(""));
  // Moves the strings out of form, which is why the request record is built before this.
  application::AccountChange change{form.Id, std::move(form.Username), std::move(form.Password),
                                    std::move(form.Role), form.Enabled};
  // Taken before the call, because SaveAccount puts the new id into change and the test would then
  // be false.
  const bool creating = change.Id == 0;
  std::optional<std::string> generated = App->SaveAccount(change, rc.LoginAccount.get());
  // A generated password is answered together with the id. Otherwise a creation answers its id and
  // a change answers nothing.
  if (generated) {
    rc.ResData = NewAccountVO{change.Id, std::move(*generated)};
  } else if (creating) {
    rc.ResData = IdVO{change.Id};
  }
}

void AccountAdmin::DeleteAccount(ctx::ReqCtx& rc) const {
  const std::uint64_t id = PathIdOf(*rc.GinCtx);
  rc.ReqParam = utils::Sprintf("[id: %d]", id);
  App->DeleteAccount(id);
}

void AccountAdmin::HostGroups(ctx::ReqCtx& rc) const {
  std::vector<HostGroupVO> out;
  // The row is not const, so its machine ids can be moved into the answer instead of copied.
  for (auto& row : App->HostGroups()) {
    out.push_back({row.Group.Id, row.Group.Name, std::move(row.MachineIds), row.Group.CreateTime});
  }
  rc.ResData = std::move(out);
}

void AccountAdmin::SaveHostGroup(ctx::ReqCtx& rc) const {
  HostGroupForm form;
  ginx::BindJsonAndValid(*rc.GinCtx, form);
  rc.ReqParam = form;
  // Only the id and name come from the client; the acting account is passed separately from the
  // login.
  entity::HostGroup group;
  group.Id = form.Id;
  group.Name = form.Name;
  rc.ResData = IdVO{App->SaveHostGroup(group, std::move(form.MachineIds), rc.LoginAccount.get())};
}

void AccountAdmin::DeleteHostGroup(ctx::ReqCtx& rc) const {
  const std::uint64_t id = PathIdOf(*rc.GinCtx);
  rc.ReqParam = utils::Sprintf("[id: %d]", id);
  App->DeleteHostGroup(id);
}

void AccountAdmin::Grants(ctx::ReqCtx& rc) const {
  const std::int64_t accountId = ginx::QueryInt(*rc.GinCtx, "accountId", 0);
  std::vector<GrantVO> out;
  // A negative accountId counts as 0, the same as leaving it out: -5 becomes 0, while 12 stays 12.
  for (const entity::Grant& g : App->Grants(accountId > 0 ? accountId : 0)) {
    out.push_back({g.Id, g.AccountId, g.Kind, g.TargetId, g.CreateTime});
  }
  rc.ResData = std::move(out);
}

void AccountAdmin::SaveGrant(ctx::ReqCtx& rc) const {
  GrantForm form;
  ginx::BindJsonAndValid(*rc.GinCtx, form);
  // This form holds no secret, so it is recorded whole.
  rc.ReqParam = form;
  entity::Grant grant;
  grant.AccountId = form.AccountId;
  grant.Kind = form.Kind;
  grant.TargetId = form.TargetId;
  rc.ResData = IdVO{App->AddGrant(grant, rc.LoginAccount.get())};
}

void AccountAdmin::DeleteGrant(ctx::ReqCtx& rc) const {
  const std::uint64_t id = PathIdOf(*rc.GinCtx);
  rc.ReqParam = utils::Sprintf("[id: %d]", id);
  App->DeleteGrant(id);
}

void AccountAdmin::Me(ctx::ReqCtx& rc) const {
  // The id is taken from the login and not from the request, so callers can only ask about
  // themselves.
  rc.ResData = model::ViewOf<MeVO>(App->Me(rc.LoginAccount->Id));
}

void AccountAdmin::ChangePassword(ctx::ReqCtx& rc) const {
  PasswordForm form;
  ginx::BindJsonAndValid(*rc.GinCtx, form);
  // Sets no rc.ReqParam, since both fields of the form are passwords.
  App->ChangePassword(rc.LoginAccount->Id, form.Old, form.New);
}

}  // namespace apis
