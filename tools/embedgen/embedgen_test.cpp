/*
 * Covers both ends of the embedding. The Embed tests read sets already linked into this binary and
 * compare them with the fixture files on disk and with fixed digests. The EmbedGen tests call the
 * generator directly on temporary folders and look at its errors, its listing and the text it
 * produces, without assembling or compiling that text.
 */
#include "tools/embedgen/embedgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tools/embedgen/embedded/embed_fixture_some.h"
#include "tools/embedgen/embedded/embed_fixture_tree.h"

namespace wendrel::embedgen {
namespace {

using ::testing::HasSubstr;

std::string readFile(const std::string& path) {
  // Binary mode keeps every byte as stored. A file that can't be opened reads as empty, which
  // fails the comparison for any fixture that has content.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string fixturePath(const std::string& rel) {
  // Without the variable, paths are taken from the current directory, so the test then has to run
  // from the source root.
  const char* src = std::getenv("WENDREL_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tools/embedgen/testdata/tree/" + rel;
}

// The digests are sha256sum's, taken once from the fixture files.
struct Want {
  std::string path;
  size_t size;
  std::string sha256;
};
// Rows must stay sorted by path, since the test compares them with the set by index. A file added
// to the tree needs its row here, or the size check fails.
const std::vector<Want> kTree = {
    {"binary.bin", 11, "d376d0a906f9268365c7429c42d12a1d276996457728cc753f00de412bdf6a20"},
    {"empty.txt", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"nested/app.js", 18, "099a51a4317b7964c9cd853aabdaf6ee3f92b6f72fc127bbdb20623c097884f8"},
    {"nested/deeper/with blank.txt", 23,
     "54824f9d16d354eb64a964755580c20063494bb63702419d03eb5842d41823cb"},
    {"text.txt", 36, "efe2a22da380f98e50647bd11cadd593314ffda8558d0a1e3a77ba9278f7e0d0"},
};

TEST(Embed, TreeReadsBackByteForByte) {
  const EmbeddedFiles& set = embedded::embed_fixture_tree();
  ASSERT_EQ(set.size(), kTree.size());
  for (size_t i = 0; i < kTree.size(); ++i) {
    const Want& w = kTree[i];
    SCOPED_TRACE(w.path);
    EXPECT_EQ(set.files()[i].path, w.path);  // sorted by path
    const EmbeddedFile* f = set.Find(w.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, w.size);
    EXPECT_EQ(f->sha256, w.sha256);
    EXPECT_EQ(f->bytes(), readFile(fixturePath(w.path)));
    // A NUL follows the data without counting in size. For empty.txt this reads data[0], so even
    // an empty file needs a valid pointer.
    EXPECT_EQ(f->data[f->size], '\0');
  }
  // The binary file keeps its NUL and 0xFF bytes.
  EXPECT_EQ(set.Find("binary.bin")->bytes(),
            std::string_view("\x00\xff\x00\x01\xfe\xff\x7f\x80\x00\x00\xff", 11));
}

TEST(Embed, LookupOfAMissingPathGivesNone) {
  const EmbeddedFiles& set = embedded::embed_fixture_tree();
  // Near misses of real entries: other case, a leading or trailing slash, a folder, a prefix of
  // text.txt, and names that sort before the first entry ("") or after the last ("zzz").
  for (const char* p : {"missing.txt", "", "/text.txt", "./text.txt", "TEXT.TXT", "nested",
                        "nested/", "nested/deeper", "text.tx", "text.txt/", "zzz"}) {
    EXPECT_EQ(set.Find(p), nullptr) << p;
  }
}

TEST(Embed, ChosenFilesOnly) {
  const EmbeddedFiles& set = embedded::embed_fixture_some();
  ASSERT_EQ(set.size(), 2u);
  ASSERT_NE(set.Find("text.txt"), nullptr);
  ASSERT_NE(set.Find("nested/deeper/with blank.txt"), nullptr);
  EXPECT_EQ(set.Find("nested/deeper/with blank.txt")->bytes(),
            readFile(fixturePath("nested/deeper/with blank.txt")));
  // This file exists in the same fixture tree but was not chosen, so the set must not pick it up.
  EXPECT_EQ(set.Find("binary.bin"), nullptr);
}

TEST(EmbedGen, RefusesBadInput) {
  wendrel::testing::TempDir dir("embedgen");
  ASSERT_FALSE(dir.path().empty());
  // These files really exist, so cases such as "sub//b.txt" or "sub/../a.txt" would open if tried;
  // they have to be refused for their spelling.
  dir.write("a.txt", "a");
  dir.write("sub/b.txt", "b");
  std::filesystem::create_directories(dir.path() / "folder");
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"9lives", {"a.txt"}, "is not a C identifier"},
      {"x-y", {"a.txt"}, "is not a C identifier"},
      {"ok", {"/etc/passwd"}, "absolute path"},
      {"ok", {"../a.txt"}, "not a plain relative path"},
      {"ok", {"sub/../a.txt"}, "not a plain relative path"},
      {"ok", {"./a.txt"}, "not a plain relative path"},
      {"ok", {"sub//b.txt"}, "not a plain relative path"},
      {"ok", {"sub/"}, "not a plain relative path"},
      {"ok", {""}, "empty path"},
      {"ok", {"a.txt", "sub/b.txt", "a.txt"}, "listed twice"},
      {"ok", {"missing.txt"}, "open"},
      {"ok", {"folder"}, "not a regular file"},
  };
  for (const auto& c : cases) {
    auto got = Generate(c.name, dir.path(), c.files);
    ASSERT_FALSE(got.has_value()) << c.name << " " << ::testing::PrintToString(c.files);
    // The message is matched as well, so that a case can't pass by failing for some other reason.
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << ::testing::PrintToString(c.files);
  }
}

TEST(EmbedGen, ListTreeFindsFilesUnderOneFolderRelativeToTheRoot) {
  wendrel::testing::TempDir dir("embedgen");
  ASSERT_FALSE(dir.path().empty());
  dir.write("dist/index.html", "i");
  dir.write("dist/assets/app-1.js", "a");
  dir.write("dist/vendor/lib.js", "v");
  dir.write("beside.txt", "not listed");
  // An empty folder must add no entry: ElementsAre below demands exactly the three files, in
  // sorted order.
  std::filesystem::create_directories(dir.path() / "dist/empty");
  auto listed = ListTree(dir.path(), "dist");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_THAT(*listed, ::testing::ElementsAre("dist/assets/app-1.js", "dist/index.html",
                                              "dist/vendor/lib.js"));

  // In turn: no such folder, a file instead of a folder, a path that leaves the root, and an empty
  // name, which is refused rather than taken as the whole root.
  for (std::string bad : {"missing", "beside.txt", "../x", ""}) {
    EXPECT_FALSE(ListTree(dir.path(), bad).has_value()) << bad;
  }
}

// Paths reach the assembler and the compiler as string literals: quotes,
// backslashes and bytes beyond ASCII must not end or bend them.
TEST(EmbedGen, OddNamesAreEscaped) {
  wendrel::testing::TempDir dir("embedgen");
  ASSERT_FALSE(dir.path().empty());
  const std::string odd = "q\"uo\\te\?\?=\xc3\xa9.txt";
  dir.write(odd, "x");
  auto got = Generate("odd", dir.path(), {odd});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Each special byte becomes a three-digit octal escape, for example 0xC3 as \303. Octal escapes
  // end after three digits, so a following character can't be drawn into them as it could with \x.
  EXPECT_THAT(got->source, HasSubstr("\"q\\042uo\\134te\\077\\077=\\303\\251.txt\""));
  EXPECT_THAT(got->assembly, HasSubstr("q\\042uo\\134te\\077\\077=\\303\\251.txt\"\n"));
  EXPECT_THAT(got->assembly, HasSubstr(".incbin \"" + dir.path().string() + "/"));
}

}  // namespace
}  // namespace wendrel::embedgen
