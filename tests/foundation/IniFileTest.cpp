// CIniFile (reading, writing back, lookups, changes), CValueCipher and the secure settings.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "foundation/Coding.h"
#include "foundation/DbSettings.h"
#include "foundation/IniFile.h"
#include "foundation/LogFile.h"
#include "foundation/SecureSettings.h"
#include "foundation/ValueCipher.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "tests/support/TestHome.h"

namespace {

using qx::CIniFile;

// A scratch folder with verbs to load a text as a document and to save one as text.
class IniFileTest : public ::testing::Test {
 protected:
  // Save puts the current date into files that have no leading lines, so the clock is fixed before
  // each test; without that the expected text in kWrittenBy would match on one day only. Noon
  // keeps the local date well away from midnight.
  void SetUp() override {
    qx::LocalDateTime t;
    t.year = 2010; t.month = 7; t.day = 15; t.hour = 12;
    int64_t noon = qx::FromLocal(t);
    // The time is captured by value because the function object is called long after SetUp has
    // returned.
    qx::SetTimeSourceForTest([noon] { return noon; });
  }
  // The time source is global to the process, so it is reset here, or later tests would go on
  // running on the fixed clock.
  void TearDown() override { qx::SetTimeSourceForTest(nullptr); }

  // The text takes the real route through a file and Load, so line splitting and CR LF handling
  // are covered too. EXPECT is used because the ASSERT macros need a function that returns void.
  // The returned document keeps t.ini as its path.
  CIniFile LoadText(const std::string& text) {
    home_.writeFile("t.ini", text);
    CIniFile ini;
    ini.SetPath(home_.path("t.ini"));
    EXPECT_TRUE(ini.Load());
    return ini;
  }
  // Saving to a path given as an argument leaves t.ini as it was. Each call replaces out.ini, so
  // the returned text belongs to the last save only.
  std::string SaveText(const CIniFile& ini) {
    std::string out = home_.path("out.ini");
    EXPECT_TRUE(ini.Save(out.c_str()));
    return home_.readFile("out.ini");
  }

