// make_option_docs MAN COMPLETION: writes the manual page and the bash
// completion script made from the option table. Run by the build.

#include <cstdio>
#include <fstream>
#include <string>

#include "driver/option_docs.h"

namespace {

bool write(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "make_option_docs: cannot write %s\n", path);
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_option_docs MAN-PAGE COMPLETION-SCRIPT\n");
    return 2;
  }
  const auto table = korvo::driver::option_table([] {});
  bool ok = write(argv[1], korvo::driver::man_page(table));
  ok = write(argv[2], korvo::driver::bash_completion(table)) && ok;
  return ok ? 0 : 1;
}
