/*
 * Tests the registry in two layers. The first group builds or parses a RegistryTree in memory and
 * checks escaping, case-insensitive names, implied parent keys and the refusal of bad input. The
 * second group goes through ReadRegistry and UpdateRegistry on a file in a temporary directory,
 * and compares the file's bytes or a fresh read with what the update should have left. Errors are
 * checked by code and by description text, since the description is where the file, line and cause
 * are reported.
 */
#include "platform/com/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/com/bstr.h"
#include "platform/testing/temp_directory.h"

namespace {

using com::ComError;
using com::RegistryTree;
using support::TempDirectory;
using testing::HasSubstr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and rewrites the file in place, bypassing UpdateRegistry, so neither the lock nor the
// generation number is involved. The temporary stream is destroyed at the end of the statement,
// which flushes the text before the caller reads the file again.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Utf8Description(const ComError& e) {
  return com::Utf16ToUtf8(e.description());
}

TEST(RegistryTree, AwkwardTextSurvivesTheRoundTrip) {
  // Each row puts a character that has meaning in the file format where it must be taken
  // literally. The key "At" appears twice on purpose: a value really named "@" must be told apart
  // from the default value, which the file also writes as "@".
  struct Case {
    std::string key, name, data;
  } cases[] = {
      {"CLSID\\{0}\\InprocServer32", "", "/opt/lib/Server.so"},
      {"Path With Spaces\\Inner", "ThreadingModel", "Apartment"},
      {"Percent%Key", "100%", "50% off"},
      {"Equals", "a=b", "x = y"},
      {"At", "@", "@default-looking"},
      {"At", "@lead", "data"},
      {"Blanks", " lead and trail ", "  two leading, one trailing "},
      {"Controls", "tab\there", "line1\nline2\r\n\x7f"},
      {"Unicode \xC3\xA9t\xC3\xA9", "n\xE2\x82\xAC", "\xF0\x9F\x98\x80"},
      {"Empty", "empty data", ""},
      {"Bracket]", "[name]", "]"},
      {"Hash", "#not a comment", "# neither"},
  };
  RegistryTree tree;
  // A key without values has no value line to carry it, so it survives only if its bracketed line
  // is written and parsed on its own.
  tree.CreateKey("Stored\\WithoutValues");
  for (const Case& c : cases) tree.Set(c.key, c.name, c.data);

  std::string text = tree.Serialize();
  RegistryTree back = RegistryTree::Parse(text, "round-trip");
  EXPECT_EQ(back, tree) << text;
  for (const Case& c : cases) EXPECT_EQ(back.Get(c.key, c.name), c.data) << c.key << " " << c.name;
  EXPECT_NE(back.Find("Stored\\WithoutValues"), nullptr);
  // Serializing the parsed tree again must give identical text, so a rewrite that changes nothing
  // introduces no drift in order, spelling or escaping.
  EXPECT_EQ(back.Serialize(), text);
}

TEST(RegistryTree, ReadsAHandWrittenFile) {
  std::string text =
      "parvolin-registry 1\r\n"
      "# servers\n"
      "\n"
      "[Parvolin.DataObject\\CLSID]\n"
      "  @ = {11111111-2222-3333-4444-555555555555}\n"
      "[CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32]\n"
      "\t@=/opt/parvolin/lib/Parvolin.so\n"
      "    ThreadingModel   =   Apartment   \n"
      "    Note = %20padded%20\n"
      "    \n";
  // The input mixes a CRLF line end, tab and space indents, "=" without blanks and a line of
  // blanks only. Blanks are trimmed before escapes are decoded, which is why "%20padded%20" keeps
  // its outer spaces while those around "Apartment" disappear.
  RegistryTree tree = RegistryTree::Parse(text, "hand.reg");
  EXPECT_EQ(tree.Get("parvolin.dataobject\\clsid"), "{11111111-2222-3333-4444-555555555555}");
  auto key = "CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32";
  EXPECT_EQ(tree.Get(key), "/opt/parvolin/lib/Parvolin.so");
  EXPECT_EQ(tree.Get(key, "threadingmodel"), "Apartment");
  EXPECT_EQ(tree.Get(key, "Note"), " padded ");
  EXPECT_EQ(tree.Get(key, "Missing"), std::nullopt);
}

TEST(RegistryTree, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  RegistryTree tree;
  tree.Set("Foo\\Bar", "Name", "1");
  tree.Set("FOO\\bar", "NAME", "2");
  EXPECT_EQ(tree.KeyCount(), 1u);
  EXPECT_EQ(tree.Get("foo\\BAR", "name"), "2");
  // The second Set changed only the data: the key and the value name keep the spelling of the
  // first, although the lookup matched them in another case.
  EXPECT_THAT(tree.Serialize(), HasSubstr("[Foo\\Bar]\n  Name = 2\n"));
  EXPECT_EQ(tree.SubKeys("fOO"), std::vector<std::string>{"Bar"});
}

