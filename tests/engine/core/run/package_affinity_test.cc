/*
 * Checks package affinity. pick_next_batch chooses the index of the queued batch a lane runs next,
 * based on the package chain of its last batch. PackageFinder builds the chain of packages,
 * outermost first, that contain a test file.
 */
#include "engine/core/run/package_affinity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

TEST(PackageAffinityTest, ALaneFinishesThePackagesItIsInBeforeItLeavesThem) {
  // The queue is taken from its end; each entry is a queued batch's packages.
  const std::vector<PackageChain> queued = {
      {"pkg", "pkg/sub"},   // 0
      {"other"},            // 1
      {"pkg"},              // 2
      {},                   // 3
      {"pkg", "pkg/sub"},   // 4
      {"pkg", "pkg/deep"},  // 5
  };
  struct Case {
    const char* name;
    PackageChain last;
    bool first;  // the lane has run nothing yet
    std::size_t expected;
  };
  // The deepest package of the last chain that some batch still holds decides, and among its
  // batches the one nearest the queue's end wins. pkg/sub is in batches 0 and 4, so 4 wins.
  // pkg/gone is in none, so pkg decides and 5 wins. other/pkg matches no batch, so the queue's end
  // is taken.
  const Case cases[] = {
      {"a lane's first batch is the queue's last", {}, true, 5},
      {"after a module outside every package, the queue's order", {}, false, 5},
      {"the deepest shared package wins over a nearer batch", {"pkg", "pkg/sub"}, false, 4},
      {"a package's last batch before any other", {"pkg", "pkg/deep"}, false, 5},
      {"out of a finished sub-package, into the rest of its parent", {"pkg", "pkg/gone"}, false, 5},
      {"a package of the same name elsewhere is no package of this one", {"other/pkg"}, false, 5},
      {"only one batch of the package is left", {"other"}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_next_batch(queued, c.first ? nullptr : &c.last), c.expected);
  }
}

TEST(PackageAffinityTest, OnlyPackagesWithAConftestBindALane) {
  testing::TempDir dir;
  // A directory counts only with both a conftest.py and an __init__.py file. pkg/plain has neither
  // and is skipped, while pkg/plain/sub still joins the chain. A folder named __init__.py does not
  // count, and loose lacks __init__.py.
  for (const char* folder : {"pkg", "pkg/plain/sub", "pkg/folder_named_init"}) {
    dir.write(std::string(folder) + "/conftest.py", "");
  }
  dir.write("pkg/__init__.py", "");
  dir.write("pkg/plain/sub/__init__.py", "");
  dir.write("pkg/folder_named_init/__init__.py/keep", "");  // a folder, not a module
  dir.write("pkg/no_conftest/__init__.py", "");
  dir.write("loose/conftest.py", "");
  PackageFinder finder(dir.path());
  EXPECT_EQ(finder.chain_of("pkg/plain/sub/test_x.py"), (PackageChain{"pkg", "pkg/plain/sub"}));
  EXPECT_EQ(finder.chain_of("pkg/test_y.py"), (PackageChain{"pkg"}));
  EXPECT_EQ(finder.chain_of("pkg/folder_named_init/test_z.py"), (PackageChain{"pkg"}));
  EXPECT_EQ(finder.chain_of("pkg/no_conftest/test_w.py"), (PackageChain{"pkg"}));
  EXPECT_TRUE(finder.chain_of("loose/test_a.py").empty());
  EXPECT_TRUE(finder.chain_of("test_top.py").empty());
  EXPECT_TRUE(PackageFinder({}).chain_of("pkg/test_y.py").empty());
}

}  // namespace
}  // namespace varnoset::core
