// The configuration backup and the scoped export: one JSON document, format
// 1, holding what operators declared on a centre, never a secret value.
// The import reads both shapes back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/library.h"
#include "api/types/objects.h"
#include "base/json.h"
#include "base/time.h"
#include "centre/store/store.h"

namespace wendrel::rest {

inline constexpr int64_t kExportFormat = 1;

// The settings a backup copies, in the order they are read.
inline constexpr std::string_view backupSettingKeys[] = {
    "dns.servers",      "console.credential", "auth.idleTimeoutMinutes",
    "alarm.webhookURL", "alarm.smtp.addr",    "alarm.smtp.from",
    "alarm.smtp.to",    "alarm.smtp.user",    "ca.restCertNames",
};

// The backup's sixteen members; a scoped export adds scope, which a backup
// leaves out, so one record serves both shapes and the import reads either.
struct configBackup {
  int64_t format = 0;
  std::string wendrelVersion;
  Time takenAt;
  std::string store;
  std::map<std::string, int64_t> objectCounts;
  std::vector<std::string> READ_THIS_FIRST;
  std::vector<types::Host> hosts;
  std::vector<types::Cluster> clusters;
  std::vector<types::VM> vms;
  std::vector<types::Site> sites;
  std::vector<types::Dvport> dvports;
  std::vector<types::VMFolder> vmFolders;
  std::vector<types::VMTemplate> vmTemplates;
  std::optional<std::map<std::string, std::string>> settings;  // always set: {} and never null
  std::vector<store::UserView> users;
  std::vector<store::SecretView> secretNames;
  std::string scope;  // "cluster <name>" or "host <name>" in a scoped export
};
WENDREL_JSON(configBackup, F("format", &R::format), F("wendrelVersion", &R::wendrelVersion),
             F("takenAt", &R::takenAt), F("store", &R::store),
             F("objectCounts", &R::objectCounts), F("READ_THIS_FIRST", &R::READ_THIS_FIRST),
             F("hosts", &R::hosts), F("clusters", &R::clusters), F("vms", &R::vms),
             F("sites", &R::sites), F("dvports", &R::dvports), F("vmFolders", &R::vmFolders),
             F("vmTemplates", &R::vmTemplates), F("settings", &R::settings),
             F("users", &R::users), F("secretNames", &R::secretNames),
             F("scope", &R::scope, OmitEmpty))
using scopedExport = configBackup;

// The eight notes of a backup, naming the credentials and the accounts
// that must be set again on restore.
std::vector<std::string> readThisFirst(size_t secrets, size_t users);

// ASCII letters, digits, "-" and "_" stay; every other code point, and
// each byte that is not UTF-8, becomes one "-".
std::string safeFileName(std::string_view name);

// The credential names value refers to: every non-empty text under a member
// whose lower-cased name ends in "secret", at any depth (an array's
// elements count under the array's name), distinct and in byte order.
template <class T>
std::vector<std::string> secretRefsIn(const T& value);
std::vector<std::string> secretRefsInJSON(std::string_view text);

template <class T>
std::vector<std::string> secretRefsIn(const T& value) {
  return secretRefsInJSON(json::Encode(value));
}

}  // namespace wendrel::rest