TEST(RegistryTree, ParentsAreImpliedAndRemovalStaysWithinItsKey) {
  RegistryTree tree;
  tree.Set("A\\B\\C", "", "deep");
  tree.Set("A\\BC", "", "sibling with a common prefix");
  tree.Set("A\\B", "v", "own value");
  tree.CreateKey("Empty\\Leaf");

  EXPECT_TRUE(tree.Exists("a"));
  EXPECT_EQ(tree.Find("A"), nullptr);  // implied, not stored
  EXPECT_FALSE(tree.Exists("A\\X"));
  EXPECT_EQ(tree.SubKeys("A"), (std::vector<std::string>{"B", "BC"}));
  EXPECT_EQ(tree.SubKeys(""), (std::vector<std::string>{"A", "Empty"}));

  EXPECT_FALSE(tree.DeleteKeyIfEmpty("A\\B"));  // holds a value
  // Only "Empty\Leaf" was ever stored, so removing it also ends the implied parent "Empty".
  EXPECT_TRUE(tree.DeleteKeyIfEmpty("Empty\\Leaf"));
  EXPECT_FALSE(tree.Exists("Empty"));
  EXPECT_TRUE(tree.DeleteValue("A\\B", "V"));
  EXPECT_FALSE(tree.DeleteValue("A\\B", "v"));
  EXPECT_TRUE(tree.DeleteKeyIfEmpty("A\\B"));  // no longer stored, still implied by its child
  EXPECT_EQ(tree.Find("A\\B"), nullptr);
  EXPECT_TRUE(tree.Exists("A\\B"));
  // Stores A\B again, so that the DeleteTree below has two stored keys to count: A\B and A\B\C.
  // A\BC shares the leading text but not the component, and must remain.
  tree.Set("A\\B", "v", "again");

  EXPECT_EQ(tree.DeleteTree("a\\b"), 2u);
  EXPECT_EQ(tree.Get("A\\BC"), "sibling with a common prefix");
  EXPECT_FALSE(tree.Exists("A\\B"));
}

TEST(RegistryTree, RefusesMalformedKeysAndTextThatIsNotUtf8) {
  RegistryTree tree;
  // The four malformed shapes: an empty path, then an empty component at the start, at the end and
  // in the middle.
  for (std::string bad : {"", "\\Lead", "Trail\\", "Dou\\\\ble"}) {
    try {
      tree.Set(bad, "", "x");
      ADD_FAILURE() << "accepted key '" << bad << "'";
    } catch (const ComError& e) {
      EXPECT_EQ(e.hr(), E_INVALIDARG) << bad;
    }
  }
  // Stored, such text would make the whole file unreadable for every other process.
  for (auto [key, name, data] : {std::tuple{"K\xFF", "", ""}, std::tuple{"K", "\xC3", ""},
                                 std::tuple{"K", "", "\xED\xA0\x80"}}) {
    EXPECT_THROW(tree.Set(key, name, data), ComError);
  }
  // Refusal has to come before anything is stored. In the rows where the key "K" is valid but the
  // name or data is not, storing the key first would leave it behind here.
  EXPECT_TRUE(tree.empty());
}

TEST(RegistryTree, DamagedTextIsRefusedNamingTheFileAndTheLine) {
  const std::string header = "parvolin-registry 1\n";
  struct Case {
    std::string text;
    std::string where;  // "file:line"
    std::string what;
  } cases[] = {
      {"", "damaged.reg:1", "header"},
      {"registry 1\n", "damaged.reg:1", "not a registry file"},
      {"parvolin-registry 2\n", "damaged.reg:1", "version '2'"},
      {header + "[Key]\n  a = 1\n[Key\n", "damaged.reg:4", "closing ']'"},
      {header + "  a = 1\n", "damaged.reg:2", "before the first key"},
      {header + "[K]\n  no equals sign\n", "damaged.reg:3", "without '='"},
      {header + "[K]\n   = data\n", "damaged.reg:3", "without a name"},
      {header + "[K]\n  a = 1\n  A = 2\n", "damaged.reg:4", "appears twice"},
      {header + "[K]\n[k]\n", "damaged.reg:3", "first at line 2"},
      {header + "[K]\n  a = 10%\n", "damaged.reg:3", "bad escape"},
      {header + "[K]\n  a = %4G\n", "damaged.reg:3", "bad escape"},
      {header + "[K]\n  a = %FF\n", "damaged.reg:3", "UTF-8"},
      {header + "[A\\\\B]\n", "damaged.reg:2", "empty component"},
      {header + "junk\n", "damaged.reg:2", "expected '[key]'"},
  };
  for (const Case& c : cases) {
    try {
      RegistryTree::Parse(c.text, "damaged.reg");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ComError& e) {
      EXPECT_EQ(e.hr(), REGDB_E_READREGDB);
      // The colon after the line number ends the match; without it, an expected ":1" would also
      // accept ":12".
      EXPECT_THAT(Utf8Description(e), HasSubstr(c.where + ": ")) << c.text;
      EXPECT_THAT(Utf8Description(e), HasSubstr(c.what)) << c.text;
    }
  }
}

