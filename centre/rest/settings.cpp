// The centre settings: GET and PUT /api/v1/settings, and the readers of the
// stored values.
#include "centre/rest/settings.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "centre/ca/serving.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/store.h"

namespace wendrel::rest {

namespace {

constexpr size_t kSettingsBodyLimit = 64 << 10;

constexpr std::string_view kPlainHTTPNames =
    "the console is served over plain HTTP, so it has no certificate to name. Start the centre "
    "with -rest-tls first.";

// The PUT body: every member optional, and an absent or null one leaves its
// value alone. The two lists keep null apart from [], which clears.
struct settingsBody {
  std::optional<std::string> consoleCredential;
  std::optional<std::vector<std::string>> dnsServers;
  std::optional<int64_t> idleTimeoutMinutes;
  std::optional<std::vector<std::string>> serverCertNames;
  std::optional<std::string> alarmWebhookURL;
  std::optional<std::string> smtpAddr;
  std::optional<std::string> smtpFrom;
  std::optional<std::string> smtpTo;
  std::optional<std::string> smtpUser;
  std::optional<std::string> smtpPassword;
  std::optional<bool> adLeastPrivilegeAcknowledged;
};
WENDREL_JSON(settingsBody, F("consoleCredential", &R::consoleCredential),
             F("dnsServers", &R::dnsServers), F("idleTimeoutMinutes", &R::idleTimeoutMinutes),
             F("serverCertNames", &R::serverCertNames), F("alarmWebhookURL", &R::alarmWebhookURL),
             F("smtpAddr", &R::smtpAddr), F("smtpFrom", &R::smtpFrom), F("smtpTo", &R::smtpTo),
             F("smtpUser", &R::smtpUser), F("smtpPassword", &R::smtpPassword),
             F("adLeastPrivilegeAcknowledged", &R::adLeastPrivilegeAcknowledged))

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The names as one log value: "[a b c]".
std::string namesText(const std::vector<std::string>& names) {
  return "[" + join(names, " ") + "]";
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A stored value, or empty text when it cannot be read: the view shows what
// it can rather than failing as a whole.
std::string settingOrEmpty(store::Store& st, const Context& ctx, std::string_view key) {
  return st.GetSetting(ctx, std::string(key)).value_or(std::string());
}

}  // namespace

// ---------------------------------------------------------------------------
// Readers.

std::vector<std::string> splitDNS(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string_view part = TrimSpace(text.substr(start, comma - start));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

int64_t idleTimeoutMinutes(std::string_view stored) {
  std::string_view text = TrimSpace(stored);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes a leading "-" itself; a negative result is refused
  // below, and "-0" reads as 0 like any other spelling of zero.
  if (text.empty() || text.front() == '+') return kDefaultIdleTimeoutMinutes;
  int64_t minutes = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), minutes, 10);
  if (ec != std::errc() || end != text.data() + text.size() || minutes < 0) {
    return kDefaultIdleTimeoutMinutes;
  }
  return minutes;
}

int64_t Server::idleTimeoutMinutes(const Context& ctx) {
  auto stored = store->GetSetting(ctx, std::string(kIdleTimeoutSetting));
  if (!stored) return kDefaultIdleTimeoutMinutes;
  return rest::idleTimeoutMinutes(*stored);
}

int64_t Server::applyDNSToHosts(const Context& ctx, const std::vector<std::string>& servers) {
  // One listing for the whole fleet; only the hosts whose list differs are
  // written, so an unchanged setting costs no generation anywhere.
  auto hosts = store->ListHosts(ctx);
  if (!hosts) return 0;
  int64_t written = 0;
  for (auto& h : *hosts) {
    if (!h.hasDesired) continue;
    if (h.desired.spec.networking.dnsServers == servers) continue;
    h.desired.spec.networking.dnsServers = servers;
    if (store->PutDesiredHost(ctx, h.desired)) ++written;
  }
  return written;
}

settingsReply Server::settingsView(const http::Request& r, const std::string& dnsServers,
                                   const std::string& alarmWebhookURL) {
  const Context& ctx = r.context();
  settingsReply v;
  v.adLeastPrivilegeAcknowledged = settingOrEmpty(*store, ctx, kADLeastPrivilegeSetting) == "true";
  v.alarmWebhookURL = alarmWebhookURL;
  v.consoleCredential = settingOrEmpty(*store, ctx, kConsoleCredentialSetting);
  v.dnsServers = splitDNS(dnsServers);
  v.idleTimeoutMinutes = idleTimeoutMinutes(ctx);
  if (servingCert) {
    v.serverCertBaseNames = servingCert->BaseNames();
    v.serverCertNames = servingCert->ExtraNames();
  }
  v.smtpAddr = settingOrEmpty(*store, ctx, kSmtpAddrSetting);
  v.smtpFrom = settingOrEmpty(*store, ctx, kSmtpFromSetting);
  auto secret = store->GetSecret(ctx, std::string(kSmtpPasswordSecret));
  v.smtpPasswordSet = secret && secret->has_value();
  v.smtpTo = settingOrEmpty(*store, ctx, kSmtpToSetting);
  v.smtpUser = settingOrEmpty(*store, ctx, kSmtpUserSetting);
  return v;
}

// ---------------------------------------------------------------------------
// Handlers.

void Server::handleGetSettings(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  auto dns = store->GetSetting(ctx, std::string(kDNSServersSetting));
  if (!dns) {
    serverError(w, "get settings", dns.error());
    return;
  }
  const std::string webhook = settingOrEmpty(*store, ctx, kAlarmWebhookSetting);
  writeJSON(w, 200, settingsView(r, *dns, webhook));
}

void Server::handlePutSettings(http::ResponseWriter& w, http::Request& r) {
  settingsBody body;
  {
    auto text = r.readBody(kSettingsBodyLimit);
    if (!text) {
      writeError(w, 400, "invalid body: " + text.error().message());
      return;
    }
    if (auto dec = json::Decode(*text, body); !dec) {
      writeError(w, 400, "invalid body: " + dec.error().message());
      return;
    }
  }
  const Context& ctx = r.context();
  // Each write that fails ends the request at once; what was written before
  // it stays, and the client reads the settings again to see where it got.
  auto put = [&](std::string_view key, const std::string& value) {
    if (auto done = store->PutSetting(ctx, std::string(key), value); !done) {
      writeFailed(w, "put settings", done.error());
      return false;
    }
    return true;
  };

  if (body.consoleCredential) {
    if (!put(kConsoleCredentialSetting, trimmed(*body.consoleCredential))) return;
  }

  if (body.serverCertNames) {
    if (!servingCert) {
      writeError(w, 400, kPlainHTTPNames);
      return;
    }
    auto names = ca::ValidateNames(*body.serverCertNames);
    if (!names) {
      writeError(w, 400, names.error().message());
      return;
    }
    if (auto issued = servingCert->SetExtra(*names); !issued) {
      serverError(w, "re-issue serving certificate", issued.error());
      return;
    }
    if (!put(kRestCertNamesSetting, join(*names, ","))) return;
    log.Info("re-issued the console certificate", {{"names", namesText(servingCert->Names())}});
  }

  int64_t applied = 0;
  if (body.dnsServers) {
    const std::vector<std::string> servers = splitDNS(join(*body.dnsServers, ","));
    if (!put(kDNSServersSetting, join(servers, ","))) return;
    applied = applyDNSToHosts(ctx, servers);
  }

  if (body.adLeastPrivilegeAcknowledged) {
    if (!put(kADLeastPrivilegeSetting, *body.adLeastPrivilegeAcknowledged ? "true" : "false")) {
      return;
    }
  }

  if (body.idleTimeoutMinutes) {
    // No value is refused: 0 switches the idle sign-out off, and a day is
    // the longest a forgotten session stays open.
    const int64_t minutes =
        std::clamp<int64_t>(*body.idleTimeoutMinutes, 0, kMaxIdleTimeoutMinutes);
    if (!put(kIdleTimeoutSetting, std::to_string(minutes))) return;
  }

  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {kAlarmWebhookSetting, &body.alarmWebhookURL},
      {kSmtpAddrSetting, &body.smtpAddr},
      {kSmtpFromSetting, &body.smtpFrom},
      {kSmtpToSetting, &body.smtpTo},
      {kSmtpUserSetting, &body.smtpUser},
  };
  for (const auto& [key, value] : texts) {
    if (*value && !put(key, trimmed(**value))) return;
  }

  if (body.smtpPassword) {
    std::string password = trimmed(*body.smtpPassword);
    if (!password.empty()) {
      types::Secret secret{.name = std::string(kSmtpPasswordSecret),
                           .type = std::string(kSmtpSecretType),
                           .data = {{std::string(kSmtpPasswordKey), std::move(password)}}};
      if (auto stored = store->PutSecret(ctx, secret); !stored) {
        writeFailed(w, "store smtp password", stored.error());
        return;
      }
    } else {
      // Clearing a password that is not there, or failing to, leaves the
      // alarm engine with none either way.
      (void)store->DeleteSecret(ctx, std::string(kSmtpPasswordSecret));
    }
  }

  audit(r, "centre", "UpdateSettings", "updated centre settings");

  const std::string dns = settingOrEmpty(*store, ctx, kDNSServersSetting);
  const std::string webhook = settingOrEmpty(*store, ctx, kAlarmWebhookSetting);
  settingsReply view = settingsView(r, dns, webhook);
  view.appliedToHosts = applied;
  writeJSON(w, 200, view);
}

}  // namespace wendrel::rest
