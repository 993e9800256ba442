// BCS back to BAF text, names and objects written through the IDS tables,
// with comments naming the creatures, items, spells and strings mentioned.

#include "script/baf_emitter.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "base/batch.h"
#include "base/binary_fields.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/parse_context.h"
#include "resources/game.h"
#include "resources/tlk.h"
#include "script/baf_compiler.h"
#include "script/ids.h"

namespace korvo::script {

namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

void append_number(std::string& out, std::int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}


// The arguments an element can supply, taken by kind in this order.
struct EmitPool {
  std::int32_t integers[3] = {0, 0, 0};
  std::size_t integer_count = 0, next_integer = 0;
  const std::string* strings[4] = {nullptr, nullptr, nullptr, nullptr};
  std::size_t string_count = 0, next_string = 0;
  const BcsObject* objects[2] = {nullptr, nullptr};
  std::size_t object_count = 0, next_object = 0;
  const BcsPoint* point = nullptr;
  // The halves of the joined variables.
  std::string area, name, area2, name2;
};

// What an emission needs to know of each trigger and action entry, worked
// out once per entry: the number of its string parameters, whether it joins
// a variable's two strings, which comment follows it, and its parameters in
// a compact form: their kinds, and the tables integers name (fetched when
// first written), read for every element written without going through the
// entry's own parameter list.
enum class Comment : std::uint8_t { none, dead, item, spell, creature, string };
struct ParamFacts {
  IdsArgKind kind = IdsArgKind::object;
  bool names_table = false;  // an integer written through the table it names
  const IdsTable* table = nullptr;
};
struct EntryFacts {
  bool known = false;
  VariableJoin join;
  int strings = 0;
  Comment comment = Comment::none;
  std::vector<ParamFacts> params;
};

// The tables an emission fetched and what it worked out of their entries:
// an emission's own, or those the emissions of a batch thread hand on to
// each other (see KeptTables).
struct EmitTables {
  const IdsTable* object_table = nullptr;
  const IdsTable* specifier_tables[kMaxSpecifiers] = {};
  const IdsTable* trigger_table = nullptr;
  const IdsTable* action_table = nullptr;
  TextMap<const IdsTable*> argument_tables;
  std::vector<EntryFacts> trigger_facts, action_facts;
};

struct Emitter {
  resources::GameContext& game;
  std::string& out;
  EmitTables own_tables;
  EmitTables* kept = &own_tables;
  // The layout of the run's game: which specifiers a bracket shows, and
  // whether triggers have a point.
  BcsLayout layout = run_layout();
  // Triggers of the Enhanced Editions and IWD2 use their third integer.
  bool trigger_integer3 = resources::run_variant() == resources::GameVariant::ee ||
                          resources::run_variant() == resources::GameVariant::iwd2;
  // Comments already looked up, by extension and name (as written, which
  // needs no upper-casing, and upper-cased): a script names the same
  // creatures and items again and again. The emission's own tables, or
  // those a batch of scripts shares on this thread.
  BafCommentTables own_comments;
  BafCommentTables* comment_tables = &own_comments;
  Emitter(resources::GameContext& g, std::string& o) : game(g), out(o) {}

  const IdsTable& table(const IdsTable*& slot, const char* name) {
    if (!slot) slot = &get_ids(game, name);
    return *slot;
  }

  const IdsTable& argument_table(const std::string& ids_file) {
    auto found = kept->argument_tables.find(ids_file);
    if (found != kept->argument_tables.end()) return *found->second;
    const IdsTable& t = get_ids(game, base::to_upper(ids_file));
    kept->argument_tables.emplace(ids_file, &t);
    return t;
  }

  const IdsTable& objects() { return table(kept->object_table, "OBJECT"); }

  // Symbol name of `value` in `table`, or the number.
  static void append_symbol(std::string& text, const IdsTable& table, std::int32_t value) {
    if (const IdsEntry* e = find_by_value(table, value)) text.append(e->name);
    else append_number(text, value);
  }

