// The indented layout of JSON files handed to operators.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace wendrel::json {

// Compact JSON text (as Encode writes it) laid out with one member or
// element per line, each level indented by indent more, "key": value, and
// empty objects and arrays kept as {} and []. Text inside strings is kept
// as it is.
std::string Indent(std::string_view compact, std::string_view indent = "  ");

// Encodes v indented by two spaces, with one trailing newline.
template <class T>
std::string EncodeIndented(const T& v) {
  std::string out = Indent(Encode(v));
  out += '\n';
  return out;
}

}  // namespace wendrel::json
