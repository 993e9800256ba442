// Candidate game directories, directory parts of registry paths, and command
// lines in platform form.

#include "base/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvo::base {
namespace {

TEST(Arch, DirectoryPartKeepsDrivePrefixes) {
  struct Case {
    const char* path;
    const char* directory;
  } cases[] = {
      {"D:\\Games\\BG2\\BGMain.exe", "D:\\Games\\BG2"},
      {"C:\\Program Files\\Black Isle\\BGII - SoA\\", "C:\\Program Files\\Black Isle\\BGII - SoA"},
      {"C:\\BGMain.exe", "C:\\"},  // separator after a colon: the backslash stays
      {"C:\\", "C:\\"},
      {"C:BGMain.exe", "C:"},  // the colon itself is the separator
      {"C:", "C:"},
      {"games/bg2/BGMain.exe", "games/bg2"},
      {"a/b\\c", "a/b"},  // the last separator of either kind
      {"\\BGMain.exe", "\\"},
      {"/BGMain.exe", "\\"},  // a lone leading separator is the root
      {":x", "\\"},
      {"BGMain.exe", "."},
      {".", "."},
      {"", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(directory_part(c.path), c.directory);
  }
}

TEST(Arch, DefaultGameDirsWithoutRegistry) {
  for (const char* executable : kGameExecutables) EXPECT_EQ(installed_game_path(executable), ".");
  std::vector<std::string> expected{".", ".", ".", ".", ".",
                                    "C:\\Program Files\\Black Isle\\BGII - SoA"};
  EXPECT_EQ(default_game_dirs(), expected);
}

struct ViewerSetting {
  explicit ViewerSetting(const char* value) {
    if (value == nullptr) unsetenv("KORVO_VIEWER");
    else setenv("KORVO_VIEWER", value, 1);
  }
  ~ViewerSetting() { unsetenv("KORVO_VIEWER"); }
};

TEST(Arch, ViewCommandReplacesLeadingViewWord) {
  ViewerSetting unset(nullptr);
  struct Case {
    const char* command;
    const char* result;
  } cases[] = {
      {"VIEW readme.txt", "less readme.txt"},
      {"view mymod/readme.txt", "less mymod/readme.txt"},
      {"ViEw x VIEW", "less x VIEW"},  // only the leading word
      {"VIEW", "less"},
      {"notepad VIEW.txt", "notepad VIEW.txt"},
      {"VIE x", "VIE x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(view_command(c.command), c.result);
  }
}

TEST(Arch, ViewerComesFromTheEnvironment) {
  {
    ViewerSetting set("notepad");
    EXPECT_EQ(view_command("VIEW readme.txt"), "notepad readme.txt");
  }
  {
    ViewerSetting empty("");
    EXPECT_EQ(viewer(), "less");
  }
}

TEST(Arch, CommandPathForms) {
  EXPECT_EQ(windows_command_path("notepad a/b.txt"), "notepad a\\b.txt");
  EXPECT_EQ(windows_command_path("x//y/"), "x\\\\y\\");
  EXPECT_EQ(windows_command_path("no separators"), "no separators");
  // POSIX shells need their forward slashes.
  EXPECT_EQ(platform_path("less mymod/readme.txt"), "less mymod/readme.txt");
}

TEST(Arch, RunCommandGivesTheExitStatus) {
  EXPECT_EQ(run_command("true"), 0);
  EXPECT_EQ(run_command("exit 3"), 3);
  EXPECT_EQ(run_command("kill -9 $$"), 128 + 9);
  EXPECT_EQ(run_command("/nonexistent/program 2>/dev/null"), 127);
}

}  // namespace
}  // namespace korvo::base