  void object_text(std::string& text, const BcsObject& o) {
    object_selector_text(text, o);
    // A rectangle follows the object it limits, shown only when there is one.
    if (o.rect != BcsRect{}) {
      text.push_back('[');
      append_number(text, o.rect.left);
      text.push_back('.');
      append_number(text, o.rect.top);
      text.push_back('.');
      append_number(text, o.rect.right);
      text.push_back('.');
      append_number(text, o.rect.bottom);
      text.push_back(']');
    }
  }

  void object_selector_text(std::string& text, const BcsObject& o) {
    if (!o.name.empty()) {
      text.push_back('"');
      text.append(o.name);
      text.push_back('"');
      return;
    }
    // Identifiers from the fifth down to the first, each nested inside the
    // one before; any specifiers go innermost, so that the text compiles back
    // to the same object.
    const std::int32_t identifiers[5] = {o.identifier5, o.identifier4, o.identifier3,
                                         o.identifier2, o.identifier1};
    int open = 0;
    for (std::int32_t id : identifiers) {
      if (id == 0) continue;
      if (open > 0) text.push_back('(');
      append_symbol(text, objects(), id);
      ++open;
    }
    const SpecifierSlots slots = specifier_slots(layout);
    std::int32_t specifiers[kMaxSpecifiers] = {};
    for (std::size_t k = 0; k < slots.count; ++k) specifiers[k] = o.*slots.slots[k].field;
    int last = -1;
    for (std::size_t k = 0; k < slots.count; ++k)
      if (specifiers[k] != 0) last = static_cast<int>(k);
    if (last < 0) {
      if (open == 0) text.append("[ANYONE]");
    } else {
      text.append(open > 0 ? "([" : "[");
      for (int k = 0; k <= last; ++k) {
        if (k > 0) text.push_back('.');
        const SpecifierSlot& slot = slots.slots[k];
        if (specifiers[k] == 0) {
          text.push_back('0');
        } else if (!slot.ids) {
          append_number(text, specifiers[k]);
        } else if (slot.field == &BcsObject::subrace) {
          // SUBRACE.IDS names each subrace with its race in the high half.
          const std::int32_t value = specifiers[k] | static_cast<std::int32_t>(static_cast<std::uint32_t>(o.race) << 16);
          const IdsEntry* e = find_by_value(table(kept->specifier_tables[k], slot.ids), value);
          if (e) text.append(e->name);
          else append_number(text, specifiers[k]);
        } else {
          append_symbol(text, table(kept->specifier_tables[k], slot.ids), specifiers[k]);
        }
      }
      text.append(open > 0 ? "])" : "]");
    }
    for (int i = 1; i < open; ++i) text.push_back(')');
  }

  // The entry named for `value`: of all entries with it, last in the file
  // first, the first whose string parameters fit the element's strings.
  static Comment comment_of(std::string_view n, bool is_trigger) {
    if (is_trigger) {
      if (n == "Dead") return Comment::dead;
      if (n == "HasItem" || n == "PartyHasItem") return Comment::item;
      return Comment::none;
    }
    if (one_of(n, {"AddSpecialAbility", "ApplySpellRES", "ForceSpellRES", "ReallyForceSpellRES",
                   "SpellRES"}))
      return Comment::spell;
    if (one_of(n, {"CreateCreature", "CreateCreatureObject", "CreateCreatureObjectDoor",
                   "CreateCreatureObjectOffScreen", "CreateCreatureOffScreen"}))
      return Comment::creature;
    if (one_of(n, {"CreateItem", "DestroyItem", "GiveItem", "GiveItemCreate", "UseItem"}))
      return Comment::item;
    if (one_of(n, {"DisplayString", "DisplayStringHead", "DisplayStringNoName"}))
      return Comment::string;
    return Comment::none;
  }

