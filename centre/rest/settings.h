// The centre-wide settings an operator manages from the web UI, as stored
// in the Store, and the helpers other handlers read them with.
//
// Every value lives as a named setting, except the SMTP password, which is
// a centre-internal secret. Nothing here caches a value: each reader asks
// the store again, so a change reaches its readers at their next read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "centre/watch/notify.h"

namespace wendrel::rest {

// --- Where each value is stored. -------------------------------------------
inline constexpr std::string_view kConsoleCredentialSetting = "console.credential";
// The servers joined by ","; read with splitDNS.
inline constexpr std::string_view kDNSServersSetting = "dns.servers";
// A decimal integer of minutes; read with idleTimeoutMinutes.
inline constexpr std::string_view kIdleTimeoutSetting = "auth.idleTimeoutMinutes";
// The alarm notices read these; their names live with the notices.
using watch::kAlarmWebhookSetting;
using watch::kSmtpAddrSetting;
using watch::kSmtpFromSetting;
using watch::kSmtpToSetting;
using watch::kSmtpUserSetting;
// "true" or "false".
inline constexpr std::string_view kADLeastPrivilegeSetting = "onboard.adLeastPrivilegeAcknowledged";
// The serving certificate's extra names joined by ",".
inline constexpr std::string_view kRestCertNamesSetting = "ca.restCertNames";
// The SMTP password: a secret of type "smtp" holding it under "password".
using watch::kSmtpPasswordSecret;
inline constexpr std::string_view kSmtpSecretType = "smtp";
using watch::kSmtpPasswordKey;

// What the UI's idle sign-out falls back to when nothing usable is stored.
inline constexpr int64_t kDefaultIdleTimeoutMinutes = 30;
// The largest idle time-out a PUT stores: one day.
inline constexpr int64_t kMaxIdleTimeoutMinutes = 1440;

// The DNS servers in text: split at ",", each part trimmed, blank parts
// dropped, order kept. No part left gives an empty list. An entry may
// therefore itself hold several servers separated by commas.
std::vector<std::string> splitDNS(std::string_view text);

// The idle time-out a stored value means: the text trimmed, read as a
// decimal integer (an optional sign, then digits only) of 0 or more that
// fits in 64 bits; anything else, blank included, gives 30.
int64_t idleTimeoutMinutes(std::string_view stored);

// The settings view that GET and PUT answer with. Members are declared in
// ascending key order, so the object is written as a map would be.
struct settingsReply {
  bool adLeastPrivilegeAcknowledged = false;
  std::string alarmWebhookURL;
  std::optional<int64_t> appliedToHosts;  // PUT only; 0 is written
  std::string consoleCredential;
  std::vector<std::string> dnsServers;  // empty writes null
  int64_t idleTimeoutMinutes = kDefaultIdleTimeoutMinutes;
  // Both absent (null) without a serving certificate; set, possibly [],
  // with one.
  std::optional<std::vector<std::string>> serverCertBaseNames;
  std::optional<std::vector<std::string>> serverCertNames;
  std::string smtpAddr;
  std::string smtpFrom;
  bool smtpPasswordSet = false;
  std::string smtpTo;
  std::string smtpUser;
};
WENDREL_JSON(settingsReply,
             F("adLeastPrivilegeAcknowledged", &R::adLeastPrivilegeAcknowledged),
             F("alarmWebhookURL", &R::alarmWebhookURL),
             F("appliedToHosts", &R::appliedToHosts, OmitEmpty),
             F("consoleCredential", &R::consoleCredential),
             F("dnsServers", &R::dnsServers),
             F("idleTimeoutMinutes", &R::idleTimeoutMinutes),
             F("serverCertBaseNames", &R::serverCertBaseNames),
             F("serverCertNames", &R::serverCertNames),
             F("smtpAddr", &R::smtpAddr),
             F("smtpFrom", &R::smtpFrom),
             F("smtpPasswordSet", &R::smtpPasswordSet),
             F("smtpTo", &R::smtpTo),
             F("smtpUser", &R::smtpUser))

}  // namespace wendrel::rest
