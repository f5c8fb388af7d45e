/*
 * Exercises a regex-based collector that finds pytest test items by reading source text, without
 * running Python. scan_test_file turns one file's text into items line by line, while
 * has_unknown_base and is_test_file_name settle class bases and file names. collect_test_items and
 * walk_test_files walk a folder tree, take the paths pytest's configuration names, and gather
 * items in order. Results are compared as "node id<TAB>style" lines built by lines_of, so one
 * expected list pins ids, styles and order together. Filesystem tests build real trees in a
 * TempDir, with links, sockets, FIFOs, unreadable modes and over-long paths, and check that a bad
 * file or folder becomes a warning while the walk goes on.
 */
#include "engine/core/collect/regex_collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/sys/unix_socket.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

// "id<TAB>Style" per item, the way `collect` prints them.
std::vector<std::string> lines_of(const std::vector<CollectedItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    // fmt_style gives the style's name, such as Function or ClassMethod, which follows the tab.
    out.push_back(item.node_id + "\t" + std::string(fmt_style(item.style)));
  }
  return out;
}

// Builds the regexes on each call and scans under the default path t/test_a.py, so every expected
// id starts with "t/test_a.py::".
std::vector<std::string> scan(std::string_view text, std::string_view path = "t/test_a.py") {
  auto regexes = build_collector_regexes();
  std::vector<CollectedItem> items;
  scan_test_file(regexes, path, text, items);
  return lines_of(items);
}

using Lines = std::vector<std::string>;

