// A small SMTP client for the alarm e-mail: one message per session.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace wendrel::watch {

// The longest one mail may take, from connect to QUIT: a relay that accepts
// and never answers must not hold the alarm pass.
inline constexpr Duration kSmtpTimeout = std::chrono::seconds(30);

struct SmtpOptions {
  Duration timeout = kSmtpTimeout;
  // PEM file of the authorities trusted for a relay's certificate; empty
  // means the system's trust store.
  std::string caFile;
};

struct SmtpAuth {
  std::string user;
  std::string password;
};

// Sends msg (CRLF line ends, headers included) through the relay at addr
// ("host:port"), whose certificate is checked against host. It greets with
// EHLO (HELO when refused), upgrades with STARTTLS whenever offered, and,
// with auth, logs in with PLAIN: it fails when the relay offers no AUTH, and
// sends the credentials only over TLS or to a relay on this machine. Any
// reply outside the class a step expects ends the attempt with an error.
Status smtpSend(std::string_view addr, std::string_view host, const std::optional<SmtpAuth>& auth,
                std::string_view from, const std::vector<std::string>& to, std::string_view msg,
                const SmtpOptions& options = {});

}  // namespace wendrel::watch
