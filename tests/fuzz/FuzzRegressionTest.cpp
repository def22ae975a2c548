// The fuzz corpus as a regression test: every corpus file of a target, then seeded
// mutations of them, through the same functions the libFuzzer programs call. A broken
// invariant or a sanitizer report ends the process; the input that did it is first written
// to fuzz-regression-<target>.bin in the working folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "tests/fuzz/FuzzTargets.h"

namespace {

using Entry = void (*)(const uint8_t*, size_t);


// The input being run, for the abort handler.
const std::string* g_input = nullptr;
// RunTarget fills this before it installs the handlers, so that SaveInputAndDie has a finished
// name and needs no formatting inside a signal handler. A longer name is cut to 127 characters and
// a zero.
char g_crashName[128];

// Uses only open, write, close, signal and raise, which may be called in a signal handler; stdio
// or an allocation here could hang on a lock that the interrupted code holds.
void SaveInputAndDie(int sig) {
  if (g_input) {
    const int fd = open(g_crashName, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ssize_t ignored = write(fd, g_input->data(), g_input->size());
      (void)ignored;
      close(fd);
    }
  }
  // With the default action back, the raised signal ends the process with its usual status, so the
  // test runner still sees a crash and not a normal exit.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Subfolders and files that cannot be read are skipped without a word; RunTarget fails the test
// only when nothing at all is left.
std::vector<std::string> Corpus(const std::string& target) {
  const std::string dir = std::string(QX_FUZZ_CORPUS_DIR) + "/" + target + "/";
  std::vector<qx::DirEntry> listing;
  qx::ListDirectory(dir, &listing);
  // The order of a directory listing is not fixed. Sorted names give each input the same index on
  // every machine, which Mutate needs to repeat its choices from the same seed.
  std::sort(listing.begin(), listing.end(), [](const qx::DirEntry& a, const qx::DirEntry& b) { return a.name < b.name; });
  std::vector<std::string> files;
  for (const qx::DirEntry& e : listing) {
    std::string bytes;
    if (!e.isDirectory && qx::ReadWholeFile(dir + e.name, &bytes)) files.push_back(std::move(bytes));
  }
  return files;
}

// A few of the mutations libFuzzer makes: bytes changed, inserted, erased, boundary
// integers written, pieces copied within the input or spliced in from another one.
std::string Mutate(const std::vector<std::string>& corpus, std::mt19937& rng) {
  // Needs a corpus that is not empty, because of the modulo; RunTarget asserts this first.
  std::string s = corpus[rng() % corpus.size()];
  const int steps = 1 + static_cast<int>(rng() % 8);
  // 255, 65535 and 65536 each stand here twice, once in hex, so each is drawn in 2 of 15 cases.
  static const uint32_t kInteresting[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                          65535, 65536, 24, 255, 256};
  for (int k = 0; k < steps; ++k) {
    // Drawn anew for each step, since the step before may have changed the length. An empty string
    // gives 0, where only the inserting cases can do something.
    const size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, 1, static_cast<char>(rng()));
        break;
      case 2:
        // As at is below the size, the modulus is at least 1. With 10 bytes and at = 7 it is 3, so
        // 1 to 3 bytes go.
        if (!s.empty()) s.erase(at, 1 + rng() % std::min<size_t>(s.size() - at, 64));
        break;
      case 3: {
        const uint32_t v = kInteresting[rng() % (sizeof kInteresting / sizeof kInteresting[0])];
        // Low byte first, cut off at the end of the string: 0x10000 is written as 00 00 01 00.
        for (int b = 0; b < 4 && at + b < s.size(); ++b) s[at + b] = static_cast<char>(v >> (8 * b));
        break;
      }
      case 4:
        if (!s.empty()) {
          const size_t from = rng() % s.size();
          s.insert(at, s.substr(from, 1 + rng() % 256));
        }
        break;
      case 5: {
        const std::string& other = corpus[rng() % corpus.size()];
        if (!other.empty()) s.insert(at, other.substr(rng() % other.size(), 1 + rng() % 512));
        break;
      }
      default:
        // The literal has 15 characters and its closing zero, so index 15 is valid too and a zero
        // byte comes up twice as often as the others.
        if (!s.empty()) s[at] = "<>&;'\"\\=[]\n\r\0%/"[rng() % 16];
        break;
    }
  }
  return s;
}

// The assertion returns from this function alone, before a handler is installed or a mutation
// drawn.
void RunTarget(const std::string& target, Entry entry, int mutations) {
  const std::vector<std::string> corpus = Corpus(target);
  ASSERT_FALSE(corpus.empty()) << "no corpus for " << target;
  std::snprintf(g_crashName, sizeof g_crashName, "fuzz-regression-%s.bin", target.c_str());
  signal(SIGABRT, SaveInputAndDie);
  signal(SIGSEGV, SaveInputAndDie);
  for (const std::string& input : corpus) {
    g_input = &input;
    entry(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  uint32_t seed = 20240131u;
  // Each target gets its own sequence, the same in every run and whatever tests ran before. The
  // cast keeps the seed independent of whether char is signed.
  for (char c : target) seed = seed * 31u + static_cast<unsigned char>(c);
  std::mt19937 rng(seed);
  for (int i = 0; i < mutations; ++i) {
    const std::string input = Mutate(corpus, rng);
    g_input = &input;
    entry(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  // The last input is gone by now; a later crash in the same process must not write from it.
  g_input = nullptr;
}

// The name serves three times: as the corpus folder, in the crash file name and as the test name,
// so it has to be unique and made of letters and digits.
struct TargetCase {
  const char* name;
  Entry entry;
  int mutations;  // the targets that write files get fewer, to keep the test short
};

class FuzzRegression : public ::testing::TestWithParam<TargetCase> {};

TEST_P(FuzzRegression, CorpusAndMutationsKeepEveryInvariant) { RunTarget(GetParam().name, GetParam().entry, GetParam().mutations); }

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegression,
                         ::testing::Values(TargetCase{"xmldoc", qxfuzz::FuzzXmlDoc, 2000},
                                           TargetCase{"inifile", qxfuzz::FuzzIniFile, 800},
                                           TargetCase{"accountfile", qxfuzz::FuzzAccountFile, 400},
                                           TargetCase{"valuecipher", qxfuzz::FuzzValueCipher, 2000},
                                           TargetCase{"record", qxfuzz::FuzzRecord, 2000},
                                           TargetCase{"recordinsert", qxfuzz::FuzzRecordInsert, 2000},
                                           TargetCase{"logbatch", qxfuzz::FuzzLogBatch, 500},
                                           TargetCase{"handshake", qxfuzz::FuzzHandshake, 2000},
                                           TargetCase{"configrecords", qxfuzz::FuzzConfigRecords, 2000}),
                         [](const ::testing::TestParamInfo<TargetCase>& c) { return std::string(c.param.name); });

}  // namespace
