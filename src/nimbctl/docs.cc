// nimbctl-docs: writes nimbctl's man pages and shell completion scripts,
// rendered from the same command tree that the program runs, so that they
// always match its --help. Run by the build; not installed.
//
// Usage: nimbctl-docs OUTPUT_DIRECTORY
//   OUTPUT_DIRECTORY/man1/nimbctl.1, nimbctl-status.1, ...
//   OUTPUT_DIRECTORY/completions/nimbctl (bash), _nimbctl (zsh), nimbctl.fish
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "src/buildinfo/info.h"
#include "src/cli/root.h"

namespace {

bool WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) std::cerr << "nimbctl-docs: cannot write " << path.string() << "\n";
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: nimbctl-docs OUTPUT_DIRECTORY\n";
    return 2;
  }
  auto build = nimb::buildinfo::Injected();
  if (!build) {
    std::cerr << build.error().message() << "\n";
    return 1;
  }
  const std::filesystem::path out = argv[1];
  std::error_code ec;
  std::filesystem::remove_all(out / "man1", ec);
  std::filesystem::create_directories(out / "man1");
  std::filesystem::create_directories(out / "completions");

  nimb::cli::RootCommand root = nimb::cli::NewRootCommandWithBuildInfo(*build);
  for (const auto& page : root.command->ManPages(build->version())) {
    if (!WriteFile(out / "man1" / page.file_name, page.text)) return 1;
  }
  const std::pair<const char*, const char*> scripts[] = {
      {"bash", "nimbctl"}, {"zsh", "_nimbctl"}, {"fish", "nimbctl.fish"}};
  for (const auto& [shell, file_name] : scripts) {
    std::istringstream in;
    std::ostringstream script, err;
    if (nimb::Error e = nimb::cli::Execute(root, {"completion", shell}, in, script, err)) {
      std::cerr << e.message() << "\n";
      return 1;
    }
    if (!WriteFile(out / "completions" / file_name, script.str())) return 1;
  }
  return 0;
}
