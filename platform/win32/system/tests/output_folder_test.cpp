// Opening the folder an output goes into: the link rule walked one name at a time from
// descriptors, and folders made on the way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/system/output_file.h"

namespace fs = std::filesystem;

namespace {

class OutputFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/koa-output-folder-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// Whether fd is the folder at path.
bool IsFolder(int fd, const std::string& path) {
  struct stat a, b;
  return fd >= 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

TEST_F(OutputFolder, OpensOrMakesTheFolderAndSaysWhyNot) {
  fs::create_directories(P("real/sub"));
  std::ofstream(P("file")) << "x";
  fs::create_directory_symlink(P("real"), P("own"));
  fs::create_directory_symlink(P("missing/deeper"), P("dangling"));
  fs::create_directory_symlink("dangling", P("to-dangling"));
  struct Case {
    std::string path;
    bool create;
    std::string opened;  // the folder the descriptor is, or empty
    std::string why;     // else
  } cases[] = {
      {P("real/sub"), false, P("real/sub"), ""},
      {P("new/a/b"), true, P("new/a/b"), ""},
      {P("new2/a"), false, "", "does not exist"},
      {P("own/sub"), false, P("real/sub"), ""},
      {P("own/made"), true, P("real/made"), ""},
      {P("own/../own/sub/."), false, P("real/sub"), ""},
      {P("own"), false, P("real"), ""},
      // The user's own link to a folder that is not there yet: it leads nowhere, and nothing is made.
      {P("dangling"), true, "",
       "is a symbolic link that leads nowhere (" + P("missing") + " does not exist)"},
      {P("to-dangling"), true, "",
       "is a symbolic link that leads nowhere (" + P("missing") + " does not exist)"},
      {P("dangling/out"), true, "",
       "leads through " + P("dangling") + ", a symbolic link that leads nowhere (" + P("missing") +
           " does not exist)"},
      {P("file"), true, "", "is a file, not a folder"},
      {P("file/out"), true, "", "leads through " + P("file") + ", which is a file, not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    const int fd = koa::sys::OpenOutputFolder(c.path, c.create, &why);
    if (c.opened.empty()) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(why, c.why);
    } else {
      EXPECT_TRUE(IsFolder(fd, c.opened)) << why;
    }
    if (fd >= 0) close(fd);
  }
  EXPECT_FALSE(fs::exists(P("missing")));
}

// A link another user made in a shared sticky folder is not followed, on the way or as the folder
// itself, and nothing is made through it; the folder's owner's link is.
TEST_F(OutputFolder, LinksAnotherUserPlantedInASharedFolderAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  fs::create_directories(P("shared"));
  fs::create_directories(P("elsewhere"));
  ASSERT_EQ(chmod(P("shared").c_str(), 01777), 0);
  ASSERT_EQ(symlink(P("elsewhere").c_str(), P("shared/planted").c_str()), 0);
  ASSERT_EQ(lchown(P("shared/planted").c_str(), 4242, 4242), 0);
  const std::string refused = "is a symbolic link another user made in a shared folder: not followed";
  std::string why;
  EXPECT_EQ(koa::sys::OpenOutputFolder(P("shared/planted"), true, &why), -1);
  EXPECT_EQ(why, refused);
  EXPECT_EQ(koa::sys::OpenOutputFolder(P("shared/planted/out"), true, &why), -1);
  EXPECT_EQ(why, "leads through " + P("shared/planted") + ", which " + refused);
  EXPECT_FALSE(fs::exists(P("elsewhere/out")));
  // The shared folder's owner's link is followed.
  ASSERT_EQ(lchown(P("shared/planted").c_str(), 0, 0), 0);
  const int fd = koa::sys::OpenOutputFolder(P("shared/planted/out"), true, &why);
  EXPECT_TRUE(IsFolder(fd, P("elsewhere/out"))) << why;
  if (fd >= 0) close(fd);
}

}  // namespace

namespace {

// The routes an output path may take through links, as another user plants them in a shared sticky
// folder S (as /tmp): S/b is that user's link to a folder of its own, which holds links to files of
// ours. Every link is judged where it lies, on the way or at the end, whatever the links after it.
TEST_F(OutputFolder, EveryLinkOnAnOutputsRouteIsJudgedByTheFolderThatHoldsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  constexpr uid_t kOther = 4242;
  fs::create_directories(P("S"));
  ASSERT_EQ(chmod(P("S").c_str(), 01777), 0);
  fs::create_directories(P("S/real/img"));
  fs::create_directories(P("mine"));
  std::ofstream(P("victim")) << "precious";
  std::ofstream(P("mine/target")) << "old";
  auto link = [&](const std::string& to, const std::string& at, uid_t owner) {
    ASSERT_EQ(symlink(to.c_str(), P(at).c_str()), 0) << at;
    ASSERT_EQ(lchown(P(at).c_str(), owner, owner), 0) << at;
  };
  link(P("S/real"), "S/b", kOther);
  link(P("victim"), "S/real/img/out", kOther);
  link("real/img/out", "S/rel", kOther);
  link(P("victim"), "S/planted", kOther);
  link(P("S/b/img/out"), "mine/through", 0);
  link("../S/b/img", "mine/folder", 0);
  link(P("S/real/img/out"), "S/own", 0);  // ours: its route holds only links we may follow
  for (const char* owned : {"S/real", "S/real/img"}) ASSERT_EQ(chown(P(owned).c_str(), kOther, kOther), 0);
  const std::string refused = "is a symbolic link another user made in a shared folder: not followed";
  const std::string viaB = "leads through " + P("S/b") + ", which " + refused;
  struct Case {
    std::string path;
    std::string why;  // empty: followed to the victim
  } cases[] = {
      {P("S/b/img/out"), viaB},                                    // a link on the way, and one at the end
      {P("S/b/img/new"), viaB},                                    // a link on the way only
      {P("S/b/img/../img/out"), viaB}, {P("S/planted"), refused},  // at the end
      {P("S/rel"), refused},           {P("mine/through"), viaB},  // our own link leads through it
      {P("mine/folder/out"), viaB},    {P("S/own"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    koa::sys::OutputTarget target;
    const bool resolved = koa::sys::ResolveOutput(c.path, &target, &why);
    const bool written = koa::sys::WriteWholeFile(c.path, "stream", 6, &why);
    std::ifstream in(P("victim"));
    const std::string victim((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.why.empty()) {
      EXPECT_TRUE(resolved && written) << why;
      EXPECT_EQ(target.path, P("victim"));
      EXPECT_EQ(victim, "stream");
    } else {
      EXPECT_FALSE(resolved);
      EXPECT_FALSE(written);
      EXPECT_EQ(why, c.why);
      EXPECT_EQ(victim, "precious");
    }
    std::ofstream(P("victim")) << "precious";
  }
  EXPECT_FALSE(fs::exists(P("S/real/img/new")));
}

}  // namespace