  EntryFacts& facts(std::vector<EntryFacts>& list, const IdsTable& t, const IdsEntry& e,
                    bool is_trigger) {
    if (list.size() != t.entries.size()) list.assign(t.entries.size(), EntryFacts{});
    EntryFacts& f = list[static_cast<std::size_t>(&e - t.entries.data())];
    if (!f.known) {
      f.known = true;
      for (const IdsArg& a : e.args)
        if (a.kind == IdsArgKind::string) ++f.strings;
      f.join = variable_join(e.name, resources::run_variant(), f.strings);
      f.comment = comment_of(e.name, is_trigger);
      f.params.resize(e.args.size());
      for (std::size_t i = 0; i < e.args.size(); ++i)
        f.params[i] = ParamFacts{e.args[i].kind, !e.args[i].ids_file.empty(), nullptr};
    }
    return f;
  }

  const IdsEntry& choose(const IdsTable*& slot, const char* ids, std::int32_t value,
                         const std::string& s1, const std::string& s2) {
    const IdsTable& t = table(slot, ids);
    if (value >= 0 && static_cast<std::size_t>(value) < t.dense.size()) {
      // One entry with the value: it is the one, whatever the strings.
      const std::int32_t at = t.dense[static_cast<std::size_t>(value)];
      if (at >= 0) return t.entries[static_cast<std::size_t>(at)];
      if (at == IdsTable::kNoEntry) base::failf("%ld not found in %s.IDS", static_cast<long>(value), ids);
    }
    auto found = t.by_value.find(value);
    if (found == t.by_value.end())
      base::failf("%ld not found in %s.IDS", static_cast<long>(value), ids);
    const std::vector<std::size_t>& positions = found->second;
    const bool is_trigger = &slot == &kept->trigger_table;
    std::vector<EntryFacts>& list = is_trigger ? kept->trigger_facts : kept->action_facts;
    for (auto i = positions.rbegin(); i != positions.rend(); ++i) {
      const IdsEntry& e = t.entries[*i];
      int strings = facts(list, t, e, is_trigger).strings;
      bool fits = strings == 0   ? s1.empty() && s2.empty()
                  : strings == 1 ? !s1.empty()
                                 : !s1.empty() && !s2.empty();
      if (fits) return e;
    }
    return t.entries[positions.back()];
  }

  // A stored variable split into its name and area: the six-character area
  // and the rest (all of a shorter string is the area), or the two sides of
  // the first ":" after the start (no such colon: no area).
  static void split_variable(const std::string& stored, bool colon, std::string& name, std::string& area) {
    if (colon) {
      const std::size_t at = stored.find(':');
      if (at == std::string::npos || at == 0) {
        area.clear();
        name = stored;
      } else {
        area = stored.substr(0, at);
        name = stored.substr(at + 1);
      }
    } else if (stored.size() < 6) {
      area = stored;
    } else {
      area = stored.substr(0, 6);
      name = stored.substr(6);
    }
  }

  void set_strings(EmitPool& pool, const VariableJoin& join, const std::string& s1, const std::string& s2) {
    if (join.pairs == 0) {
      pool.strings[0] = &s1;
      pool.strings[1] = &s2;
      pool.string_count = 2;
      return;
    }
    split_variable(s1, join.colon, pool.name, pool.area);
    pool.strings[0] = &pool.name;
    pool.strings[1] = &pool.area;
    if (join.pairs == 2) {
      split_variable(s2, join.colon, pool.name2, pool.area2);
      pool.strings[2] = &pool.name2;
      pool.strings[3] = &pool.area2;
      pool.string_count = 4;
    } else {
      pool.strings[2] = &s2;
      pool.string_count = 3;
    }
  }

  [[noreturn]] static void missing(const IdsEntry& entry, const IdsArg& param) {
    base::failf("cannot write [%s]: it has no %s for its \"%s\" parameter", entry.name.c_str(),
                ids_kind_name(param.kind), param.name.c_str());
  }

