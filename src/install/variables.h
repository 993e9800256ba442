#pragma once
// The variables of TP2 scripts: named values (a text that reads as an
// integer is one), arrays as families of variables, and the substitution of
// %name% in texts.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/expression.h"

namespace korvo::install {

struct Tp2Variables {
  std::map<std::string, std::string> values;
  // The keys of each array, in the order they were first set, for PHP_EACH.
  std::map<std::string, std::vector<std::string>> array_keys;
};
Tp2Variables& tp2_variables();
// Empties the variables and sets the built-in ones: TAB, LNL, MNL, WNL
// (tab, LF, CR, CR LF) and BIT0 ... BIT31 (1, 2, 4 ...).
void reset_tp2_variables();

void set_tp2_variable(const std::string& name, const std::string& value);
std::optional<std::string> tp2_variable(const std::string& name);

// Every %name% naming a variable replaced by its value, left to right; a
// name that is not a variable stays as written, and its closing % may open
// the next name.
std::string substitute(std::string_view text);

// The variable a VarName stands for: the name substituted, and for an
// array element name_key1_key2 ... with each key substituted.
std::string variable_name(const VarName& name);
// Sets the variable of `name`; an array element also records its key.
void set_named(const VarName& name, const std::string& value);
// Forgets every element of an array and its keys.
void clear_array(const std::string& array);

}  // namespace korvo::install
