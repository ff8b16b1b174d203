// A small owner of one XLSX workbook: sheets, cells, a few styles, a
// picture, then the finished file streamed out. It wraps libxlsxwriter,
// which builds the workbook in memory but writes only to a file, so every
// workbook lives in a private temporary folder of its own that goes with
// the object, whatever way the caller leaves.
//
// Rows and columns count from 0, as the library counts them. One workbook
// serves one thread; nothing is shared between workbooks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace wendrel::rest::xlsx {

// A cell's value. Whole numbers and fractions are both numbers in the file;
// an empty text writes no cell at all.
using Value = std::variant<std::string, int64_t, double>;

// A cell style. Colours are 0xRRGGBB.
struct Style {
  bool bold = false;
  bool italic = false;
  double size = 0;          // points; 0 keeps the default font size
  int64_t colour = -1;      // the font colour; -1 keeps the default
  int64_t fill = -1;        // a solid fill of this colour; -1: none
  bool middle = false;      // the text centred vertically
};

// A style made by the workbook; valid while the workbook is open.
class Format {
 public:
  explicit Format(lxw_format* f) : f_(f) {}
  lxw_format* get() const { return f_; }

 private:
  lxw_format* f_;
};

// One sheet of an open workbook; a handle, valid while the workbook is open.
class Sheet {
 public:
  explicit Sheet(lxw_worksheet* ws) : ws_(ws) {}

  Status Write(int row, int col, const Value& v, const Format* f = nullptr);
  // The values into one row, from column col rightwards, one cell each.
  // Every value is tried; the first failure is returned.
  Status WriteRow(int row, int col, std::span<const Value> values, const Format* f = nullptr);
  Status SetRowHeight(int row, double points);
  Status SetColumnWidth(int firstCol, int lastCol, double width);
  // Freezes the rows above row and the columns left of col.
  Status FreezePanes(int row, int col);
  Status AutoFilter(int firstRow, int firstCol, int lastRow, int lastCol);
  // A PNG image from its bytes with its top-left corner in the cell, scaled
  // in both directions and with its aspect ratio locked.
  Status InsertPNG(int row, int col, std::string_view png, double scale);

 private:
  lxw_worksheet* ws_;
};

class Workbook {
 public:
  // A new workbook in a private folder made under tempDir ($TMPDIR, else
  // /tmp, when empty).
  static Result<std::unique_ptr<Workbook>> Create(const std::string& tempDir = {});
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // Adds a sheet after the others. Fails on a name the format refuses or
  // that is taken.
  Result<Sheet> AddSheet(const std::string& name);
  // A style; nullptr when it cannot be made.
  const Format* AddFormat(const Style& style);

  // Writes the file; after it only Send may be called.
  Status Close();
  // The closed file's bytes handed to sink piece by piece; the first
  // failure, the sink's or a read's, ends it.
  Status Send(const std::function<Status(std::string_view)>& sink) const;

 private:
  Workbook(lxw_workbook* wb, std::string dir, std::string path);

  lxw_workbook* wb_;
  std::string dir_;
  std::string path_;
  std::vector<std::unique_ptr<Format>> formats_;
  bool closed_ = false;
};

}  // namespace wendrel::rest::xlsx