// Cases on string tracking: a triple-quoted string left open hides every line until it closes, and
// the closing line is done even with code after it. Runs of three quotes toggle the state, so six
// double quotes are two runs that leave it closed. Single-quote runs count when the double runs
// are even. A line starting with # opens nothing, but a # after code does not hide its quotes.
TEST(RegexCollectorTest, ScanRules) {
  struct Case {
    const char* name;
    std::string text;
    Lines want;
  };
  // Cases on classes: a module-level def counts only at column 0. A class opens for a Test name or
  // a unittest base; TestCase bases give UnittestMethod and others ClassMethod. An unknown base
  // adds an InheritedMethods item to a Test class. A non-Test class with an unknown base becomes
  // an UnresolvedClass item only if it holds test methods. A class or def at column 0 closes an
  // open class, while x = 1 and an if line do not. A nested class's methods go to the outer class.
  // A header split over lines, or with a parenthesis in its bases, opens nothing.
  const Case cases[] = {
      {"empty file", "", {}},
      {"module function", "def test_x(): pass\n", {"t/test_a.py::test_x\tFunction"}},
      {"async function and spacing", "async  def test_a (x):\n", {"t/test_a.py::test_a\tFunction"}},
      {"non-test function", "def helper():\n    pass\n", {}},
      {"indented function outside a class", "    def test_x(): pass\n", {}},
      {"function under if at column 0 only",
       "if X:\n    def test_x(): pass\ndef test_y(): pass\n",
       {"t/test_a.py::test_y\tFunction"}},
      {"docstring left open hides the test",
       "def test_x(): \"\"\"doc\n\"\"\"\ndef test_y(): pass\n",
       {"t/test_a.py::test_y\tFunction"}},
      {"docstring closed on the line",
       "def test_x(): \"\"\"doc\"\"\"\n",
       {"t/test_a.py::test_x\tFunction"}},
      {"open string swallows lines",
       "X = '''\ndef test_in(): pass\n'''\ndef test_out(): pass\n",
       {"t/test_a.py::test_out\tFunction"}},
      {"closing line is done even with code after",
       "x = \"\"\"\n\"\"\"; \ndef test_z(): pass\n",
       {"t/test_a.py::test_z\tFunction"}},
      {"six quotes are two runs",
       "x = \"\"\"\"\"\"\ndef test_x(): pass\n",
       {"t/test_a.py::test_x\tFunction"}},
      {"single runs count when double runs are even",
       "x = \"\"\"'''\"\"\"\ndef test_x(): pass\n",
       {}},
      {"comment line with quotes opens nothing",
       "# \"\"\"\ndef test_x(): pass\n",
       {"t/test_a.py::test_x\tFunction"}},
      {"code line with quotes in a comment opens", "x = 1  # \"\"\"\ndef test_x(): pass\n", {}},
      {"plain test class",
       "class TestA:\n    def test_m(self):\n        pass\n",
       {"t/test_a.py::TestA::test_m\tClassMethod"}},
      {"unittest class by base",
       "class Foo(unittest.TestCase):\n    def test_m(self): pass\n",
       {"t/test_a.py::Foo::test_m\tUnittestMethod"}},
      {"unittest class with a mixin",
       "class TestB(unittest.TestCase, Mixin):\n    def test_m(self): pass\n",
       {"t/test_a.py::TestB\tInheritedMethods", "t/test_a.py::TestB::test_m\tUnittestMethod"}},
      {"test class with unknown base, plain methods",
       "class TestC(Base):\n    def test_m(self): pass\n",
       {"t/test_a.py::TestC\tInheritedMethods", "t/test_a.py::TestC::test_m\tClassMethod"}},
      {"known bases only",
       "class TestD(object, unittest.IsolatedAsyncioTestCase):\n    def test_m(self): pass\n",
       {"t/test_a.py::TestD::test_m\tUnittestMethod"}},
      {"candidate ends at the next block line",
       "class Base(Mixin):\n    def test_a(self): pass\n    def test_b(self): pass\ndef test_f(): "
       "pass\n",
       {"t/test_a.py::Base\tUnresolvedClass", "t/test_a.py::test_f\tFunction"}},
      {"candidate ends at end of file",
       "class Base(Mixin):\n    x = 1\n    def test_a(self): pass\n",
       {"t/test_a.py::Base\tUnresolvedClass"}},
      {"candidate without tests",
       "class Base(Mixin):\n    def helper(self): pass\ndef test_f(): pass\n",
       {"t/test_a.py::test_f\tFunction"}},
      {"metaclass is no base", "class Foo(metaclass=Meta):\n    def test_a(self): pass\n", {}},
      {"subscripted base is unknown",
       "class Foo(Base[int]):\n    def test_a(self): pass\n",
       {"t/test_a.py::Foo\tUnresolvedClass"}},
      {"non-block lines do not close a test class",
       "class TestA:\n    pass\nx = 1\nif x:\n    def test_y(self): pass\n",
       {"t/test_a.py::TestA::test_y\tClassMethod"}},
      {"a def at class level closes it",
       "class TestA:\n    pass\ndef helper(): pass\n    def test_y(self): pass\n",
       {}},
      {"nested class is not opened",
       "class TestA:\n    class TestInner:\n        def test_b(self): pass\n    def test_c(self): "
       "pass\n",
       {"t/test_a.py::TestA::test_b\tClassMethod", "t/test_a.py::TestA::test_c\tClassMethod"}},
      {"split class header is no class line",
       "class TestA(\n        Base):\n    def test_m(self): pass\n",
       {}},
      {"parenthesis in base list", "class TestA(Base(1)):\n    def test_m(self): pass\n", {}},
      {"open class claims methods under a broken header",
       "class TestA:\n    class B(Base(1)):\n        def test_m(self): pass\n",
       {"t/test_a.py::TestA::test_m\tClassMethod"}},
      {"crlf line ends",
       "class TestA:\r\n    def test_m(self):\r\n        pass\r\n",
       {"t/test_a.py::TestA::test_m\tClassMethod"}},
      {"tab indentation counts one",
       "class TestA:\n\tdef test_m(self): pass\n",
       {"t/test_a.py::TestA::test_m\tClassMethod"}},
      {"no final newline", "def test_x(): pass", {"t/test_a.py::test_x\tFunction"}},
      {"identifier with a combining mark",
       "def test_cafe\u0301(): pass\nclass TestE\u0301t\u00e9:\n    def test_m(self): pass\n",
       {"t/test_a.py::test_cafe\u0301\tFunction",
        "t/test_a.py::TestE\u0301t\u00e9::test_m\tClassMethod"}},
      {"no-break space indentation",
       "class TestA:\n\u00a0\u00a0def test_m(self): pass\n",
       {"t/test_a.py::TestA::test_m\tClassMethod"}},
      {"test class closed by a sibling class",
       "class TestA:\n    def test_a(self): pass\nclass TestB:\n    def test_b(self): pass\n",
       {"t/test_a.py::TestA::test_a\tClassMethod", "t/test_a.py::TestB::test_b\tClassMethod"}},
      {"class name without Test and plain base is ignored",
       "class Helper:\n    def test_h(self): pass\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.text), c.want);
  }
}

TEST(RegexCollectorTest, UnittestMethodsComeInTheLoadersOrder) {
  // pytest runs a TestCase's methods sorted by name; a plain test class and module functions keep
  // their source order.
  struct Case {
    const char* name;
    std::string text;
    Lines want;
  };
  // A TestCase class's methods are sorted by code point. test_C precedes test_a because C (0x43)
  // is below a (0x61), and test_z (0x7A) precedes test_é (U+00E9), which precedes test_ā (U+0101).
  // Each class is sorted on its own, the InheritedMethods item stays ahead of its methods, and the
  // class keeps its source place among module functions.
  const Case cases[] = {
      {"methods sorted by name",
       "class TestO(unittest.TestCase):\n    def test_b(self): pass\n    def test_a(self): pass\n"
       "    def test_C(self): pass\n",
       {"t/test_a.py::TestO::test_C\tUnittestMethod", "t/test_a.py::TestO::test_a\tUnittestMethod",
        "t/test_a.py::TestO::test_b\tUnittestMethod"}},
      {"the class keeps its place among the module's tests",
       "def test_z(): pass\nclass TestO(TestCase):\n    def test_b(self): pass\n    def "
       "test_a(self): pass\n"
       "def test_y(): pass\n",
       {"t/test_a.py::test_z\tFunction", "t/test_a.py::TestO::test_a\tUnittestMethod",
        "t/test_a.py::TestO::test_b\tUnittestMethod", "t/test_a.py::test_y\tFunction"}},
      {"the class item of a mixin stays first",
       "class TestO(TestCase, Mixin):\n    def test_b(self): pass\n    def test_a(self): pass\n",
       {"t/test_a.py::TestO\tInheritedMethods", "t/test_a.py::TestO::test_a\tUnittestMethod",
        "t/test_a.py::TestO::test_b\tUnittestMethod"}},
      {"each class sorted on its own",
       "class TestP(TestCase):\n    def test_b(self): pass\n    def test_a(self): pass\n"
       "class TestO(TestCase):\n    def test_d(self): pass\n    def test_c(self): pass\n",
       {"t/test_a.py::TestP::test_a\tUnittestMethod", "t/test_a.py::TestP::test_b\tUnittestMethod",
        "t/test_a.py::TestO::test_c\tUnittestMethod",
        "t/test_a.py::TestO::test_d\tUnittestMethod"}},
      {"names past ASCII in code point order",
       "class TestO(TestCase):\n    def test_\u00e9(self): pass\n    def test_z(self): pass\n"
       "    def test_\u0101(self): pass\n",
       {"t/test_a.py::TestO::test_z\tUnittestMethod",
        "t/test_a.py::TestO::test_\u00e9\tUnittestMethod",
        "t/test_a.py::TestO::test_\u0101\tUnittestMethod"}},
      {"a plain test class keeps source order",
       "class TestQ:\n    def test_b(self): pass\n    def test_a(self): pass\n",
       {"t/test_a.py::TestQ::test_b\tClassMethod", "t/test_a.py::TestQ::test_a\tClassMethod"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.text), c.want);
  }
}

TEST(RegexCollectorTest, ItemsCarryPathAndClass) {
  auto regexes = build_collector_regexes();
  std::vector<CollectedItem> items;
  // The path is used as given, both as the id prefix and as the item's file.
  scan_test_file(regexes, "a/test_b.py",
                 "def test_f(): pass\nclass TestC:\n    def test_m(self): pass\n", items);
  ASSERT_EQ(items.size(), 2u);
  // The fields are the node id, the file, the class (empty for a module function) and the style.
  EXPECT_EQ(items[0],
            (CollectedItem{"a/test_b.py::test_f", "a/test_b.py", std::nullopt, Style::Function}));
  EXPECT_EQ(items[1], (CollectedItem{"a/test_b.py::TestC::test_m", "a/test_b.py", "TestC",
                                     Style::ClassMethod}));
}

TEST(RegexCollectorTest, HasUnknownBase) {
  struct Case {
    const char* name;
    std::string bases;
    bool want;
  };
  // The base list is split at commas and trimmed of blanks and tabs. object, TestCase and
  // unittest.TestCase are known, and a keyword argument such as metaclass=Meta is no base. The
  // empty piece after a trailing comma is ignored. Names are compared with case, and mod.Base or a
  // subscript is unknown.
  const Case cases[] = {
      {"empty", "", false},
      {"object", "object", false},
      {"known with blanks", " unittest.TestCase ,\tobject ", false},
      {"keyword argument", "metaclass=Meta", false},
      {"mixin after known", "TestCase, Mixin", true},
      {"dotted unknown", "mod.Base", true},
      {"subscript", "Generic[T]", true},
      {"trailing comma", "TestCase,", false},
      {"case matters", "testcase", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_unknown_base(c.bases), c.want);
  }
}

TEST(RegexCollectorTest, TestFileNames) {
  struct Case {
    const char* name;
    bool want;
  };
  // A test file is test_*.py or *_test.py, with lower-case test and exactly .py. test.py and
  // tests.py lack the underscore, while test_.py and _test.py qualify with an empty rest.
  const Case cases[] = {
      {"test_a.py", true},   {"a_test.py", true},  {"test_.py", true},   {"_test.py", true},
      {"test.py", false},    {"tests.py", false},  {"Test_a.py", false}, {"test_a.PY", false},
      {"test_a.pyc", false}, {"a_Test.py", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_test_file_name(c.name), c.want);
  }
}

// Builds the regexes and collects from root without passing any options.
Result<std::vector<CollectedItem>, WorkerError> collect(const std::filesystem::path& root) {
  auto regexes = build_collector_regexes();
  return collect_test_items(regexes, root);
}

TEST(RegexCollectorTest, WalkSkipsAndOrders) {
  testing::TempDir dir;
  const auto& root = dir.path();
  dir.write("z/test_z.py", "def test_z(): pass\n");
  dir.write("a/test_b.py", "def test_two(): pass\ndef test_one(): pass\n");
  dir.write("a.py/test_in_dir.py", "def test_d(): pass\n");
  dir.write("test_a.py", "def test_root(): pass\n");
  // venv is skipped at any depth, as sub/venv shows, while venv2 and .Venv are walked, so the skip
  // matches the whole name, with case.
  dir.write("venv/test_v.py", "def test_v(): pass\n");
  dir.write("sub/venv/test_v.py", "def test_v(): pass\n");
  dir.write("venv2/test_v2.py", "def test_v2(): pass\n");
  dir.write(".Venv/test_cap.py", "def test_cap(): pass\n");
  dir.write("__pycache__/test_c.py", "def test_c(): pass\n");
  dir.write(".git/test_g.py", "def test_g(): pass\n");
  // helper.py holds a test function, but its name is no test file name, so it gives nothing.
  dir.write("a/helper.py", "def test_not_a_test_file(): pass\n");
  // The linked folder is followed, and its file is named under the link, beside the same file
  // under z.
  std::filesystem::create_directory_symlink(root / "z", root / "linked");
  auto items = collect(root);
  ASSERT_TRUE(items.has_value()) << items.error().display();
  // The order follows whole relative paths compared as text: a.py/ sorts before a/ because .
  // (0x2E) is below / (0x2F), and .Venv comes first. Inside a file, functions keep their source
  // order.
  EXPECT_EQ(lines_of(*items), (Lines{
                                  ".Venv/test_cap.py::test_cap\tFunction",
                                  "a.py/test_in_dir.py::test_d\tFunction",
                                  "a/test_b.py::test_two\tFunction",
                                  "a/test_b.py::test_one\tFunction",
                                  "linked/test_z.py::test_z\tFunction",
                                  "test_a.py::test_root\tFunction",
                                  "venv2/test_v2.py::test_v2\tFunction",
                                  "z/test_z.py::test_z\tFunction",
                              }));
}

TEST(RegexCollectorTest, EmptyProjectGivesNothing) {
  testing::TempDir dir;
  dir.write("README.md", "x");
  auto items = collect(dir.path());
  // A tree without test files is an empty success, not an error.
  ASSERT_TRUE(items.has_value());
  EXPECT_TRUE(items->empty());
}

TEST(RegexCollectorTest, IoErrors) {
  testing::TempDir dir;
  const auto& root = dir.path();
  {
    // A missing root, and a plain file given as the root, both fail with the system's error text
    // as the display.
    auto items = collect(root / "missing");
    ASSERT_FALSE(items.has_value());
    EXPECT_EQ(items.error().kind(), WorkerError::Kind::Io);
    EXPECT_EQ(items.error().display(), "No such file or directory");
  }
  {
    auto file = dir.write("plain.txt", "x");
    auto items = collect(file);
    ASSERT_FALSE(items.has_value());
    EXPECT_EQ(items.error().display(), "Not a directory");
  }
}

// One test file that cannot be read (a dangling link, a link to itself, a socket, a file without
// read permission) or is not UTF-8 never stops the collection: it is named in a warning, scanned
// as far as its bytes allow, and a run still gets its whole-file item.
TEST(RegexCollectorTest, ABadTestFileIsAWarningNotAnError) {
  testing::TempDir dir;
  const auto& root = dir.path();
  dir.write("test_ok.py", "def test_ok(): pass\n");
  // The Latin-1 byte \xe9 is not valid UTF-8; test_x after it must still be found.
  dir.write("test_latin.py",
            "# -*- coding: latin-1 -*-\ndef test_caf\xe9(): pass  # caf\xe9\ndef test_x(): pass\n");
  std::filesystem::create_symlink(root / "nowhere.py", root / "test_dangling.py");
  std::filesystem::create_symlink(root / "test_loop.py", root / "test_loop.py");
  // The listener is held in socket_file for the rest of the test.
  auto socket_file = UnixListener::bind(root / "test_sock.py");  // opening a socket fails
  ASSERT_TRUE(socket_file.has_value());
  bool unreadable = false;
  if (::geteuid() != 0) {  // root reads whatever the mode says
    dir.write("test_locked.py", "def test_l(): pass\n");
    ::chmod((root / "test_locked.py").c_str(), 0);
    unreadable = true;
  }
  struct Case {
    const char* name;
    bool file_items;
    Lines want;
  };
  // A non-ASCII name stays out: \w matches U+FFFD no more than the bytes it replaced.
  Lines scanned = {"test_latin.py::test_x\tFunction", "test_ok.py::test_ok\tFunction"};
  // With whole-file items, every test file, readable or not, gets a "path\tFunction" item placed
  // before its own tests in path order. test_locked.py is pushed here so that it lands between
  // test_latin and test_loop.
  Lines with_files = {"test_dangling.py\tFunction", "test_latin.py\tFunction",
                      "test_latin.py::test_x\tFunction"};
  if (unreadable) {
    with_files.push_back("test_locked.py\tFunction");
  }
  for (const char* tail : {"test_loop.py\tFunction", "test_ok.py\tFunction",
                           "test_ok.py::test_ok\tFunction", "test_sock.py\tFunction"}) {
    with_files.push_back(tail);
  }
  const Case cases[] = {{"the scan", false, scanned}, {"a run's items", true, with_files}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto regexes = build_collector_regexes();
    std::vector<std::string> warnings;
    CollectOptions options;
    options.file_items = c.file_items;
    options.warnings = &warnings;
    auto items = collect_test_items(regexes, root, options);
    ASSERT_TRUE(items.has_value()) << items.error().display();
    EXPECT_EQ(lines_of(*items), c.want);
    // Sorted so the checks do not depend on the walk's order; the dangling link's warning then
    // comes first, since d is the lowest letter after "test_".
    std::sort(warnings.begin(), warnings.end());
    ASSERT_EQ(warnings.size(), unreadable ? 4U : 3U) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0], "could not read test_dangling.py: No such file or directory");
    // Whether test_locked.py was made decides which warning sorts second, so only the shared
    // prefix is checked.
    EXPECT_TRUE(warnings[1].starts_with("could not read test_")) << warnings[1];
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "could not read test_loop.py: Too many levels of symbolic links"),
              warnings.end());
  }
}

