#pragma once
// The grammar of the later TP2 language: scripts with header clauses in any
// order, component clauses, variables, expressions, loops, byte patches,
// includes and functions. It reads every early construct too, so a script
// that mixes both styles is one text for it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/tp2.h"

namespace korvo::install {

// Bounds the nesting of blocks and expressions, so that a hostile script
// cannot exhaust the stack while it is read or run.
inline constexpr int kMaxLaterNesting = 200;
// The largest number a component may be known by (DESIGNATED): its backup
// directory is named by it, and the installer reads back names of up to
// eight digits.
inline constexpr int kMaxComponentNumber = 99999999;

// A whole script, in the current parsing context (pushed by the caller).
Tp2File parse_later_tp2(std::string_view text);

// The actions of an included .tpa/.tph file (no header) and the patches of
// a .tpp file. `later_style` carries the including script's rules; inline
// files met on the way are added to `inline_files`.
std::vector<Tp2Action> parse_later_actions(std::string_view text, bool later_style,
                                           std::vector<std::pair<std::string, std::string>>& inline_files);
std::vector<Patch> parse_later_patches(std::string_view text, bool later_style,
                                       std::vector<std::pair<std::string, std::string>>& inline_files);

// What a text without a header holds, for the tools that read files that
// scripts include: None when it starts like a script (a header clause or
// BEGIN), else Actions or Patches by its first word.
enum class HeaderlessKind { None, Actions, Patches };
HeaderlessKind headerless_kind(std::string_view text);

// Upper-case words the grammar treats as keywords: they end lists of file
// names and texts.
bool is_tp2_keyword(std::string_view word);

}  // namespace korvo::install
