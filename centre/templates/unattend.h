// The answer file Windows Setup reads inside a guest deployed from a
// template: computer name, licensing, administrator password, domain or
// workgroup membership and first-logon commands, as one XML document of the
// published unattended-setup schema. Plain functions: every secret has
// been read by the caller, and nothing here touches the store.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wendrel::templates {

// What the answer file says. A member counts as set when it is not empty;
// nothing is trimmed but the blank test of a first-logon command.
struct unattendInput {
  std::string computerName;
  std::string timeZone;
  std::string locale;
  std::string organisation;
  std::string productKey;
  std::string adminPassword;
  std::string joinDomain;
  std::string ouPath;
  std::string joinUser;
  std::string joinPassword;
  std::string workgroup;
  std::vector<std::string> runOnce;  // command lines, in the order they run
};

// The answer file, LF line ends and space indentation, every value escaped
// with xesc. Empty text when the input sets nothing the file carries (the
// join account and OU alone do not count). Errors: "a guest cannot both
// join domain D and workgroup W", "joining domain D needs an account
// permitted to do it", and "generated unattend is not well-formed XML: ..."
// when the text does not parse back.
Result<std::string> buildUnattend(const unattendInput& in);

// s as XML character data, in one pass over its bytes read as UTF-8: the
// five markup characters and tab, LF and CR as references; each byte of an
// invalid sequence, and each character XML cannot hold, as U+FFFD.
std::string xesc(std::string_view s);

// The user name and domain of the join account: "DOM\user" and "user@dom"
// name their domain themselves (a backslash is looked for first); a bare
// user name belongs to joinDomain. Gives {user, domain}.
std::pair<std::string, std::string> splitJoinUser(std::string_view joinUser,
                                                  std::string_view joinDomain);

}  // namespace wendrel::templates
