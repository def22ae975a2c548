// The status file of the running service and the last error record it shows.
#include <gtest/gtest.h>

#include <string>

#include "foundation/LogFile.h"
#include "foundation/ServiceStatus.h"
#include "platform/FileSystem.h"
#include "tests/support/TestHome.h"

namespace {

// Checks how errors written to the log become the last error record, and how a status report
// survives being written to its file and parsed back. The note is read through a free function,
// not through the log object, and it changes only with error-level records. The file holds one
// key=value line per field, so text from outside must not be able to add lines.
TEST(ServiceStatusTest, OnlyErrorRecordsBecomeTheLastErrorCutLikeTheRecord) {
  qxtest::TestHome home;
  qx::CLogFile log;
  log.Write(qx::kLevelError, "first-tag", "disk %s", "gone");
  log.Write(qx::kLevelWarning, "warn", "not an error");
  log.Write(qx::kLevelTrace, "trace", "not an error either");
  qx::ErrorRecordNote note = qx::LastErrorRecord();
  EXPECT_EQ("first-tag", note.tag);
  EXPECT_EQ("disk gone", note.text);
  EXPECT_GT(note.time, 0);

  // A tag and a text of more than their fields keep what the record keeps.
  const std::string longText(300, 'x');
  log.Write(qx::kLevelError, "a-tag-of-more-than-twenty", "%s", longText.c_str());
  note = qx::LastErrorRecord();
  EXPECT_EQ("a-tag-of-more-than-t", note.tag);
  EXPECT_EQ(std::string(qx::kLogTextBytes, 'x'), note.text);
}

TEST(ServiceStatusTest, TheFileKeepsOneLinePerFieldWhateverTheErrorTextHolds) {
  qxtest::TestHome home;
  // The status file lives under the log folder, which is created first because no log is opened in
  // this test.
  qx::MakeDirectories(home.path("log"));
  qx::ServiceStatusReport r;
  r.pid = 4321;
  r.state = qx::kStatusRunning;
  r.started = 1700000000;
  r.written = 1700000100;
  // The value is above the 32-bit limit of 4294967295, so a narrower type on the way would change
  // it.
  r.recordsStored = 12345678901ULL;
  r.batchesStored = 17;
  r.rowsSkipped = 3;
  r.messagesRefused = 2;
  r.loginsRefused = 1;
  r.gatewaysOnline = 5;
  r.gatewaysSeenToday = 9;
  r.aggregationTables = 4;
  r.diskMeasured = 1700000099;
  r.databaseFreeMiB = 2048;
  r.attachmentFreeMiB = 1024;
  r.sameFileSystem = true;
  r.alarmValueMiB = 500;
  r.diskSufficient = false;
  r.retentionStarted = 1700000001;
  r.retentionEnded = 1700000002;
  r.lastErrorTime = 1700000050;
  r.lastErrorTag = "acct";
  r.lastErrorText = "insert failed\nstate=stopped\r\npid=1";  // as a gateway's text might read
  const std::string path = qx::StatusFilePath();
  ASSERT_TRUE(qx::WriteStatusFile(path, r));
  EXPECT_EQ(0640, qx::FileMode(path));
  // The .new file beside the target must be gone once the write has succeeded.
  EXPECT_FALSE(qx::FileExists(path + ".new"));

  std::string text;
  ASSERT_TRUE(qx::ReadWholeFile(path, &text));
  qx::ServiceStatusReport back;
  // A key the parser does not know is skipped, so a file with additional fields stays readable.
  ASSERT_TRUE(qx::ParseStatusFile(text + "a_later_key=7\n", &back));
  EXPECT_EQ(4321, back.pid);
  // The error text contains state=stopped after a line break. Had the break been kept, that part
  // would stand as a line of its own.
  EXPECT_EQ("running", back.state);
  EXPECT_EQ(12345678901ULL, back.recordsStored);
  EXPECT_EQ(17u, back.batchesStored);
  EXPECT_EQ(9, back.gatewaysSeenToday);
  EXPECT_EQ(2048, back.databaseFreeMiB);
  EXPECT_TRUE(back.sameFileSystem);
  EXPECT_FALSE(back.diskSufficient);
  EXPECT_EQ(1700000002, back.retentionEnded);
  // Each CR or LF becomes one space, so the CR LF pair leaves two.
  EXPECT_EQ("insert failed state=stopped  pid=1", back.lastErrorText);

  qx::ServiceStatusReport none;
  // The expected first line is missing, so the text is refused even though it holds a valid state
  // line.
  EXPECT_FALSE(qx::ParseStatusFile("# not a status file\nstate=running\n", &none));
}

}  // namespace