  // GoogleTest builds a new fixture object for each test, so files left by one test are not seen
  // by the next.
  qxtest::TestHome home_;
};

// This must agree with the day set in SetUp. It is expected only where the loaded text has nothing
// before its first header; a single leading line, even a key-value one, takes its place.
const char kWrittenBy[] = "// write by Thursday, July 15, 2010\n";

TEST_F(IniFileTest, ReadsEachLineKind) {
  // A raw entry holds the whole line in key and leaves value empty. The table shows where the
  // kinds part: " =x" is a key-value line with an empty key, but "=value" is raw because the
  // equals sign is its first byte. Likewise "[a]" is a header and " [a]" is not.
  enum Kind { kHeader, kKeyValue, kRaw };
  struct Case {
    std::string line;
    Kind kind;
    std::string key;  // section name for a header
    std::string value;
  } cases[] = {
      {"key=value", kKeyValue, "key", "value"},
      {"key = value", kKeyValue, "key", "value"},
      {" \t key \t = \t value \v\f", kKeyValue, "key", "value"},
      {"key=", kKeyValue, "key", ""},
      {"k=v=w", kKeyValue, "k", "v=w"},
      {" =x", kKeyValue, "", "x"},
      {"key = value\r", kKeyValue, "key", "value"},  // CR LF line end
      {"=value", kRaw, "=value", ""},
      {"just some text", kRaw, "just some text", ""},
      {"  padded raw  ", kRaw, "  padded raw  ", ""},
      {"raw from CRLF\r", kRaw, "raw from CRLF", ""},
      {"", kRaw, "", ""},
      {"[]", kRaw, "[]", ""},
      {"[]x", kRaw, "[]x", ""},
      {"[a", kRaw, "[a", ""},
      {" [a]", kRaw, " [a]", ""},
      {"[a]", kHeader, "a", ""},
      {"[a]]", kHeader, "a", ""},
      {"[DB_CONFIG] ; note", kHeader, "DB_CONFIG", ""},
      {"[ DB_CONFIG ]", kHeader, " DB_CONFIG ", ""},
      {"[a=b]", kHeader, "a=b", ""},
      // GBK: the second byte of a double-byte character may have the value of "]".
      {"[\xB0\x5D]", kHeader, "\xB0\x5D", ""},
      {"[\xD6\xD0\xCE\xC4]", kHeader, "\xD6\xD0\xCE\xC4", ""},
  };
  // The header name ends at the first closing bracket, so "[a]]" gives "a". Bytes are taken in GBK
  // pairs while looking for it: in B0 5D the 5D belongs to the character, so the name is those two
  // bytes and the next 5D closes it. A scan byte by byte would stop one byte early.
  for (const Case& c : cases) {
    CIniFile ini = LoadText(c.line + "\n");
    const auto& s = ini.Sections();
    if (c.kind == kHeader) {
      // Section 0 is the block before the first header and exists even when it is empty, so one
      // header line gives two sections. This is an ASSERT because s[1] is read below.
      ASSERT_EQ(s.size(), 2u) << c.line;
      EXPECT_TRUE(s[0].entries.empty()) << c.line;
      EXPECT_EQ(s[1].name, c.key) << c.line;
      EXPECT_TRUE(s[1].entries.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(s.size(), 1u) << c.line;
    // The leading block carries this name with its brackets. It is only a label: lookups and
    // SetString do not find the block by it.
    EXPECT_EQ(s[0].name, "[note]");
    ASSERT_EQ(s[0].entries.size(), 1u) << c.line;
    const CIniFile::Entry& e = s[0].entries[0];
    EXPECT_EQ(e.raw, c.kind == kRaw) << c.line;
    EXPECT_EQ(e.key, c.key) << c.line;
    EXPECT_EQ(e.value, c.value) << c.line;
  }
}

TEST_F(IniFileTest, WritesBackInItsOwnFormAndStaysStable) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty file", "", kWrittenBy},
      {"no leading lines", "[a]\nk=v\n", std::string(kWrittenBy) + "[a]\nk = v\n\n"},
      {"leading comments kept, no date line", "; one\n; two\n# three\n[a]\nk  =  v\n",
       "; one\n; two\n# three\n[a]\nk = v\n\n"},
      {"already in written form", "; c\n[a]\nk = v\n\n[b]\nx = 1\n\n", "; c\n[a]\nk = v\n\n[b]\nx = 1\n\n"},
      {"raw lines word for word", "; c\n[a]\n  some raw text  \n=odd\n\t\n",
       "; c\n[a]\n  some raw text  \n=odd\n\t\n\n"},
      {"CR LF file", "; c\r\n[a]\r\nk=v\r\n\r\n", "; c\n[a]\nk = v\n\n"},
      {"sections without entries", "; c\n[a]\n[b]", "; c\n[a]\n\n[b]\n\n"},
      {"text after the header dropped", "; c\n[a] ; note\n", "; c\n[a]\n\n"},
      {"leading key-value line", "k=v\n[a]\n", "k = v\n[a]\n\n"},
      {"duplicates kept in order", "[a]\nk=1\n[a]\nk=2\nk=3\n", std::string(kWrittenBy) +
       "[a]\nk = 1\n\n[a]\nk = 2\nk = 3\n\n"},
      {"key beginning with a bracket stays an entry", "; c\n[a]\n [k=v]\nx=1\n", "; c\n[a]\n [k = v]\nx = 1\n\n"},
      {"raw line ending in a CR keeps it", "; c\n[a]\nnote\r\r\n", "; c\n[a]\nnote\r\r\n\n"},
  };
  for (const Case& c : cases) {
    // Two outputs look odd but are needed for a stable reload. " [k=v]" is written with a leading
    // blank, since "[k = v]" would come back as a header. For "note\r\r\n" loading removes one CR
    // and keeps "note\r", so saving has to add one again, or each round would lose a CR.
    std::string first = SaveText(LoadText(c.in));
    EXPECT_EQ(first, c.out) << c.what;
    // An empty line at the end of a section is loaded as a raw entry, and the writer adds its
    // separating blank line only if the section does not already end with one. Otherwise each load
    // and save would make the file one blank line longer per section.
    EXPECT_EQ(SaveText(LoadText(first)), first) << c.what << ": a second round changed the file";
  }
}

// A default-constructed document has no leading lines and no sections, so the date line is the
// whole output. The day 5 has to appear as "05".
TEST_F(IniFileTest, DateLineUsesEnglishNamesAndTwoDigitDays) {
  qx::LocalDateTime t;
  t.year = 2024; t.month = 2; t.day = 5; t.hour = 8;
  int64_t when = qx::FromLocal(t);
  qx::SetTimeSourceForTest([when] { return when; });
  EXPECT_EQ(SaveText(CIniFile()), "// write by Monday, February 05, 2024\n");
}

TEST_F(IniFileTest, LookupsSkipTheLeadingBlockAndTakeTheFirstMatch) {
  // The text gives the key k in the leading block, twice in the first section "a", and again in a
  // second section "a", so each wrong choice of match would return a different value.
  CIniFile ini = LoadText(
      "k=lead\n"
      "[a]\n"
      "k = 1\n"
      "k = 2\n"
      "raw line\n"
      "n =  -42xyz\n"
      "[ b ]\n"
      "k=b\n"
      "[a]\n"
      "k=second\n"
      "only=second\n");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"a", "k", "1"},
      {"a", "raw line", ""},   // found, with an empty value
      {"a", "only", ""},       // the first section "a" has no such key
      {"[note]", "k", ""},     // the leading block is never found
      {"note", "k", ""},
      {"", "k", ""},
      {" b ", "k", "b"},
      {"b", "k", ""},          // blanks inside the brackets are part of the name
      {"A", "k", ""},          // names compare byte for byte
      {"a", "K", ""},
      {"missing", "k", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ini.GetString(c.section, c.key), c.value) << "[" << c.section << "] " << c.key;
  EXPECT_EQ(ini.GetInt("a", "k"), 1);
  // Loading trims the value to "-42xyz", and the number ends at the first character that is not a
  // digit.
  EXPECT_EQ(ini.GetInt("a", "n"), -42);
  // A missing key gives 0, as does text without a number, so a caller cannot tell either from a
  // stored 0 by GetInt alone.
  EXPECT_EQ(ini.GetInt("a", "missing"), 0);
}