TEST(RegexCollectorTest, AnUnreadableDirectoryBelowTheRootIsAWarning) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root lists any directory";
  }
  testing::TempDir dir;
  dir.write("test_ok.py", "def test_ok(): pass\n");
  dir.write("locked/test_l.py", "def test_l(): pass\n");
  ::chmod((dir.path() / "locked").c_str(), 0);
  auto regexes = build_collector_regexes();
  std::vector<std::string> warnings;
  CollectOptions options;
  options.warnings = &warnings;
  auto items = collect_test_items(regexes, dir.path(), options);
  ::chmod((dir.path() / "locked").c_str(), 0700);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(lines_of(*items), (Lines{"test_ok.py::test_ok\tFunction"}));
  // The warning names the folder relative to the root, followed by the system's error text.
  EXPECT_EQ(warnings, (std::vector<std::string>{"could not read locked: Permission denied"}));
}

TEST(RegexCollectorTest, ALeadingByteOrderMarkIsSkipped) {
  // EF BB BF is the UTF-8 byte order mark; at the start it is skipped, so the def still counts as
  // at column 0.
  EXPECT_EQ(scan("\xef\xbb\xbf"
                 "def test_f(): assert 0\n"),
            (Lines{"t/test_a.py::test_f\tFunction"}));
  EXPECT_EQ(scan("\xef\xbb\xbf"
                 "class TestA:\n    def test_m(self): pass\n"),
            (Lines{"t/test_a.py::TestA::test_m\tClassMethod"}));
  // Only at the start: further in it is an ordinary (non-white-space) character.
  EXPECT_EQ(scan("x = 1\n\xef\xbb\xbf"
                 "def test_f(): pass\n"),
            (Lines{}));
}

