// qxadmin attach show FILE [--hex] [--scrambled | --plain]: prints a stored attachment file in
// clear, to standard output as its raw bytes or, with --hex, as a hex dump. Whether the file is
// scrambled follows from its name ("e_..." scrambled, "n_..." as received); a file whose name
// tells nothing (the fallback files qxsync_bad.file and temp.eml) needs --scrambled or --plain.
#include <errno.h>
#include <string.h>

#include <cstdio>
#include <string>

#include "ingest/AttachmentScramble.h"
#include "platform/FileSystem.h"
#include "tools/qxadmin/Commands.h"

namespace qxadmin {
namespace {

constexpr char kAttachUsage[] = "usage: qxadmin attach show FILE [--hex] [--scrambled | --plain]";
constexpr size_t kHexBytesPerLine = 16;

// One line of the dump: offset, sixteen bytes in hex (a gap after the eighth), the printable
// ones as text.
//   00000010  48 65 6c 6c 6f 00 ff 41  42 43 44 45 46 47 48 49  |Hello..ABCDEFGHI|
void PrintHexLine(size_t offset, const unsigned char* p, size_t n) {
  std::printf("%08zx ", offset);
  for (size_t i = 0; i < kHexBytesPerLine; ++i) {
    if (i % 8 == 0) std::printf(" ");
    if (i < n)
      std::printf("%02x ", p[i]);
    else
      std::printf("   ");
  }
  std::printf(" |");
  for (size_t i = 0; i < n; ++i) std::putchar(p[i] >= 0x20 && p[i] < 0x7f ? p[i] : '.');
  std::printf("|\n");
}

// The dump ends with a line that holds the length alone.
void PrintHex(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t at = 0; at < bytes.size(); at += kHexBytesPerLine)
    PrintHexLine(at, p + at, bytes.size() - at < kHexBytesPerLine ? bytes.size() - at : kHexBytesPerLine);
  std::printf("%08zx\n", bytes.size());
}

}  // namespace

int CmdAttach(const Args& args) {
  if (args.empty() || args[0] != "show") return UsageError(kAttachUsage);
  std::string path;
  bool hex = false;
  qx::AttachNaming forced = qx::AttachNaming::kUnknown;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--hex") {
      hex = true;
    } else if (a == "--scrambled" || a == "--plain") {
      const qx::AttachNaming naming = a == "--scrambled" ? qx::AttachNaming::kScrambled : qx::AttachNaming::kPlain;
      if (forced != qx::AttachNaming::kUnknown && forced != naming)
        return UsageError(std::string("--scrambled and --plain exclude each other; ") + kAttachUsage);
      forced = naming;
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError("unknown option '" + a + "'; " + kAttachUsage);
    } else {
      if (!path.empty()) return UsageError(std::string("more than one file given; ") + kAttachUsage);
      path = a;
    }
  }
  if (path.empty()) return UsageError(std::string("no attachment file given; ") + kAttachUsage);
  const qx::AttachNaming naming = forced != qx::AttachNaming::kUnknown ? forced : qx::NamingOf(path);
  if (naming == qx::AttachNaming::kUnknown)
    return UsageError("the name of " + path + " begins with neither e_ (scrambled) nor n_ (as received); say " +
                      "--scrambled or --plain");

  std::string bytes;
  if (!qx::ReadWholeFile(path, &bytes)) {
    std::fprintf(stderr, "qxadmin: cannot read %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  if (naming == qx::AttachNaming::kScrambled)
    qx::ScrambleAttachment(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  if (hex)
    PrintHex(bytes);
  else
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "qxadmin: cannot write the output\n");
    return 1;
  }
  return 0;
}

}  // namespace qxadmin
