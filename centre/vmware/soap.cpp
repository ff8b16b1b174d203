/*
 * Builds the XML text of requests and turns an HTTP answer into a parsed response or a Failure.
 * Elem and Ref make escaped pieces, Envelope wraps the finished operation, and ReadAnswer sorts
 * what comes back. The session cookie is cut out separately, since it travels in a header.
 */
#include "centre/vmware/soap.h"

namespace wendrel::vmware::soap {

// The operation goes in unescaped because it is already XML; texts inside it must be escaped
// beforehand, as Elem and Ref do.
std::string Envelope(std::string_view operation) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
  out += operation;
  out += "</soapenv:Body></soapenv:Envelope>";
  return out;
}

std::string Elem(std::string_view name, std::string_view text) {
  std::string out = "<";
  out += name;
  out += ">";
  out += xml::Escape(text);
  out += "</";
  out += name;
  out += ">";
  return out;
}

std::string Ref(std::string_view name, const MoRef& ref) {
  std::string out = "<";
  out += name;
  out += " type=\"" + xml::Escape(ref.type) + "\">" + xml::Escape(ref.value) + "</";
  out += name;
  out += ">";
  return out;
}

MoRef ReadRef(const xmlNode* n) { return {xml::Attr(n, "type"), xml::Text(n)}; }

Outcome<Answer> ReadAnswer(int httpStatus, std::string_view body) {
  auto doc = xml::Doc::Parse(body);
  if (!doc) {
    // An error page that does not parse is reported by its status, such as 503, rather than by the
    // parser's message.
    if (httpStatus != 200) return Failed(Condition::None, "unexpected HTTP status " + std::to_string(httpStatus));
    return Failed(Condition::None, doc.error().message());
  }
  xmlNode* env = doc->root();
  xmlNode* content = xml::FirstElement(xml::Child(env, "Body"));
  if (xml::LocalName(env) != "Envelope" || content == nullptr)
    return Failed(Condition::None, "unexpected answer (HTTP status " + std::to_string(httpStatus) +
                                       "): not a SOAP envelope");
  // Faults are read before the status is judged: they come with 500 and would otherwise lose their
  // text and type.
  if (xml::LocalName(content) == "Fault") {
    std::string text = xml::ChildText(content, "faultstring");
    xmlNode* detail = xml::FirstElement(xml::Child(content, "detail"));
    std::string type = xml::Type(detail);
    if (type.empty() && detail != nullptr) {
      // <InvalidLoginFault> without a type attribute names it by element.
      type = std::string(xml::LocalName(detail));
      // InvalidLoginFault becomes InvalidLogin, the name compared below; the size test keeps an
      // element called just Fault from ending up empty.
      if (type.size() > 5 && type.ends_with("Fault")) type.resize(type.size() - 5);
    }
    if (text.empty()) text = type.empty() ? "SOAP fault without a fault string" : type;
    Condition c = type == "InvalidLogin" ? Condition::InvalidLogin : Condition::None;
    return Failed(c, std::move(text), std::move(type));
  }
  if (httpStatus != 200)
    return Failed(Condition::None, "unexpected HTTP status " + std::to_string(httpStatus));
  Answer a{std::move(*doc), nullptr};
  // Points into the document held beside it, so it is usable only while that document lives.
  a.response = xml::FirstElement(xml::Child(a.doc.root(), "Body"));
  return a;
}

std::optional<std::string> SessionCookie(std::string_view setCookie) {
  constexpr std::string_view name = "vmware_soap_session=";
  while (!setCookie.empty() && setCookie.front() == ' ') setCookie.remove_prefix(1);
  if (!setCookie.starts_with(name)) return std::nullopt;
  std::string_view pair = setCookie.substr(0, setCookie.find(';'));
  // Without a semicolon the pair runs to the end of the header line, whose line ending must not
  // get into the next request.
  while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\r' || pair.back() == '\n'))
    pair.remove_suffix(1);
  return std::string(pair);
}

}  // namespace wendrel::vmware::soap
