// The account names that a support file masks: in a user profile's path and in a variable that
// names the account (the masks functions of the rule table, redaction_rules.cpp).
#pragma once

#include <string>
#include <string_view>

namespace corvane::redaction {

// The account name in "C:\Users\<name>\…", "C:/Users/<name>", "\"C:\\\\Users\\\\<name>…",
// "C:\Documents and Settings\<name>\…" (older systems, and paths that programs still write),
// "/home/<name>/…" and a UNC path to a profile share ("\\fileserver\profiles$\<name>\…") becomes
// kAccountPlaceholder: from after the separators to the next separator, quote or control
// character; a name at a path's end stops at its first blank. Public and Default stay.
std::string mask_profile_accounts(std::string_view text);

// The value of a variable or field named "username" in any letter case ("USERNAME=alice",
// "\"UserName\": \"alice\"", "username: alice") becomes kAccountPlaceholder; the system's own
// accounts ("SYSTEM", "LOCAL SERVICE", "DESKTOP-1$") and unexpanded variables stay.
std::string mask_account_variables(std::string_view text);

}  // namespace corvane::redaction
