// nimbd-sim-docs: writes nimbd-sim's man page, rendered from the same
// command that the daemon parses its options with, so that it always
// matches its --help. Run by the build; not installed.
//
// Usage: nimbd-sim-docs OUTPUT_DIRECTORY   (writes OUTPUT_DIRECTORY/nimbd-sim.1)
#include <filesystem>
#include <fstream>
#include <iostream>

#include "src/buildinfo/info.h"
#include "src/nimbdsim/options.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: nimbd-sim-docs OUTPUT_DIRECTORY\n";
    return 2;
  }
  auto build = nimb::buildinfo::Injected();
  if (!build) {
    std::cerr << build.error().message() << "\n";
    return 1;
  }
  for (const auto& page : nimb::nimbdsim::NewCommand(nullptr)->ManPages(build->version())) {
    const std::filesystem::path path = std::filesystem::path(argv[1]) / page.file_name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << page.text;
    file.close();
    if (!file) {
      std::cerr << "nimbd-sim-docs: cannot write " << path.string() << "\n";
      return 1;
    }
  }
  return 0;
}
