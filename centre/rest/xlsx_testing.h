// Reads a generated XLSX file back for the tests, the way a spreadsheet
// program would: the zip through libarchive, the parts through libxml2.
// Sheets are found through the workbook and its relationships, strings are
// resolved whether shared or inline, and each cell keeps its kind, so a
// test sees what an operator would see, not how the writer laid it out.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel::rest::testing {

struct ReadCell {
  bool number = false;  // a number cell; otherwise text
  std::string text;     // the text, or the number as written in the file
  double value = 0;     // the number
  int style = 0;        // the index into the workbook's cell formats
};

struct ReadSheet {
  std::string xml;  // the sheet part as written
  std::map<std::string, ReadCell> cells;  // by reference: "A1"

  // The cell at ref; nullopt when the file holds none.
  std::optional<ReadCell> at(const std::string& ref) const {
    auto it = cells.find(ref);
    if (it == cells.end()) return std::nullopt;
    return it->second;
  }
  // The text of a text cell; "" when there is no cell, "<number N>" when
  // the cell is a number, so a wrong kind never passes as a right text.
  std::string text(const std::string& ref) const {
    auto c = at(ref);
    if (!c) return "";
    return c->number ? "<number " + c->text + ">" : c->text;
  }
  // The value of a number cell; nullopt when there is none or it is text.
  std::optional<double> number(const std::string& ref) const {
    auto c = at(ref);
    if (!c || !c->number) return std::nullopt;
    return c->value;
  }
  // The highest row number holding a cell; 0 for an empty sheet.
  int lastRow() const {
    int last = 0;
    for (const auto& [ref, c] : cells) {
      const size_t digits = ref.find_first_of("0123456789");
      last = std::max(last, std::atoi(ref.c_str() + digits));
    }
    return last;
  }
};

// The font, fill and alignment of one cell format, each as written.
struct ReadStyle {
  std::string font;
  std::string fill;
  std::string alignment;
};

struct ReadBook {
  std::string error;                            // why the file could not be read
  std::map<std::string, std::string> parts;     // every zip entry by path
  std::vector<std::string> sheetNames;          // in workbook order
  std::map<std::string, ReadSheet> sheets;      // by name

  const ReadSheet& sheet(const std::string& name) const {
    static const ReadSheet none;
    auto it = sheets.find(name);
    return it == sheets.end() ? none : it->second;
  }
  ReadStyle style(int index) const;
};

namespace xlsxread {

using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

inline Doc parse(const std::string& text) {
  return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "part.xml", nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
             &xmlFreeDoc);
}

inline bool is(const xmlNode* n, std::string_view name) {
  return n->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(n->name);
}

// The children of n named name, in order.
inline std::vector<xmlNode*> children(const xmlNode* n, std::string_view name) {
  std::vector<xmlNode*> out;
  if (n == nullptr) return out;
  for (xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (is(c, name)) out.push_back(c);
  }
  return out;
}
inline xmlNode* child(const xmlNode* n, std::string_view name) {
  auto all = children(n, name);
  return all.empty() ? nullptr : all.front();
}

// An attribute by local name, whatever its namespace; "" when absent.
inline std::string attr(const xmlNode* n, std::string_view name) {
  for (xmlAttr* a = n->properties; a != nullptr; a = a->next) {
    if (name == reinterpret_cast<const char*>(a->name)) {
      xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNode*>(a));
      std::string out = v != nullptr ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
      return out;
    }
  }
  return "";
}

inline std::string content(const xmlNode* n) {
  if (n == nullptr) return "";
  xmlChar* v = xmlNodeGetContent(n);
  std::string out = v != nullptr ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

// The text of a string item (<si> or <is>): its <t>, or its runs' <t>s.
inline std::string stringItem(const xmlNode* n) {
  if (xmlNode* t = child(n, "t")) return content(t);
  std::string out;
  for (xmlNode* r : children(n, "r")) out += content(child(r, "t"));
  return out;
}

inline std::string dump(xmlDoc* doc, xmlNode* n) {
  if (n == nullptr) return "";
  xmlBufferPtr buf = xmlBufferCreate();
  xmlNodeDump(buf, doc, n, 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                  static_cast<size_t>(xmlBufferLength(buf)));
  xmlBufferFree(buf);
  return out;
}

}  // namespace xlsxread

