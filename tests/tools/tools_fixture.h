#pragma once
// What the tools tests share: a game context built in memory, a scratch
// directory, and a channel whose text can be read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/timings.h"
#include "base/parse_context.h"
#include "base/state.h"
#include "dialogue/d_parser.h"
#include "dialogue/dlg.h"
#include "dialogue/d_emitter.h"
#include "dialogue/tra.h"
#include "resources/game.h"
#include "resources/tlk.h"
#include "test_support.h"

namespace korvo::tools::testing {

namespace ts = korvo::test_support;

inline resources::TlkEntry tlk_entry(std::string text, std::string sound = "") {
  resources::TlkEntry e;
  e.text = std::move(text);
  e.sound = std::move(sound);
  return e;
}

// A channel backed by a temporary file; text() gives everything written.
struct Channel {
  std::FILE* file = test_support::temporary_stream();
  Channel() = default;
  ~Channel() { std::fclose(file); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  std::string text() const {
    std::fflush(file);
    long end = std::ftell(file);
    std::string s(static_cast<std::size_t>(end), '\0');
    std::rewind(file);
    std::size_t n = std::fread(s.data(), 1, s.size(), file);
    s.resize(n);
    std::fseek(file, 0, SEEK_END);
    return s;
  }
};

// Resets every piece of process-wide state the tools touch, before and
// after each test.
struct ToolsTest : ::testing::Test {
  resources::GameContext game;
  ts::TempDir dir;

  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    base::reset_base_state();
    base::reset_parse_state();
    base::reset_timing_state();
    resources::reset_load_settings();
    dialogue::reset_d_parse_state();
    dialogue::reset_emit_state();
    dialogue::reset_from_table();
    dialogue::reset_tra_state();
  }

  // DIALOG.TLK (and DIALOGF.TLK when `female` is given) with its text index.
  void set_strings(std::vector<resources::TlkEntry> male,
                   std::optional<std::vector<resources::TlkEntry>> female = std::nullopt) {
    game.dialog = resources::TlkTable();
    for (auto& e : male) game.dialog.push_back(std::move(e));
    game.dialog_index = resources::build_tlk_index(game.dialog);
    if (female) {
      resources::TlkTable f;
      for (auto& e : *female) f.push_back(std::move(e));
      game.dialogf = std::move(f);
    }
  }

  std::string write(const std::string& relative, const std::string& bytes) {
    std::string path = dir.file(relative);
    ts::write_bytes_file(path, bytes);
    return path;
  }
  std::string read(const std::string& relative) const { return ts::read_bytes_file(dir.file(relative)); }
};

}  // namespace korvo::tools::testing
