// Candidate game directories, directory parts of registry paths, and command
// lines in platform form.

#include "base/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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
    test_support::set_environment("KORVO_VIEWER", value);
  }
  ~ViewerSetting() { test_support::set_environment("KORVO_VIEWER", nullptr); }
};

// The viewer when KORVO_VIEWER says nothing.
#ifdef _WIN32
const std::string kDefaultViewer = "notepad";
#else
const std::string kDefaultViewer = "less";
#endif

TEST(Arch, ViewCommandReplacesLeadingViewWord) {
  ViewerSetting unset(nullptr);
  struct Case {
    const char* command;
    std::string result;
  } cases[] = {
      {"VIEW readme.txt", kDefaultViewer + " readme.txt"},
      {"view mymod/readme.txt", kDefaultViewer + " mymod/readme.txt"},
      {"ViEw x VIEW", kDefaultViewer + " x VIEW"},  // only the leading word
      {"VIEW", kDefaultViewer},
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
    EXPECT_EQ(viewer(), kDefaultViewer);
  }
}

TEST(Arch, CommandPathForms) {
  EXPECT_EQ(windows_command_path("notepad a/b.txt"), "notepad a\\b.txt");
  EXPECT_EQ(windows_command_path("x//y/"), "x\\\\y\\");
  EXPECT_EQ(windows_command_path("no separators"), "no separators");
#ifdef _WIN32
  EXPECT_EQ(platform_path("notepad mymod/readme.txt"), "notepad mymod\\readme.txt");
#else
  // POSIX shells need their forward slashes.
  EXPECT_EQ(platform_path("less mymod/readme.txt"), "less mymod/readme.txt");
#endif
}

TEST(Arch, RunCommandGivesTheExitStatus) {
  EXPECT_EQ(run_command("exit 3"), 3);
#ifdef _WIN32
  EXPECT_EQ(run_command("exit 0"), 0);
  // cmd.exe's own status for a command it does not know.
  EXPECT_EQ(run_command("korvo-no-such-program 2>NUL"), 9009);
#else
  EXPECT_EQ(run_command("true"), 0);
  EXPECT_EQ(run_command("kill -9 $$"), 128 + 9);
  EXPECT_EQ(run_command("/nonexistent/program 2>/dev/null"), 127);
#endif
}

#ifdef _WIN32
std::string backslashed(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// Names whose full form reaches the limit of the file calls get the long
// form: absolute, backslashes only, "." and ".." resolved, after the prefix;
// shorter names stay as written.
TEST(Arch, LongFileNamesGetTheLongForm) {
  const std::string part(60, 'd');
  const std::string tail = part + "/" + part + "/" + part + "/" + part + "/" + part;  // 304 characters
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"override/sw1h01.itm", "override/sw1h01.itm"},
      {"C:/games/bg2/override/", "C:/games/bg2/override/"},
      {"C:/games/" + tail + "/./x/../file.itm", "\\\\?\\C:\\games\\" + backslashed(tail) + "\\file.itm"},
      {"\\\\server\\share/" + tail, "\\\\?\\UNC\\server\\share\\" + backslashed(tail)},
      {"\\\\?\\C:\\" + backslashed(tail), "\\\\?\\C:\\" + backslashed(tail)},
      // Made long by the current directory.
      {"x/" + tail, "\\\\?\\" + cwd + "\\x\\" + backslashed(tail)},
  };
  for (const Case& c : cases) EXPECT_EQ(file_call_name(c.path), c.expected) << c.path;
}
#endif

}  // namespace
}  // namespace korvo::base
