/*
 * Converts rows to view objects and compares the resulting JSON with fixed text, so a renamed,
 * reordered, added or dropped key fails. PageJson wraps one row in a page, has PageOf convert it
 * to the view type, and writes it out. A script run is also converted alone to its detail view,
 * which shows text that the list view leaves out.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/model/page_result.h"
#include "base/model/view_copy.h"
#include "base/utils/json_writer.h"
#include "devops/apis/vo/db_vo.h"
#include "devops/apis/vo/machine_file_vo.h"
#include "devops/apis/vo/machine_script_vo.h"
#include "devops/apis/vo/machine_vo.h"
#include "devops/apis/vo/script_run_vo.h"
#include "devops/apis/vo/terminal_session_vo.h"
#include "devops/domain/entity/db.h"
#include "devops/domain/entity/machine.h"
#include "devops/domain/entity/machine_file.h"
#include "devops/domain/entity/machine_script.h"
#include "devops/domain/entity/script_run.h"
#include "devops/domain/entity/terminal_session.h"

namespace {

// The JSON of the page of views built from a page holding row.
template <class View, class Row>
std::string PageJson(Row row) {
  model::PageResult<Row> rows;
  rows.Total = 1;
  // List is an optional and starts out empty, so it has to be given a vector before a row can be
  // pushed.
  rows.List.emplace();
  rows.List->push_back(std::move(row));
  return utils::json::ToJson(model::PageOf<View>(rows));
}

// The first number counts microseconds since the epoch: divided by 1,000,000 it gives 1714979289
// seconds, the time in the comment beside it.
const utils::DateTime kTime{1714979289000000, 0};  // 2024-05-06T07:08:09Z

// Rows as the lists read them give the answers the list routes have always given: NULL
// columns null, the views' keys in their order, nothing the view does not declare.
TEST(ListRows, ViewsKeepKeysOrderAndNulls) {
  // Username, ip and the creation fields are left unset, and the expected text shows them as null
  // rather than as "" or 0.
  entity::MachineListRow host;
  host.Id = 5;
  host.Name = "web";
  host.Port = 22;
  // Sets a time where the host above has none, so both forms of createTime are covered: the
  // formatted text here, null there.
  entity::DbListRow db;
  db.Id = 2;
  db.Port = 3306;
  db.CreateTime = kTime;
  entity::MachineFileListRow root;
  root.Id = 3;
  root.Path = "/srv";
  root.MachineId = 5;
  entity::MachineScriptListRow script;
  script.Id = 4;
  script.Script = "ls";
  script.MachineId = 9999999;
  // Unlike the list rows above, this entity has plain fields for most columns: unset names come
  // out as "" and unset ids as 0. Only its end time and exit status come out as null.
  entity::ScriptRun run;
  run.Id = 8;
  run.Kind = "run";
  run.MachineId = 5;
  run.StartTime = kTime;
  // Given a value so that the list view can be seen to drop it. The same row goes through the
  // detail view at the end, where script and output must appear.
  run.Script = "secret script";
  run.Output = "secret output";
  entity::TerminalSession session;
  session.Id = 6;
  session.MachineId = 5;
  session.EndReason = "exit";
  // A set status of 0 has to be written as 0, unlike the run's unset status, which is null.
  session.ExitStatus = 0;
  // The view has no key for the recording's file or error, so neither value may turn up in the
  // expected text.
  session.RecordingFile = "6.cast";
  session.RecordingError = "disk full";

  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {PageJson<vo::MachineVO>(host),
       R"({"total":1,"list":[{"id":5,"name":"web","username":null,"ip":null,"port":22,)"
       R"("createTime":null,"creator":null,"creatorId":null}]})"},
      {PageJson<vo::SelectDataDbVO>(db),
       R"({"total":1,"list":[{"id":2,"name":null,"host":null,"port":3306,"type":null,)"
       R"("database":null,"createTime":"2024-05-06T07:08:09Z","creator":null,)"
       R"("creatorId":null}]})"},
      {PageJson<vo::MachineFileVO>(root),
       R"({"total":1,"list":[{"id":3,"name":null,"path":"/srv","type":null,"machineId":5}]})"},
      {PageJson<vo::MachineScriptVO>(script),
       R"({"total":1,"list":[{"id":4,"name":null,"script":"ls","type":null,)"
       R"("description":null,"machineId":9999999}]})"},
      {PageJson<vo::ScriptRunVO>(run),
       R"({"total":1,"list":[{"id":8,"kind":"run","batchId":0,"scriptId":0,"scriptName":"",)"
       R"("machineId":5,"machineName":"","accountId":0,"accountName":"",)"
       R"("startTime":"2024-05-06T07:08:09Z","endTime":null,"exitStatus":null,)"
       R"("outputBytes":0}]})"},
      {PageJson<vo::TerminalSessionVO>(session),
       R"({"total":1,"list":[{"id":6,"machineId":5,"machineName":"","machineAddress":"",)"
       R"("accountId":0,"accountName":"","clientAddress":"","startTime":null,"endTime":null,)"
       R"("endReason":"exit","exitStatus":0,"outputBytes":0,"recordingBytes":0}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // The detail view keeps the list view's keys in the same order and puts script and output after
  // them.
  EXPECT_EQ(utils::json::ToJson(model::ViewOf<vo::ScriptRunDetailVO>(run)),
            R"({"id":8,"kind":"run","batchId":0,"scriptId":0,"scriptName":"","machineId":5,)"
            R"("machineName":"","accountId":0,"accountName":"",)"
            R"("startTime":"2024-05-06T07:08:09Z","endTime":null,"exitStatus":null,)"
            R"("outputBytes":0,"script":"secret script","output":"secret output"})");
}

}  // namespace
