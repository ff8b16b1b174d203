// UTF-8 and Unicode text helpers with the semantics of Go's utf8, unicode and
// strings packages, which the system's name comparisons and messages follow.
// Case tables come from glibc's C.UTF-8 locale. All functions are pure and
// safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace wendrel {

// The replacement character, given for bytes that are not valid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Decodes the first rune of s and its width in bytes. An empty s gives
// {U+FFFD, 0}; an invalid or overlong sequence, a surrogate or a value above
// U+10FFFF gives {U+FFFD, 1}, so callers step over one byte and go on.
std::pair<char32_t, int> DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// True when s is entirely well-formed UTF-8 (no surrogates, no overlongs).
bool ValidUTF8(std::string_view s);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Controls, other blanks, format characters, private-use,
// surrogates, noncharacters and unassigned code points are not printable.
bool IsPrint(char32_t r);

// Unicode White_Space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

// Simple (one-to-one) case mappings of one rune; runes without one map to
// themselves.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);

// True when a and b are equal under Unicode simple case folding, so "K",
// "k" and the Kelvin sign U+212A all match, while "ß" and "SS" do not.
bool EqualFoldRune(char32_t a, char32_t b);

// EqualFold over texts, rune by rune. Bytes that are not valid UTF-8 match
// only the same byte.
bool EqualFold(std::string_view a, std::string_view b);

// True when s begins with prefix under EqualFold (the lengths in bytes may
// differ: "K" is three bytes, "k" one).
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// Every rune mapped through ToLowerRune / ToUpperRune. As in Go, bytes that
// are not valid UTF-8 come out as U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// s without leading and trailing IsSpace runes.
std::string_view TrimSpace(std::string_view s);

// UTF-16 little-endian, as Windows protocols carry text. Runes above U+FFFF
// become surrogate pairs; invalid UTF-8 becomes U+FFFD.
std::string EncodeUTF16LE(std::string_view utf8);
// The reverse: an unpaired surrogate becomes U+FFFD, and so does a final
// odd byte.
std::string DecodeUTF16LE(std::string_view bytes);

}  // namespace wendrel
