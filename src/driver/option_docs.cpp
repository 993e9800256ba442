// The manual page and the bash completion script, from the option table.

#include "driver/option_docs.h"

#include <algorithm>
#include <string_view>

#include "base/messages.h"
#include "base/text.h"

namespace korvo::driver {

namespace {

// Options whose argument is a directory (the table says only "X").
constexpr std::string_view kDirectoryOptions[] = {"--game", "--search", "--out", "--backup", "--automate"};

// Extensions of the input files the command line sorts by kind.
constexpr std::string_view kInputExtensions[] = {"baf", "bcs", "bs",  "d",  "dlg", "eff", "itm",
                                                 "spl", "tlk", "tp",  "tp2", "tra"};

// These are the two kinds for which the parser consumes the following word, so the manual page
// prints an X after them and the completion script looks at what may follow them.
bool takes_argument(const OptionEntry& entry) {
  return entry.kind == OptionKind::kText || entry.kind == OptionKind::kInteger;
}

// An entry's help text in its parts: the description of the option and the
// heading of the section that starts after it (empty when none does).
struct HelpParts {
  // Stays empty for an entry without an option word, since the whole help text of such an entry is
  // a heading.
  std::string description;
  std::string heading;
};

// Scans line by line and keeps overwriting the result with each non-empty line, so the last one
// wins. "\n\nD Options:\n" gives "D Options"; text that is empty or holds just newlines gives an
// empty string.
std::string last_heading(std::string_view text) {
  std::string heading;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty()) heading = std::string(line);
    // Steps over the newline. For a last line without one this passes the end of the text, which
    // ends the loop.
    at = end + 1;
  }
  if (!heading.empty() && heading.back() == ':') heading.pop_back();
  return heading;
}

// Relies on the layout of the table's help strings: argument name, tab, one line of description,
// then perhaps the heading of the next section. "X\temit X as new DIALOGF.TLK\n\nD Options:\n"
// becomes {"emit X as new DIALOGF.TLK", "D Options"}.
HelpParts help_parts(const OptionEntry& entry) {
  std::string_view help = entry.help;
  if (entry.word.empty()) return {"", last_heading(help)};
  // The part before the tab is the argument's name, which man_page writes itself in italics. Help
  // without a tab is kept whole.
  if (std::size_t tab = help.find('\t'); tab != std::string_view::npos) help.remove_prefix(tab + 1);
  std::size_t end = help.find('\n');
  if (end == std::string_view::npos) return {std::string(help), ""};
  // A second line of description would be taken for a heading here, so descriptions in the table
  // must stay on one line.
  return {std::string(help.substr(0, end)), last_heading(help.substr(end))};
}

// Text as roff reads it: backslashes and hyphens escaped, and a line that
// would start with a control character kept as text.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  // Looking at the first character is enough because callers pass single lines. The inserted \&
  // has no width and just keeps the dot or quote from starting a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string bold(std::string_view word) { return "\\fB" + roff(word) + "\\fR"; }

// Single-quoted for the shell, whatever the word holds.
std::string quoted(std::string_view word) {
  // A quote inside the word closes the string, adds an escaped quote and opens the string again:
  // it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Builds the pattern of a bash case branch, such as '--game'|'--search'. The quotes make
// characters like the # of --traify# plain text.
std::string alternatives(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : "|") + quoted(word);
  return out;
}

}  // namespace

