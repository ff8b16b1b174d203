// The audit trail's helpers for desired-state saves: the action a client
// names, and which top-level spec members a save changed. The writers
// themselves (audit, auditWrite) are methods of Server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "centre/http/http.h"

namespace wendrel::rest {

// The header a client names its action in.
inline constexpr std::string_view kActionHeader = "X-Wendrel-Action";

// The action name from the "X-Wendrel-Action" header: its ASCII letters and
// digits, at most 48 of them, kept only when the result is one of the
// actions the web UI sends, exactly "importdesiredstate", or begins with
// "declarevolume". Anything else is no action: empty. A client therefore
// cannot write arbitrary kinds into the audit trail.
std::string auditAction(const http::Request& r);

// The reduction auditAction applies before its check: letters and digits
// only, cut to 48.
std::string reduceAction(std::string_view header);

// The names of the top-level members whose JSON text differs between the
// two encoded objects, sorted; members present in only one count. Empty
// when either text is not a JSON object.
std::vector<std::string> specChangesJSON(std::string_view previous, std::string_view next);

// The names of the top-level members of a desired record whose JSON differs between
// previous and next, sorted. Members left out when empty count as added or
// removed. Empty when either does not encode as a JSON object.
template <class Spec>
std::vector<std::string> specChanges(const Spec& previous, const Spec& next) {
  return specChangesJSON(json::Encode(previous), json::Encode(next));
}

// The message of an edit that raised the generation to generation: the
// changed keys after " · changed: ", at most 8 of them, then "…" when there
// were more.
std::string editMessage(int64_t generation, const std::vector<std::string>& changed);

}  // namespace wendrel::rest
