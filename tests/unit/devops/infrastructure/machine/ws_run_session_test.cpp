/*
 * Checks the JSON messages that a live run sends: the exit message for the different ways a run
 * can end, and the escaping of output text.
 */
#include "devops/infrastructure/machine/ws_run_session.h"

#include <gtest/gtest.h>

namespace {

using machine::ExitReport;
using machine::LiveRunEnding;

LiveRunEnding Ended(ExitReport r, bool cancelled = false) {
  LiveRunEnding e;
  e.Report = std::move(r);
  e.Cancelled = cancelled;
  return e;
}

// A signal without a status is reported as 128 plus its number, so KILL, which is 9, gives 137.
// With neither status nor signal the result is -1, and cancelling overrides even a reported 143.
TEST(LiveExitMessage, StatusAndMessageOfEachEnding) {
  struct Case {
    LiveRunEnding ending;
    std::string want;
  };
  const Case cases[] = {
      {Ended({0, "", "", false}),
       R"({"type":"exit","status":0,"message":"Process exited with status 0"})"},
      {Ended({4, "", "", false}),
       R"({"type":"exit","status":4,"message":"Process exited with status 4"})"},
      {Ended({std::nullopt, "KILL", "", false}),
       R"({"type":"exit","status":137,"message":"Process exited with status 137 from signal KILL"})"},
      {Ended({std::nullopt, "", "", true}),
       R"({"type":"exit","status":-1,"message":"wait: remote command exited without exit status or exit signal"})"},
      // A cancelled run says so, whatever the host reported before the close.
      {Ended({143, "TERM", "", false}, true), R"({"type":"exit","status":-1,"message":"已取消"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(machine::LiveExitMessage(c.ending), c.want);
}

// Quote, backslash, newline and control byte are escaped, while the Chinese character stays as
// plain UTF-8.
TEST(LiveOutMessage, EscapesTheText) {
  EXPECT_EQ(machine::LiveOutMessage("a\"b\\\n\x01你"),
            R"({"type":"out","data":"a\"b\\\n\u0001你"})");
}

}  // namespace
