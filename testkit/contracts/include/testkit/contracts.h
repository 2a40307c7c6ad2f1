// The shared answers of the fake services (testkit/contracts/*.json): the fakes serve them and the
// client's readers read them in tests.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::testkit {

// The folder of the contract files.
inline std::string contracts_dir() {
  return CORVANE_CONTRACTS_DIR;
}

// The text of one contract file ("app_catalogue.json"); throws when it cannot be read, which is
// a fault of the source tree.
inline std::string contract_text(std::string_view name) {
  const std::string path = contracts_dir() + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the contract " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace corvane::testkit
