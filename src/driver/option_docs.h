#pragma once
// The manual page and the bash completion script, both made from the one
// option table at build time, so that they list exactly the options the
// program takes.

#include <string>
#include <vector>

#include "driver/options.h"

namespace korvo::driver {

// The words the parser answers itself, beside the table's options: the usage
// pages and the version.
inline constexpr const char* kHelpWords[] = {"-h", "-help", "--help"};
inline constexpr const char* kVersionWords[] = {"-V", "--version"};

// korvo.1 in the man macros: every option of `table` under the section
// headings of the usage pages, with its argument and help text.
std::string man_page(const std::vector<OptionEntry>& table);

// A bash completion script for `korvo` (and setup programs named SETUP-*):
// option words, directories after the options that take a directory,
// nothing after integer options, files after the other options that take
// an argument, and input files by their extensions.
std::string bash_completion(const std::vector<OptionEntry>& table);

}  // namespace korvo::driver