  void call_text(std::string& text, const IdsEntry& entry, EntryFacts& facts, EmitPool& pool) {
    text.append(entry.name);
    text.push_back('(');
    for (std::size_t i = 0; i < facts.params.size(); ++i) {
      ParamFacts& param = facts.params[i];
      if (i > 0) text.push_back(',');
      switch (param.kind) {
        case IdsArgKind::integer: {
          if (pool.next_integer >= pool.integer_count) missing(entry, entry.args[i]);
          std::int32_t v = pool.integers[pool.next_integer++];
          if (!param.names_table) {
            append_number(text, v);
          } else {
            if (!param.table) param.table = &argument_table(entry.args[i].ids_file);
            append_symbol(text, *param.table, v);
          }
          break;
        }
        case IdsArgKind::string:
          if (pool.next_string >= pool.string_count) missing(entry, entry.args[i]);
          text.push_back('"');
          text.append(*pool.strings[pool.next_string++]);
          text.push_back('"');
          break;
        case IdsArgKind::point:
          if (!pool.point) missing(entry, entry.args[i]);
          text.push_back('[');
          append_number(text, pool.point->x);
          text.push_back('.');
          append_number(text, pool.point->y);
          text.push_back(']');
          pool.point = nullptr;
          break;
        case IdsArgKind::object:
          if (pool.next_object >= pool.object_count) missing(entry, entry.args[i]);
          object_text(text, *pool.objects[pool.next_object++]);
          break;
        case IdsArgKind::action: missing(entry, entry.args[i]);
      }
    }
    text.push_back(')');
  }

  // The in-game name of resource NAME.EXT: the strref at `offset` in it, or
  // the name itself when the resource cannot be read or is too short.
  const std::string& resource_comment(const std::string& name, const char* ext,
                                      std::size_t offset) {
    // A script string is looked up as a resource name only: a path would read
    // an arbitrary file.
    if (resources::has_directory_part(name)) return name;
    // First by the name as written, a key built without allocating when it
    // is short (as resource names are); then by the upper-case name.
    char small[64];
    std::string large;
    std::string_view written;
    const std::size_t ext_size = std::strlen(ext);
    if (ext_size + name.size() <= sizeof small) {
      std::memcpy(small, ext, ext_size);
      std::memcpy(small + ext_size, name.data(), name.size());
      written = std::string_view(small, ext_size + name.size());
    } else {
      large = std::string(ext) + name;
      written = large;
    }
    TextMap<std::string>& as_written = comment_tables->as_written;
    auto seen = as_written.find(written);
    if (seen != as_written.end()) return seen->second;
    const std::string& comment = upper_case_comment(name, ext, offset);
    return as_written.emplace(std::string(written), comment).first->second;
  }

  const std::string& upper_case_comment(const std::string& name, const char* ext,
                                        std::size_t offset) {
    TextMap<std::string>& comments = comment_tables->by_upper_name;
    std::string key = std::string(ext) + base::to_upper(name);
    auto known = comments.find(key);
    if (known != comments.end()) return known->second;
    std::string comment = name;
    resources::quiet_next_miss() = true;
    try {
      // A miss is no failure here: most names a script holds are no resource.
      std::optional<resources::LoadedResource> res =
          resources::find_resource(game, true, base::to_upper(name), ext);
      if (res && base::in_bounds(res->bytes.size(), offset, 4))
        comment = resources::one_line_string(game.dialog, base::read_i32(res->bytes, offset));
    } catch (const base::Failure&) {
    }
    resources::quiet_next_miss() = false;
    // A lookup that needs the calling thread (an archive to open) leaves
    // no answer to keep: the script is done again in its turn.
    if (base::turn_required()) base::require_turn();
    return comments.emplace(std::move(key), std::move(comment)).first->second;
  }

  void append_comment(const std::string& comment) {
    out.append("  // ");
    out.append(comment);
  }