// Follows the table's order, so sections and options appear as they do on the usage pages. The
// fixed text is already written as roff; what comes from the table has to go through roff() or
// bold().
std::string man_page(const std::vector<OptionEntry>& table) {
  std::string out;
  out += base::format(".TH KORVO 1 \"\" \"Korvo %s\" \"User Commands\"\n", base::kVersionString);
  out += ".SH NAME\n"
         "korvo \\- install Infinity Engine mods, compile and decompile their scripts and dialogue\n"
         ".SH SYNOPSIS\n"
         ".B korvo\n"
         "[\\fIoptions\\fR] [\\fIfile\\fR ...]\n"
         ".SH DESCRIPTION\n"
         "Korvo works on the data of an Infinity Engine game (Baldur's Gate I and II, Icewind Dale,\n"
         "Planescape: Torment and their Enhanced Editions): the resource index CHITIN.KEY, its BIFF\n"
         "archives, the override directory and the string tables DIALOG.TLK and DIALOGF.TLK.\n"
         "It installs mods described by TP2 scripts, compiles D dialogue into DLG and back, BAF\n"
         "scripts into BCS and back, lists, searches and extracts resources and strings, and has\n"
         "tools for mod authors.\n"
         ".PP\n"
         "Every word that does not begin with \\(lq\\-\\(rq is an input file, sorted by its extension:\n"
         "BAF scripts are compiled, BCS (or BS) scripts decompiled, D files compiled, DLG resources\n"
         "decompiled, EFF, ITM and SPL resources have their effects listed, a TLK file is used as\n"
         "DIALOG.TLK, TP and TP2 scripts are installed, TRA files are read as translations.\n"
         "Whatever the order of the command line, the work is done in one fixed order.\n"
         ".PP\n"
         "The game directory is the first that holds CHITIN.KEY of: the directories given with\n"
         "\\fB\\-\\-game\\fR (the last one first), the current directory, and the installed games.\n"
         "A copy of the program whose name contains SETUP (for example SETUP\\-MYMOD) installs the\n"
         "mod's TP2 script directly and logs to SETUP\\-MYMOD.DEBUG.\n"
         "Started without arguments, Korvo shows its options and asks for a line of arguments.\n"
         ".SH OPTIONS\n";
  // No entry stands before the first section to carry its heading, so it is taken from the last
  // line of the usage text: "General Input Options".
  out += ".SS " + roff(last_heading(usage_text())) + "\n";
  for (const OptionEntry& entry : table) {
    HelpParts parts = help_parts(entry);
    if (!entry.word.empty()) {
      out += ".TP\n" + bold(entry.word) + (takes_argument(entry) ? " \\fIX\\fR" : "") + "\n";
      out += roff(parts.description) + "\n";
    }
    // Written after the option itself, because the heading opens the section of the entries that
    // follow.
    if (!parts.heading.empty()) out += ".SS " + roff(parts.heading) + "\n";
  }
  // The parser knows these words without the table, so they are added by hand. They land under
  // "Help Options", the heading carried by the table's last entry.
  out += ".TP\n" + bold(kHelpWords[0]) + ", " + bold(kHelpWords[1]) + ", " + bold(kHelpWords[2]) + "\n" +
         "print the list of options on standard output and exit\n";
  out += ".TP\n" + bold(kVersionWords[0]) + ", " + bold(kVersionWords[1]) + "\n" +
         "print the program's name and version and exit\n";
  // Nothing here is derived from code. The terminal families repeat those in terminal_scrolls, and
  // statuses 1 and 2 repeat the ExitRequest values in options.cpp, so a change there needs one
  // here.
  out += ".SH ENVIRONMENT\n"
         ".TP\n.B TERM\n"
         "The option list pauses after every page only when standard input and standard output are\n"
         "a terminal that does not scroll by itself (not of the xterm, screen, tmux, rxvt, Linux\n"
         "console or *\\-256color families).\n"
         ".TP\n.B KORVO_VIEWER\n"
         "The program that shows text files for installer commands beginning with VIEW.\n"
         ".TP\n.B KORVO_THREADS\n"
         "The most threads a large BAF script is compiled with (1: one thread).\n"
         ".TP\n.B TMPDIR\n"
         "Where compressed archives are inflated while a run reads them.\n"
         ".SH FILES\n"
         ".TP\n.B Korvo.log\n"
         "The installation log, in the current directory: the components installed so far.\n"
         ".TP\n.B KSETUP.DEBUG\n"
         "The log written with \\fB\\-\\-autolog\\fR.\n"
         ".SH EXIT STATUS\n"
         "0 when the run got past its options, also after an error it reported; 1 for an input\n"
         "file of an unknown kind or an empty line of typed arguments; 2 for a wrong option.\n"
         ".SH EXAMPLES\n"
         ".nf\n"
         "korvo \\-\\-string 1234\n"
         "korvo \\-\\-strfind 'dragon\\e|wyrm'\n"
         "korvo \\-\\-biff\\-get 'SW1H0' \\-\\-out extract\n"
         "korvo \\-\\-out out script.baf\n"
         "korvo \\-\\-yes \\-\\-tlkout dialog.tlk setup\\-mymod.tp2\n"
         ".fi\n"
         ".PP\n"
         "Patterns use their own dialect: \\e| between alternatives, \\e( and \\e) around a group,\n"
         "\\&. any character, *, + and ? after an item, [...] a set.\n";
  return out;
}

