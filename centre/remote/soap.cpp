/*
 * Turns shell operations into complete SOAP request texts and reads the replies back through
 * XPath. Each request builder prepares its action, options and body, and one shared function wraps
 * them in the common header. On the way back, Parse yields a Document that owns the libxml2 tree,
 * All and First query it, and FindFault uses those queries to tell a fault from an ordinary reply.
 * Nothing is kept between calls, so the caller carries the shell and command ids from one request
 * to the next.
 */
#include "centre/remote/soap.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "base/unicode.h"

namespace wendrel::remote::soap {
namespace {

// The header's fields are escaped here, but action, options and body go in as they are. Callers
// must pass finished XML and escape variable text inside it first.
std::string envelope(const Header& h, std::string_view action, std::string_view options,
                     std::string_view body) {
  std::string s;
  s.reserve(1500 + body.size());
  s += "<s:Envelope xmlns:s=\"";
  s += kNsSoap;
  s += "\" xmlns:a=\"";
  s += kNsAddressing;
  s += "\" xmlns:w=\"";
  s += kNsWsman;
  s += "\" xmlns:p=\"http://schemas.microsoft.com/wbem/wsman/1/wsman.xsd\" xmlns:rsp=\"";
  s += kNsShell;
  s += "\"><s:Header><a:To>";
  s += Escape(h.to);
  s += "</a:To><a:ReplyTo><a:Address s:mustUnderstand=\"true\">"
       "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>"
       "<w:MaxEnvelopeSize s:mustUnderstand=\"true\">153600</w:MaxEnvelopeSize><a:MessageID>";
  s += Escape(h.messageID);
  s += "</a:MessageID><w:Locale xml:lang=\"en-US\" s:mustUnderstand=\"false\"/>"
       "<p:DataLocale xml:lang=\"en-US\" s:mustUnderstand=\"false\"/>"
       // Below the 60 s HTTP limit, so the server's own time-out fault comes first.
       "<w:OperationTimeout>PT50S</w:OperationTimeout><w:ResourceURI s:mustUnderstand=\"true\">";
  s += kResourceCmd;
  s += "</w:ResourceURI><a:Action s:mustUnderstand=\"true\">";
  s += action;
  s += "</a:Action>";
  if (!h.shellID.empty()) {
    s += "<w:SelectorSet><w:Selector Name=\"ShellId\">";
    s += Escape(h.shellID);
    s += "</w:Selector></w:SelectorSet>";
  }
  s += options;
  s += "</s:Header><s:Body>";
  s += body;
  s += "</s:Body></s:Envelope>";
  return s;
}

}  // namespace

// Replaces one character at a time, so the ampersands it writes are not escaped a second time.
// Both kinds of quote are covered because command ids end up inside quoted attributes.
std::string Escape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string CreateShell(const Header& h) {
  // Code page 65001 is UTF-8 and sets the encoding of the console output that Receive later
  // returns.
  return envelope(h, kActionCreate,
                  "<w:OptionSet><w:Option Name=\"WINRS_NOPROFILE\">TRUE</w:Option>"
                  "<w:Option Name=\"WINRS_CODEPAGE\">65001</w:Option></w:OptionSet>",
                  "<rsp:Shell><rsp:InputStreams>stdin</rsp:InputStreams>"
                  "<rsp:OutputStreams>stdout stderr</rsp:OutputStreams></rsp:Shell>");
}

std::string Command(const Header& h, std::string_view commandLine) {
  std::string body = "<rsp:CommandLine><rsp:Command>";
  body += Escape(commandLine);
  body += "</rsp:Command></rsp:CommandLine>";
  // With WINRS_SKIP_CMD_SHELL at FALSE the server runs the line through cmd.exe, so cmd's quoting
  // rules apply to commandLine.
  return envelope(h, kActionCommand,
                  "<w:OptionSet><w:Option Name=\"WINRS_CONSOLEMODE_STDIN\">TRUE</w:Option>"
                  "<w:Option Name=\"WINRS_SKIP_CMD_SHELL\">FALSE</w:Option></w:OptionSet>",
                  body);
}

std::string Receive(const Header& h, std::string_view commandID) {
  std::string body = "<rsp:Receive><rsp:DesiredStream CommandId=\"";
  body += Escape(commandID);
  body += "\">stdout stderr</rsp:DesiredStream></rsp:Receive>";
  return envelope(h, kActionReceive, "", body);
}

std::string Signal(const Header& h, std::string_view commandID) {
  std::string body = "<rsp:Signal CommandId=\"";
  body += Escape(commandID);
  body += "\"><rsp:Code>";
  body += kSignalTerminate;
  body += "</rsp:Code></rsp:Signal>";
  return envelope(h, kActionSignal, "", body);
}

std::string DeleteShell(const Header& h) { return envelope(h, kActionDelete, "", ""); }

struct Document::Impl {
  xmlDocPtr doc = nullptr;
  ~Impl() {
    if (doc) xmlFreeDoc(doc);
  }
};

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to destroy it. A
// moved-from Document has no Impl and must not be queried.
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Result<Document> Document::Parse(std::string_view xml) {
  Document d;
  d.impl_ = std::make_unique<Impl>();
  // No network, no entity expansion, no DTD loading: replies are data only.
  d.impl_->doc = xmlReadMemory(xml.data(), int(xml.size()), "reply.xml", "UTF-8",
                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!d.impl_->doc) return Fail("malformed XML in the reply");
  return d;
}

// An expression that fails to evaluate gives the same empty vector as one that matches nothing, so
// a mistyped XPath looks like a missing element.
std::vector<std::string> Document::All(std::string_view xpath) const {
  std::vector<std::string> out;
  xmlXPathContextPtr ctx = xmlXPathNewContext(impl_->doc);
  if (!ctx) return out;
  const std::pair<const char*, std::string_view> ns[] = {
      {"s", kNsSoap},    {"a", kNsAddressing}, {"w", kNsWsman},
      {"rsp", kNsShell}, {"f", "http://schemas.microsoft.com/wbem/wsman/1/wsmanfault"},
  };
  // XPath compares namespace URIs, not prefixes, so a reply may use other prefixes than these and
  // still match.
  for (const auto& [prefix, uri] : ns) {
    std::string u(uri);
    xmlXPathRegisterNs(ctx, BAD_CAST prefix, BAD_CAST u.c_str());
  }
  std::string expr(xpath);
  xmlXPathObjectPtr res = xmlXPathEvalExpression(BAD_CAST expr.c_str(), ctx);
  if (res && res->nodesetval) {
    for (int i = 0; i < res->nodesetval->nodeNr; i++) {
      // The returned text is a copy that must be freed here. For an attribute node it is the
      // value, which lets callers select @State directly.
      xmlChar* text = xmlNodeGetContent(res->nodesetval->nodeTab[i]);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      xmlFree(text);
    }
  }
  if (res) xmlXPathFreeObject(res);
  xmlXPathFreeContext(ctx);
  return out;
}

std::optional<std::string> Document::First(std::string_view xpath) const {
  auto all = All(xpath);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

std::optional<Fault> FindFault(const Document& doc) {
  // This tests for presence: a Fault element with no text still gives an engaged optional holding
  // an empty string.
  if (!doc.First("/s:Envelope/s:Body/s:Fault")) return std::nullopt;
  Fault f;
  auto sub = doc.First("/s:Envelope/s:Body/s:Fault/s:Code/s:Subcode/s:Value").value_or("");
  sub = std::string(TrimSpace(sub));
  // The server picks the prefix, so x:TimedOut counts as well as w:TimedOut.
  f.timedOut = sub == "w:TimedOut" || sub.ends_with(":TimedOut") || sub == "TimedOut";
  std::string reason = std::string(TrimSpace(doc.First("/s:Envelope/s:Body/s:Fault/s:Reason/s:Text").value_or("")));
  std::string message = std::string(TrimSpace(
      doc.First("/s:Envelope/s:Body/s:Fault/s:Detail/f:WSManFault/f:Message").value_or("")));
  f.text = reason;
  // Reason "Denied" with message "No access" gives "Denied (No access)". Equal texts appear once,
  // and a message without a reason stands without brackets.
  if (!message.empty() && message != reason) f.text += reason.empty() ? message : " (" + message + ")";
  if (f.text.empty()) f.text = sub.empty() ? "SOAP fault" : sub;
  return f;
}

}  // namespace wendrel::remote::soap
