// The program entry: hands the command line to the run and exits with its status.

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  std::exit(korvo::driver::run_program(words));
}
