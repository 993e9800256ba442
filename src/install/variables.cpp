// The variables of TP2 scripts and their substitution.

#include "install/variables.h"

#include <algorithm>

namespace korvo::install {

namespace {

// TAB, LNL, MNL and WNL (tab, LF, CR, CR LF), and BIT0 ... BIT31.
std::map<std::string, std::string> built_in_values() {
  std::map<std::string, std::string> values = {{"TAB", "\t"}, {"LNL", "\n"}, {"MNL", "\r"}, {"WNL", "\r\n"}};
  // The shift is done in 64 bits so that BIT31 comes out as 2147483648, not a negative number.
  for (int bit = 0; bit < 32; ++bit) values["BIT" + std::to_string(bit)] = std::to_string(std::int64_t{1} << bit);
  return values;
}

}  // namespace

Tp2Variables& tp2_variables() {
  static Tp2Variables variables{built_in_values(), {}};
  return variables;
}

void reset_tp2_variables() {
  Tp2Variables& v = tp2_variables();
  v.values = built_in_values();
  // The keys go together with the values, or arrays would still list elements that no longer
  // exist.
  v.array_keys.clear();
}

void set_tp2_variable(const std::string& name, const std::string& value) { tp2_variables().values[name] = value; }

std::optional<std::string> tp2_variable(const std::string& name) {
  const auto& values = tp2_variables().values;
  auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

std::string substitute(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  const auto& values = tp2_variables().values;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t open = text.find('%', at);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    auto found = values.find(std::string(text.substr(open + 1, close - open - 1)));
    // An empty pair %% is never looked up, even if a variable with an empty name is set.
    if (close > open + 1 && found != values.end()) {
      // The value is copied as it is and not scanned again, so a %name% inside it stays
      // unexpanded.
      out.append(found->second);
      at = close + 1;
    } else {
      // Not a variable: the text stays up to the second %, which may open
      // a name.
      out.append(text.substr(open, close - open));
      // In "5% of %TAB%" the pair around " of " names nothing: "5% of " is copied and the second %
      // then opens TAB.
      at = close;
    }
  }
  out.append(text.substr(at));
  return out;
}

std::string variable_name(const VarName& name) {
  std::string result = substitute(name.name);
  for (const std::string& key : name.keys) result += "_" + substitute(key);
  return result;
}

void set_named(const VarName& name, const std::string& value) {
  if (name.is_array) {
    std::string array = substitute(name.name);
    std::string key;
    // Joined as variable_name joins them, so array + "_" + key is the element's variable: keys 1
    // and 2 of x give "1_2" and x_1_2.
    for (std::size_t i = 0; i < name.keys.size(); ++i) key += (i ? "_" : "") + substitute(name.keys[i]);
    std::vector<std::string>& keys = tp2_variables().array_keys[array];
    // Setting an element again keeps its first position.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  set_tp2_variable(variable_name(name), value);
}

void clear_array(const std::string& array) {
  Tp2Variables& v = tp2_variables();
  auto found = v.array_keys.find(array);
  if (found == v.array_keys.end()) return;
  // Only recorded elements go; a variable x_1 set directly by set_tp2_variable stays. The array
  // name is not substituted here.
  for (const std::string& key : found->second) v.values.erase(array + "_" + key);
  v.array_keys.erase(found);
}

}  // namespace korvo::install
