// The worker keeps its own copy of the scan (to know which of pytest's tests a file's scanned ids
// cover); it must give the engine's list exactly, or a whole-file item would run a test twice or
// not at all. Both scans run over every fixture project and over files made to probe the rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/client_run_support.h"
#include "tests/support/temp_dir.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;

// "id<TAB>Style" lines of the worker's scan over the test files it finds below `root`.
std::string worker_scan(const fs::path& root) {
  const char* program =
      "import os, sys\n"
      "sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))\n"
      "from _varnoset_worker.collection import find_test_files, scan_test_source\n"
      "names = {'function': 'Function', 'class_method': 'ClassMethod', 'unittest_method': "
      "'UnittestMethod',\n"
      "         'inherited_methods': 'InheritedMethods', 'unresolved_class': 'UnresolvedClass'}\n"
      "out = []\n"
      "for rel in find_test_files(sys.argv[2]):\n"
      "    try:\n"
      "        text = open(os.path.join(sys.argv[2], rel), 'rb').read().decode('utf-8', "
      "'replace')\n"
      "    except OSError:\n"
      "        continue\n"
      "    out += ['%s\\t%s\\n' % (i, names[s]) for i, s in scan_test_source(rel, text)]\n"
      "sys.stdout.buffer.write(''.join(out).encode('utf-8', 'surrogateescape'))\n";
  auto out = testing::run_command(
      {VARNOSET_TEST_PYTHON, "-c", program, VARNOSET_SHIM_PATH, root.string()});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

// The scanned ids `collect` lists; the lines of files that hold doctests (their whole-file items,
// ids without "::") are not the scan's.
std::string engine_scan(const fs::path& root) {
  auto out = testing::run_command({VARNOSET_CLIENT_BIN, "collect", root.string()});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  std::string scanned;
  std::size_t start = 0;
  while (start < out.out.size()) {
    std::size_t end = out.out.find('\n', start);
    end = end == std::string::npos ? out.out.size() : end + 1;
    std::string line = out.out.substr(start, end - start);
    if (line.substr(0, line.find('\t')).find("::") != std::string::npos) {
      scanned += line;
    }
    start = end;
  }
  return scanned;
}

TEST(ScanParityTest, TheWorkersScanEqualsTheEnginesOnEveryFixture) {
  if (!testing::shim_available()) {
    GTEST_SKIP() << "no worker script at " VARNOSET_SHIM_PATH;
  }
  std::size_t compared = 0;
  for (const auto& entry : fs::directory_iterator(VARNOSET_FIXTURES_DIR)) {
    if (!entry.is_directory()) {
      continue;
    }
    SCOPED_TRACE(entry.path().filename().string());
    std::string engine = engine_scan(entry.path());
    EXPECT_EQ(worker_scan(entry.path()), engine);
    compared += engine.empty() ? 0 : 1;
  }
  EXPECT_GT(compared, 5U);
}

TEST(ScanParityTest, TheWorkersScanEqualsTheEnginesOnAwkwardSources) {
  if (!testing::shim_available()) {
    GTEST_SKIP() << "no worker script at " VARNOSET_SHIM_PATH;
  }
  testing::TempDir dir;
  const std::pair<const char*, const char*> files[] = {
      {"test_bom.py",
       "\xef\xbb\xbf"
       "def test_f(): pass\nclass TestA:\n    def test_m(self): pass\n"},
      {"test_latin.py",
       "# -*- coding: latin-1 -*-\ndef test_caf\xe9(): pass\ndef test_ok(): pass\n"},
      {"test_crlf.py",
       "class TestC(Base):\r\n\tdef test_t(self): pass\r\ndef test_after(): pass\r\n"},
      {"test_strings.py",
       "x = '''\ndef test_hidden(): pass\n'''\ndef test_seen(): \"\"\"doc\"\"\"\n"
       "class Mixed(Mixin):\n    def test_in(self): pass\nclass TestN:\n    class TestInner:\n"
       "        def test_same(self): pass\n    class TestOther:\n        def test_same(self): "
       "pass\n"},
      {"test_unicode.py",
       "def test_\xc3\xa9"
       "t\xc3\xa9(): pass\nclass Test\xce\xa9(object):\n    def test_x(self): pass\n"
       "\xe3\x80\x80"
       "def test_indented_by_ideographic_space(): pass\n"
       "\x1c"
       "def test_after_a_separator(): pass\n\x0b\n"
       "def test_after_a_tab_line(): pass\n"},
      // Indentation is counted in bytes: three for an ideographic space, less than four spaces.
      {"test_width.py",
       "if True:\n  class TestW:\n\xe3\x80\x80"
       "def test_w(self): pass\n"},
      {"sub/util_test.py",
       "async def test_async(): pass\nclass TestK(unittest.TestCase, Helper):\n"
       "    def test_k(self): pass\n"},
  };
  for (const auto& [name, text] : files) {
    dir.write(name, text);
  }
  std::string engine = engine_scan(dir.path());
  EXPECT_NE(engine.find("test_bom.py::test_f\tFunction"), std::string::npos) << engine;
  EXPECT_EQ(worker_scan(dir.path()), engine);
}

// Both read the root's python_files alike: each configuration below picks a different set of the
// same files.
TEST(ScanParityTest, TheWorkersScanReadsTheConfigurationAsTheEngineDoes) {
  if (!testing::shim_available()) {
    GTEST_SKIP() << "no worker script at " VARNOSET_SHIM_PATH;
  }
  const std::vector<std::pair<const char*, const char*>> configs[] = {
      {},
      {{"pytest.ini", "[pytest]\npython_files = tests.py\n  check_*.py\n"}},
      {{"pytest.ini", ""}, {"tox.ini", "[pytest]\npython_files = tests.py\n"}},
      {{"pyproject.toml",
        "[tool.pytest.ini_options]\npython_files = [\n  \"check_*.py\", # c\n  'a_test.py',\n]\n"}},
      {{"pyproject.toml", "[tool.pytest.ini_options]\npython_files = \"tests.py test_*\"\n"}},
      {{"pyproject.toml", "[tool.black]\n"}, {"tox.ini", "[pytest]\npython_files = *.py\n"}},
      {{"setup.cfg", "[tool:pytest]\npython_files: check_*.py\r\n"}},
      {{"setup.cfg", "[tool:pytest]\npython_files = 'tests.py'\n"}},
      {{"pytest.ini", "[pytest]\npython_files = sub/*.py \"check_*.py\"\n"}},
  };
  std::set<std::string> seen;
  for (const auto& config : configs) {
    testing::TempDir dir;
    for (const char* name :
         {"tests.py", "check_x.py", "test_y.py", "a_test.py", "sub/tests.py", "helper.py"}) {
      dir.write(name, "def test_f(): pass\n");
    }
    for (const auto& [name, text] : config) {
      dir.write(name, text);
    }
    std::string engine = engine_scan(dir.path());
    SCOPED_TRACE(engine);
    EXPECT_EQ(worker_scan(dir.path()), engine);
    seen.insert(engine);
  }
  EXPECT_EQ(seen.size(), 8U);  // the empty pytest.ini gives the default
}

}  // namespace
}  // namespace varnoset