TEST(RegexCollectorTest, LinkToAnAncestorEndsWhenTheSystemStopsResolvingIt) {
  testing::TempDir dir;
  dir.write("a/test_a.py", "def test_a(): pass\n");
  // a/loop points back at the root, so the walk meets a/loop/a/loop/... until the system refuses
  // to resolve the path.
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "a" / "loop");
  auto items = collect(dir.path());
  // Once the path holds too many links its metadata cannot be read, so the link counts as a file
  // (not a test file) and the walk ends.
  ASSERT_TRUE(items.has_value()) << items.error().display();
  // The depth reached depends on the system's link limit, so only bounds are checked; each level
  // adds one more copy of test_a.
  EXPECT_GT(items->size(), 1u);
  EXPECT_LT(items->size(), 100u);
  // Every looped copy's path contains a/loop/ and sorts before a/test_a.py, l being below t, so
  // the real file's item comes last.
  EXPECT_EQ(items->back().node_id, "a/test_a.py::test_a");
}

TEST(RegexCollectorTest, FifoNamedLikeATestReadsAsEmpty) {
  testing::TempDir dir;
  dir.write("test_a.py", "def test_a(): pass\n");
  // A FIFO with a test file's name contributes no items, and the collection still returns.
  ASSERT_EQ(::mkfifo((dir.path() / "test_fifo.py").c_str(), 0600), 0);
  auto items = collect(dir.path());
  ASSERT_TRUE(items.has_value()) << items.error().display();
  EXPECT_EQ(lines_of(*items), (Lines{"test_a.py::test_a\tFunction"}));
}

