#pragma once
// Reading a directory's entries for the tools that walk one.
#include <string>
#include <vector>

namespace korvo::tools {

// Every entry of `directory` ("." and ".." included) in the order the system
// returns them; fails when the directory cannot be read.
std::vector<std::string> directory_entries(const std::string& directory);

// True when `path` names a regular file (following links).
bool is_regular_file(const std::string& path);

}  // namespace korvo::tools
