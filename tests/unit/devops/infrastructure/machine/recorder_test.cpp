/*
 * Records one piece of terminal output per case and compares the totals from Finish with the file
 * on disk. One case stays within the pending limit, the other exceeds it and loses its output.
 */
#include "devops/infrastructure/machine/recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_host.h"

namespace machine {
namespace {

// What a recording comes to: whole, or short with the reason, and the file as written.
TEST(Recorder, TotalsSayWhetherTheRecordingIsWhole) {
  const struct {
    std::string name;
    // 5 bytes fit easily into 1 << 20, while 64 bytes cannot fit into 16, so the second case drops
    // its event whatever the writer's timing.
    std::size_t maxPending;
    std::string output;
    std::string error;  // none when empty
  } cases[] = {
      {"whole", 1 << 20, "hello", ""},
      {"fell behind", 16, std::string(64, 'x'),
       "recording fell behind the terminal: events dropped"},
  };
  const auto dir = testing::FreshDir("recorder");
  RecordWriter writer(std::chrono::milliseconds(10));
  for (const auto& c : cases) {
    RecorderOptions options;
    options.MaxPendingBytes = c.maxPending;
    auto rec =
        writer.Open(dir.string(), c.name + ".cast", CastHeader{80, 24, 0, "xterm", ""}, options);
    ASSERT_TRUE(rec) << rec.Failure().Text;
    (*rec)->Output(c.output);
    // The file is read right after this with no waiting, so Finish must have written everything by
    // the time it returns.
    const Recorder::Totals totals = (*rec)->Finish();
    if (c.error.empty()) {
      EXPECT_FALSE(totals.Error) << c.name << ": " << totals.Error->Text;
      EXPECT_EQ(totals.OutputBytes, static_cast<std::int64_t>(c.output.size())) << c.name;
    } else {
      ASSERT_TRUE(totals.Error) << c.name;
      EXPECT_EQ(totals.Error->Text, c.error) << c.name;
      // Dropped output is not counted.
      EXPECT_EQ(totals.OutputBytes, 0) << c.name;
    }
    std::ifstream in(dir / (c.name + ".cast"));
    std::stringstream text;
    text << in.rdbuf();
    // RecordingBytes is the size of the file itself, and must hold for a short recording too.
    EXPECT_EQ(static_cast<std::int64_t>(text.str().size()), totals.RecordingBytes) << c.name;
    EXPECT_EQ(text.str().find(c.output) != std::string::npos, c.error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace machine
