// HTTP-date, the form of Date, Last-Modified and the conditional request
// headers: "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace wendrel::http {

// The instant in IMF-fixdate form, in GMT, to the second (the fraction is
// dropped). Years outside 0001-9999 are not representable in it: they are
// written as the nearest edge.
std::string FormatHTTPDate(Time t);

// Reads the three forms a recipient must accept: IMF-fixdate, the obsolete
// RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT", two-digit years from 69
// on in the 1900s) and asctime's ("Sun Nov  6 08:49:37 1994"). Anything
// else, or a field out of range, gives nullopt: a sender's bad date makes
// the header ignored, never an error reply.
std::optional<Time> ParseHTTPDate(std::string_view text);

}  // namespace wendrel::http