// Values beyond the int range stop at INT_MAX or INT_MIN instead of wrapping round. A sign counts
// only when a digit follows it directly, so "- 5" gives 0, and "0x10" stops at the x and gives 0.
TEST_F(IniFileTest, GetIntReadsLikeAtoi) {
  struct Case {
    const char* value;
    int expected;
  } cases[] = {
      {"12", 12},         {"  12abc", 12},    {"+7", 7},           {"-7", -7},
      {"-", 0},           {"abc", 0},         {"", 0},             {"0x10", 0},
      {"1 2", 1},         {"- 5", 0},         {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
      {"99999999999999999999", INT_MAX},      {"-99999999999999999999", INT_MIN},
  };
  for (const Case& c : cases) {
    CIniFile ini;
    // The value is set in memory because loading from a file would trim the blanks that "  12abc"
    // is meant to test.
    ASSERT_TRUE(ini.SetString("s", "v", c.value, true));
    EXPECT_EQ(ini.GetInt("s", "v"), c.expected) << "'" << c.value << "'";
  }
}

TEST_F(IniFileTest, SetStringChangesOrCreatesAsAsked) {
  // Section "a" has no blank line after it and "b" has one, which decides where a created key
  // shows up. The blank line in "b" is an entry of its own, so "new" is appended after it and the
  // saved text reads x, blank line, new.
  const std::string base = "; c\n[a]\nk = v\nraw line\n[b]\nx = 1\n\n";
  struct Case {
    const char* what;
    const char* section;
    const char* key;
    const char* value;
    bool create;
    // The result is false only when the target is missing and create is false; the document must
    // then save exactly as if nothing had been called.
    bool result;
    std::string saved;
  } cases[] = {
      {"existing key", "a", "k", "w", false, true, "; c\n[a]\nk = w\nraw line\n\n[b]\nx = 1\n\n"},
      {"existing key with create", "a", "k", "w", true, true, "; c\n[a]\nk = w\nraw line\n\n[b]\nx = 1\n\n"},
      {"missing key", "a", "new", "n", false, false, "; c\n[a]\nk = v\nraw line\n\n[b]\nx = 1\n\n"},
      {"missing key created at the end of its section", "b", "new", "n", true, true,
       "; c\n[a]\nk = v\nraw line\n\n[b]\nx = 1\n\nnew = n\n\n"},
      {"missing section", "z", "k", "v", false, false, "; c\n[a]\nk = v\nraw line\n\n[b]\nx = 1\n\n"},
      {"missing section created last", "z", "k", "v", true, true,
       "; c\n[a]\nk = v\nraw line\n\n[b]\nx = 1\n\n[z]\nk = v\n\n"},
      {"raw line: value kept but never written", "a", "raw line", "x", false, true,
       "; c\n[a]\nk = v\nraw line\n\n[b]\nx = 1\n\n"},
      {"leading block is not a section", "[note]", "; c", "x", false, false,
       "; c\n[a]\nk = v\nraw line\n\n[b]\nx = 1\n\n"},
  };
  for (const Case& c : cases) {
    // Each case starts from a newly loaded document, so a change made by one row cannot carry over
    // into the next.
    CIniFile ini = LoadText(base);
    EXPECT_EQ(ini.SetString(c.section, c.key, c.value, c.create), c.result) << c.what;
    if (c.result) {
      // For the raw line this lookup returns "x" although the saved text below does not contain
      // it: the writer puts out only the key of a raw entry, so such a value is lost with the
      // document.
      EXPECT_EQ(ini.GetString(c.section, c.key), c.value) << c.what;
    }
    EXPECT_EQ(SaveText(ini), c.saved) << c.what;
  }

  CIniFile ini = LoadText(base);
  // SetInt stores the number as decimal text and follows the same create rule as SetString.
  EXPECT_TRUE(ini.SetInt("b", "x", -5, false));
  EXPECT_EQ(ini.GetString("b", "x"), "-5");
  EXPECT_FALSE(ini.SetInt("b", "y", 5, false));
}

// A path that is too long is shortened without any error, so 300 characters become the first 255.
// A caller that needs to know has to compare Path() with what it passed in.
TEST_F(IniFileTest, PathIsCutAt255Characters) {
  CIniFile ini;
  ini.SetPath(std::string(300, 'p'));
  EXPECT_EQ(ini.Path(), std::string(255, 'p'));
  ini.SetPath("short");
  EXPECT_EQ(ini.Path(), "short");
}

TEST_F(IniFileTest, FailedLoadOrSaveLeavesTheDocumentAlone) {
  CIniFile ini = LoadText("[a]\nk=v\n");
  // One name does not exist and the other is a folder, so both kinds of failure are covered:
  // nothing to open, and something there that cannot be read as a file.
  const char* unreadable[] = {"missing.ini", "folder"};
  qx::MakeDirectory(home_.path("folder"));
  for (const char* name : unreadable) {
    ini.SetPath(home_.path(name));
    EXPECT_FALSE(ini.Load()) << name;
    // The earlier contents must survive a failed Load, which means a document is replaced only
    // once the new text has been read.
    EXPECT_EQ(ini.GetString("a", "k"), "v") << name;
  }
  // Save does not create missing parent folders; the caller has to make them first.
  EXPECT_FALSE(ini.Save(home_.path("no/such/folder/x.ini").c_str()));
  ini.SetPath("");
  EXPECT_FALSE(ini.Load());
  // Without an argument Save writes to the path given to SetPath, and an empty path makes it fail.
  EXPECT_FALSE(ini.Save());
}

TEST_F(IniFileTest, DamagedFilesLoadWithoutHarm) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string junk;
  for (int i = 0; i < 200000; ++i) junk.push_back(static_cast<char>(rng() & 0xFF));
  const std::string longValue(1 << 20, 'x');
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"binary junk", junk},
      {"one very long line", "[big]\nv=" + longValue},
      {"NUL bytes", std::string("[a\0]\nk=v\0w\n", 11)},
      {"junk without line ends", std::string(70000, '\0')},
  };
  for (const Case& c : cases) {
    // The newline in front of "[ok]" ends the last damaged line. Without it the header would not
    // start at the first byte of a line and would become part of the junk.
    CIniFile ini = LoadText(c.text + "\n[ok]\nk=v\n");
    EXPECT_EQ(ini.GetString("ok", "k"), "v") << c.what;
    std::string saved = SaveText(ini);
    EXPECT_NE(saved.find("[ok]\nk = v\n"), std::string::npos) << c.what;
  }
  EXPECT_EQ(LoadText("[big]\nv=" + longValue + "\n").GetString("big", "v"), longValue);
  // The length 11 is needed because the constructor without it would stop at the first NUL and
  // keep only "[a". Names and values are counted strings, so the NUL stays inside both.
  CIniFile nul = LoadText(std::string("[a\0]\nk=v\0w\n", 11));
  EXPECT_EQ(nul.GetString(std::string("a\0", 2), "k"), std::string("v\0w", 3));
}

