// The manual page and the completion script the build made: every option of
// the table is in both, and the completion offers what each place takes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "driver/options.h"

namespace korvo::driver {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a missing page shows up as a failed comparison.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> all_words() {
  std::vector<std::string> words;
  for (const OptionEntry& entry : option_table([] {}))
    if (!entry.word.empty()) words.push_back(entry.word);
  // The help and version words are no entries of the table, so they are added by hand. Without
  // this line the manual page and the completion could lose them unnoticed.
  for (const char* word : {"-h", "-help", "--help", "-V", "--version"}) words.push_back(word);
  return words;
}

// Runs bash in `dir`/here with the completion script loaded and gives the
// lines it prints.
std::vector<std::string> bash_lines(const fs::path& dir, const std::string& script) {
#ifdef _WIN32
  (void)dir;
  (void)script;
  return {};
#else
  // The script lies beside the folder "here" and not in it, so it does not turn up among the
  // completed file names.
  const fs::path file = dir / "complete.sh";
  // The stream is a temporary and closes at the end of this statement, so the script is complete
  // on disk before bash starts. complete_words sets what bash would set on a Tab press: for three
  // words COMP_CWORD is 2, the index of the last.
  std::ofstream(file) << "source '" << KORVO_COMPLETION << "'\n"
                      << "complete_words() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _korvo;"
                      << " printf '%s\\n' \"${COMPREPLY[@]}\"; }\n"
                      << script;
  std::string command = "cd '" + (dir / "here").string() + "' && bash ../complete.sh";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<std::string> lines;
  if (pipe == nullptr) return lines;
  std::string line;
  // The character is kept in an int so that EOF differs from every byte. Text after the last
  // newline is dropped.
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
    } else {
      lines.push_back(line);
      line.clear();
    }
  }
  ::pclose(pipe);
  return lines;
#endif
}

TEST(OptionDocs, EveryOptionIsInTheManualPage) {
  const std::string man = read_text(KORVO_MAN_PAGE);
  // Stops here if the page is missing or has another header, before every word fails in turn.
  ASSERT_EQ(man.rfind(".TH KORVO 1 ", 0), 0u);
  for (const std::string& word : all_words()) {
    std::string escaped;
    // Dashes are escaped in the page, so --out is looked for as \-\-out. The font marks on both
    // sides keep --text from being satisfied by --textapp.
    for (char c : word) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(man.find("\\fB" + escaped + "\\fR"), std::string::npos) << word;
  }
}

TEST(OptionDocs, EveryOptionIsCompletedInBash) {
#ifdef _WIN32
  GTEST_SKIP() << "bash completion is checked where bash runs";
#endif
  // The process id keeps runs at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("korvo-complete-" + std::to_string(::getpid()));
  fs::create_directories(dir / "here" / "sub");
  std::ofstream(dir / "here" / "x.baf") << "";
  std::ofstream(dir / "here" / "Y.TP2") << "";
  std::ofstream(dir / "here" / "notes.txt") << "";
  std::string script;
  // All words go into one script, so bash starts once for the whole table. The answers are pooled
  // in a set, and each word must be among them.
  for (const std::string& word : all_words()) script += "complete_words korvo '" + word + "'\n";
  const std::vector<std::string> offered = bash_lines(dir, script);
  const std::set<std::string> offered_set(offered.begin(), offered.end());
  for (const std::string& word : all_words()) EXPECT_TRUE(offered_set.count(word)) << word;

  struct Case {
    std::string words;  // the command line so far, the word being completed last
    std::vector<std::string> offered;
  } cases[] = {
      {"korvo --biff-", {"--biff-type", "--biff-str", "--biff-name", "--biff-get"}},
      {"korvo --out ''", {"sub"}},
      {"korvo --string ''", {}},
      {"korvo --tlkin ''", {"Y.TP2", "notes.txt", "sub", "x.baf"}},
      {"korvo --nogame ''", {"Y.TP2", "sub", "x.baf"}},  // input files by extension, and folders
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    std::vector<std::string> got = bash_lines(dir, "complete_words " + c.words + " | sort\n");
    // printf prints one blank line when there is nothing to offer. Without removing it, the
    // --string case would give one empty word instead of an empty list.
    got.erase(std::remove(got.begin(), got.end(), std::string()), got.end());
    std::vector<std::string> want = c.offered;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvo::driver
