// qxadmin sessions / account changed / account deleted: the local control channel of the
// running service (UDP on 127.0.0.1, the control port).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/Coding.h"
#include "foundation/Wire.h"
#include "platform/Encoding.h"
#include "platform/Environment.h"
#include "platform/Socket.h"
#include "tools/qxadmin/Commands.h"

namespace qxadmin {
namespace {

constexpr uint32_t kReplyWaitMs = 3000;  // the service answers at once; this is generous

std::vector<unsigned char> Request(uint32_t command, uint32_t cookie, const std::string& name) {
  std::vector<unsigned char> d(qx::kControlHeaderBytes + (name.empty() ? 0 : qx::kControlNameBytes), 0);
  qx::EncodeFixed32(d.data() + qx::kControlMagicOffset, qx::kControlMagic);
  qx::EncodeFixed32(d.data() + qx::kControlCookieOffset, cookie);
  qx::EncodeFixed32(d.data() + qx::kControlCommandOffset, command);
  qx::EncodeFixed32(d.data() + qx::kControlLengthOffset, static_cast<uint32_t>(d.size()));
  if (!name.empty()) qx::SetFixedText(d.data() + qx::kControlHeaderBytes, qx::kControlNameBytes, name);
  return d;
}

std::string Where() { return std::string(qx::kControlHost) + ":" + std::to_string(qx::ControlPort()); }

}  // namespace

int NotifyAccountChange(const std::string& gbkName, uint32_t command, std::string* error) {
  qx::CSocket udp(qx::UdpOpen());
  if (!udp.Valid()) {
    *error = "cannot open a UDP socket";
    return 1;
  }
  std::vector<unsigned char> d = Request(command, static_cast<uint32_t>(::getpid()), gbkName);
  if (qx::SendDatagram(udp.Fd(), d.data(), d.size(), qx::kControlHost, qx::ControlPort()) !=
      static_cast<ssize_t>(d.size())) {
    *error = "cannot send to the service at " + Where();
    return 1;
  }
  return 0;
}

constexpr int kReplyBufferBytes = 4 * 1024 * 1024;

int CmdSessions(const Args& args) {
  if (!args.empty()) return UsageError("sessions takes no arguments");
  qx::CSocket udp(qx::UdpOpen());
  if (!udp.Valid()) {
    std::fprintf(stderr, "qxadmin: cannot open a UDP socket\n");
    return 1;
  }
  // The service answers with one datagram per registry entry in a single burst: room for
  // a few thousand of them, so that none is dropped before it is read.
  qx::SetReceiveBufferBytes(udp.Fd(), kReplyBufferBytes);
  const uint32_t cookie = static_cast<uint32_t>(::getpid()) ^ 0x5a5a0000u;
  std::vector<unsigned char> request = Request(qx::kControlListSessions, cookie, "");
  if (qx::SendDatagram(udp.Fd(), request.data(), request.size(), qx::kControlHost, qx::ControlPort()) !=
      static_cast<ssize_t>(request.size())) {
    std::fprintf(stderr, "qxadmin: cannot send to the service at %s\n", Where().c_str());
    return 1;
  }
  std::vector<qx::AccountRecord> entries;
  unsigned char reply[qx::kControlMaxBytes];
  for (;;) {
    if (qx::WaitReadable(udp.Fd(), kReplyWaitMs) != 1) {
      std::fprintf(stderr, "qxadmin: no %s from the service at %s (is it running?)\n",
                   entries.empty() ? "answer" : "end of the list", Where().c_str());
      return 1;
    }
    ssize_t n = qx::ReceiveDatagram(udp.Fd(), reply, sizeof reply, nullptr);
    if (n < 0) {
      std::fprintf(stderr, "qxadmin: no answer from the service at %s (is it running?)\n", Where().c_str());
      return 1;
    }
    // Only replies to this request count.
    if (n < static_cast<ssize_t>(qx::kControlHeaderBytes) ||
        qx::DecodeFixed32(reply + qx::kControlMagicOffset) != qx::kControlMagic ||
        qx::DecodeFixed32(reply + qx::kControlCookieOffset) != cookie)
      continue;
    if (n == static_cast<ssize_t>(qx::kControlHeaderBytes)) break;
    if (n != static_cast<ssize_t>(qx::kControlEntryReplyBytes)) continue;
    qx::AccountRecord r;
    std::memcpy(r.bytes, reply + qx::kControlHeaderBytes, qx::kAccountRecordBytes);
    entries.push_back(r);
  }
  if (entries.empty()) {
    std::printf("no sessions\n");
    return 0;
  }
  std::printf("%-20s  %-17s  %-6s  %-6s  %s\n", "ACCOUNT", "MAC", "ONLINE", "CHANGE", "DATABASE");
  for (const qx::AccountRecord& r : entries)
    std::printf("%-20s  %-17s  %-6s  %-6d  %s\n", qx::GbkToTerminal(r.name()).c_str(), r.macText().c_str(),
                r.online() ? "yes" : "no", r.changeState(), qx::GbkToTerminal(r.database()).c_str());
  return 0;
}

}  // namespace qxadmin
