// Content types of served files: by the name's extension, else by the first
// bytes of the content.
#pragma once

#include <string>
#include <string_view>

namespace wendrel::http {

// How many leading bytes DetectContentType looks at; more are ignored.
inline constexpr size_t kSniffLen = 512;

// The content type of a file name by its extension, letter case ignored
// ("app.JS" gives "text/javascript; charset=utf-8"); empty for a name
// without an extension or with one not in the table. The table is fixed,
// never the machine's, so a reply does not depend on where the centre runs.
std::string_view TypeByExtension(std::string_view name);

// The content type of data as a browser would judge it from its first
// kSniffLen bytes, following the WHATWG MIME Sniffing standard's rules for
// an unknown type: HTML and XML (after leading blanks), PDF, PostScript,
// text with a UTF-8 or UTF-16 byte order mark, images, audio and video,
// fonts, archives, WebAssembly, then plain text when no byte is binary, else
// "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace wendrel::http
