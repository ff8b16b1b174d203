// The ISO library's rules that other handlers share (the host storage
// browser names, places and links media the same way): the file names the
// library accepts, Windows paths on hosts, the URL segment of a file, and
// the signed links that let a host fetch a staged virtual disk without an
// operator's token. All pure and safe on any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace wendrel::rest {

// The image name a path value stands for: trimmed, reduced to its last
// slash-separated element, never ".", ".." or holding "/", "\" or NUL
// ("invalid iso name"), and ending in ".iso" in any letter case ("name must
// end in .iso"). The letter case is kept.
Result<std::string> isoName(std::string_view name);

// The same for any library file a host may fetch: an image or a staged
// virtual disk ("invalid file name"; "name must end in .iso, .vhdx, .vhd").
Result<std::string> mediaName(std::string_view name);

// True when name ends in ".vhdx" or ".vhd" in any letter case: a staged
// virtual disk, which only a signed link opens to a request without a
// session.
bool isStagedDisk(std::string_view name);

// Joins the parts of a Windows path with one "\" between each two, every
// "/" read as "\" and each part's own leading and trailing "\" dropped; the
// "\\" that begins a UNC first part is kept. {"E:\", "ISOs", "x.iso"} gives
// "E:\ISOs\x.iso", {"\\srv\share", "ISOs", "x.iso"} "\\srv\share\ISOs\x.iso".
std::string joinWinPath(std::initializer_list<std::string_view> parts);

// s as one URL path segment: every byte outside A-Z a-z 0-9 "-._~" as %XX.
std::string escapePathSegment(std::string_view s);

// How long a staged-download link stays valid.
inline constexpr Duration kStagedLinkLifetime = std::chrono::hours(24);

// The key staged-download links are signed under: derived from the secret
// key (standard base64 of 32 bytes) so that links survive a restart, or 32
// random bytes when there is no such key, so that a restart voids them.
std::string downloadKeyFor(std::string_view secretKeyB64);

// The lower-case hex signature of a link to name (as stored) expiring at
// expires (decimal Unix seconds, as written in the link).
std::string downloadSignature(std::string_view key, std::string_view name,
                              std::string_view expires);

// True when expires is decimal Unix seconds not before now and sig is the
// signature of name and expires under key.
bool downloadLinkValid(std::string_view key, std::string_view name, std::string_view expires,
                       std::string_view sig, Time now);

}  // namespace wendrel::rest