TEST(RegexCollectorTest, NonUtf8FileNameIsReplaced) {
  testing::TempDir dir;
  dir.write("test_\xff.py", "def test_a(): pass\n");
  auto items = collect(dir.path());
  ASSERT_TRUE(items.has_value()) << items.error().display();
  // The byte 0xFF is not UTF-8, so the id shows U+FFFD in its place.
  EXPECT_EQ(lines_of(*items), (Lines{"test_\ufffd.py::test_a\tFunction"}));
}

TEST(RegexCollectorTest, WalkOfASubdirectoryNamesFilesFromTheRoot) {
  testing::TempDir dir;
  dir.write("a/b/test_x.py", "def test_x(): pass\n");
  auto regexes = build_collector_regexes();
  std::vector<CollectedItem> items;
  // The walk starts at a/./b, but ids stay relative to the root given second, with the "." segment
  // gone.
  auto walked = walk_test_files(regexes, dir.path() / "a" / "." / "b", dir.path(), items);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(lines_of(items), (Lines{"a/b/test_x.py::test_x\tFunction"}));
}

// Files that may hold doctests get one whole-file item each, in collect and in a run alike; a test
// module's own file item is not doubled, and files pytest would not read doctests from get none.
// A run also gets one for a module without a ">>>" line under --doctest-modules: pytest imports it,
// and its import may fail; a text file without one is not imported and gets none.
TEST(RegexCollectorTest, FilesHoldingDoctestsGetAWholeFileItem) {
  testing::TempDir dir;
  // addopts turns on --doctest-modules and sets the text-file glob to *.rst.
  dir.write("pytest.ini", "[pytest]\naddopts = --doctest-modules --doctest-glob='*.rst'\n");
  dir.write("test_m.py", "def f():\n    \"\"\"\n    >>> f()\n    \"\"\"\n\ndef test_a(): pass\n");
  dir.write("lib/mod.py", "\"\"\"\n>>> 1\n1\n\"\"\"\n");
  dir.write("lib/quiet.py", "x = '>>> not a prompt'\n");
  dir.write("lib/__main__.py", "\"\"\">>> 1\"\"\"\n");
  dir.write("setup.py", "from setuptools import setup\n# >>> x\n>>> 1\n");
  dir.write("docs/guide.rst", "  >>> 1\n  1\n");
  dir.write("docs/empty.rst", "no prompt here\n");
  dir.write("docs/test_old.txt", ">>> 1\n");  // the glob given replaces the default one
  auto regexes = build_collector_regexes();
  for (bool file_items : {false, true}) {
    SCOPED_TRACE(file_items);
    CollectOptions options;
    options.file_items = file_items;
    auto items = collect_test_items(regexes, dir.path(), options);
    ASSERT_TRUE(items.has_value());
    // guide.rst counts although its prompt is indented. quiet.py holds ">>>" only inside a string
    // after code, which is no prompt line, so it appears only in a run. __main__.py, setup.py,
    // empty.rst and test_old.txt get no item in either mode.
    Lines want = {"docs/guide.rst\tFunction", "lib/mod.py\tFunction", "test_m.py\tFunction",
                  "test_m.py::test_a\tFunction"};
    if (file_items) {
      // begin() + 2 puts quiet.py right after lib/mod.py, keeping path order.
      want.insert(want.begin() + 2, "lib/quiet.py\tFunction");
    }
    EXPECT_EQ(lines_of(*items), want);
  }
}