inline ReadStyle ReadBook::style(int index) const {
  using namespace xlsxread;
  ReadStyle out;
  auto it = parts.find("xl/styles.xml");
  if (it == parts.end()) return out;
  Doc doc = parse(it->second);
  if (!doc) return out;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  auto xfs = children(child(root, "cellXfs"), "xf");
  if (index < 0 || static_cast<size_t>(index) >= xfs.size()) return out;
  xmlNode* xf = xfs[static_cast<size_t>(index)];
  auto fonts = children(child(root, "fonts"), "font");
  auto fills = children(child(root, "fills"), "fill");
  const size_t font = std::strtoul(attr(xf, "fontId").c_str(), nullptr, 10);
  const size_t fill = std::strtoul(attr(xf, "fillId").c_str(), nullptr, 10);
  if (font < fonts.size()) out.font = dump(doc.get(), fonts[font]);
  if (fill < fills.size()) out.fill = dump(doc.get(), fills[fill]);
  out.alignment = dump(doc.get(), child(xf, "alignment"));
  return out;
}

// Reads the bytes of an XLSX file; on failure error says why.
inline ReadBook ReadXLSX(const std::string& bytes) {
  using namespace xlsxread;
  ReadBook book;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    book.error = std::string("open zip: ") + archive_error_string(a.get());
    return book;
  }
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    std::string data;
    char buf[16 << 10];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
      data.append(buf, static_cast<size_t>(n));
    }
    if (n < 0) {
      book.error = std::string("read ") + archive_entry_pathname(e) + ": " +
                   archive_error_string(a.get());
      return book;
    }
    book.parts[archive_entry_pathname(e)] = std::move(data);
  }
  if (rc != ARCHIVE_EOF) {
    book.error = std::string("read zip: ") + archive_error_string(a.get());
    return book;
  }

  std::vector<std::string> shared;
  if (auto it = book.parts.find("xl/sharedStrings.xml"); it != book.parts.end()) {
    Doc doc = parse(it->second);
    if (!doc) {
      book.error = "sharedStrings.xml is not well-formed";
      return book;
    }
    for (xmlNode* si : children(xmlDocGetRootElement(doc.get()), "si")) {
      shared.push_back(stringItem(si));
    }
  }

  std::map<std::string, std::string> targets;  // relationship id -> part path
  {
    Doc rels = parse(book.parts["xl/_rels/workbook.xml.rels"]);
    if (!rels) {
      book.error = "workbook.xml.rels is missing or not well-formed";
      return book;
    }
    for (xmlNode* r : children(xmlDocGetRootElement(rels.get()), "Relationship")) {
      std::string target = attr(r, "Target");
      targets[attr(r, "Id")] = target.starts_with("/") ? target.substr(1) : "xl/" + target;
    }
  }
  Doc wb = parse(book.parts["xl/workbook.xml"]);
  if (!wb) {
    book.error = "workbook.xml is missing or not well-formed";
    return book;
  }
  for (xmlNode* s : children(child(xmlDocGetRootElement(wb.get()), "sheets"), "sheet")) {
    const std::string name = attr(s, "name");
    book.sheetNames.push_back(name);
    ReadSheet& sheet = book.sheets[name];
    sheet.xml = book.parts[targets[attr(s, "id")]];
    Doc doc = parse(sheet.xml);
    if (!doc) {
      book.error = "sheet " + name + " is missing or not well-formed";
      return book;
    }
    for (xmlNode* row : children(child(xmlDocGetRootElement(doc.get()), "sheetData"), "row")) {
      for (xmlNode* c : children(row, "c")) {
        ReadCell cell;
        const std::string type = attr(c, "t");
        const std::string v = content(child(c, "v"));
        cell.style = std::atoi(attr(c, "s").c_str());
        if (type == "s") {
          const size_t i = std::strtoul(v.c_str(), nullptr, 10);
          cell.text = i < shared.size() ? shared[i] : "<bad shared string " + v + ">";
        } else if (type == "inlineStr") {
          cell.text = stringItem(child(c, "is"));
        } else if (type == "str") {
          cell.text = v;
        } else if (!v.empty()) {
          cell.number = true;
          cell.text = v;
          cell.value = std::strtod(v.c_str(), nullptr);
        } else {
          continue;  // a blank styled cell holds no value
        }
        sheet.cells[attr(c, "r")] = std::move(cell);
      }
    }
  }
  return book;
}

}  // namespace wendrel::rest::testing
