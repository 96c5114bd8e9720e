/*
 * Builds the argument vectors the tests execute: Command() puts the words from Emulator() before
 * the program's path and arguments, and the paths are build-time macros.
 */
#include "programs.h"

#include <unistd.h>

#include <cstdlib>

namespace hctest {

std::string HealthcheckPath() { return HC_HEALTHCHECK; }
std::string ServicePath() { return HC_SERVICE; }

std::vector<std::string> Emulator() {
  std::vector<std::string> parts;
  const char* given = std::getenv("HC_TEST_EMULATOR");
  std::string all = given != nullptr ? given : HC_EMULATOR, part;
  // The added semicolon flushes the last word, and empty pieces are dropped: "a;;b" gives two
  // words, "" gives none.
  for (char c : all + ";") {
    if (c != ';') {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(part);
      part.clear();
    }
  }
  // execv needs a path: look the emulator up on PATH.
  if (!parts.empty() && parts[0].find('/') == std::string::npos) {
    // A name found in none of these stays as it is.
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
      if (access((dir + parts[0]).c_str(), X_OK) == 0) {
        parts[0] = dir + parts[0];
        break;
      }
    }
  }
  return parts;
}

std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = Emulator();
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace hctest
