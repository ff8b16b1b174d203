// Why a call to the server failed, with the condition found directly where
// one was (the operator's hint depends on it) and the cause's text.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"

namespace wendrel::vmware {

enum class Condition {
  None,          // only the text tells
  InvalidLogin,  // the server refused the credential
  Certificate,   // TLS verification failed
  NoSuchHost,    // the name did not resolve
  Refused,       // nothing listened at the port
  TimedOut,      // a limit or the caller's deadline ran out
  PinMismatch,   // the handshake showed another certificate than the pinned one
};

struct Failure {
  Condition condition = Condition::None;
  std::string text;
  std::string faultType;  // the SOAP fault's detail type, when the server sent a fault

  Error error() const { return Error(text); }
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> Failed(Condition c, std::string text, std::string faultType = "") {
  return std::unexpected<Failure>(Failure{c, std::move(text), std::move(faultType)});
}

}  // namespace wendrel::vmware
