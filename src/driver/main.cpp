// The program entry: hands the command line to the run and exits with its status.

#include <cstdlib>
#include <string>
#include <vector>

#include "base/messages.h"
#include "base/platform.h"
#include "driver/run.h"

int main(int argc, char** argv) {
  korvo::base::prepare_console();
  korvo::base::buffer_console();
  std::vector<std::string> words = korvo::base::program_arguments(argc, argv);
  std::exit(korvo::driver::run_program(words));
}