// A folder past the system's path limit cannot be listed: a warning names it, and a run gets a
// whole-file item for it, which a worker answers with the error (pytest fails on it too).
TEST(RegexCollectorTest, AFolderPastThePathLimitIsAWarningAndARunItem) {
  testing::TempDir dir;
  dir.write("test_ok.py", "def test_ok(): pass\n");
  // The returned chain is the relative path of the nested folders that hold test_deep.py.
  std::string chain =
      testing::make_folders_beyond_path_max(dir, "deep", "test_deep.py", "def test_d(): pass\n");
  auto regexes = build_collector_regexes();
  for (bool file_items : {false, true}) {
    SCOPED_TRACE(file_items);
    std::vector<std::string> warnings;
    CollectOptions options;
    options.warnings = &warnings;
    options.file_items = file_items;
    auto items = collect_test_items(regexes, dir.path(), options);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(warnings.size(), 1U);
    // The folder is cut from between the warning's fixed prefix and ": ", and must then be an
    // ancestor found within chain.
    std::string folder = warnings[0].substr(std::string("could not read ").size());
    folder = folder.substr(0, folder.find(": "));
    EXPECT_TRUE(chain.starts_with(folder + "/")) << folder;
    EXPECT_TRUE(warnings[0].ends_with(": File name too long")) << warnings[0];
    Lines want = {"test_ok.py::test_ok\tFunction"};
    if (file_items) {
      // In a run the folder gets its own whole-file item, sorted before test_ok.py, and test_ok.py
      // gets one too.
      want = {folder + "\tFunction", "test_ok.py\tFunction", "test_ok.py::test_ok\tFunction"};
    }
    EXPECT_EQ(lines_of(*items), want);
  }
}

