// Telling games apart for GAME_IS, ENGINE_IS and GAME_INCLUDES.
//
// The family is the game's variant (bg1, bg2, ee, iwd, iwd2, pst, told
// when the game directory is loaded); within a family the games are told
// apart by marker resources (through the override directory and the KEY)
// and marker files of the game directory:
//
//   variant  name     markers
//   ee       eet      override/EET.flag or data/eetTU00.bif
//            bg2ee    movies/pocketzz.wbm
//            iwdee    movies/howseer.wbm
//            pstee    data/MrtGhost.bif
//            bgee     any other EE game; with movies/sodcin01.wbm also sod
//   iwd      how and totlm with TRACKING.2DA (the two are not told apart),
//            else iwd
//   bg2      bgt      AR7200.ARE
//            tutu     FW0100.ARE (also tutu_totsc)
//            tob      25STWEAP.2DA
//            bg2/soa  none of these
//   bg1      bg1 and totsc (not told apart); pst and iwd2 are their own
//
// ENGINE_IS asks for the family (a BG2 game with a conversion is bg2 and
// soa, and tob with its marker); GAME_INCLUDES for the content.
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
  // The family comes from the game's variant; the markers tell the games
  // and the conversions of one family apart.
  switch (game.variant) {
    case resources::GameVariant::ee:
      if (has_file(game, "override/EET.flag") || has_file(game, "data/eetTU00.bif")) {
        set(n.is, {"eet"});
        set(n.includes, {"bg1", "totsc", "sod", "soa", "tob"});
      } else if (has_file(game, "movies/pocketzz.wbm")) {
        set(n.is, {"bg2ee"});
        set(n.includes, {"soa", "tob"});
      } else if (has_file(game, "movies/howseer.wbm")) {
        set(n.is, {"iwdee"});
        set(n.includes, {"iwd", "how", "totlm"});
      } else if (has_file(game, "data/MrtGhost.bif")) {
        set(n.is, {"pstee"});
        set(n.includes, {"pst"});
      } else {
        set(n.is, {"bgee"});
        set(n.includes, {"bg1", "totsc"});
        if (has_file(game, "movies/sodcin01.wbm")) {
          set(n.is, {"sod"});
          set(n.includes, {"sod"});
        }
      }
      n.engine = n.is;
      break;
    case resources::GameVariant::pst:
      set(n.is, {"pst"});
      set(n.engine, {"pst"});
      set(n.includes, {"pst"});
      break;
    case resources::GameVariant::iwd2:
      set(n.is, {"iwd2"});
      set(n.engine, {"iwd2"});
      set(n.includes, {"iwd2"});
      break;
    case resources::GameVariant::iwd:
      set(n.engine, {"iwd", "how", "totlm"});
      set(n.includes, {"iwd"});
      if (has_resource(game, "TRACKING.2DA")) {
        set(n.is, {"how", "totlm"});
        set(n.includes, {"how", "totlm"});
      } else {
        set(n.is, {"iwd"});
      }
      break;
    case resources::GameVariant::bg1:
      set(n.is, {"bg1", "totsc"});
      set(n.engine, {"bg1", "totsc"});
      set(n.includes, {"bg1", "totsc"});
      break;
    case resources::GameVariant::bg2: {
      const bool tob = has_resource(game, "25STWEAP.2DA");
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
      break;
    }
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
