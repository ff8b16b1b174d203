// WS-Management over SOAP 1.2: the envelopes the client sends and a small
// namespace-aware reader for the replies (libxml2). Private to package
// remote and its test kit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendrel::remote::soap {

inline constexpr std::string_view kNsSoap = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kNsAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view kNsWsman = "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd";
inline constexpr std::string_view kNsShell = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell";

inline constexpr std::string_view kActionCreate = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Create";
inline constexpr std::string_view kActionDelete = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete";
inline constexpr std::string_view kActionCommand =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Command";
inline constexpr std::string_view kActionReceive =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Receive";
inline constexpr std::string_view kActionSignal =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Signal";
inline constexpr std::string_view kResourceCmd =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/cmd";
inline constexpr std::string_view kSignalTerminate =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/signal/terminate";
inline constexpr std::string_view kStateDone =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Done";

// Text escaped for XML character data and attribute values.
std::string Escape(std::string_view s);

// What every request's header carries besides its action.
struct Header {
  std::string to;         // "http://H:5985/wsman"
  std::string messageID;  // "uuid:..."
  std::string shellID;    // the selector; empty for Create
};

std::string CreateShell(const Header& h);
std::string Command(const Header& h, std::string_view commandLine);
std::string Receive(const Header& h, std::string_view commandID);
std::string Signal(const Header& h, std::string_view commandID);
std::string DeleteShell(const Header& h);

// A parsed document queried with XPath; the prefixes s, a, w, rsp and f (the
// WS-Management fault detail) are registered.
class Document {
 public:
  static Result<Document> Parse(std::string_view xml);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // The text content of every node the expression selects, in order.
  std::vector<std::string> All(std::string_view xpath) const;
  // The first of them, or nullopt.
  std::optional<std::string> First(std::string_view xpath) const;

 private:
  Document() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A SOAP fault in a reply: its reason text and whether its subcode is the
// WS-Management time-out (an operation with nothing to report yet).
struct Fault {
  std::string text;
  bool timedOut = false;
};
std::optional<Fault> FindFault(const Document& doc);

}  // namespace wendrel::remote::soap