// Enciphered values computed independently with a reference DES for the keys below.
struct KnownValue {
  const char* keyText;
  const char* plain;
  const char* enciphered;
};
const KnownValue kKnownValues[] = {
    {"vqz", "abc", "2ff082080ec1da6c3"},                          // 3 bytes: 16 digits and "3"
    {"vqz", "password", "48b154547c96e9e0"},                      // 8 bytes: no trailing digit
    {"vqz", "root12345", "18675e95ef30750e740e4431228d440c1"},    // a second, short block
    {"vqz", "quendal", "5292615a177c52a77"},
    {"abcdefghij", "abc", "29e297e6942fa85a3"},                   // key text folded by XOR
    {"vqz", "", ""},
};

TEST(ValueCipher, KnownValuesBothWays) {
  qx::CValueCipher cipher;
  for (const KnownValue& k : kKnownValues) {
    EXPECT_EQ(cipher.EncryptText(k.keyText, k.plain), k.enciphered) << k.keyText << " " << k.plain;
    EXPECT_EQ(cipher.DecryptText(k.keyText, k.enciphered), k.plain) << k.keyText << " " << k.enciphered;
  }
}

// Text is enciphered in blocks of 8 bytes, each written as 16 hex digits, with one more digit for
// the bytes used in a last block that is not full. For 9 bytes, (9 + 7) / 8 gives 2 blocks, so 32
// digits and a "1", 33 in all; 64 bytes give 128 digits and no extra one.
TEST(ValueCipher, RoundTripsAndLengths) {
  qx::CValueCipher cipher;
  const std::string texts[] = {"a", "abc", "1234567", "12345678", "123456789", "\xC3\xDC\xC2\xEB pass",
                               std::string(64, 'z'), "\x01\xFF\x80"};
  for (const std::string& t : texts) {
    std::string e = cipher.EncryptText("vqz", t);
    size_t blocks = (t.size() + 7) / 8;
    EXPECT_EQ(e.size(), 16 * blocks + (t.size() % 8 != 0 ? 1 : 0)) << t;
    EXPECT_EQ(e.find_first_not_of("0123456789abcdef"), std::string::npos) << e;
    if (t.size() % 8 != 0) {
      EXPECT_EQ(e.back(), static_cast<char>('0' + t.size() % 8)) << e;
    }
    EXPECT_EQ(cipher.DecryptText("vqz", e), t) << t;
    // DecryptText has no way to report a wrong key text: the caller just gets other bytes.
    EXPECT_NE(cipher.DecryptText("vqy", e), t) << "another key text must not read it: " << t;
  }
}

