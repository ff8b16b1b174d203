/*
 * Refuses a record with kind Invalid before it is stored when its text carries U+0000. Structured
 * parts are encoded to JSON and the encoded text is scanned, which reaches nested strings without
 * visiting them field by field; plain strings are searched directly. The first hit decides, and
 * the refusal quotes only the record's name.
 */
#include "centre/store/nul.h"

#include "base/json.h"
#include "base/quote.h"

namespace wendrel::store {

namespace {

bool holdsNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

template <class T>
bool encodedHoldsNUL(const T& record) {
  return JSONHoldsNUL(json::Encode(record));
}

Status refusal(std::string_view kind, std::string_view name) {
  return Fail(std::string(kind) + " " + GoQuote(name) + " must not contain the NUL character",
              ErrorKind::Invalid);
}

template <class Object>
Status refuseInDesired(std::string_view kind, const Object& o) {
  if (encodedHoldsNUL(o.meta) || encodedHoldsNUL(o.spec)) return refusal(kind, o.meta.name);
  return Ok();
}

}  // namespace

bool JSONHoldsNUL(std::string_view json) {
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\0') return true;
    // A backslash at the very end has no second character, so it is passed over like plain text.
    if (json[i] != '\\' || i + 1 >= json.size()) continue;
    // An escape: \u0000 is the one that matters; any other, "\\" included,
    // is stepped over whole so its second character starts nothing.
    if (json.substr(i + 1, 5) == "u0000") return true;
    ++i;
  }
  return false;
}

Status RefuseNUL(const types::Host& host) { return refuseInDesired("host", host); }
Status RefuseNUL(const types::Cluster& cluster) { return refuseInDesired("cluster", cluster); }
Status RefuseNUL(const types::VM& vm) { return refuseInDesired("vm", vm); }

Status RefuseNUL(const types::Secret& secret) {
  if (holdsNUL(secret.name) || holdsNUL(secret.type) || encodedHoldsNUL(secret.data))
    return refusal("secret", secret.name);
  return Ok();
}

Status RefuseNUL(const types::User& user) {
  // The message gives the username but not the field at fault, so the password hash never appears
  // in it.
  if (holdsNUL(user.username) || holdsNUL(user.PasswordHash) || holdsNUL(user.role) ||
      holdsNUL(user.source))
    return refusal("user", user.username);
  return Ok();
}

Status RefuseNULInSetting(std::string_view key, std::string_view value) {
  if (holdsNUL(key) || holdsNUL(value)) return refusal("setting", key);
  return Ok();
}

}  // namespace wendrel::store