TEST(RegistryFile, AMissingFileReadsEmptyAndUpdatesAreSeenByReaders) {
  TempDirectory dir("parvolin-reg");
  std::string path = dir.File("parvolin.reg");
  EXPECT_TRUE(com::ReadRegistry(path)->empty());

  com::UpdateRegistry(path, [](RegistryTree& t) { t.Set("K", "", "1"); });
  EXPECT_EQ(com::ReadRegistry(path)->Get("K"), "1");
  EXPECT_THAT(ReadFile(path), HasSubstr("parvolin-registry 1\n[K]\n  @ = 1\n"));

  // Another writer (here: by hand) replaces the file; the cached snapshot must not hide it.
  WriteFile(path, "parvolin-registry 1\n[K]\n  @ = 2\n");
  // The hand-written text differs from the stored one by a single digit and was written into the
  // same file, so size and identity give little away, and no generation was raised. The cache has
  // to notice the changed file times.
  EXPECT_EQ(com::ReadRegistry(path)->Get("K"), "2");
}

TEST(RegistryFile, AFailedChangeOrADamagedFileLeavesTheFileAsItWas) {
  TempDirectory dir("parvolin-reg");
  std::string path = dir.File("parvolin.reg");
  com::UpdateRegistry(path, [](RegistryTree& t) { t.Set("Keep", "", "me"); });
  std::string before = ReadFile(path);

  EXPECT_THROW(com::UpdateRegistry(path,
                                   [](RegistryTree& t) {
                                     // The tree is edited before the throw, so the test would
                                     // catch a half-finished change reaching the file.
                                     t.DeleteTree("Keep");
                                     throw ComError(E_FAIL, u"change failed half way");
                                   }),
               ComError);
  EXPECT_EQ(ReadFile(path), before);

  std::string damaged = before + "garbage\n";
  WriteFile(path, damaged);
  // The first pass reads and the second updates. An update must refuse too, because writing back a
  // tree from a file it could not parse would discard the user's entries.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0)
        com::ReadRegistry(path);
      else
        com::UpdateRegistry(path, [](RegistryTree& t) { t.Set("New", "", "x"); });
      ADD_FAILURE() << "a damaged file was accepted";
    } catch (const ComError& e) {
      EXPECT_EQ(e.hr(), REGDB_E_READREGDB);
      EXPECT_THAT(Utf8Description(e), HasSubstr(path + ":4: "));
    }
  }
  EXPECT_EQ(ReadFile(path), damaged);  // never silently reset
  EXPECT_FALSE(std::filesystem::exists(dir.File("garbage")));
}

TEST(RegistryFile, AWriteThatCannotHappenNamesTheFileAndTheCause) {
  TempDirectory dir("parvolin-reg");
  std::string path = dir.File("no-such-dir/parvolin.reg");
  try {
    com::UpdateRegistry(path, [](RegistryTree& t) { t.Set("K", "", "1"); });
    FAIL() << "wrote into a missing directory";
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), REGDB_E_WRITEREGDB);
    EXPECT_THAT(Utf8Description(e), HasSubstr(path));
    EXPECT_THAT(Utf8Description(e), HasSubstr("No such file or directory"));
  }
}

TEST(RegistryFile, ConcurrentWritersInSeveralProcessesLoseNothing) {
  TempDirectory dir("parvolin-reg");
  std::string path = dir.File("parvolin.reg");
  constexpr int kProcesses = 4;
  constexpr int kWritesEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports through its exit status alone: an exception is turned into status 1, and
      // it leaves by _exit so that it never returns into the test runner copied by fork.
      int status = 0;
      try {
        for (int i = 0; i < kWritesEach; ++i) {
          com::UpdateRegistry(path, [&](RegistryTree& t) {
            // Keys are unique per process and round, such as "Proc2\Key7", so a missing one shows
            // whose write was lost.
            t.Set("Proc" + std::to_string(p) + "\\Key" + std::to_string(i), "", "v");
            // A value every writer rewrites: a lost update would lose someone's count.
            int count = std::stoi(t.Get("Shared", "count").value_or("0"));
            // If two writers both read 41, both would write 42 and the final count would fall
            // short of 4 * 25 = 100.
            t.Set("Shared", "count", std::to_string(count + 1));
          });
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  // Every child must have finished before the file is read, or the totals below would be taken too
  // early.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto tree = com::ReadRegistry(path);
  for (int p = 0; p < kProcesses; ++p)
    EXPECT_EQ(tree->SubKeys("Proc" + std::to_string(p)).size(), std::size_t{kWritesEach});
  EXPECT_EQ(tree->Get("Shared", "count"), std::to_string(kProcesses * kWritesEach));
  // Nothing left beside the file but its generation, which the install writes with it: no
  // temporary file, and no lock file, which would stay behind in an installed tree.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("")))
    files.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"parvolin.reg", "parvolin.reg.generation"}));
}

}  // namespace
