// The directory (LDAP) sign-in settings, as the setting "auth.directory"
// holds them in JSON. The service account's password is not part of them:
// it is kept as a stored secret and handed to each operation separately.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace wendrel::directory {

struct Config {
  bool enabled = false;
  std::string url;  // "ldaps://" or "ldap://", the host and an optional port
  bool startTLS = false;
  std::string caCertPEM;  // trusted instead of the system roots when set
  std::string baseDN;
  std::string bindDN;
  std::string userFilter;  // "{login}" stands for the typed login
  std::vector<std::string> adminGroups;
  std::vector<std::string> operatorGroups;
  std::vector<std::string> readOnlyGroups;
};
WENDREL_JSON(Config, F("enabled", &R::enabled), F("url", &R::url), F("startTLS", &R::startTLS),
             F("caCertPEM", &R::caCertPEM, OmitEmpty), F("baseDN", &R::baseDN),
             F("bindDN", &R::bindDN), F("userFilter", &R::userFilter, OmitEmpty),
             F("adminGroups", &R::adminGroups, OmitEmpty),
             F("operatorGroups", &R::operatorGroups, OmitEmpty),
             F("readOnlyGroups", &R::readOnlyGroups, OmitEmpty))

}  // namespace wendrel::directory
