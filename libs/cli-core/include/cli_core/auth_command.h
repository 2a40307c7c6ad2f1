// The parsed `auth` command. It lives here rather than with the command tree so that the sign-in
// library can take it whole.
#pragma once

#include <variant>

namespace corvane::cvcli {

struct AuthCommand {
  struct Login {
    bool force_consent = false;
  };
  struct Logout {};
  struct Status {
    bool json = false;
  };
  struct Whoami {
    bool json = false;
  };
  std::variant<Login, Logout, Status, Whoami> value;
};

}  // namespace corvane::cvcli
