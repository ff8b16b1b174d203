// Go-style quoting, the form messages use wherever a value is shown as %q.
#pragma once

#include <string>
#include <string_view>

namespace wendrel {

// The text in double quotes with Go's strconv.Quote escapes: \" and \\;
// \a \b \f \n \r \t \v; \xNN for a byte that is not valid UTF-8 and for other
// control bytes; \uNNNN or \UNNNNNNNN for any other rune that is not
// printable (IsPrint). Printable UTF-8 is kept as it is.
std::string GoQuote(std::string_view s);

// Appends GoQuote(s) to out.
void AppendGoQuote(std::string& out, std::string_view s);

// One rune in single quotes with the same escapes (and \' for the quote),
// as Go's strconv.QuoteRune: '\n', '.', '\''. A surrogate or a value above
// U+10FFFF is quoted as U+FFFD.
std::string GoQuoteRune(char32_t r);

}  // namespace wendrel