  // Writes one trigger line; returns the entry whose name it used.
  const IdsEntry& trigger(const BcsTrigger& t, int indent) {
    const IdsEntry& entry = choose(kept->trigger_table, "TRIGGER", t.id, t.string1, t.string2);
    EntryFacts& f = facts(kept->trigger_facts, *kept->trigger_table, entry, true);
    EmitPool pool;
    pool.integers[0] = t.integer1;
    pool.integers[1] = t.integer2;
    pool.integers[2] = t.integer3;
    pool.integer_count = trigger_integer3 ? 3 : 2;
    set_strings(pool, f.join, t.string1, t.string2);
    pool.objects[0] = &t.object;
    pool.object_count = 1;
    if (layout == BcsLayout::pst) pool.point = &t.point;
    out.append(static_cast<std::size_t>(indent), ' ');
    if (t.negated) out.push_back('!');
    call_text(out, entry, f, pool);
    if (f.comment == Comment::dead) append_comment(resource_comment(t.string1, "CRE", 12));
    else if (f.comment == Comment::item) append_comment(resource_comment(t.string1, "ITM", 12));
    else if (!t.object.name.empty())
      append_comment(resource_comment(t.object.name, "CRE", 12));
    out.push_back('\n');
    return entry;
  }

  void action(const BcsAction& a) {
    const IdsEntry& entry = choose(kept->action_table, "ACTION", a.id, a.string1, a.string2);
    EntryFacts& f = facts(kept->action_facts, *kept->action_table, entry, false);
    EmitPool pool;
    pool.objects[0] = &a.object2;
    pool.objects[1] = &a.object3;
    pool.object_count = 2;
    pool.integers[0] = a.integer1;
    pool.integers[1] = a.integer2;
    pool.integers[2] = a.integer3;
    pool.integer_count = 3;
    pool.point = &a.point;
    set_strings(pool, f.join, a.string1, a.string2);
    out.append("    ");
    if (!object_is_empty(a.actor)) {
      out.append("ActionOverride(");
      object_text(out, a.actor);
      out.push_back(',');
      call_text(out, entry, f, pool);
      out.push_back(')');
    } else {
      call_text(out, entry, f, pool);
    }
    switch (f.comment) {
      case Comment::spell: append_comment(resource_comment(a.string1, "SPL", 8)); break;
      case Comment::creature: append_comment(resource_comment(a.string1, "CRE", 12)); break;
      case Comment::item: append_comment(resource_comment(a.string1, "ITM", 12)); break;
      case Comment::string:
        append_comment(resources::one_line_string(game.dialog, a.integer1));
        break;
      default: break;
    }
    out.push_back('\n');
  }

  void block(const BcsBlock& b) {
    out.append("IF\n");
    // Triggers after OR(n) are indented further, n of them.
    std::int64_t or_remaining = 0;
    for (const BcsTrigger& t : b.triggers) {
      int indent = 4;
      if (or_remaining > 0) {
        indent = 6;
        --or_remaining;
      }
      if (trigger(t, indent).name == "OR") or_remaining = t.integer1;
    }
    out.append("THEN\n");
    for (const BcsResponse& r : b.responses) {
      out.append("  RESPONSE #");
      append_number(out, r.weight);
      out.push_back('\n');
      for (const BcsAction& a : r.actions) action(a);
    }
    out.append("END\n\n");
  }
};

// The tables the emissions of a batch thread hand on to each other, kept
// while the game, its variant and the IDS cache stay as they are (a script
// names the same tables and entries as the one before: fetching them and
// working out their entries anew for each file cost more than emitting a
// small script).
struct KeptTables {
  EmitTables tables;
  const resources::GameContext* game = nullptr;
  std::uint64_t generation = 0;
  resources::GameVariant variant = resources::GameVariant::bg2;
  bool busy = false;  // an emission inside an emission keeps its own
};

thread_local KeptTables t_kept_tables;

// Lends the thread's kept tables to `emitter` for as long as it lives.
struct KeptTablesLoan {
  KeptTables* lent = nullptr;
  explicit KeptTablesLoan(Emitter& emitter) {
    KeptTables& k = t_kept_tables;
    if (k.busy) return;
    const resources::GameVariant variant = resources::run_variant();
    if (k.game != &emitter.game || k.generation != ids_cache().generation || k.variant != variant) {
      k.tables = EmitTables{};
      k.game = &emitter.game;
      k.generation = ids_cache().generation;
      k.variant = variant;
    }
    k.busy = true;
    lent = &k;
    emitter.kept = &k.tables;
  }
  ~KeptTablesLoan() {
    if (lent) lent->busy = false;
  }
  KeptTablesLoan(const KeptTablesLoan&) = delete;
  KeptTablesLoan& operator=(const KeptTablesLoan&) = delete;
};

}  // namespace

