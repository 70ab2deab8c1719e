/*
 * Compares the JSON answered for stored rows with exact expected strings. Small builders fill
 * entities with sample values, including secrets and internal fields that must not appear in the
 * output. PageJson wraps a row in a page and converts it to a view where one is needed; single
 * rows go straight to the JSON writer or through ViewOf. Because whole strings are compared, an
 * added, dropped or reordered key fails the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/model/page_result.h"
#include "base/model/view_copy.h"
#include "base/utils/json_writer.h"
#include "devops/apis/vo/db_form_vo.h"
#include "devops/apis/vo/db_vo.h"
#include "devops/apis/vo/machine_file_vo.h"
#include "devops/apis/vo/machine_script_vo.h"
#include "devops/apis/vo/machine_vo.h"
#include "devops/domain/entity/db.h"
#include "devops/domain/entity/machine.h"
#include "devops/domain/entity/machine_file.h"
#include "devops/domain/entity/machine_script.h"
#include "devops/domain/entity/script_run.h"
#include "devops/domain/entity/terminal_session.h"

namespace {

// The first number counts microseconds since 1970, so 1714979289 seconds gives the time shown.
const utils::DateTime kTime{1714979289000000, 0};  // 2024-05-06T07:08:09Z

// The JSON of a page holding row, turned into View rows when a view is named.
template <class View, class Row>
std::string PageJson(Row row) {
  model::PageResult<Row> rows;
  rows.Total = 1;
  // The list has to be created before a row can be added to it.
  rows.List.emplace();
  rows.List->push_back(std::move(row));
  // Some entities are answered as they are; when View and Row are the same type the page is
  // written without conversion.
  if constexpr (std::is_same_v<View, Row>) {
    return utils::json::ToJson(rows);
  } else {
    return utils::json::ToJson(model::PageOf<View>(rows));
  }
}

entity::Machine Machine() {
  entity::Machine m;
  m.Id = 5;
  m.Name = "web";
  m.Ip = "10.0.0.1";
  m.Username = "root";
  m.Port = 22;
  // The password and the key are set so that a leak would show in the output. ModifierId is
  // likewise filled in and expected to be absent.
  m.Password = "sealed-password";
  m.PrivateKey = "sealed-key";
  m.Creator = "admin";
  m.CreatorId = 3;
  m.ModifierId = 4;
  return m;
}

entity::Db Db() {
  entity::Db d;
  d.Id = 2;
  d.Name = "main";
  d.Type = "mysql";
  d.Host = "db1";
  d.Port = 3306;
  d.Network = "tcp";
  d.Username = "app";
  // Neither database view may show this. Username differs between them: the form view has it, the
  // list view does not.
  d.Password = "sealed-password";
  d.Database = "shop";
  d.Remark = "note";
  d.CreateTime = kTime;
  return d;
}

entity::ScriptRun ScriptRun() {
  entity::ScriptRun r;
  r.Id = 8;
  r.Kind = "run";
  r.MachineId = 5;
  r.StartTime = kTime;
  r.OutputBytes = 3;
  // Script and Output appear when a single run is answered, but not in the page of run heads.
  r.Script = "ls";
  r.Output = "a\n";
  return r;
}

entity::TerminalSession TerminalSession() {
  entity::TerminalSession s;
  s.Id = 6;
  s.MachineId = 5;
  s.EndReason = "exit";
  // An exit status of 0 that was set must come out as 0; the script run above leaves its status
  // unset and gets null.
  s.ExitStatus = 0;
  // The file name and the recording error stay out of the JSON, while the byte count is shown.
  s.RecordingFile = "6.cast";
  s.RecordingBytes = 10;
  s.RecordingError = "disk full";
  return s;
}

// What the list and detail routes answer for rows as the repositories read them: the
// views' keys in their order, null for what is null, no secret and nothing internal.
TEST(Views, AnswersOfStoredRows) {
  // Type is left unset in both of these entities and is expected as 0, not null: the view copies
  // the entity's own default. The same holds for the script's description, which comes out as "".
  entity::MachineFile root;
  root.Id = 3;
  root.Name = "srv";
  root.Path = "/srv";
  root.MachineId = 5;
  entity::MachineScript script;
  script.Id = 4;
  script.Name = "list";
  script.Script = "ls {{.dir}}";
  script.MachineId = 9999999;

  struct Case {
    std::string got, want;
  };
  // The cast to ScriptRunHead drops the script and its output, so the page row ends at
  // outputBytes. The next row writes the full ScriptRun, with the same keys followed by those two.
  const Case cases[] = {
      {PageJson<vo::MachineVO>(Machine()),
       R"({"total":1,"list":[{"id":5,"name":"web","username":"root","ip":"10.0.0.1",)"
       R"("port":22,"createTime":null,"creator":"admin","creatorId":3}]})"},
      {PageJson<vo::SelectDataDbVO>(Db()),
       R"({"total":1,"list":[{"id":2,"name":"main","host":"db1","port":3306,"type":"mysql",)"
       R"("database":"shop","createTime":"2024-05-06T07:08:09Z","creator":"",)"
       R"("creatorId":0}]})"},
      {utils::json::ToJson(model::ViewOf<vo::DbFormVO>(Db())),
       R"({"id":2,"name":"main","type":"mysql","host":"db1","port":3306,"network":"tcp",)"
       R"("username":"app","database":"shop","remark":"note"})"},
      {PageJson<vo::MachineFileVO>(root),
       R"({"total":1,"list":[{"id":3,"name":"srv","path":"/srv","type":0,"machineId":5}]})"},
      {PageJson<vo::MachineScriptVO>(script),
       R"({"total":1,"list":[{"id":4,"name":"list","script":"ls {{.dir}}","type":0,)"
       R"("description":"","machineId":9999999}]})"},
      {PageJson<entity::ScriptRunHead>(static_cast<entity::ScriptRunHead>(ScriptRun())),
       R"({"total":1,"list":[{"id":8,"kind":"run","batchId":0,"scriptId":0,"scriptName":"",)"
       R"("machineId":5,"machineName":"","accountId":0,"accountName":"",)"
       R"("startTime":"2024-05-06T07:08:09Z","endTime":null,"exitStatus":null,)"
       R"("outputBytes":3}]})"},
      {utils::json::ToJson(ScriptRun()),
       R"({"id":8,"kind":"run","batchId":0,"scriptId":0,"scriptName":"","machineId":5,)"
       R"("machineName":"","accountId":0,"accountName":"",)"
       R"("startTime":"2024-05-06T07:08:09Z","endTime":null,"exitStatus":null,)"
       R"("outputBytes":3,"script":"ls","output":"a\n"})"},
      {PageJson<entity::TerminalSession>(TerminalSession()),
       R"({"total":1,"list":[{"id":6,"machineId":5,"machineName":"","machineAddress":"",)"
       R"("accountId":0,"accountName":"","clientAddress":"","startTime":null,"endTime":null,)"
       R"("endReason":"exit","exitStatus":0,"outputBytes":0,"recordingBytes":10}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