// First sorts the option words by what may follow them, then writes the script. The script looks
// at the previous word first, then at a current word starting with a hyphen, and falls back to
// input files.
std::string bash_completion(const std::vector<OptionEntry>& table) {
  std::vector<std::string> words, directories, integers, files;
  for (const OptionEntry& entry : table) {
    if (entry.word.empty()) continue;
    words.push_back(entry.word);
    // Options without an argument need no case branch: after them the script goes on to offer
    // options or input files.
    if (!takes_argument(entry)) continue;
    // Directory options are recognised by their exact spelling in kDirectoryOptions, so a renamed
    // one would silently be completed with files.
    if (entry.kind == OptionKind::kInteger) integers.push_back(entry.word);
    else if (std::find(std::begin(kDirectoryOptions), std::end(kDirectoryOptions), entry.word) !=
             std::end(kDirectoryOptions))
      directories.push_back(entry.word);
    else files.push_back(entry.word);
  }
  for (const char* word : kHelpWords) words.push_back(word);
  for (const char* word : kVersionWords) words.push_back(word);
  std::string word_list;
  // compgen -W splits this list at blanks, so an option word must not contain any.
  for (const std::string& word : words) word_list += (word_list.empty() ? "" : " ") + word;
  std::string extensions;
  // Gives "*.baf|*.bcs|...|*.tra". The extensions have to be lower case, since the script compares
  // them with a lower-cased name, and they should match the branches of handle_input_file.
  for (std::string_view ext : kInputExtensions) extensions += (extensions.empty() ? "*." : "|*.") + std::string(ext);

  std::string out;
  out += "# bash completion for korvo, made from its option table\n";
  out += "_korvo() {\n";
  out += "  local cur=${COMP_WORDS[COMP_CWORD]} prev= f\n";
  // At index 0 there is no previous word, and prev stays empty.
  out += "  (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  out += "  COMPREPLY=()\n";
  out += "  case $prev in\n";
  // Each of the three lists needs at least one word, because bash does not accept a case branch
  // with an empty pattern.
  out += "    " + alternatives(directories) + ")\n";
  // mapfile stores one candidate per line, so names with spaces stay in one piece.
  out += "      mapfile -t COMPREPLY < <(compgen -d -- \"$cur\"); return 0 ;;\n";
  out += "    " + alternatives(integers) + ")\n";
  // Returns with COMPREPLY empty, so no file names are offered where a number is expected.
  out += "      return 0 ;;\n";
  out += "    " + alternatives(files) + ")\n";
  out += "      mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return 0 ;;\n";
  out += "  esac\n";
  out += "  if [[ $cur == -* ]]; then\n";
  out += "    mapfile -t COMPREPLY < <(compgen -W " + quoted(word_list) + " -- \"$cur\")\n";
  out += "    return 0\n";
  out += "  fi\n";
  out += "  # Input files by their extension, in any case, and directories.\n";
  // The loop reads from a process substitution and not from a pipe, which would run it in a
  // subshell and lose what it adds to COMPREPLY.
  out += "  while IFS= read -r f; do\n";
  // Directories are offered whatever their name, so that the user can go down into them.
  out += "    if [[ -d $f ]]; then COMPREPLY+=(\"$f\"); continue; fi\n";
  out += "    case ${f,,} in " + extensions + ") COMPREPLY+=(\"$f\") ;; esac\n";
  out += "  done < <(compgen -f -- \"$cur\")\n";
  out += "  return 0\n";
  out += "}\n";
  // With -o filenames, readline treats the candidates as file names: it quotes special characters
  // and puts a slash after directories.
  out += "complete -o filenames -F _korvo korvo\n";
  return out;
}

}  // namespace korvo::driver
