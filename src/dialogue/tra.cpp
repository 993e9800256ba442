// Translation tables, the queue of strings to add, forced strings and the
// readable form of dialogue strings.

#include "dialogue/tra.h"

#include <unordered_set>

#include "base/batch.h"
#include "base/timings.h"
#include "base/text.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "resources/tlk.h"

namespace korvo::dialogue {

namespace {

// One key for all four fields; each is length-prefixed so that no two
// different strings share a key.
std::string queue_key(const LocalString& s) {
  std::string key;
  for (const std::string* field : {&s.male_text, &s.male_sound, &s.female_text, &s.female_sound}) {
    key += base::format("%zu:", field->size());
    key += *field;
  }
  return key;
}

// The translation of `number` with every further `@` reference followed, so
// the result is a StrRef or a LocalString. A missing number is reported; a
// chain that comes back to a number already seen fails instead of looping.
DialogueString translation_of(std::int32_t number) {
  const auto& table = tra_state().stack.back();
  std::unordered_set<std::int32_t> seen;
  std::int32_t n = number;
  for (;;) {
    if (!seen.insert(n).second) {
      base::log_and_print("ERROR: translation @%d leads back to @%d\n", number, n);
      base::failf("translation @%d leads back to @%d", number, n);
    }
    auto it = table.find(n);
    if (it == table.end()) {
      base::log_and_print("ERROR: No translation provided for @%d\n", n);
      base::failf("No translation provided for @%d", n);
    }
    if (const TraRef* next = std::get_if<TraRef>(&it->second)) {
      n = next->number;
      continue;
    }
    return it->second;
  }
}

StrRef resolve_local(GameContext& game, const LocalString& s) {
  // The queue is the run's: a batch item adds to it in its turn.
  base::require_turn();
  return base::time("find local string", [&]() -> StrRef {
    if (std::optional<std::int32_t> found =
            resources::find_string_indexed(s, game.dialog, game.dialogf, game.dialog_index)) {
      return StrRef{*found};
    }
    return base::time("strings to add", [&]() -> StrRef {
      TraState& st = tra_state();
      std::string key = queue_key(s);
      auto it = st.queued.find(key);
      if (it != st.queued.end()) return StrRef{st.queue[it->second].second};
      std::int32_t strref = st.next_strref++;
      st.queued.emplace(std::move(key), st.queue.size());
      st.queue.emplace_back(s, strref);
      return StrRef{strref};
    });
  });
}

// Entry `strref` of a table must exist before a forced string can change it.
resources::TlkEntry& forced_entry(resources::TlkTable& table, std::int32_t strref,
                                  const char* which) {
  if (strref < 0 || static_cast<std::size_t>(strref) >= table.size()) {
    base::failf("cannot set string !%d: out of range 0-%zu of %s", strref, table.size(), which);
  }
  return table[static_cast<std::size_t>(strref)];
}

}  // namespace

TraState& tra_state() {
  static TraState state;
  return state;
}

void reset_tra_state() { tra_state() = TraState{}; }

void set_current_game(GameContext* game) { tra_state().current_game = game; }
void set_next_strref(std::int32_t strref) { tra_state().next_strref = strref; }

void add_translations(const TraEntries& entries) {
  auto& table = tra_state().stack.back();
  for (const auto& [number, text] : entries) table.insert_or_assign(number, text);
}

void push_translations() { tra_state().stack.emplace_back(); }

void push_copy_of_translations() {
  auto& stack = tra_state().stack;
  stack.push_back(stack.back());
}

void pop_translations() {
  auto& stack = tra_state().stack;
  if (stack.size() > 1) stack.pop_back();
}

StrRef resolve(GameContext& game, const DialogueString& text) {
  const DialogueString* s = &text;
  DialogueString translated;
  if (const TraRef* t = std::get_if<TraRef>(s)) {
    translated = translation_of(t->number);
    s = &translated;
  }
  if (const StrRef* r = std::get_if<StrRef>(s)) return *r;
  return resolve_local(game, std::get<LocalString>(*s));
}

std::optional<DialogueString> resolve_optional(GameContext& game,
                                               const std::optional<DialogueString>& text) {
  if (!text) return std::nullopt;
  return resolve(game, *text);
}

DialogueString resolve_if_game(const DialogueString& text) {
  GameContext* game = tra_state().current_game;
  if (!game) return text;
  return resolve(*game, text);
}

std::string display(GameContext& game, const DialogueString& text) {
  const DialogueString* s = &text;
  DialogueString translated;
  if (const TraRef* t = std::get_if<TraRef>(s)) {
    translated = translation_of(t->number);
    s = &translated;
  }
  if (const StrRef* r = std::get_if<StrRef>(s)) return resources::pretty_string(game.dialog, r->value);
  return std::get<LocalString>(*s).male_text;
}

void set_forced_string(std::int32_t strref, const DialogueString& text) {
  // The loaded tables are the run's: a batch item changes them in its turn.
  base::require_turn();
  GameContext* game = tra_state().current_game;
  if (!game) base::fail("cannot set strings at this point: no game loaded");
  game->dialog_modified = true;
  game->dialogf_modified = true;
  const DialogueString* s = &text;
  DialogueString translated;
  if (const TraRef* t = std::get_if<TraRef>(s)) {
    translated = translation_of(t->number);
    s = &translated;
  }
  if (const LocalString* ls = std::get_if<LocalString>(s)) {
    resources::TlkEntry& male = forced_entry(game->dialog, strref, "DIALOG.TLK");
    resources::TlkEntry* female =
        game->dialogf ? &forced_entry(*game->dialogf, strref, "DIALOGF.TLK") : nullptr;
    male.text = ls->male_text;
    male.sound = ls->male_sound;
    if (female) {
      female->text = ls->female_text;
      female->sound = ls->female_sound;
    }
    return;
  }
  std::int32_t from = std::get<StrRef>(*s).value;
  // Copy first: the source and the target may be the same entry.
  resources::TlkEntry male_copy = forced_entry(game->dialog, from, "DIALOG.TLK");
  resources::TlkEntry& male = forced_entry(game->dialog, strref, "DIALOG.TLK");
  if (game->dialogf) {
    resources::TlkEntry female_copy = forced_entry(*game->dialogf, from, "DIALOGF.TLK");
    forced_entry(*game->dialogf, strref, "DIALOGF.TLK") = std::move(female_copy);
  }
  male = std::move(male_copy);
}

void list_known_translations(GameContext& game, std::FILE* channel) {
  for (const auto& [number, text] : tra_state().stack.back()) {
    DialogueString value = text;
    if (std::holds_alternative<TraRef>(value)) value = translation_of(std::get<TraRef>(value).number);
    std::optional<std::int32_t> strref;
    if (const StrRef* r = std::get_if<StrRef>(&value)) {
      strref = r->value;
    } else {
      // A literal text names an existing entry only when it is found; looking
      // it up must not queue it for appending.
      strref = resources::find_string_indexed(std::get<LocalString>(value), game.dialog, game.dialogf,
                                              game.dialog_index);
    }
    if (strref && *strref >= 0 && static_cast<std::size_t>(*strref) < game.dialog.size()) {
      std::fputs(base::format("@%d is #%d\n", number, *strref).c_str(), channel);
    }
  }
  std::fflush(channel);
}

resources::PendingStrings take_queued_strings() {
  TraState& st = tra_state();
  resources::PendingStrings out = std::move(st.queue);
  st.queue.clear();
  st.queued.clear();
  return out;
}

std::size_t queued_count() { return tra_state().queue.size(); }

void drop_queued_after(std::size_t count) {
  TraState& st = tra_state();
  if (count >= st.queue.size()) return;
  st.next_strref = st.queue[count].second;
  for (std::size_t i = count; i < st.queue.size(); ++i) st.queued.erase(queue_key(st.queue[i].first));
  st.queue.resize(count);
}

void load_tra_file(const std::string& path,
                   const std::function<TraEntries(const std::string&)>& parse) {
  if (base::file_size(path) <= 0) return;
  TraEntries entries = parse(path);
  base::log_or_print("[%s] has %d translation strings\n", path.c_str(),
                     static_cast<int>(entries.size()));
  add_translations(entries);
}

StrRef resolve_appended_text(GameContext& game, const std::string& text) {
  return resolve(game, LocalString{text, "", text, ""});
}

}  // namespace korvo::dialogue
