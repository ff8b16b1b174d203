/*
 * Parses an XML answer into a libxml2 tree owned by a Doc and reads that tree in place. Callers
 * start at root() and move on with Child, FirstElement and Next; the nodes these return belong to
 * the Doc and dangle once it is destroyed. Element lookups compare local names and ignore the
 * namespace, whereas Type insists on the XML Schema instance namespace. The readers take null as
 * an absent element, so lookups can be chained without a check between them.
 */
#include "centre/vmware/xml.h"

#include <libxml/parser.h>

#include <charconv>
#include <climits>
#include <mutex>

namespace wendrel::vmware::xml {

namespace {
constexpr const char* kInstanceNS = "http://www.w3.org/2001/XMLSchema-instance";

// An empty local matches every element, which is what FirstElement relies on; text and comment
// nodes are skipped either way.
bool isElement(const xmlNode* n, std::string_view local) {
  return n->type == XML_ELEMENT_NODE && (local.empty() || LocalName(n) == local);
}
}  // namespace

Result<Doc> Doc::Parse(std::string_view text) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  // xmlReadMemory takes the length as an int, so a larger size has to be refused before the cast
  // below.
  if (text.size() > INT_MAX) return Fail("answer too large to parse");
  // NONET: an answer never makes us fetch anything; HUGE: a large
  // inventory's answer runs to tens of megabytes.
  xmlDoc* d = xmlReadMemory(text.data(), static_cast<int>(text.size()), "answer.xml", nullptr,
                            XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_COMPACT |
                                XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (d == nullptr) {
    const xmlError* e = xmlGetLastError();
    std::string why = e && e->message ? e->message : "not well-formed";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return Fail("malformed XML answer: " + why);
  }
  // The tree is owned from here on, so the return for a missing root frees it too.
  Doc doc;
  doc.doc_.reset(d);
  if (doc.root() == nullptr) return Fail("malformed XML answer: no root element");
  return doc;
}

xmlNode* Child(const xmlNode* n, std::string_view local) {
  for (xmlNode* c = n ? n->children : nullptr; c != nullptr; c = c->next)
    if (isElement(c, local)) return c;
  return nullptr;
}

xmlNode* FirstElement(const xmlNode* n) { return Child(n, ""); }

xmlNode* Next(const xmlNode* n, std::string_view local) {
  for (xmlNode* c = n ? n->next : nullptr; c != nullptr; c = c->next)
    if (isElement(c, local)) return c;
  return nullptr;
}

std::string Text(const xmlNode* n) {
  std::string out;
  for (xmlNode* c = n ? n->children : nullptr; c != nullptr; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      out += reinterpret_cast<const char*>(c->content);
  return out;
}

bool ChildBool(const xmlNode* n, std::string_view local) {
  std::string t = ChildText(n, local);
  return t == "true" || t == "1";
}

int64_t ChildInt(const xmlNode* n, std::string_view local) {
  std::string t = ChildText(n, local);
  int64_t v = 0;
  // from_chars leaves v at 0 when no number leads the text or it overflows int64_t; it stops at
  // the first other character, so "12x" gives 12.
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

std::string Type(const xmlNode* n) {
  if (n == nullptr) return "";
  xmlChar* v = xmlGetNsProp(n, reinterpret_cast<const xmlChar*>("type"),
                            reinterpret_cast<const xmlChar*>(kInstanceNS));
  if (v == nullptr) return "";
  std::string s(reinterpret_cast<const char*>(v));
  // xmlGetNsProp hands out a copy that the caller must release with xmlFree.
  xmlFree(v);
  if (auto colon = s.find(':'); colon != std::string::npos) s.erase(0, colon + 1);
  return s;
}

std::string Attr(const xmlNode* n, const char* name) {
  if (n == nullptr) return "";
  xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return "";
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each input character is looked at once, so the ampersands added here are not escaped again.
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace wendrel::vmware::xml
