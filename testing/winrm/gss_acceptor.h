// The server side of NTLM for the test kit: Debian's gss-ntlmssp through MIT
// GSSAPI, an implementation independent of the centre's own initiator. Users
// come from the file NTLM_USER_FILE names (lines "DOMAIN:user:password");
// SetUserFile sets it for the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::testing::winrm {

// Points gss-ntlmssp at a users file for the whole process.
void SetUserFile(const std::string& path);

// One NTLM acceptor context: one per connection. Not safe for concurrent use.
class Acceptor {
 public:
  Acceptor();
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Feeds one token from the initiator. Gives the token to send back (the
  // CHALLENGE after a NEGOTIATE; empty once complete); fails when the
  // credential is refused or the token is malformed.
  Result<std::string> Step(std::string_view token);
  bool Complete() const { return complete_; }

  // gss_wrap with confidentiality: the 16-byte signature, then the sealed bytes.
  Result<std::string> Wrap(std::string_view plain);
  // gss_unwrap of signature followed by sealed bytes.
  Result<std::string> Unwrap(std::string_view wrapped);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool complete_ = false;
};

// The "DOMAIN\user" an AUTHENTICATE message presents, read from its fields;
// empty when the message is not one.
std::string PresentedUser(std::string_view authenticate);

}  // namespace wendrel::testing::winrm
