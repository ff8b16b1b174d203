/*
 * Builds the answer file as text, one line at a time, and hands it out only after libxml2 has
 * parsed it back. buildUnattend first settles the inputs that give no document, then writes the
 * specialize pass if it has content and the oobeSystem pass in any case. Values from the input go
 * through xesc on their way into the text, while tags and fixed content are written as they stand.
 * Nothing is kept between calls but the one-time set-up of the parser.
 */
#include "centre/templates/unattend.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <memory>

#include "base/unicode.h"

namespace wendrel::templates {
namespace {

// Ends with the closing bracket of the start tag, so component() has only the name to put before
// it. The wcm prefix is declared here so that wcm:action on the first-logon commands is bound to a
// namespace.
constexpr std::string_view kComponentAttrs =
    R"( processorArchitecture="amd64" publicKeyToken="31bf3856ad364e35" language="neutral" )"
    R"(versionScope="nonSxS" xmlns:wcm="http://schemas.microsoft.com/WMIConfig/2002/State">)";

// Writes the document one line at a time.
class lines {
 public:
  // The text goes in unescaped, so it must be markup or fixed content; a value from the input
  // belongs in element().
  void line(int indent, std::string_view text) {
    out_.append(static_cast<size_t>(indent), ' ');
    out_ += text;
    out_ += '\n';
  }
  // <name>value</name>, the value escaped.
  void element(int indent, std::string_view name, std::string_view value) {
    out_.append(static_cast<size_t>(indent), ' ');
    out_ += '<';
    out_ += name;
    out_ += '>';
    out_ += xesc(value);
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }
  // Opens the tag only. The caller writes the matching end tag, at the same indent of 6.
  void component(std::string_view name) {
    out_.append(6, ' ');
    out_ += "<component name=\"";
    out_ += name;
    out_ += '"';
    out_ += kComponentAttrs;
    out_ += '\n';
  }
  // Moves the text out, so the object is spent afterwards.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// The characters XML 1.0 allows. Left out are the control characters below 0x20 other than tab, LF
// and CR, the surrogates D800 to DFFF, and FFFE and FFFF; 0x7F is allowed.
bool inXMLRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Parses text as XML without a network or a DTD; the parser's message on
// failure.
Status parsesAsXML(const std::string& text) {
  // Sets up the parser's globals once, before any thread parses.
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;
  struct freeDoc {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
  };
  // Freeing the context does not free the document it parsed, so each has its own owner. The
  // context must outlive the parse because the error is read from it.
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(),
                                                                    &xmlFreeParserCtxt);
  if (!ctxt) return Fail("out of memory");
  // Without the recover option a document that is not well-formed comes back as null. The two NO
  // flags keep libxml2 from printing; the error is still stored in the context.
  std::unique_ptr<xmlDoc, freeDoc> doc(xmlCtxtReadMemory(
      ctxt.get(), text.data(), static_cast<int>(text.size()), "unattend.xml", nullptr,
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (doc) return Ok();
  const xmlError* err = xmlCtxtGetLastError(ctxt.get());
  // Copied because the message belongs to the context. libxml2 ends its messages with a line
  // break, which the loop below strips.
  std::string msg = err && err->message ? err->message : "unknown parse error";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return Fail(msg);
}

}  // namespace

std::string xesc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // The loop relies on a width of at least 1 for text that is not empty; a width of 0 would
    // never end it.
    auto [r, width] = DecodeRune(s);
    std::string_view raw = s.substr(0, static_cast<size_t>(width));
    s.remove_prefix(static_cast<size_t>(width));
    switch (r) {
      // Here continue leaves the switch for the next turn of the loop, past the range check below.
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      // An XML parser turns a literal CR into LF when it reads line ends, so only a reference
      // brings it back unchanged.
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    // An invalid byte decodes as U+FFFD of width 1; a real U+FFFD is 3 wide.
    if ((r == kRuneError && width == 1) || !inXMLRange(r)) {
      AppendRune(out, kRuneError);
    } else {
      // A valid character keeps its own bytes and is not encoded again.
      out += raw;
    }
  }
  return out;
}

std::pair<std::string, std::string> splitJoinUser(std::string_view joinUser,
                                                  std::string_view joinDomain) {
  if (size_t bs = joinUser.find('\\'); bs != std::string_view::npos) {
    return {std::string(joinUser.substr(bs + 1)), std::string(joinUser.substr(0, bs))};
  }
  // The first @ splits, so u@d@e gives user u in domain d@e.
  if (size_t at = joinUser.find('@'); at != std::string_view::npos) {
    return {std::string(joinUser.substr(0, at)), std::string(joinUser.substr(at + 1))};
  }
  return {std::string(joinUser), std::string(joinDomain)};
}

Result<std::string> buildUnattend(const unattendInput& in) {
  // The commands count by the length of the list, not by their text, so a list of blank commands
  // still gives a document.
  if (in.computerName.empty() && in.joinDomain.empty() && in.workgroup.empty() &&
      in.adminPassword.empty() && in.timeZone.empty() && in.locale.empty() &&
      in.productKey.empty() && in.organisation.empty() && in.runOnce.empty()) {
    return std::string();
  }
  // Tested before the account, so this is the error reported when both rules are broken. A
  // workgroup of one space counts as set.
  if (!in.joinDomain.empty() && !in.workgroup.empty()) {
    return Fail("a guest cannot both join domain " + in.joinDomain + " and workgroup " +
                in.workgroup);
  }
  if (!in.joinDomain.empty() && (in.joinUser.empty() || in.joinPassword.empty())) {
    return Fail("joining domain " + in.joinDomain + " needs an account permitted to do it");
  }

  lines doc;
  doc.line(0, R"(<?xml version="1.0" encoding="utf-8"?>)");
  doc.line(0, R"(<unattend xmlns="urn:schemas-microsoft-com:unattend">)");

  // These flags decide whether the enclosing tags are opened at all; with only a locale set both
  // are false and the specialize pass is left out.
  const bool shellSpecialize = !in.computerName.empty() || !in.productKey.empty() ||
                               !in.organisation.empty() || !in.timeZone.empty();
  const bool join = !in.joinDomain.empty() || !in.workgroup.empty();
  if (shellSpecialize || join) {
    doc.line(2, R"(<settings pass="specialize">)");
    if (shellSpecialize) {
      doc.component("Microsoft-Windows-Shell-Setup");
      if (!in.computerName.empty()) doc.element(8, "ComputerName", in.computerName);
      if (!in.productKey.empty()) doc.element(8, "ProductKey", in.productKey);
      if (!in.organisation.empty()) doc.element(8, "RegisteredOrganization", in.organisation);
      if (!in.timeZone.empty()) doc.element(8, "TimeZone", in.timeZone);
      doc.line(6, "</component>");
    }
    if (join) {
      doc.component("Microsoft-Windows-UnattendedJoin");
      doc.line(8, "<Identification>");
      if (!in.joinDomain.empty()) {
        doc.element(10, "JoinDomain", in.joinDomain);
        if (!in.ouPath.empty()) doc.element(10, "MachineObjectOU", in.ouPath);
        // The domain to join and the domain of the account can differ: DOM\joiner joining
        // corp.example gives JoinDomain corp.example and Domain DOM.
        auto [user, domain] = splitJoinUser(in.joinUser, in.joinDomain);
        doc.line(10, "<Credentials>");
        doc.element(12, "Domain", domain);
        doc.element(12, "Username", user);
        doc.element(12, "Password", in.joinPassword);
        doc.line(10, "</Credentials>");
      } else {
        // Reached only with a workgroup, since join is true and no domain is set.
        doc.element(10, "JoinWorkgroup", in.workgroup);
      }
      doc.line(8, "</Identification>");
      doc.line(6, "</component>");
    }
    doc.line(2, "</settings>");
  }

  // Written whatever is set, because the OOBE block below does not depend on the input.
  doc.line(2, R"(<settings pass="oobeSystem">)");
  if (!in.locale.empty()) {
    doc.component("Microsoft-Windows-International-Core");
    for (const char* name : {"InputLocale", "SystemLocale", "UILanguage", "UserLocale"}) {
      doc.element(8, name, in.locale);
    }
    doc.line(6, "</component>");
  }
  doc.component("Microsoft-Windows-Shell-Setup");
  if (!in.adminPassword.empty()) {
    doc.line(8, "<UserAccounts>");
    doc.line(10, "<AdministratorPassword>");
    doc.element(12, "Value", in.adminPassword);
    doc.line(12, "<PlainText>true</PlainText>");
    doc.line(10, "</AdministratorPassword>");
    doc.line(8, "</UserAccounts>");
  }
  doc.line(8, "<OOBE>");
  doc.line(10, "<HideEULAPage>true</HideEULAPage>");
  doc.line(10, "<HideLocalAccountScreen>true</HideLocalAccountScreen>");
  doc.line(10, "<HideOEMRegistrationScreen>true</HideOEMRegistrationScreen>");
  doc.line(10, "<HideOnlineAccountScreens>true</HideOnlineAccountScreens>");
  doc.line(10, "<HideWirelessSetupInOOBE>true</HideWirelessSetupInOOBE>");
  doc.line(10, "<ProtectYourPC>3</ProtectYourPC>");
  doc.line(10, "<NetworkLocation>Work</NetworkLocation>");
  doc.line(8, "</OOBE>");
  if (!in.runOnce.empty()) {
    doc.line(8, "<FirstLogonCommands>");
    for (size_t i = 0; i < in.runOnce.size(); ++i) {
      // Numbered by list position: a blank command leaves a gap.
      if (TrimSpace(in.runOnce[i]).empty()) continue;
      doc.line(10, R"(<SynchronousCommand wcm:action="add">)");
      // The commands "a", " " and "c" get the orders 1 and 3. The command itself is written
      // untrimmed.
      doc.element(12, "Order", std::to_string(i + 1));
      doc.element(12, "CommandLine", in.runOnce[i]);
      doc.line(10, "</SynchronousCommand>");
    }
    doc.line(8, "</FirstLogonCommands>");
  }
  doc.line(6, "</component>");
  doc.line(2, "</settings>");
  doc.line(0, "</unattend>");

  std::string text = doc.take();
  if (auto parsed = parsesAsXML(text); !parsed) {
    return Fail("generated unattend is not well-formed XML: " + parsed.error().message());
  }
  return text;
}

}  // namespace wendrel::templates
