// TRA and forced-strref conversion of D and TP2 files.
#include "tools/traify.h"

#include <algorithm>

#include "base/timings.h"
#include "base/text.h"
#include "base/backup.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/parse_context.h"
#include "dialogue/d_parser.h"
#include "install/later_grammar.h"
#include "install/tp2.h"
#include "resources/tlk.h"

namespace korvo::tools {

namespace {

// Turns the parser's string collector on for one parse and off again, also
// when the parse fails.
struct CollectorScope {
  CollectorScope() { dialogue::d_parse_state().inline_text_collector.emplace(); }
  ~CollectorScope() { dialogue::d_parse_state().inline_text_collector.reset(); }
  CollectorScope(const CollectorScope&) = delete;
  CollectorScope& operator=(const CollectorScope&) = delete;
  std::vector<LocalString> take() {
    std::vector<LocalString> strings = std::move(*dialogue::d_parse_state().inline_text_collector);
    // The collector keeps the newest string first.
    std::reverse(strings.begin(), strings.end());
    return strings;
  }
};

std::string tilde_form(std::string_view text) { return "~" + std::string(text) + "~"; }
std::string quote_form(std::string_view text) { return "\"" + std::string(text) + "\""; }
std::string percent_form(std::string_view text) { return "%" + std::string(text) + "%"; }

// A text in the TRA file between delimiters it does not contain: tildes as
// usual, else quotes, else percent signs (a text read from a %...% string
// may hold both of the others).
std::string tra_text(std::string_view text) {
  if (text.find('~') == std::string_view::npos) return tilde_form(text);
  if (text.find('"') == std::string_view::npos) return quote_form(text);
  return percent_form(text);
}

// Replaces the text wherever the source spells it as a string, whichever
// delimiter it used. Percent signs are looked for only around a text that
// holds a tilde or a quote (the reason to write it so): around a plain word
// they are far more likely a variable reference inside another string.
void replace_string(std::string& source, std::string_view text, std::string_view new_text) {
  replace_all(source, tilde_form(text), new_text);
  replace_all(source, quote_form(text), new_text);
  if (text.find_first_of("~\"") != std::string_view::npos) replace_all(source, percent_form(text), new_text);
}

}  // namespace

void replace_all(std::string& text, std::string_view old_text, std::string_view new_text) {
  if (old_text.empty()) return;
  std::size_t at = text.find(old_text);
  if (at == std::string::npos) return;
  std::string result;
  result.reserve(text.size());
  std::size_t done = 0;
  while (at != std::string::npos) {
    result.append(text, done, at - done);
    result.append(new_text);
    done = at + old_text.size();
    at = text.find(old_text, done);
  }
  result.append(text, done, std::string::npos);
  text = std::move(result);
}

ConversionInput read_conversion_input(const std::string& input, const char* verb) {
  std::string ext = base::to_upper(base::split_ext(input).second);
  const bool tp2_family = ext == "TP2" || ext == "TPA" || ext == "TPH" || ext == "TPP";
  if (ext != "D" && !tp2_family) {
    base::log_and_print("ERROR: don't know how to --%s files with extension [%s]\n", verb, ext.c_str());
    base::fail(ext);
  }
  ConversionInput result;
  result.text = base::load_file(input);
  CollectorScope collector;
  {
    base::ContextGuard context(input);
    if (ext == "D") {
      base::time("parsing .D files", [&] { dialogue::parse_d_text(result.text); });
    } else {
      // Files that scripts include have no header: actions (.tpa, .tph) or
      // patches (.tpp), whatever their extension says.
      install::HeaderlessKind kind = install::headerless_kind(result.text);
      if (ext == "TPP") kind = install::HeaderlessKind::Patches;
      if ((ext == "TPA" || ext == "TPH") && kind == install::HeaderlessKind::None) kind = install::HeaderlessKind::Actions;
      std::vector<std::pair<std::string, std::string>> inline_files;
      base::time("parsing .TP2 files", [&] {
        if (kind == install::HeaderlessKind::None) install::parse_tp2(result.text);
        else if (kind == install::HeaderlessKind::Patches) install::parse_later_patches(result.text, false, inline_files);
        else install::parse_later_actions(result.text, false, inline_files);
      });
    }
  }
  base::log_or_print("[%s] parsed\n", input.c_str());
  result.strings = collector.take();
  return result;
}

void forceify(GameContext& game, const std::string& input, const std::string& output) {
  try {
    ConversionInput in = read_conversion_input(input, "forceify");
    base::OutputFile out = base::open_for_writing(output, true);
    for (const LocalString& s : in.strings) {
      if (s.male_text.empty()) continue;
      for (const std::string& form : {tilde_form(s.male_text), quote_form(s.male_text)}) {
        std::optional<std::int32_t> strref =
            resources::find_string_indexed(s, game.dialog, game.dialogf, game.dialog_index);
        if (strref) {
          replace_all(in.text, form, base::format("!%d ", *strref) + form);
        } else {
          base::log_and_print_text("WARNING: cannot find [" + s.male_text +
                                   "] in dialog.tlk: not --forceifying that string\n");
        }
      }
    }
    base::write_bytes(out, in.text);
    base::commit(out);
  } catch (...) {
    std::string error = base::current_error_text();
    base::log_and_print("ERROR: problem force-ifying file [%s]: %s\n", input.c_str(), error.c_str());
    throw;
  }
}

void traify(const std::string& input, const std::string& output, std::int32_t first_number) {
  try {
    ConversionInput in = read_conversion_input(input, "traify");
    std::string tra_name = base::split_ext(output).first + ".TRA";
    base::OutputFile out = base::open_for_writing(output, true);
    base::OutputFile tra_out = base::open_for_writing(tra_name, true);
    std::string tra;
    std::int32_t n = first_number;
    for (const LocalString& s : in.strings) {
      if (!s.male_text.empty()) {
        tra += base::format("@%-4d = ", n) + tra_text(s.male_text);
        std::string reference = base::format("@%d", n);
        replace_string(in.text, s.male_text, reference);
        if (!s.male_sound.empty()) {
          tra += " [" + s.male_sound + "]";
          replace_all(in.text, "[" + s.male_sound + "]", "");
        }
      }
      if (!s.female_text.empty() && s.female_text != s.male_text) {
        tra += " " + tra_text(s.female_text);
        replace_string(in.text, s.female_text, "");
        if (!s.female_sound.empty()) {
          tra += " [" + s.female_sound + "]";
          replace_all(in.text, "[" + s.female_sound + "]", "");
        }
      }
      tra += "\n";
      ++n;
    }
    base::write_bytes(tra_out, tra);
    base::write_bytes(out, in.text);
    base::commit(tra_out);
    base::commit(out);
  } catch (...) {
    std::string error = base::current_error_text();
    base::log_and_print("ERROR: problem tra-ifying file [%s]: %s\n", input.c_str(), error.c_str());
    throw;
  }
}

}  // namespace korvo::tools
