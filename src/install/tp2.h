#pragma once
// The TP2 installer language and the installation-log grammar: the tree a
// mod's script becomes, and the entries of the log of installed components.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dialogue/dlg.h"
#include "install/expression.h"

namespace korvo::install {

using dialogue::DialogueString;

// ---------------------------------------------------------------------------
// Header

struct AutoTra {
  std::string path{};
  friend bool operator==(const AutoTra&, const AutoTra&) = default;
};
// Accepted and kept; it changes nothing during installation.
struct MenuStyle {
  std::string text{};
  friend bool operator==(const MenuStyle&, const MenuStyle&) = default;
};
using Tp2Flag = std::variant<AutoTra, MenuStyle>;

struct Tp2Language {
  std::string name{};                    // shown when the user picks a language
  std::string directory{};               // replaces "%s" in translation paths
  std::vector<std::string> tra_files{};  // loaded when the language is chosen
  friend bool operator==(const Tp2Language&, const Tp2Language&) = default;
};

// ---------------------------------------------------------------------------
// Copy constraints and patches

struct IfContains {
  std::string text{};
  friend bool operator==(const IfContains&, const IfContains&) = default;
};
struct UnlessContains {
  std::string text{};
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
  std::string offset{};
  DialogueString text{};
  friend bool operator==(const Say&, const Say&) = default;
};
struct Replace {
  std::string text{};
  DialogueString replacement{};
  friend bool operator==(const Replace&, const Replace&) = default;
};
struct ReplaceTextually {
  std::string from{};
  std::string to{};
  // Later-style scripts: `from` is a pattern (unless EXACT_MATCH), matched
  // ignoring case with CASE_INSENSITIVE; EVALUATE_BUFFER or the header's
  // AUTO_EVAL_STRINGS substitute variables in both texts first.
  bool pattern = false;
  bool ignore_case = false;
  bool evaluate = false;
  friend bool operator==(const ReplaceTextually&, const ReplaceTextually&) = default;
};
struct ReplaceBcsBlock {
  std::string old_file{};
  std::string new_file{};
  friend bool operator==(const ReplaceBcsBlock&, const ReplaceBcsBlock&) = default;
};
struct WriteByte {
  std::string offset{};
  std::string value{};
  friend bool operator==(const WriteByte&, const WriteByte&) = default;
};
struct WriteShort {
  std::string offset{};
  std::string value{};
  friend bool operator==(const WriteShort&, const WriteShort&) = default;
};
struct WriteLong {
  std::string offset{};
  std::string value{};
  friend bool operator==(const WriteLong&, const WriteLong&) = default;
};
struct WriteAscii {
  std::string offset{};
  std::string text{};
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

// The patches of the later language. Offsets, values and counts are
// expressions, evaluated when the patch runs.

// SET / OUTER_SET / `name = expr`: op is "=", "+=", "-=", "*=" or "/=".
struct Assign {
  VarName name{};
  std::string op = "=";
  Expr value{};
  friend bool operator==(const Assign&, const Assign&) = default;
};
// SPRINT / OUTER_SPRINT (a translated text may be given) and TEXT_SPRINT /
// OUTER_TEXT_SPRINT: the text is kept as written and substituted when run.
struct Sprint {
  VarName name{};
  std::string text{};
  std::vector<DialogueString> translated{};  // one element for @N, #N and !N texts
  friend bool operator==(const Sprint&, const Sprint&) = default;
};
// READ_BYTE, READ_SHORT, READ_LONG (unsigned) and their signed forms.
struct ReadField {
  int width = 1;
  bool is_signed = false;
  Expr offset{};
  VarName name{};
  std::vector<Expr> fallback{};  // ELSE value, used when the field is outside the file
  friend bool operator==(const ReadField&, const ReadField&) = default;
};
struct ReadAscii {
  Expr offset{};
  VarName name{};
  std::vector<Expr> length{};  // none: up to a NUL, at most 8 bytes
  bool up_to_nul = true;     // a given length reads that many bytes exactly, unless NULL follows
  friend bool operator==(const ReadAscii&, const ReadAscii&) = default;
};
struct ReadStrref {
  Expr offset{};
  VarName name{};
  friend bool operator==(const ReadStrref&, const ReadStrref&) = default;
};
struct WriteField {
  int width = 1;
  Expr offset{};
  Expr value{};
  friend bool operator==(const WriteField&, const WriteField&) = default;
};
// WRITE_ASCII (substituted only with EVAL or AUTO_EVAL_STRINGS) and
// WRITE_ASCIIE (always substituted); `length` pads with NULs.
struct WriteText {
  Expr offset{};
  std::string text{};
  std::vector<Expr> length{};
  bool evaluate = false;
  friend bool operator==(const WriteText&, const WriteText&) = default;
};
struct InsertAt {
  Expr offset{};
  Expr count{};
  friend bool operator==(const InsertAt&, const InsertAt&) = default;
};
struct DeleteAt {
  Expr offset{};
  Expr count{};
  friend bool operator==(const DeleteAt&, const DeleteAt&) = default;
};
struct SayAt {
  Expr offset{};
  DialogueString text{};
  friend bool operator==(const SayAt&, const SayAt&) = default;
};
// PRINT, WARN, PATCH_PRINT and PATCH_WARN of the later language: the text
// has its variables substituted.
struct PrintText {
  DialogueString message{};
  bool warn = false;
  friend bool operator==(const PrintText&, const PrintText&) = default;
};
struct Count2daRows {
  Expr columns{};
  VarName name{};
  friend bool operator==(const Count2daRows&, const Count2daRows&) = default;
};
struct Count2daCols {
  VarName name{};
  friend bool operator==(const Count2daCols&, const Count2daCols&) = default;
};
struct Read2daEntry {
  Expr row{};
  Expr column{};
  Expr columns{};
  VarName name{};
  friend bool operator==(const Read2daEntry&, const Read2daEntry&) = default;
};
struct Set2daEntry {
  Expr row{};
  Expr column{};
  Expr columns{};
  Expr value{};
  friend bool operator==(const Set2daEntry&, const Set2daEntry&) = default;
};
// INCLUDE (actions) and PATCH_INCLUDE (patches): files read when run.
struct Include {
  std::vector<std::string> files{};
  friend bool operator==(const Include&, const Include&) = default;
};
// EVALUATE_BUFFER among the patches: variables substituted in the whole text.
struct EvaluateBuffer {
  friend bool operator==(const EvaluateBuffer&, const EvaluateBuffer&) = default;
};
// LAF / LPF / LAM / LPM.
struct LaunchFunction {
  bool patch = false;
  bool macro = false;
  std::string name{};
  std::vector<std::pair<std::string, Expr>> int_vars{};
  std::vector<std::pair<std::string, std::string>> str_vars{};
  std::vector<std::pair<std::string, std::string>> rets{};  // (caller's name, function's name)
  friend bool operator==(const LaunchFunction&, const LaunchFunction&) = default;
};

// ACTION_DEFINE_ARRAY (keys 0, 1, 2 ...) and ACTION_DEFINE_ASSOCIATIVE_ARRAY,
// and their patch forms.
struct DefineArray {
  std::string name{};
  std::vector<std::pair<std::string, std::string>> entries{};  // (key, value), texts substituted when run
  friend bool operator==(const DefineArray&, const DefineArray&) = default;
};
// COUNT_REGEXP_INSTANCES: the number of matches in the text.
struct CountRegexp {
  std::string pattern{};
  bool exact = false;
  bool ignore_case = false;
  VarName name{};
  friend bool operator==(const CountRegexp&, const CountRegexp&) = default;
};

// TO_LOWER / TO_UPPER and ACTION_TO_LOWER / ACTION_TO_UPPER: the variable's
// value in lower or upper case (a variable not set is its own name).
struct ChangeCase {
  VarName name{};
  bool upper = false;
  friend bool operator==(const ChangeCase&, const ChangeCase&) = default;
};
// CLEAR_ARRAY / ACTION_CLEAR_ARRAY: every element of the array forgotten.
struct ClearArray {
  std::string name{};
  friend bool operator==(const ClearArray&, const ClearArray&) = default;
};
// PRETTY_PRINT_2DA: the table's entries lined up in columns.
struct PrettyPrint2da {
  friend bool operator==(const PrettyPrint2da&, const PrettyPrint2da&) = default;
};

// DECOMPILE_DLG_TO_D, COMPILE_D_TO_DLG, DECOMPILE_BCS_TO_BAF and
// COMPILE_BAF_TO_BCS: the text being patched turned into the other form.
enum class ConvertKind { DlgToD, DToDlg, BcsToBaf, BafToBcs };
struct ConvertText {
  ConvertKind kind = ConvertKind::DlgToD;
  friend bool operator==(const ConvertText&, const ConvertText&) = default;
};

// Patches that hold patches or actions; defined after Tp2Action.
struct DecompileAndPatch;
struct PatchBashFor;
struct PatchIf;
struct PatchWhile;
struct PatchFor;
struct PatchForEach;
struct PatchPhpEach;
struct InnerAction;
struct InnerPatch;

// The patch tree: defined below, once every alternative is complete.
struct Patch;

// ---------------------------------------------------------------------------
// Conditions of ACTION_IF

struct And;
struct Or;
struct Not;
struct FileExists {
  std::string path{};
  friend bool operator==(const FileExists&, const FileExists&) = default;
};
struct FileExistsInGame {
  std::string resource{};
  friend bool operator==(const FileExistsInGame&, const FileExistsInGame&) = default;
};
struct FileSize {
  std::string path{};
  std::int64_t size = 0;
  friend bool operator==(const FileSize&, const FileSize&) = default;
};
struct FileContains {
  std::string path{};
  std::string pattern{};
  friend bool operator==(const FileContains&, const FileContains&) = default;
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
  std::string name{};              // S1
  std::string clasweap_row{};      // S2
  std::string weapprof_values{};   // S3, split into words when used
  std::string abclasrq_row{};      // S4
  std::string abclsmod_row{};      // S5
  std::string abdcdsrq_row{};      // S6
  std::string abdcscrq_row{};      // S7
  std::string dualclas_row{};      // S9
  std::string alignmnt_row{};      // S8
  std::string kit_file{};          // S10
  std::string kit_tables{};        // S11, split into words when used
  DialogueString lower{};          // first SAY
  DialogueString mixed{};          // second SAY
  DialogueString help{};           // third SAY
  std::string kitlist_tail{};      // S12
  std::vector<std::string> stweap_values{};  // S14 in words, "$" standing for the empty text
  std::string luabbr_value{};      // S13
  friend bool operator==(const KitDefinition&, const KitDefinition&) = default;
};

// ---------------------------------------------------------------------------
// Actions

// ActionIf holds actions itself; it is defined after Tp2Action below.
struct ActionIf;

struct Copy {
  bool get_existing = false;  // COPY_EXISTING*: the source is a game resource
  bool use_regexp = false;    // COPY_EXISTING_REGEXP: the source is a pattern
  std::vector<std::pair<std::string, std::string>> files{};  // (source, destination)
  std::vector<Patch> patches;
  std::vector<CopyConstraint> constraints{};
  // Later-language options: BUT_ONLY(_IF_IT_CHANGES) writes only the files
  // the patches changed; IF_EXISTS skips a missing source; `later` sets the
  // SOURCE_ and DEST_ variables while patching.
  bool but_only = false;
  bool if_exists = false;
  bool later = false;
  friend bool operator==(const Copy&, const Copy&);
};
struct Compile {
  std::vector<std::string> d_files{};
  std::vector<std::string> tra_files{};  // empty without USING
  bool evaluate = false;  // EVALUATE_BUFFER: variables substituted in the D or BAF text
  friend bool operator==(const Compile&, const Compile&) = default;
};
struct Mkdir {
  std::vector<std::string> directories{};
  friend bool operator==(const Mkdir&, const Mkdir&) = default;
};
struct RequireFile {
  std::string path{};
  DialogueString message{};
  friend bool operator==(const RequireFile&, const RequireFile&) = default;
};
struct ForbidFile {
  std::string path{};
  DialogueString message{};
  friend bool operator==(const ForbidFile&, const ForbidFile&) = default;
};
struct Append {
  std::string file{};
  std::string text{};
  std::vector<CopyConstraint> constraints{};
  friend bool operator==(const Append&, const Append&) = default;
};
struct AppendCol {
  std::string file{};
  std::vector<std::string> entries{};
  std::vector<CopyConstraint> constraints{};
  friend bool operator==(const AppendCol&, const AppendCol&) = default;
};
// Never written in a script: ADD_KIT builds it.
struct SetCol {
  std::string file{};
  std::vector<std::string> values{};
  std::int64_t column = 0;
  friend bool operator==(const SetCol&, const SetCol&) = default;
};
struct ExtendTop {
  bool use_regexp = false;
  std::string script{};  // a script name, or a pattern with use_regexp
  std::string file{};    // the compiled script to add
  std::vector<Patch> patches;
  bool evaluate = false;  // EVALUATE_BUFFER: variables substituted in the script text
  std::vector<std::string> tra_files{};  // USING: translations for a BAF source
  friend bool operator==(const ExtendTop&, const ExtendTop&);
};
struct ExtendBottom {
  bool use_regexp = false;
  std::string script{};
  std::string file{};
  std::vector<Patch> patches;
  bool evaluate = false;  // EVALUATE_BUFFER: variables substituted in the script text
  std::vector<std::string> tra_files{};  // USING: translations for a BAF source
  friend bool operator==(const ExtendBottom&, const ExtendBottom&);
};
struct AtExit {
  std::string command{};
  friend bool operator==(const AtExit&, const AtExit&) = default;
};
struct AtInteractiveExit {
  std::string command{};
  friend bool operator==(const AtInteractiveExit&, const AtInteractiveExit&) = default;
};
struct AtUninstall {
  std::string command{};
  friend bool operator==(const AtUninstall&, const AtUninstall&) = default;
};
struct AtInteractiveUninstall {
  std::string command{};
  friend bool operator==(const AtInteractiveUninstall&, const AtInteractiveUninstall&) = default;
};
struct AddKit {
  KitDefinition kit{};
  friend bool operator==(const AddKit&, const AddKit&) = default;
};
struct AddMusic {
  std::string name{};
  std::string file{};
  friend bool operator==(const AddMusic&, const AddMusic&) = default;
};
struct StringSet {
  std::string target{};  // the text of the strings to replace, or a strref number as text
  DialogueString text{};
  friend bool operator==(const StringSet&, const StringSet&) = default;
};
struct Fail {
  DialogueString message{};
  friend bool operator==(const Fail&, const Fail&) = default;
};
struct Print {
  DialogueString message{};
  friend bool operator==(const Print&, const Print&) = default;
};
struct Uninstall {
  std::string tp2_file{};
  std::int64_t component = 0;
  friend bool operator==(const Uninstall&, const Uninstall&) = default;
};

struct LoadTra {
  std::vector<std::string> files{};
  friend bool operator==(const LoadTra&, const LoadTra&) = default;
};

// Later actions that hold actions or patches; defined below.
struct ActionIfExpr;
struct ActionWhile;
struct ActionFor;
struct ActionForEach;
struct ActionPhpEach;
struct DefineFunction;
struct ActionBashFor;
struct Create;

// The action tree: defined below, once every alternative is complete.
struct Tp2Action;

struct ActionIf {
  Predicate condition;
  std::vector<Tp2Action> then_actions;
  std::vector<Tp2Action> else_actions;  // empty without ELSE
  friend bool operator==(const ActionIf&, const ActionIf&);
};

// ACTION_IF with a condition of the later language.
struct ActionIfExpr {
  Expr condition{};
  std::vector<Tp2Action> then_actions;
  std::vector<Tp2Action> else_actions;
  friend bool operator==(const ActionIfExpr&, const ActionIfExpr&);
};
struct ActionWhile {
  Expr condition{};
  std::vector<Tp2Action> body;
  friend bool operator==(const ActionWhile&, const ActionWhile&);
};
struct ActionFor {
  std::vector<Tp2Action> init;
  Expr condition{};
  std::vector<Tp2Action> step;
  std::vector<Tp2Action> body;
  friend bool operator==(const ActionFor&, const ActionFor&);
};
struct ActionForEach {
  VarName name{};
  std::vector<std::string> items{};
  std::vector<Tp2Action> body;
  friend bool operator==(const ActionForEach&, const ActionForEach&);
};
struct ActionPhpEach {
  std::string array{};
  VarName key{};
  VarName value{};
  std::vector<Tp2Action> body;
  friend bool operator==(const ActionPhpEach&, const ActionPhpEach&);
};
// ACTION_BASH_FOR directory ~pattern~ BEGIN ... END: the body once per file
// of the directory whose name matches the pattern (case ignored), in name
// order, with BASH_FOR_DIRECTORY, BASH_FOR_FILESPEC, BASH_FOR_FILE,
// BASH_FOR_RES, BASH_FOR_EXT and BASH_FOR_SIZE set.
struct ActionBashFor {
  std::string directory{};
  std::string pattern{};
  std::vector<Tp2Action> body;
  friend bool operator==(const ActionBashFor&, const ActionBashFor&);
};
// CREATE ~type~ [~version~] ~resref~ patches: a new, empty ITM or SPL
// (version V1) patched and written as override/resref.type.
struct Create {
  std::string type{};
  std::string version{};  // empty: the game's own
  std::string resref{};
  std::vector<Patch> patches;
  friend bool operator==(const Create&, const Create&);
};
// DEFINE_ACTION_FUNCTION / _MACRO and DEFINE_PATCH_FUNCTION / _MACRO.
struct DefineFunction {
  bool patch = false;
  bool macro = false;
  std::string name{};
  std::vector<std::pair<std::string, Expr>> int_vars{};          // defaults
  std::vector<std::pair<std::string, std::string>> str_vars{};   // defaults
  std::vector<std::string> rets{};
  std::vector<Tp2Action> actions;  // an action function's body
  std::vector<Patch> patches;      // a patch function's body
  friend bool operator==(const DefineFunction&, const DefineFunction&);
};

// DECOMPILE_AND_PATCH BEGIN ... END: a conversation or a compiled script
// decompiled, patched as text and compiled again.
struct DecompileAndPatch {
  std::vector<Patch> body;
  friend bool operator==(const DecompileAndPatch&, const DecompileAndPatch&);
};
// PATCH_BASH_FOR: ACTION_BASH_FOR among patches.
struct PatchBashFor {
  std::string directory{};
  std::string pattern{};
  std::vector<Patch> body;
  friend bool operator==(const PatchBashFor&, const PatchBashFor&);
};
struct PatchIf {
  Expr condition{};
  std::vector<Patch> then_patches;
  std::vector<Patch> else_patches;
  friend bool operator==(const PatchIf&, const PatchIf&);
};
struct PatchWhile {
  Expr condition{};
  std::vector<Patch> body;
  friend bool operator==(const PatchWhile&, const PatchWhile&);
};
struct PatchFor {
  std::vector<Patch> init;
  Expr condition{};
  std::vector<Patch> step;
  std::vector<Patch> body;
  friend bool operator==(const PatchFor&, const PatchFor&);
};
struct PatchForEach {
  VarName name{};
  std::vector<std::string> items{};
  std::vector<Patch> body;
  friend bool operator==(const PatchForEach&, const PatchForEach&);
};
struct PatchPhpEach {
  std::string array{};
  VarName key{};
  VarName value{};
  std::vector<Patch> body;
  friend bool operator==(const PatchPhpEach&, const PatchPhpEach&);
};
struct InnerAction {
  std::vector<Tp2Action> actions;
  friend bool operator==(const InnerAction&, const InnerAction&);
};
// INNER_PATCH ~text~ and INNER_PATCH_SAVE name ~text~: the patches run on a
// copy of the text; with `save`, the result goes into the variable.
struct InnerPatch {
  std::string text{};
  bool save = false;
  VarName name{};
  std::vector<Patch> patches;
  friend bool operator==(const InnerPatch&, const InnerPatch&);
};

// The two trees. Each is a std::variant of its statements, given a name of
// its own so that its copy, move, destruction and comparison are compiled
// once, in tp2.cpp, rather than in every file that holds a script: the
// statements nest (a COPY holds patches, an INNER_ACTION actions), and
// instantiating both variants' members for all their alternatives dominated
// the compile time of every includer. std::visit, std::get and
// std::holds_alternative take them as the variants they are.
using PatchVariant = std::variant<Say, Replace, ReplaceTextually, ReplaceBcsBlock, WriteByte, WriteShort,
                           WriteLong, WriteAscii, InsertBytes, DeleteBytes, Assign, Sprint, ReadField,
                           ReadAscii, ReadStrref, WriteField, WriteText, InsertAt, DeleteAt, SayAt,
                           PrintText, Count2daRows, Count2daCols, Read2daEntry, Set2daEntry, Include,
                           EvaluateBuffer, LaunchFunction, DefineArray, CountRegexp, PatchIf, PatchWhile, PatchFor, PatchForEach,
                           PatchPhpEach, InnerAction, InnerPatch, ChangeCase, ClearArray, PrettyPrint2da,
                           PatchBashFor, ConvertText, DecompileAndPatch>;
struct Patch : PatchVariant {
  using PatchVariant::PatchVariant;
  using PatchVariant::operator=;
  Patch();
  Patch(const Patch&);
  Patch(Patch&&) noexcept;
  Patch& operator=(const Patch&);
  Patch& operator=(Patch&&) noexcept;
  ~Patch();
  friend bool operator==(const Patch&, const Patch&);
};

using Tp2ActionVariant = std::variant<Copy, Compile, Mkdir, RequireFile, ForbidFile, Append, AppendCol,
                               SetCol, ExtendTop, ExtendBottom, AtExit, AtInteractiveExit,
                               AtUninstall, AtInteractiveUninstall, AddKit, AddMusic, StringSet,
                               Fail, Print, ActionIf, Uninstall, Assign, Sprint, PrintText,
                               DefineArray, Include, LoadTra, LaunchFunction, ActionIfExpr,
                               ActionWhile, ActionFor, ActionForEach, ActionPhpEach, DefineFunction,
                               ChangeCase, ClearArray, ActionBashFor, Create>;
struct Tp2Action : Tp2ActionVariant {
  using Tp2ActionVariant::Tp2ActionVariant;
  using Tp2ActionVariant::operator=;
  Tp2Action();
  Tp2Action(const Tp2Action&);
  Tp2Action(Tp2Action&&) noexcept;
  Tp2Action& operator=(const Tp2Action&);
  Tp2Action& operator=(Tp2Action&&) noexcept;
  ~Tp2Action();
  friend bool operator==(const Tp2Action&, const Tp2Action&);
};

// ---------------------------------------------------------------------------
// The script

// REQUIRE_COMPONENT and FORBID_COMPONENT.
struct ComponentCondition {
  std::string tp2_file{};
  std::int64_t component = 0;
  DialogueString message{};
  friend bool operator==(const ComponentCondition&, const ComponentCondition&) = default;
};
struct RequirePredicate {
  Expr condition{};
  DialogueString message{};
  friend bool operator==(const RequirePredicate&, const RequirePredicate&) = default;
};
struct Subcomponent {
  DialogueString title{};
  std::vector<Expr> predicate{};  // none: always offered
  friend bool operator==(const Subcomponent&, const Subcomponent&) = default;
};

struct Tp2Component {
  DialogueString name{};  // shown in prompts and messages
  std::vector<Tp2Action> actions;
  // Component clauses of the later language.
  std::vector<std::int64_t> designated{};  // DESIGNATED n: the number in the log
  std::vector<std::string> labels{};
  std::vector<DialogueString> groups{};
  std::vector<Subcomponent> subcomponent{};  // at most one
  std::vector<RequirePredicate> require_predicates{};
  std::vector<ComponentCondition> require_components{};
  std::vector<ComponentCondition> forbid_components{};
  std::vector<DialogueString> deprecated{};  // DEPRECATED ~message~: never offered
  bool install_by_default = false;
  friend bool operator==(const Tp2Component&, const Tp2Component&) = default;
};

struct Tp2File {
  std::string backup{};  // directory of the per-component backups
  std::string author{};  // named when a component fails
  std::vector<Tp2Flag> flags{};
  std::vector<Tp2Language> languages{};
  std::vector<Tp2Component> components{};  // a component's number is its index
  std::vector<std::string> allow_missing{};  // upper case
  // The later language.
  bool later_grammar = false;  // read with the later grammar
  bool later_style = false;    // a header clause beyond the early ones: the later rules apply
  std::vector<std::string> version{};  // VERSION ~v~, at most one
  std::vector<std::string> readme{};
  bool ask_every_component = false;
  bool auto_eval_strings = false;
  std::vector<Tp2Action> always{};  // run before each component's own actions
  std::vector<std::pair<std::string, std::string>> inline_files{};  // (name, text)
  friend bool operator==(const Tp2File&, const Tp2File&) = default;
};

// One line of the installation log as read; the installer adds the state.
struct InstallLogLine {
  std::string tp2_file{};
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
// A script that uses anything of the later language (a header clause, a
// word or an operator the early grammar does not know) is read by the later
// grammar (later_grammar.h); every other script by the early one.
Tp2File parse_tp2(std::string_view text);

// Reads and parses a TP2 file in a parsing context named after it, timed
// under "parsing .tp2 files"; then prints "[file] parsed". A failure prints
// "ERROR: parsing [file]: text" and is raised again.
Tp2File parse_tp2_file(const std::string& path);

// The number a component is known by in the installation log and its
// backup directory: its DESIGNATED number, else one more than the number of
// the component before it (0 for the first). A script without DESIGNATED
// numbers its components by their position.
std::int64_t component_number(const Tp2File& script, int index);
// The position in the script of the component known by `number`; none when
// no component has it.
std::optional<int> component_index(const Tp2File& script, std::int64_t number);

// Parses the text of an installation log in the current parsing context:
// one (file, language, component) per line that is not a comment.
std::vector<InstallLogLine> parse_install_log(std::string_view text);

}  // namespace korvo::install