void emit_baf(resources::GameContext& game, std::string& out, const BcsScript& script) {
  Emitter emitter(game, out);
  for (const BcsBlock& b : script.blocks) emitter.block(b);
}

std::string baf_text(resources::GameContext& game, const BcsScript& script) {
  std::string out;
  out.reserve(script.blocks.size() * 160 + 8);
  emit_baf(game, out, script);
  return out;
}

std::string baf_output_path(const std::string& path, const std::string& out_dir) {
  return out_dir + "/" + base::split_ext(base::last_component(path)).first + ".baf";
}

void save_baf(resources::GameContext& game, const std::string& out_path, const BcsScript& script) {
  base::OutputFile out = base::open_plain(out_path);
  // Written in pieces; a failed emission leaves the old file (or none), as
  // the output replaces its target only when committed.
  std::string buffer;
  Emitter emitter(game, buffer);
  for (const BcsBlock& b : script.blocks) {
    emitter.block(b);
    if (buffer.size() >= (1 << 16)) {
      base::write_bytes(out, buffer);
      buffer.clear();
    }
  }
  base::write_bytes(out, buffer);
  base::commit(out);
}

BafCommentCache::BafCommentCache(unsigned slot_count) {
  slots.resize(slot_count == 0 ? 1 : slot_count);
}

BafCommentTables* BafCommentCache::tables() {
  // Each thread touches its own slot only; a batch of more threads than
  // foreseen keeps the comments of each script to itself.
  const unsigned slot = base::batch_slot();
  if (slot >= slots.size()) return nullptr;
  if (!slots[slot]) slots[slot] = std::make_unique<BafCommentTables>();
  return slots[slot].get();
}

std::optional<std::string> emit_baf_from_bcs(resources::GameContext& game, std::string_view bcs_text,
                                             const std::function<void(std::string_view)>& sink,
                                             BafCommentCache* cache) {
  std::string buffer;
  Emitter emitter(game, buffer);
  KeptTablesLoan loan(emitter);
  if (BafCommentTables* shared = cache ? cache->tables() : nullptr) emitter.comment_tables = shared;
  std::optional<std::string> failure;
  parse_bcs_blocks(bcs_text, [&](const BcsBlock& b) {
    if (failure) return;
    base::hold_messages(true);
    try {
      emitter.block(b);
      if (buffer.size() >= (1 << 16)) {
        sink(buffer);
        buffer.clear();
      }
    } catch (...) {
      failure = base::current_error_text();
    }
    base::hold_messages(false);
  });
  if (!failure) {
    base::hold_messages(true);
    try {
      sink(buffer);
    } catch (...) {
      failure = base::current_error_text();
    }
    base::hold_messages(false);
  }
  return failure;
}

void save_baf_from_bcs(resources::GameContext& game, const std::string& out_path,
                       std::string_view bcs_text, const std::string& file_name) {
  base::OutputFile out = base::open_plain(out_path);
  std::optional<std::string> failure;
  {
    base::ContextGuard guard(file_name);
    try {
      failure = emit_baf_from_bcs(game, bcs_text,
                                  [&](std::string_view piece) { base::write_bytes(out, piece); });
    } catch (...) {
      base::take_held_messages();
      throw;
    }
  }
  base::write_held_messages(base::take_held_messages());
  if (failure) base::fail(*failure);
  base::commit(out);
}

}  // namespace korvo::script
