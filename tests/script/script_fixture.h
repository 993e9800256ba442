#pragma once
// The shared setup of the script tests: fresh process-wide state, and a game
// context whose override directory holds the fixture IDS set (and whatever
// creatures, items and spells a test adds).

#include <gtest/gtest.h>

#include <string>

#include "base/timings.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/parse_context.h"
#include "base/state.h"
#include "resources/game.h"
#include "script/baf_compiler.h"
#include "script/ids.h"
#include "capture.h"
#include "test_support.h"

namespace korvo::script::testing {

inline std::string fixture_path(const std::string& relative) {
  return std::string(KORVO_SCRIPT_FIXTURES) + "/" + relative;
}

inline std::string fixture_text(const std::string& relative) {
  return test_support::read_bytes_file(fixture_path(relative));
}

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::reset_base_state();
    base::reset_timing_state();
    resources::reset_load_settings();
    reset_ids_cache();
    reset_baf_translations();
    game.game_path = dir.path;
    game.dialog_path = dir.file("dialog.tlk");
    resources::load_settings().search_dirs = {dir.file("override")};
    resources::load_settings().current = &game;
    for (const std::string& name :
         base::list_directory(fixture_path("ids")))
      if (name.size() > 4 && name.substr(name.size() - 4) == ".IDS")
        add_override(name, fixture_text("ids/" + name));
  }
  void TearDown() override {
    reset_ids_cache();
    reset_baf_translations();
    resources::reset_load_settings();
    base::reset_parse_state();
  }

  void add_override(const std::string& file_name, const std::string& bytes) {
    test_support::write_bytes_file(dir.file("override/" + file_name), bytes);
  }

  test_support::TempDir dir;
  resources::GameContext game;
};

// Console capture, shared by every test folder.
using test_support::failure_output;
using test_support::stdout_of;

}  // namespace korvo::script::testing
