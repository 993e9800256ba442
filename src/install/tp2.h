#pragma once
// The TP2 installer language and the installation-log grammar: the tree a
// mod's script becomes, and the entries of the log of installed components.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dialogue/dlg.h"

namespace korvo::install {

using dialogue::DialogueString;

// ---------------------------------------------------------------------------
// Header

struct AutoTra {
  std::string path;
  friend bool operator==(const AutoTra&, const AutoTra&) = default;
};
// Accepted and kept; it changes nothing during installation.
struct MenuStyle {
  std::string text;
  friend bool operator==(const MenuStyle&, const MenuStyle&) = default;
};
using Tp2Flag = std::variant<AutoTra, MenuStyle>;

struct Tp2Language {
  std::string name;                    // shown when the user picks a language
  std::string directory;               // replaces "%s" in translation paths
  std::vector<std::string> tra_files;  // loaded when the language is chosen
  friend bool operator==(const Tp2Language&, const Tp2Language&) = default;
};

// ---------------------------------------------------------------------------
// Copy constraints and patches

struct IfContains {
  std::string text;
  friend bool operator==(const IfContains&, const IfContains&) = default;
};
struct UnlessContains {
  std::string text;
  friend bool operator==(const UnlessContains&, const UnlessContains&) = default;
};
struct IfSizeIs {
  std::int64_t size = 0;
  friend bool operator==(const IfSizeIs&, const IfSizeIs&) = default;
};
using CopyConstraint = std::variant<IfContains, UnlessContains, IfSizeIs>;

// Offsets and values of SAY and the WRITE_ patches stay text until the patch
// runs: an offset may be a symbolic name that only the patch engine knows.
struct Say {
  std::string offset;
  DialogueString text;
  friend bool operator==(const Say&, const Say&) = default;
};
struct Replace {
  std::string text;
  DialogueString replacement;
  friend bool operator==(const Replace&, const Replace&) = default;
};
struct ReplaceTextually {
  std::string from;
  std::string to;
  friend bool operator==(const ReplaceTextually&, const ReplaceTextually&) = default;
};
struct ReplaceBcsBlock {
  std::string old_file;
  std::string new_file;
  friend bool operator==(const ReplaceBcsBlock&, const ReplaceBcsBlock&) = default;
};
struct WriteByte {
  std::string offset;
  std::string value;
  friend bool operator==(const WriteByte&, const WriteByte&) = default;
};
struct WriteShort {
  std::string offset;
  std::string value;
  friend bool operator==(const WriteShort&, const WriteShort&) = default;
};
struct WriteLong {
  std::string offset;
  std::string value;
  friend bool operator==(const WriteLong&, const WriteLong&) = default;
};
struct WriteAscii {
  std::string offset;
  std::string text;
  friend bool operator==(const WriteAscii&, const WriteAscii&) = default;
};
struct InsertBytes {
  std::int64_t offset = 0;
  std::int64_t count = 0;
  friend bool operator==(const InsertBytes&, const InsertBytes&) = default;
};
struct DeleteBytes {
  std::int64_t offset = 0;
  std::int64_t count = 0;
  friend bool operator==(const DeleteBytes&, const DeleteBytes&) = default;
};
using Patch = std::variant<Say, Replace, ReplaceTextually, ReplaceBcsBlock, WriteByte, WriteShort,
                           WriteLong, WriteAscii, InsertBytes, DeleteBytes>;

// ---------------------------------------------------------------------------
// Conditions of ACTION_IF

struct And;
struct Or;
struct Not;
struct FileExists {
  std::string path;
  friend bool operator==(const FileExists&, const FileExists&) = default;
};
struct FileExistsInGame {
  std::string resource;
  friend bool operator==(const FileExistsInGame&, const FileExistsInGame&) = default;
};
struct FileSize {
  std::string path;
  std::int64_t size = 0;
  friend bool operator==(const FileSize&, const FileSize&) = default;
};
struct FileContains {
  std::string path;
  std::string pattern;
  friend bool operator==(const FileContains&, const FileContains&) = default;
};

// The recursive cases hold their operands through a small owning box, so a
// Predicate stays a plain value that copies deeply and compares by content.
template <typename T>
struct Box {
  std::vector<T> slot;  // exactly one element
  Box() = default;
  Box(T value) { slot.push_back(std::move(value)); }  // NOLINT: implicit on purpose
  const T& get() const { return slot.front(); }
  T& get() { return slot.front(); }
  // Written out, not defaulted: a defaulted comparison would need T complete
  // where Box<T> is first used, inside T's own alternatives.
  friend bool operator==(const Box& a, const Box& b) { return a.slot == b.slot; }
};

using Predicate = std::variant<And, Or, Not, FileExists, FileExistsInGame, FileSize, FileContains>;

struct And {
  Box<Predicate> left;
  Box<Predicate> right;
  friend bool operator==(const And&, const And&);
};
struct Or {
  Box<Predicate> left;
  Box<Predicate> right;
  friend bool operator==(const Or&, const Or&);
};
struct Not {
  Box<Predicate> operand;
  friend bool operator==(const Not&, const Not&);
};
// Defined here, where every alternative of Predicate is complete.
inline bool operator==(const And& a, const And& b) { return a.left == b.left && a.right == b.right; }
inline bool operator==(const Or& a, const Or& b) { return a.left == b.left && a.right == b.right; }
inline bool operator==(const Not& a, const Not& b) { return a.operand == b.operand; }

// ---------------------------------------------------------------------------
// Kits

// The 14 strings of ADD_KIT are S1..S14 in file order. The fields follow the
// order in which the installer uses them, so S8 and S9 are swapped here.
struct KitDefinition {
  std::string name;              // S1
  std::string clasweap_row;      // S2
  std::string weapprof_values;   // S3, split into words when used
  std::string abclasrq_row;      // S4
  std::string abclsmod_row;      // S5
  std::string abdcdsrq_row;      // S6
  std::string abdcscrq_row;      // S7
  std::string dualclas_row;      // S9
  std::string alignmnt_row;      // S8
  std::string kit_file;          // S10
  std::string kit_tables;        // S11, split into words when used
  DialogueString lower;          // first SAY
  DialogueString mixed;          // second SAY
  DialogueString help;           // third SAY
  std::string kitlist_tail;      // S12
  std::vector<std::string> stweap_values;  // S14 in words, "$" standing for the empty text
  std::string luabbr_value;      // S13
  friend bool operator==(const KitDefinition&, const KitDefinition&) = default;
};

// ---------------------------------------------------------------------------
// Actions

// ActionIf holds actions itself; it is defined after Tp2Action below.
struct ActionIf;

struct Copy {
  bool get_existing = false;  // COPY_EXISTING*: the source is a game resource
  bool use_regexp = false;    // COPY_EXISTING_REGEXP: the source is a pattern
  std::vector<std::pair<std::string, std::string>> files;  // (source, destination)
  std::vector<Patch> patches;
  std::vector<CopyConstraint> constraints;
  friend bool operator==(const Copy&, const Copy&) = default;
};
struct Compile {
  std::vector<std::string> d_files;
  std::vector<std::string> tra_files;  // empty without USING
  friend bool operator==(const Compile&, const Compile&) = default;
};
struct Mkdir {
  std::vector<std::string> directories;
  friend bool operator==(const Mkdir&, const Mkdir&) = default;
};
struct RequireFile {
  std::string path;
  DialogueString message;
  friend bool operator==(const RequireFile&, const RequireFile&) = default;
};
struct ForbidFile {
  std::string path;
  DialogueString message;
  friend bool operator==(const ForbidFile&, const ForbidFile&) = default;
};
struct Append {
  std::string file;
  std::string text;
  std::vector<CopyConstraint> constraints;
  friend bool operator==(const Append&, const Append&) = default;
};
struct AppendCol {
  std::string file;
  std::vector<std::string> entries;
  std::vector<CopyConstraint> constraints;
  friend bool operator==(const AppendCol&, const AppendCol&) = default;
};
// Never written in a script: ADD_KIT builds it.
struct SetCol {
  std::string file;
  std::vector<std::string> values;
  std::int64_t column = 0;
  friend bool operator==(const SetCol&, const SetCol&) = default;
};
struct ExtendTop {
  bool use_regexp = false;
  std::string script;  // a script name, or a pattern with use_regexp
  std::string file;    // the compiled script to add
  std::vector<Patch> patches;
  friend bool operator==(const ExtendTop&, const ExtendTop&) = default;
};
struct ExtendBottom {
  bool use_regexp = false;
  std::string script;
  std::string file;
  std::vector<Patch> patches;
  friend bool operator==(const ExtendBottom&, const ExtendBottom&) = default;
};
struct AtExit {
  std::string command;
  friend bool operator==(const AtExit&, const AtExit&) = default;
};
struct AtInteractiveExit {
  std::string command;
  friend bool operator==(const AtInteractiveExit&, const AtInteractiveExit&) = default;
};
struct AtUninstall {
  std::string command;
  friend bool operator==(const AtUninstall&, const AtUninstall&) = default;
};
struct AtInteractiveUninstall {
  std::string command;
  friend bool operator==(const AtInteractiveUninstall&, const AtInteractiveUninstall&) = default;
};
struct AddKit {
  KitDefinition kit;
  friend bool operator==(const AddKit&, const AddKit&) = default;
};
struct AddMusic {
  std::string name;
  std::string file;
  friend bool operator==(const AddMusic&, const AddMusic&) = default;
};
struct StringSet {
  std::string target;  // the text of the strings to replace, or a strref number as text
  DialogueString text;
  friend bool operator==(const StringSet&, const StringSet&) = default;
};
struct Fail {
  DialogueString message;
  friend bool operator==(const Fail&, const Fail&) = default;
};
struct Print {
  DialogueString message;
  friend bool operator==(const Print&, const Print&) = default;
};
struct Uninstall {
  std::string tp2_file;
  std::int64_t component = 0;
  friend bool operator==(const Uninstall&, const Uninstall&) = default;
};

using Tp2Action = std::variant<Copy, Compile, Mkdir, RequireFile, ForbidFile, Append, AppendCol,
                               SetCol, ExtendTop, ExtendBottom, AtExit, AtInteractiveExit,
                               AtUninstall, AtInteractiveUninstall, AddKit, AddMusic, StringSet,
                               Fail, Print, ActionIf, Uninstall>;

struct ActionIf {
  Predicate condition;
  std::vector<Tp2Action> then_actions;
  std::vector<Tp2Action> else_actions;  // empty without ELSE
  friend bool operator==(const ActionIf&, const ActionIf&) = default;
};

// ---------------------------------------------------------------------------
// The script

struct Tp2Component {
  DialogueString name;  // shown in prompts and messages
  std::vector<Tp2Action> actions;
  friend bool operator==(const Tp2Component&, const Tp2Component&) = default;
};

struct Tp2File {
  std::string backup;  // directory of the per-component backups
  std::string author;  // named when a component fails
  std::vector<Tp2Flag> flags;
  std::vector<Tp2Language> languages;
  std::vector<Tp2Component> components;  // a component's number is its index
  std::vector<std::string> allow_missing;  // upper case
  friend bool operator==(const Tp2File&, const Tp2File&) = default;
};

// One line of the installation log as read; the installer adds the state.
struct InstallLogLine {
  std::string tp2_file;
  std::int64_t language = 0;
  std::int64_t component = 0;
  friend bool operator==(const InstallLogLine&, const InstallLogLine&) = default;
};

// ---------------------------------------------------------------------------
// Grammar entries

// Bounds both the nesting of ACTION_IF blocks and parentheses and the height
// of a condition's tree (a chain of N ANDs is N deep), so that neither the
// parser nor a later walk over the tree can exhaust the stack.
inline constexpr int kMaxTp2Nesting = 200;

// Parses a whole TP2 script in the current parsing context (the caller
// pushes it). Lexical and syntax errors are reported with line and column and
// end the parse; a number that is not an integer fails with "Not An Integer".
Tp2File parse_tp2(std::string_view text);

// Reads and parses a TP2 file in a parsing context named after it, timed
// under "parsing .tp2 files"; then prints "[file] parsed". A failure prints
// "ERROR: parsing [file]: text" and is raised again.
Tp2File parse_tp2_file(const std::string& path);

// Parses the text of an installation log in the current parsing context:
// one (file, language, component) per line that is not a comment.
std::vector<InstallLogLine> parse_install_log(std::string_view text);

}  // namespace korvo::install