TEST(ValueCipher, DamagedValuesGiveBytesNotFailures) {
  qx::CValueCipher cipher;
  // Only whole groups of 16 count; the rest is ignored.
  EXPECT_EQ(cipher.DecryptText("vqz", "2ff082080ec1da6c"), "abc");
  EXPECT_EQ(cipher.DecryptText("vqz", "2ff082080ec1da6c3zz!"), "abc");
  // With 15 digits there is no whole group, so the result is empty. The two checks above show that
  // the trailing length digit is not needed to get "abc" back.
  EXPECT_EQ(cipher.DecryptText("vqz", "2ff082080ec1da6"), "");
  // Upper-case letters are not hex digits here: they count as 0.
  EXPECT_NE(cipher.DecryptText("vqz", "2FF082080EC1DA6C3"), "abc");
  // The right-hand text is the left one with each upper-case letter replaced by 0 and the
  // seventeenth digit left out, so both must decipher to the same bytes.
  EXPECT_EQ(cipher.DecryptText("vqz", "2FF082080EC1DA6C3"), cipher.DecryptText("vqz", "2000820800010060"));

  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    std::string damaged(rng() % 70, ' ');
    for (char& ch : damaged) ch = static_cast<char>(rng() & 0xFF);
    std::string plain = cipher.DecryptText("vqz", damaged);
    // Sixteen characters give at most 8 bytes. The longest input here, 69 characters, has 4 whole
    // groups and so gives at most 32 bytes, within the limit of 34.
    EXPECT_LE(plain.size(), damaged.size() / 2);
    EXPECT_EQ(plain.find('\0'), std::string::npos);
  }
}