// The paths pytest is given (testpaths, paths in addopts) bound the walk: a file named there is a
// test module whatever its name, a file reached twice gives its items once, a "file::name" path
// keeps only what the name selects, and a path that names nothing fails as pytest fails.
TEST(RegexCollectorTest, ThePathsPytestIsGivenBoundTheWalk) {
  struct Case {
    const char* name;
    const char* config;
    std::vector<std::string> ids;
  };
  // smoke.py lacks a test file name but is collected because testpaths names it. Its item comes
  // ahead of tests/ although testpaths lists tests first. test_root.py lies outside every named
  // path and gives nothing. tests/test_in.py, reached twice, gives its items once. A named venv is
  // walked although the walk skips it otherwise. Two node ids of one file keep the order addopts
  // gives them, and the later tests adds nothing.
  const Case cases[] = {
      {"testpaths",
       "[pytest]\ntestpaths =\n    tests\n    smoke.py\n    tests/test_in.py\n",
       {"smoke.py::test_smoke", "tests/test_in.py::test_in", "tests/test_in.py::test_two"}},
      {"a node id in addopts",
       "[pytest]\naddopts = tests/test_in.py::test_two\n",
       {"tests/test_in.py::test_two"}},
      {"a skipped folder named", "[pytest]\ntestpaths = venv\n", {"venv/test_v.py::test_v"}},
      {"two names of one file",
       "[pytest]\naddopts = tests/test_in.py::test_two tests/test_in.py::test_in tests\n",
       {"tests/test_in.py::test_two", "tests/test_in.py::test_in"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.write("pytest.ini", c.config);
    dir.write("test_root.py", "def test_root(): pass\n");
    dir.write("smoke.py", "def test_smoke(): pass\n");
    dir.write("tests/test_in.py", "def test_in(): pass\ndef test_two(): pass\n");
    dir.write("venv/test_v.py", "def test_v(): pass\n");
    auto items = collect(dir.path());
    ASSERT_TRUE(items.has_value()) << items.error().display();
    std::vector<std::string> ids;
    for (const auto& item : *items) {
      ids.push_back(item.node_id);
    }
    EXPECT_EQ(ids, c.ids);
  }
  testing::TempDir dir;
  // A path in addopts that names nothing fails the whole collection, with pytest's wording.
  dir.write("pytest.ini", "[pytest]\naddopts = tests/nope\n");
  auto items = collect(dir.path());
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error().display(), "file or directory not found: tests/nope");
}

}  // namespace
}  // namespace varnoset::core
