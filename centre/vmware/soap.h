// vim25 over SOAP: request envelopes, answers with their faults, and the
// session cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "centre/vmware/failure.h"
#include "centre/vmware/xml.h"

namespace wendrel::vmware::soap {

// A managed-object reference: the object's type and its reference value.
struct MoRef {
  std::string type;
  std::string value;
};

// The envelope around one operation element.
std::string Envelope(std::string_view operation);

// <name>text</name>, the text escaped.
std::string Elem(std::string_view name, std::string_view text);
// <name type="T">value</name>, both escaped.
std::string Ref(std::string_view name, const MoRef& ref);
// The reference an element carries (its type attribute and its text).
MoRef ReadRef(const xmlNode* n);

// A parsed answer: the operation's response element, or the fault.
struct Answer {
  xml::Doc doc;
  xmlNode* response = nullptr;  // e.g. <RetrievePropertiesExResponse>
};

// Reads an HTTP answer's body. A SOAP fault becomes a Failure with the fault
// string as text and the detail's type (InvalidLogin, NotAuthenticated,
// ManagedObjectNotFound, ...); the InvalidLogin fault carries that condition.
// A body that is not SOAP reports the HTTP status.
Outcome<Answer> ReadAnswer(int httpStatus, std::string_view body);

// The first <returnval> of an answer, or null.
inline xmlNode* ReturnVal(const Answer& a) { return xml::Child(a.response, "returnval"); }

// The Cookie header value to send back, from one Set-Cookie header's value:
// only the vmware_soap_session pair; nullopt for any other cookie.
std::optional<std::string> SessionCookie(std::string_view setCookie);

}  // namespace wendrel::vmware::soap