TEST(SecureSettings, DefaultsWithoutFileOrKeys) {
  qxtest::TestHome home;
  // The null entry has to come first: the later entries write the file, and it stays in place for
  // the rest of the loop. A key with an empty value counts as not given.
  const char* files[] = {nullptr, "", "[SECURE]\n", "[SECURE]\nAdminPassword=\nTransportKey=\nValueKeyText=\n",
                         "[OTHER]\nAdminPassword=x\n"};
  for (const char* f : files) {
    if (f) home.writeFile("config/qxsecure.ini", f);
    qx::SecureSettings s = qx::LoadSecureSettings();
    EXPECT_EQ(s.adminPassword, "quendal") << (f ? f : "(no file)");
    EXPECT_EQ(s.transportKey, "zolvimep") << (f ? f : "(no file)");
    EXPECT_EQ(s.valueKeyText, "vqz") << (f ? f : "(no file)");
  }
  EXPECT_EQ(qx::SecureSettingsPath(), home.path("config/qxsecure.ini"));
}

// A file that is there but cannot be read gives none of the defaults (they would log in and
// decipher with keys the file may well have replaced): no secret at all, and the cause. Only a
// file that does not exist gives the defaults, not one that the path cannot reach.
TEST(SecureSettings, UnreadableFileGivesNoSecretAndIsReported) {
  const struct {
    const char* what;
    bool folderInItsPlace;  // else config/ is a file
    const char* cause;
  } cases[] = {
      {"a folder in its place", true, "21 (Is a directory)"},
      {"config/ is a file", false, "20 (Not a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qxtest::TestHome home;
    // The log object is shared by the whole process and may still hold a file from an earlier
    // test. Closing it makes the next record open a file under this test's home.
    qx::g_LogFile.Close();
    if (c.folderInItsPlace)
      qx::MakeDirectories(home.path("config/qxsecure.ini"));
    else
      home.writeFile("config", "");
    qx::SecureSettings s = qx::LoadSecureSettings();
    EXPECT_TRUE(s.unreadable);
    EXPECT_EQ(s.adminPassword, "");
    EXPECT_EQ(s.transportKey, "");
    EXPECT_EQ(s.valueKeyText, "");
    qx::g_LogFile.Close();
    std::vector<qx::DirEntry> logs;
    qx::ListDirectory(home.path("log"), &logs);
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = home.readFile("log/" + logs[0].name);
    // One record exactly: the failure is reported once and nothing else is logged. The size is
    // asserted because the lines below read at fixed offsets.
    ASSERT_EQ(log.size(), qx::kLogRecordBytes);
    // The level is stored as an ASCII digit, not as a binary number.
    EXPECT_EQ(log[qx::kLogLevelOffset], '0' + qx::kLevelError);
    EXPECT_EQ(qx::FixedText(log.data() + qx::kLogTextOffset, qx::kLogTextBytes),
              home.path("config/qxsecure.ini") + " cannot be read (" + c.cause + "); its secrets are not used");
    EXPECT_EQ(qx::AdminDbPassword(), "") << "the database logins get no password either";
  }
}

TEST(SecureSettings, FileValuesOverrideAndAreReadEveryTime) {
  qxtest::TestHome home;
  home.writeFile("config/qxsecure.ini", "[SECURE]\nAdminPassword = s3cret\nTransportKey=abcdefgh\nValueKeyText=xyz\n");
  qx::SetFileMode(home.path("config/qxsecure.ini"), 0600);
  qx::SecureSettings s = qx::LoadSecureSettings();
  EXPECT_EQ(s.adminPassword, "s3cret");
  EXPECT_EQ(s.transportKey, "abcdefgh");
  EXPECT_EQ(s.valueKeyText, "xyz");

  // A transport key of another length is refused; the other keys still apply.
  const char* badKeys[] = {"short", "abcdefghi", "abcdefg"};
  // The lengths are 5, 9 and 7, so the values on both sides of the required 8 are tried.
  for (const char* k : badKeys) {
    home.writeFile("config/qxsecure.ini", std::string("[SECURE]\nTransportKey=") + k + "\nValueKeyText=xyz\n");
    s = qx::LoadSecureSettings();
    EXPECT_EQ(s.transportKey, "zolvimep") << k;
    EXPECT_EQ(s.valueKeyText, "xyz") << k;
  }

  // Readable by others: still used (with a warning in the daily log).
  home.writeFile("config/qxsecure.ini", "[SECURE]\nValueKeyText=open\n");
  // The mode is set explicitly because the one a new file gets depends on the umask of whoever
  // runs the test.
  qx::SetFileMode(home.path("config/qxsecure.ini"), 0644);
  EXPECT_EQ(qx::LoadSecureSettings().valueKeyText, "open");
}

TEST(SecureSettings, SaveWritesMode0600AndKeepsOtherLines) {
  qxtest::TestHome home;
  qx::SecureSettings s;
  s.adminPassword = "a1";
  s.transportKey = "12345678";
  s.valueKeyText = "kt";
  ASSERT_TRUE(qx::SaveSecureSettings(s));  // creates config/ as well
  EXPECT_EQ(qx::FileMode(home.path("config/qxsecure.ini")), 0600);
  qx::SecureSettings r = qx::LoadSecureSettings();
  EXPECT_EQ(r.adminPassword, "a1");
  EXPECT_EQ(r.transportKey, "12345678");
  EXPECT_EQ(r.valueKeyText, "kt");

  // An existing file that others could read is replaced by a private one.
  home.writeFile("config/qxsecure.ini", "; kept\n[SECURE]\nValueKeyText=old\n[X]\ny=1\n");
  qx::SetFileMode(home.path("config/qxsecure.ini"), 0644);
  ASSERT_TRUE(qx::SaveSecureSettings(s));
  EXPECT_EQ(qx::FileMode(home.path("config/qxsecure.ini")), 0600);
  std::string text = home.readFile("config/qxsecure.ini");
  // rfind with position 0 can match only at the start, so this checks that the text begins this
  // way: the comment stays first and the old value is replaced where it stood.
  EXPECT_EQ(text.rfind("; kept\n[SECURE]\nValueKeyText = kt\n", 0), 0u) << text;
  // Other sections are kept but come back in the form CIniFile writes, so "y=1" becomes "y = 1".
  EXPECT_NE(text.find("[X]\ny = 1\n"), std::string::npos) << text;
  EXPECT_FALSE(qx::FileExists(home.path("config/qxsecure.ini.new")));
}

TEST(IniFileEncrypted, DeciphersWithTheConfiguredKeyText) {
  qxtest::TestHome home;
  qx::CValueCipher cipher;
  home.writeFile("config/dbconf.ini", "[DB_CONFIG]\nSQLPWD=2ff082080ec1da6c3\nEmpty=\n");
  CIniFile ini;
  ini.SetPath(home.path("config/dbconf.ini"));
  ASSERT_TRUE(ini.Load());
  // No qxsecure.ini exists yet, so the default key text applies.
  EXPECT_EQ(ini.GetEncrypted("DB_CONFIG", "SQLPWD"), "abc");  // default key text
  EXPECT_EQ(ini.GetEncrypted("DB_CONFIG", "Empty"), "");
  EXPECT_EQ(ini.GetEncrypted("DB_CONFIG", "Missing"), "");

  // The key text changes while the document stays loaded. GetEncrypted has to pick it up on its
  // next call, without another Load of dbconf.ini.
  home.writeFile("config/qxsecure.ini", "[SECURE]\nValueKeyText=abcdefghij\n");
  qx::SetFileMode(home.path("config/qxsecure.ini"), 0600);
  // The value has to be enciphered again with the new key text, since the old digits would no
  // longer decipher to "abc". Passing false for create also proves that the key was already there.
  ASSERT_TRUE(ini.SetString("DB_CONFIG", "SQLPWD", cipher.EncryptText("abcdefghij", "secret"), false));
  EXPECT_EQ(ini.GetEncrypted("DB_CONFIG", "SQLPWD"), "secret");
}

}  // namespace
