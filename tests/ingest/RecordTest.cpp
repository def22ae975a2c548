// Record layouts, the bounded decoder, the generator, table names and stored paths.
#include "ingest/RecordLayouts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/Coding.h"
#include "ingest/RecordInsert.h"
#include "ingest/StoredPath.h"
#include "ingest/TableNames.h"
#include "tests/support/TestHome.h"
#include "tools/qxgate/RecordGenerator.h"

namespace qx {
namespace {

using qxgate::GenerateRecord;
using qxgate::TrafficModel;
namespace traffic = qxgate::traffic;

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The generator takes a table name, so each letter becomes a day table of one fixed date: 'F'
// gives "F20240131". The operation log has a single table without a date and keeps its bare name.
std::string TableOf(char type) { return type == kOprLogType ? std::string("oprlog") : std::string(1, type) + "20240131"; }

const char kAllTypes[] = "AFTQSIWCOUPMo";

TEST(RecordLayoutTest, FixedLengthsOfEveryType) {
  struct Case {
    char type;
    size_t bytes;
  };
  // C, O, U, P and M carry a text after these bytes, so their figures are the smallest size, not
  // the whole record. A letter without a layout gives 0; case counts, as 'a' gives 0 where 'A'
  // gives 72.
  const Case cases[] = {{'A', 72}, {'F', 72}, {'T', 56},  {'Q', 60},  {'S', 392}, {'I', 300},        {'W', 136},
                        {'C', 82}, {'O', 338}, {'U', 338}, {'P', 338}, {'M', 596}, {kOprLogType, 2564}, {'X', 0},
                        {'a', 0}};
  for (const Case& c : cases) EXPECT_EQ(c.bytes, RecordFixedBytes(c.type)) << c.type;
}

TEST(RecordLayoutTest, GeneratedRecordsDecodeAndEncodeToTheSameBytes) {
  for (const char* t = kAllTypes; *t; ++t) {
    for (uint32_t seq : {1u, 2u, 17u, 1000u, 99999u}) {
      std::string bytes;
      // The 42 is both a time in seconds since midnight and a seed; the closing 7 must come back
      // as dev_id.
      const int n = GenerateRecord(TableOf(*t), seq, 42, bytes, 7);
      ASSERT_GT(n, 0) << *t;
      ASSERT_EQ(static_cast<size_t>(n), bytes.size());
      LogRecord r;
      ASSERT_EQ(n, DecodeRecord(*t, Bytes(bytes), bytes.size(), r)) << *t << seq;
      EXPECT_EQ(n, RecordLength(*t, Bytes(bytes), bytes.size()));
      EXPECT_EQ(seq, r.record_id);
      EXPECT_EQ(7u, r.dev_id);
      EXPECT_FALSE(r.time_of_day.empty()) << *t;
      std::string again;
      ASSERT_EQ(n, EncodeRecord(r, again));
      EXPECT_EQ(bytes, again) << *t << " seq " << seq;

      std::string same;
      GenerateRecord(TableOf(*t), seq, 42, same, 7);
      EXPECT_EQ(bytes, same) << "deterministic";
      std::string other;
      GenerateRecord(TableOf(*t), seq, 43, other, 7);
      EXPECT_NE(bytes, other) << "the seed matters";
    }
  }
  std::string none;
  EXPECT_EQ(kRecordUnknownType, GenerateRecord("X20240131", 1, 1, none));
  EXPECT_EQ(kRecordUnknownType, GenerateRecord("F2024013", 1, 1, none));
  EXPECT_TRUE(none.empty());
}

TEST(RecordLayoutTest, GeneratedTimesAdvanceWithTheSequence) {
  std::string a, b;
  // 36300 is 10 x 3600 + 5 x 60, and sequence 1 falls exactly on it.
  GenerateRecord("F20240131", 1, 36300, a);       // 10:05:00
  GenerateRecord("F20240131", 1 + 16, 36300, b);  // one second later
  LogRecord ra, rb;
  DecodeRecord('F', Bytes(a), a.size(), ra);
  DecodeRecord('F', Bytes(b), b.size(), rb);
  EXPECT_EQ("10:05:00", ra.record_time);
  EXPECT_EQ("10:05:01", rb.record_time);
}

// Flow traffic: consecutive records share their aggregation groups (a chunk of a few hundred
// F records holds a few dozen groups), yet the active users change: over six minutes of a busy
// gateway far more users turn up than are active at a time.
// Uniform traffic: nearly every record of a chunk is a group of its own.
TEST(RecordLayoutTest, TrafficModelsGiveTheirLocality) {
  struct Case {
    TrafficModel model;
    double minGroups, maxGroups;  // mean distinct F groups per 500 consecutive records
    size_t minUsers;
  };
  const Case cases[] = {{TrafficModel::kFlows, 10, 80, 4 * traffic::kActiveUsers},
                        {TrafficModel::kUniform, 350, 500, traffic::kUsers}};
  constexpr uint32_t kChunk = 500, kChunks = 200;
  for (const Case& c : cases) {
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>> groups;
    // These two grow over the whole run of a model, while the group set starts afresh with each
    // chunk.
    std::set<uint32_t> users, lines;
    double total = 0;
    for (uint32_t seq = 1; seq <= kChunk * kChunks; ++seq) {
      std::string bytes;
      GenerateRecord("F20240131", seq, 36000, bytes, 1, 280, c.model);
      std::string again;
      GenerateRecord("F20240131", seq, 36000, again, 1, 280, c.model);
      ASSERT_EQ(bytes, again) << "deterministic";
      LogRecord r;
      ASSERT_GT(DecodeRecord('F', Bytes(bytes), bytes.size(), r), 0);
      groups.insert({r.user_crc, r.host_ip, r.serv_crc, r.app_crc, r.line_no});
      users.insert(r.user_crc);
      lines.insert(r.line_no);
      // Sequences start at 1, so chunks close at 500, 1000 and so on up to 100,000. That makes 200
      // sums, the number the mean divides by.
      if (seq % kChunk == 0) {
        total += static_cast<double>(groups.size());
        groups.clear();
      }
    }
    const double mean = total / kChunks;
    EXPECT_GE(mean, c.minGroups) << static_cast<int>(c.model);
    EXPECT_LE(mean, c.maxGroups) << static_cast<int>(c.model);
    // For flows this demands four times the users active at once; for uniform traffic kUsers
    // different ones must turn up. The number of lines must match exactly in both models.
    EXPECT_GE(users.size(), c.minUsers) << static_cast<int>(c.model);
    EXPECT_EQ(lines.size(), traffic::kLines) << static_cast<int>(c.model);
  }
}

TEST(RecordLayoutTest, RecordsThatReachPastThePayloadAreRefused) {
  for (const char* t = kAllTypes; *t; ++t) {
    std::string bytes;
    const int n = GenerateRecord(TableOf(*t), 5, 3, bytes);
    ASSERT_GT(n, 0);
    // Each shorter length is tried, from no bytes at all to a single missing one. For a record
    // with a text the cuts fall in the fixed part and in the text, so both bounds are covered.
    for (int cut = 0; cut < n; ++cut) {
      LogRecord r;
      ASSERT_EQ(kRecordPastEnd, DecodeRecord(*t, Bytes(bytes), static_cast<size_t>(cut), r)) << *t << " " << cut;
    }
  }
}

TEST(RecordLayoutTest, VariableTextLengths) {
  struct Case {
    const char* what;
    char type;
    size_t lengthAt;
    uint32_t n;
    size_t available;  // bytes after the fixed part
    int expected;
  };
  // The limit of 65,535 is tested apart from the bounds: the U text is present in full and still
  // refused. For P, 338 + 0xFFFFFFFF in 32 bits wraps to 337, which would seem to fit the 354
  // bytes there, so the length has to be judged before it is added.
  const Case cases[] = {
      {"C n = 5", 'C', TextLengthOffset('C'), 5, 5, 87},
      {"C n = 0 is an empty text", 'C', TextLengthOffset('C'), 0, 0, 82},
      {"C n one beyond the payload", 'C', TextLengthOffset('C'), 6, 5, kRecordPastEnd},
      {"O largest text", 'O', TextLengthOffset('O'), 65535, 65535, 338 + 65535},
      {"U text over 65,535 bytes", 'U', TextLengthOffset('U'), 65536, 65536, kRecordTextTooLong},
      {"P n that would wrap", 'P', TextLengthOffset('P'), 0xFFFFFFFFu, 16, kRecordTextTooLong},
      {"M text past the end", 'M', TextLengthOffset('M'), 100, 99, kRecordPastEnd},
  };
  for (const Case& c : cases) {
    std::string bytes(RecordFixedBytes(c.type) + c.available, 'x');
    EncodeFixed32(reinterpret_cast<unsigned char*>(&bytes[c.lengthAt]), c.n);
    LogRecord r;
    EXPECT_EQ(c.expected, DecodeRecord(c.type, Bytes(bytes), bytes.size(), r)) << c.what;
  }
}

TEST(RecordLayoutTest, TwoVariableRecordsBackToBack) {
  // A C record with n = 5 is 87 bytes; the next begins at its byte 87.
  LogRecord c;
  c.type = 'C';
  c.record_id = 1;
  c.text = "abcd";
  c.text_zero_end = true;
  std::string batch;
  // 82 fixed bytes, four letters and the zero make 87. The encoder appends, so the second record
  // lands right behind; it takes 82 + 3 = 85.
  ASSERT_EQ(87, EncodeRecord(c, batch));
  c.record_id = 2;
  c.text = "xy";
  EncodeRecord(c, batch);
  LogRecord first, second;
  ASSERT_EQ(87, DecodeRecord('C', Bytes(batch), batch.size(), first));
  ASSERT_EQ(85, DecodeRecord('C', Bytes(batch) + 87, batch.size() - 87, second));
  // text_length counts the closing zero, while text leaves it out and text_zero_end remembers it.
  EXPECT_EQ(5u, first.text_length);
  EXPECT_EQ("abcd", first.text);
  EXPECT_TRUE(first.text_zero_end);
  EXPECT_EQ(2u, second.record_id);
  EXPECT_EQ("xy", second.text);
}

TEST(RecordLayoutTest, FieldsAreReadWithinTheirWidth) {
  // S: a name filling its 96 bytes keeps 95; a time filling its 12 bytes is read whole, never
  // into the bytes after it (the end of the record here).
  std::string s(392, '\0');
  // No zero is left in the name field, so the decoder has to stop by width. The name keeps one
  // byte less than its width, but the time keeps its full 12.
  std::memset(&s[FieldOffset('S', "name")], 'n', FieldWidth('S', "name"));
  std::memcpy(&s[FieldOffset('S', "record_time")], "10:04:59.123", 12);
  LogRecord r;
  ASSERT_EQ(392, DecodeRecord('S', Bytes(s), s.size(), r));
  EXPECT_EQ(std::string(95, 'n'), r.name);
  EXPECT_EQ("10:04:59.123", r.record_time);
  EXPECT_EQ(r.record_time, r.time_of_day);

  // W: signed bytes are widened with their sign; the time lies at 124.
  std::string w(136, '\0');
  // As a signed byte 200 is -56, and widened to 32 bits that is 2^32 - 56 = 4294967240.
  w[FieldOffset('W', "protocol")] = static_cast<char>(200);
  w[FieldOffset('W', "action")] = 1;
  std::memcpy(&w[FieldOffset('W', "record_time")], "23:59", 5);
  ASSERT_EQ(136, DecodeRecord('W', Bytes(w), w.size(), r));
  EXPECT_EQ(4294967240u, r.protocol);
  EXPECT_EQ(1u, r.action);
  EXPECT_EQ("23:59", r.time_of_day);

  // C, M, O, P, U carry their time of day at offset 44; the oprlog date is 10 characters.
  for (char t : {'C', 'M', 'O', 'P', 'U'}) {
    // The zero bytes give a text length of 0, so the fixed part alone is a complete record.
    std::string v(RecordFixedBytes(t), '\0');
    std::memcpy(&v[44], "07:30:00", 8);
    ASSERT_GT(DecodeRecord(t, Bytes(v), v.size(), r), 0);
    EXPECT_EQ("07:30:00", r.time_of_day) << t;
  }
}

TEST(TableNamesTest, Validation) {
  struct Case {
    const char* name;
    char type;  // RecordTypeOfTable
  };
  // One letter and exactly eight digits make a day table. The digits are not checked as a calendar
  // date, so A00000000 passes; F2024013' has the right length but ends in a quote and fails.
  const Case cases[] = {
      {"U20240131", 'U'}, {"A00000000", 'A'}, {"oprlog", kOprLogType}, {"X20240131", 0},
      {"u20240131", 0},   {"F2024013", 0},    {"F202401311", 0},       {"F2024013'", 0},
      {"F 20240131", 0},  {"oprlog2", 0},     {"OPRLOG", 0},           {"", 0},
      {"F20240131;", 0},  {"GroupName", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type, RecordTypeOfTable(c.name)) << c.name;
    EXPECT_EQ(c.type != 0, IsLogTableName(c.name)) << c.name;
  }
  EXPECT_EQ("20240131", DateOfDayTable("T20240131"));
  EXPECT_TRUE(IsConfigTableName("wkeywordtable"));
  EXPECT_FALSE(IsConfigTableName("groupname"));
  EXPECT_FALSE(IsConfigTableName("GroupName_sync"));
  // In a LIKE pattern a bare underscore matches any character, so it must be escaped for the
  // pattern to name one table.
  EXPECT_EQ("GroupName\\_sync", ExactLikePattern("GroupName_sync"));
}

TEST(TableNamesTest, AttachInfoRows) {
  // U and P share the row of the O table of their day, yet O itself asks for none. An empty name
  // means the table has no attachment row.
  const std::pair<const char*, const char*> cases[] = {
      {"U20240131", "O20240131"}, {"P20240131", "O20240131"}, {"I20240131", "I20240131"},
      {"M20240131", "M20240131"}, {"T20240131", ""},          {"O20240131", ""},
      {"UserName", ""},           {"oprlog", ""},
  };
  for (const auto& [table, row] : cases) EXPECT_EQ(row, AttachInfoName(table)) << table;
}

TEST(StoredPathTest, Cases) {
  struct Case {
    const char* relative;
    const char* table;
    int encode;
    const char* stored;
  };
  // The date comes from the table name, and encode picks the prefix e_ or n_. U and P keep a
  // folder and the file name: x/abc/page.html drops x. M keeps the file name alone. What cannot be
  // placed gives an empty path.
  const Case cases[] = {
      {"x/abc/page.html", "U20240131", 1, "actrace/20240131/abc/e_page.html"},
      {"site/abc/page.html", "P20240131", 0, "actrace/20240131/abc/n_page.html"},
      {"page.html", "U20240131", 1, ""},
      {"abc/page.html", "U20240131", 1, ""},  // U and P need a folder and a file name after a "/"
      {"box/x.eml", "M20240131", 0, "mailproxy/20240131/n_x.eml"},
      {"a/b/x.eml", "M20240131", 1, "mailproxy/20240131/e_x.eml"},
      {"x.eml", "M20240131", 0, ""},
      {"", "M20240131", 0, ""},
      {"a/b/c", "", 0, ""},
      {"a/b/c", "T20240131", 0, ""},
      {"/page.html", "U20240131", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.stored, BuildStoredPath(c.relative, c.table, c.encode)) << c.relative << " " << c.table;
  }
  // The bounded form never writes past its buffer.
  char small[12];
  // The full path has 26 characters; a cut one returns the buffer size, 12, and holds the first
  // 11.
  EXPECT_EQ(sizeof(small), BuildStoredPath("box/x.eml", "M20240131", 0, small, sizeof(small)));
  EXPECT_EQ("mailproxy/2", std::string(small, 11));
}

TEST(ErrorSqlTest, KeepsOnlyTheLastStatement) {
  qxtest::TestHome home;
  // This text is longer than the next one, by its five-digit number, so a file not cut to the new
  // length would show a leftover tail.
  WriteErrorSql("insert into F20240131 values(1)", 15001);
  WriteErrorSql("insert into T20240131 values(2)", 7);
  EXPECT_EQ("autoid=7\r\nsql=insert into T20240131 values(2)", home.readFile("errorsql.txt"));
}

}  // namespace
}  // namespace qx
