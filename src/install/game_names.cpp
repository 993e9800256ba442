// Telling games apart for GAME_IS, ENGINE_IS and GAME_INCLUDES.
//
// The game is recognised from marker resources (found through the override
// directory and the KEY) and marker files of the game directory:
//
//   name     markers
//   eet      override/EET.flag or data/eetTU00.bif
//   bg2ee    movies/pocketzz.wbm
//   sod      movies/sodcin01.wbm (also bgee)
//   bgee     movies/bgenter.wbm
//   iwdee    movies/howseer.wbm
//   pstee    data/MrtGhost.bif
//   pst      VAR.VAR and BEAST.INI in the game directory
//   iwd2     SUBRACES.2DA
//   iwd      EXPTABLE.2DA and MUSIC.2DA, no KITLIST.2DA; how and totlm also
//            TRACKING.2DA (the two expansions are not told apart)
//   bgt      a BG2 game with AR7200.ARE
//   tutu     a BG2 game with FW0100.ARE (also tutu_totsc)
//   tob      a BG2 game (KITLIST.2DA and SONGLIST.2DA) with 25STWEAP.2DA
//   bg2/soa  a BG2 game without it
//   bg1      any other game (also totsc: the two are not told apart)
//
// ca and iwd_in_bg2 are accepted names with no marker: they match no game.

#include "install/game_names.h"

#include <set>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace korvo::install {

namespace {

bool has_resource(resources::GameContext& game, const std::string& file) {
  auto [name, ext] = base::split_ext(file);
  try {
    return resources::find_resource(game, true, name, ext).has_value();
  } catch (...) {
    return false;
  }
}

bool has_file(const resources::GameContext& game, const std::string& path) {
  return base::is_regular_file(game.game_path + "/" + path);
}

struct GameNames {
  std::set<std::string> is;        // GAME_IS
  std::set<std::string> engine;    // ENGINE_IS
  std::set<std::string> includes;  // GAME_INCLUDES
};

GameNames names_of(resources::GameContext& game) {
  GameNames n;
  if (resources::is_null_game(game)) return n;
  auto set = [](std::set<std::string>& s, std::initializer_list<const char*> names) {
    for (const char* name : names) s.insert(name);
  };
  if (has_file(game, "override/EET.flag") || has_file(game, "data/eetTU00.bif")) {
    set(n.is, {"eet"});
    set(n.engine, {"eet"});
    set(n.includes, {"bg1", "totsc", "sod", "soa", "tob"});
  } else if (has_file(game, "movies/pocketzz.wbm")) {
    set(n.is, {"bg2ee"});
    set(n.engine, {"bg2ee"});
    set(n.includes, {"soa", "tob"});
  } else if (has_file(game, "movies/bgenter.wbm") || has_file(game, "movies/sodcin01.wbm")) {
    set(n.is, {"bgee"});
    set(n.engine, {"bgee"});
    set(n.includes, {"bg1", "totsc"});
    if (has_file(game, "movies/sodcin01.wbm")) {
      set(n.is, {"sod"});
      set(n.includes, {"sod"});
    }
  } else if (has_file(game, "movies/howseer.wbm")) {
    set(n.is, {"iwdee"});
    set(n.engine, {"iwdee"});
    set(n.includes, {"iwd", "how", "totlm"});
  } else if (has_file(game, "data/MrtGhost.bif")) {
    set(n.is, {"pstee"});
    set(n.engine, {"pstee"});
    set(n.includes, {"pst"});
  } else if (has_file(game, "VAR.VAR") && has_file(game, "BEAST.INI")) {
    set(n.is, {"pst"});
    set(n.engine, {"pst"});
    set(n.includes, {"pst"});
  } else if (has_resource(game, "SUBRACES.2DA")) {
    set(n.is, {"iwd2"});
    set(n.engine, {"iwd2"});
    set(n.includes, {"iwd2"});
  } else if (has_resource(game, "EXPTABLE.2DA") && has_resource(game, "MUSIC.2DA") &&
             !has_resource(game, "KITLIST.2DA")) {
    set(n.engine, {"iwd", "how", "totlm"});
    set(n.includes, {"iwd"});
    if (has_resource(game, "TRACKING.2DA")) {
      set(n.is, {"how", "totlm"});
      set(n.includes, {"how", "totlm"});
    } else {
      set(n.is, {"iwd"});
    }
  } else if (has_resource(game, "KITLIST.2DA") && has_resource(game, "SONGLIST.2DA")) {
    bool tob = has_resource(game, "25STWEAP.2DA");
    set(n.engine, {"bg2", "soa"});
    if (tob) set(n.engine, {"tob"});
    set(n.includes, {"soa"});
    if (tob) set(n.includes, {"tob"});
    if (has_resource(game, "AR7200.ARE")) {
      set(n.is, {"bgt"});
      set(n.includes, {"bg1", "totsc"});
    } else if (has_resource(game, "FW0100.ARE")) {
      set(n.is, {"tutu", "tutu_totsc"});
      set(n.includes, {"bg1", "totsc"});
    } else if (tob) {
      set(n.is, {"tob"});
    } else {
      set(n.is, {"bg2", "soa"});
    }
  } else {
    set(n.is, {"bg1", "totsc"});
    set(n.engine, {"bg1", "totsc"});
    set(n.includes, {"bg1", "totsc"});
  }
  return n;
}

std::vector<std::string> words_of(std::string_view names) {
  std::vector<std::string> words;
  std::string word;
  for (char c : names) {
    if (c == ' ' || c == '\t' || c == '|' || c == '\r' || c == '\n') {
      if (!word.empty()) words.push_back(base::to_lower(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(base::to_lower(word));
  return words;
}

}  // namespace

bool game_is(resources::GameContext& game, std::string_view names, bool engine) {
  GameNames n = names_of(game);
  const std::set<std::string>& known = engine ? n.engine : n.is;
  for (const std::string& word : words_of(names))
    if (known.count(word)) return true;
  return false;
}

bool game_includes(resources::GameContext& game, std::string_view names) {
  GameNames n = names_of(game);
  for (const std::string& word : words_of(names))
    if (n.includes.count(word)) return true;
  return false;
}

}  // namespace korvo::install
