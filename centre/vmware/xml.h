// Namespace-aware reading of SOAP answers with libxml2. A document is parsed
// once and read in place: nodes are visited, never copied out as text.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::vmware::xml {

// A parsed document; movable, freed on destruction.
class Doc {
 public:
  static Result<Doc> Parse(std::string_view text);
  xmlNode* root() const { return xmlDocGetRootElement(doc_.get()); }

 private:
  struct Free {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
  };
  std::unique_ptr<xmlDoc, Free> doc_;
};

// The element's name without its prefix.
inline std::string_view LocalName(const xmlNode* n) {
  return n ? std::string_view(reinterpret_cast<const char*>(n->name)) : std::string_view();
}

// The first child element with that local name, or null.
xmlNode* Child(const xmlNode* n, std::string_view local);
// The first child element, or null.
xmlNode* FirstElement(const xmlNode* n);
// The next sibling element with that local name, or null.
xmlNode* Next(const xmlNode* n, std::string_view local);

// Calls f for each child element with that local name, in order.
template <class F>
void ForEach(const xmlNode* n, std::string_view local, F&& f) {
  for (xmlNode* c = Child(n, local); c != nullptr; c = Next(c, local)) f(c);
}

// The element's own text (its text and CDATA children joined); "" for null.
std::string Text(const xmlNode* n);
// Text of the named child; "" when it is absent.
inline std::string ChildText(const xmlNode* n, std::string_view local) { return Text(Child(n, local)); }
// "true" (or "1") of the named child.
bool ChildBool(const xmlNode* n, std::string_view local);
// The named child as an integer; 0 when absent or not a number.
int64_t ChildInt(const xmlNode* n, std::string_view local);

// The XML Schema instance type of the element, whatever prefix names that
// namespace ("xsi:type", "XMLSchema-instance:type"), without the type's own
// prefix: "xsd:int" gives "int". "" when the element has none.
std::string Type(const xmlNode* n);
// A plain attribute (no namespace); "" when absent.
std::string Attr(const xmlNode* n, const char* name);

// Text with the five XML specials escaped, for element content and
// attribute values.
std::string Escape(std::string_view s);

}  // namespace wendrel::vmware::xml
