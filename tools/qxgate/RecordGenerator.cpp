// The record generator and its traffic model.
#include "tools/qxgate/RecordGenerator.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ingest/RecordLayouts.h"
#include "ingest/TableNames.h"

namespace qxgate {

using namespace qx;

namespace {

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Pieces of generated texts: GBK words (one whose second byte is '\'), quotes, backslashes,
// percent signs and plain words.
constexpr const char* kPieces[] = {
    "\xD6\xD0\xCE\xC4",  // 中文
    "\xCD\xF8\xD2\xB3",  // 网页
    "\xB2\xE2\xCA\xD4",  // 测试
    "\x95\x5C",          // a GBK character whose trail byte is a backslash
    "it's", "\"q\"", "a\\b", "100%", "mail", "host", "_x_", " ", "data", "web",
};
constexpr size_t kPieceCount = sizeof(kPieces) / sizeof(kPieces[0]);

// Fills `buf` with whole pieces up to `limit` bytes (never half a double-byte character).
size_t MakeText(uint64_t h, size_t limit, char* buf) {
  size_t n = 0;
  for (int k = 0; k < 64; ++k) {
    h = Mix(h);
    const char* piece = kPieces[h % kPieceCount];
    const size_t len = std::strlen(piece);
    if (n + len > limit) break;
    std::memcpy(buf + n, piece, len);
    n += len;
  }
  return n;
}

// The traffic model of the generator. A gateway serves traffic::kUsers users, each on a host
// of its own and in one of traffic::kGroups groups. A flow is a (service, application) pair out
// of traffic::kFlows; every user keeps to traffic::kFlowsPerUser flows of its own, one service
// in five being the web service whose access records also count as web rows. A's private type
// and index3 follow the flow, index4 takes two values.
//
// kFlows: traffic comes in flows, so consecutive records share their groups. At any moment
// traffic::kActiveUsers users are active; each record belongs to one of these active places,
// drawn at random. A place keeps its user for traffic::kActiveSpanRecords records of the
// gateway (the places' spans are staggered, so the active set changes one user at a time) and
// within that span works in runs: one (flow, line) for a run whose length is geometric with a
// mean of traffic::kMeanRunRecords records of that user. The generator stays a pure function of
// the sequence: the runs of a span are laid out from the span's start, each length drawn from
// a hash of (place, span, run number).
// kUniform: user and flow are drawn anew for every record, the line is the host's (the worst
// case for the aggregation sums: a chunk holds as many groups as it can).
// Either way a slice holds at most kUsers * kFlowsPerUser (* kLines for kFlows) groups per kind.
constexpr uint32_t kGenWebServiceCrc = 0xC3993951u;
constexpr uint32_t kGenServices = 40;
constexpr uint32_t kGenApplications = 25;

uint32_t FlowOfUser(uint32_t user, uint32_t k) {
  return static_cast<uint32_t>(Mix((static_cast<uint64_t>(user) << 8) | k) % traffic::kFlows);
}
uint32_t FlowService(uint32_t flow) {
  return flow % 5 == 0 ? kGenWebServiceCrc : 0x30000000u + (flow * 7) % kGenServices;
}

struct TrafficChoice {
  uint32_t user = 0;
  uint32_t flow = 0;
  uint32_t line = 0;
};

// A geometric length >= 1 with the given mean, from 53 bits of `h`.
uint64_t GeometricLength(uint64_t h, double mean) {
  const double u = (static_cast<double>(h >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
  const double p = 1.0 / mean;
  return 1 + static_cast<uint64_t>(std::log(u) / std::log1p(-p));
}

// The user, flow and line of record `index` (0-based) of the stream `stream` under kFlows.
// `placeDraw` picks the active place of the record.
TrafficChoice FlowChoice(uint64_t stream, uint64_t index, uint64_t placeDraw) {
  const uint64_t place = placeDraw % traffic::kActiveUsers;
  const uint64_t placeKey = Mix(stream ^ ((place + 1) << 40));
  const uint64_t span = traffic::kActiveSpanRecords;
  const uint64_t shifted = index + placeKey % span;  // staggered spans
  const uint64_t spanNumber = shifted / span;
  const uint64_t spanKey = Mix(placeKey ^ (spanNumber * 0x9E3779B97F4A7C15ull));
  // Runs measured in records of the gateway: a user gets one record in kActiveUsers.
  const double meanRun = static_cast<double>(traffic::kMeanRunRecords) * traffic::kActiveUsers;
  uint64_t at = spanNumber * span;
  uint64_t run = 0;
  for (;;) {
    const uint64_t length = GeometricLength(Mix(spanKey + run), meanRun);
    if (at + length > shifted) break;
    at += length;
    ++run;
  }
  const uint64_t runKey = Mix(spanKey ^ ((run + 1) * 0xD6E8FEB86659FD93ull));
  TrafficChoice c;
  c.user = static_cast<uint32_t>(spanKey % traffic::kUsers);
  c.flow = FlowOfUser(c.user, static_cast<uint32_t>(runKey % traffic::kFlowsPerUser));
  c.line = static_cast<uint32_t>((runKey >> 32) % traffic::kLines);
  return c;
}

struct Generated {
  char time[16];
  char texts[8][320];
  char variable[320];
  char depict[600];
};

}  // namespace

int GenerateRecord(std::string_view tableName, uint32_t sequence, uint32_t seed, std::string& out,
                   uint32_t devId, uint32_t recordsPerSecond, TrafficModel model) {
  const char type = RecordTypeOfTable(tableName);
  if (type == 0) return kRecordUnknownType;
  const uint64_t base = Mix((static_cast<uint64_t>(seed) << 32) ^ sequence ^ (static_cast<uint64_t>(type) << 56));
  auto H = [base](uint64_t salt) { return Mix(base ^ (salt * 0x100000001B3ull)); };
  auto Small = [&](uint64_t salt, uint32_t range) { return static_cast<uint32_t>(H(salt) % range); };
  auto Word = [&](uint64_t salt) { return static_cast<uint32_t>(H(salt)); };

  Generated g;
  const uint32_t rate = recordsPerSecond == 0 ? 1 : recordsPerSecond;
  const uint32_t daySeconds = static_cast<uint32_t>(
      (static_cast<uint64_t>(seed) + (sequence == 0 ? 0 : sequence - 1) / rate) % 86400);
  std::snprintf(g.time, sizeof(g.time), "%02u:%02u:%02u", daySeconds / 3600, daySeconds / 60 % 60,
                daySeconds % 60);

  LogRecord r;
  r.type = type;
  r.record_id = sequence;
  r.dev_id = devId;
  r.account_id = 1 + Small(1, 3);
  r.record_time = g.time;
  r.time_of_day = g.time;
  // Grouping fields: see the traffic model above GenerateRecord.
  TrafficChoice choice;
  if (model == TrafficModel::kUniform) {
    choice.user = Small(2, traffic::kUsers);
    choice.flow = FlowOfUser(choice.user, Small(3, traffic::kFlowsPerUser));
    choice.line = choice.user % traffic::kLines;
  } else {
    const uint64_t stream = Mix((static_cast<uint64_t>(seed) << 8) ^ (static_cast<uint64_t>(type) << 56));
    choice = FlowChoice(stream, sequence == 0 ? 0 : sequence - 1, H(2));
  }
  const uint32_t user = choice.user;
  const uint32_t flow = choice.flow;
  r.user_crc = 0x10000000u + user;
  r.group_crc = 0x20000000u + user % traffic::kGroups;
  r.host_ip = 0xC0A80001u + user;
  r.serv_crc = FlowService(flow);
  r.app_crc = 0x40000000u + flow % kGenApplications;
  auto Text = [&](int slot, size_t width) {
    const size_t n = MakeText(H(100 + slot), width - 1, g.texts[slot]);
    return std::string_view(g.texts[slot], n);
  };
  switch (type) {
    case 'A':
      r.dst_ip = Word(10);
      r.private_type = flow % 5;
      r.net_action = 1 + Small(12, 7);
      r.index1 = Small(13, 3) == 0 ? 0 : Small(14, 20);
      r.index2 = Word(15);
      r.index3 = flow % 6;
      r.index4 = Small(17, 2);
      break;
    case 'F':
      r.dest_ip = Word(10);
      r.line_no = choice.line;
      r.up_stream_flux = H(12) % 5000000000ull;
      r.down_stream_flux = H(13) % 50000000000ull;
      r.ntime = Small(14, 600);
      break;
    case 'T':
      r.resint0 = Word(10);
      r.resint1 = Word(11);
      r.seconds = Small(12, 3600);
      break;
    case 'Q':
      r.channel_name_crc = 0x50000000u + Small(10, 16);
      r.online_user = Small(11, 500);
      r.total_user = r.online_user + Small(12, 500);
      r.up_stream_flux = H(13);  // the whole unsigned range
      r.down_stream_flux = H(14) % 1000000000000ull;
      r.slice_time = daySeconds / 300;
      break;
    case 'S':
      r.type_field = Small(10, 9);
      r.action = Small(11, 4);
      r.name = Text(0, FieldWidth('S', "name"));
      r.content = Text(1, FieldWidth('S', "content"));
      break;
    case 'I':
      r.pri = Small(10, 4);
      r.fmagic = Word(11);
      r.sid = Word(12);
      r.ipsrc = Word(13);
      r.ipdst = Word(14);
      r.flags = Word(15);
      r.sport = Small(16, 65536);
      r.dport = Small(17, 65536);
      r.proto = Small(18, 256);
      r.act = Small(19, 4);
      r.signame = Text(0, FieldWidth('I', "signame"));
      r.sigclass = Text(1, FieldWidth('I', "sigclass"));
      r.ref = Text(2, FieldWidth('I', "ref"));
      break;
    case 'W':
      r.rulename = Text(0, FieldWidth('W', "rulename"));
      r.direction = Small(10, 3);
      // Signed bytes, both signs.
      r.protocol = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(Small(11, 256))));
      r.action = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(Small(12, 256))));
      r.srcip = Word(13);
      r.dstip = Word(14);
      r.srcport = Small(15, 65536);
      r.dstport = Small(16, 65536);
      break;
    case 'C':
    case 'O':
    case 'U':
    case 'P':
    case 'M': {
      const size_t want = Small(20, 300);  // 0..299 text bytes (+ 1 zero byte for C, O, U, P)
      const size_t n = MakeText(H(21), want, g.variable);
      r.text = std::string_view(g.variable, n);
      r.text_zero_end = true;
      r.serv_port = Small(22, 65536);
      if (type == 'C') r.protocol = Small(23, 20);
      if (type == 'O') {
        r.protocol = Small(23, 256);
        r.src_port = Small(24, 65536);
        r.path = Text(0, FieldWidth('O', "path"));
      }
      if (type == 'U' || type == 'P') {
        const int k = std::snprintf(g.texts[0], sizeof(g.texts[0]), "site%u/dir%u/page%u.html", Small(25, 9),
                                    Small(26, 9), sequence);
        r.path = std::string_view(g.texts[0], static_cast<size_t>(k));
      }
      if (type == 'M') {
        if (n == 0) {  // M keeps its text as received: at least one byte
          g.variable[0] = 'm';
          r.text = std::string_view(g.variable, 1);
        }
        r.mail_title = Text(1, FieldWidth('M', "mail_title"));
        r.mail_atch_info = Small(27, 4);
        const int k = std::snprintf(g.texts[0], sizeof(g.texts[0]), "box%u/mail%u.eml", Small(28, 5), sequence);
        r.mail_path = std::string_view(g.texts[0], static_cast<size_t>(k));
        r.mail_size = Small(29, 1000000);
      }
      break;
    }
    case kOprLogType: {
      r.user_name = Text(0, FieldWidth(kOprLogType, "user_name"));
      r.user_addr = Text(1, FieldWidth(kOprLogType, "user_addr"));
      r.obj_type = Text(2, FieldWidth(kOprLogType, "obj_type"));
      r.obj_id = Text(3, FieldWidth(kOprLogType, "obj_id"));
      r.opr_type = Text(4, FieldWidth(kOprLogType, "opr_type"));
      const size_t n = MakeText(H(30), sizeof(g.depict) - 1, g.depict);
      r.depict = std::string_view(g.depict, n);
      std::snprintf(g.texts[5], sizeof(g.texts[5]), "%04u-%02u-%02u %s", kOprLogRecordDate / 10000,
                    kOprLogRecordDate / 100 % 100, kOprLogRecordDate % 100, g.time);
      r.record_time = g.texts[5];
      break;
    }
    default:
      return kRecordUnknownType;
  }
  return EncodeRecord(r, out);
}

}  // namespace qxgate
