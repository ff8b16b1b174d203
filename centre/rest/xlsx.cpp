/*
 * Builds one XLSX workbook through libxlsxwriter and hands the finished bytes to a caller's sink.
 * Create makes the folder and the library object; AddSheet and AddFormat give out handles into
 * that object, through which cells, sizes and pictures are set. Close writes the file and frees
 * the object, and Send then reads the file back, so the calls must come in that order. wb_ is null
 * from Close on and closed_ is set once the write has succeeded; these two decide which workbook
 * calls are refused.
 */
#include "centre/rest/xlsx.h"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace wendrel::rest::xlsx {

namespace {

Status check(lxw_error err) {
  if (err == LXW_NO_ERROR) return Ok();
  return Fail(lxw_strerror(err));
}

// Reads errno, so call it straight after the failing call, before anything else can change it.
std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

Status Sheet::Write(int row, int col, const Value& v, const Format* f) {
  lxw_format* fmt = f != nullptr ? f->get() : nullptr;
  const auto r = static_cast<lxw_row_t>(row);
  const auto c = static_cast<lxw_col_t>(col);
  if (const auto* text = std::get_if<std::string>(&v)) {
    // The library keeps C strings: text past a NUL would be lost anyway.
    return check(worksheet_write_string(ws_, r, c, text->c_str(), fmt));
  }
  if (const auto* n = std::get_if<int64_t>(&v)) {
    // Cell numbers are doubles, so whole numbers beyond 2^53 are rounded: 9007199254740993 is
    // written as 9007199254740992.
    return check(worksheet_write_number(ws_, r, c, static_cast<double>(*n), fmt));
  }
  return check(worksheet_write_number(ws_, r, c, std::get<double>(v), fmt));
}

Status Sheet::WriteRow(int row, int col, std::span<const Value> values, const Format* f) {
  Status first = Ok();
  for (const Value& v : values) {
    // col moves on even when a cell fails, so later values keep their places: with three values
    // from column 2 and the second failing, the third still lands in column 4.
    if (auto done = Write(row, col++, v, f); !done && first) first = std::move(done);
  }
  return first;
}

Status Sheet::SetRowHeight(int row, double points) {
  return check(worksheet_set_row(ws_, static_cast<lxw_row_t>(row), points, nullptr));
}

Status Sheet::SetColumnWidth(int firstCol, int lastCol, double width) {
  return check(worksheet_set_column(ws_, static_cast<lxw_col_t>(firstCol),
                                    static_cast<lxw_col_t>(lastCol), width, nullptr));
}

Status Sheet::FreezePanes(int row, int col) {
  // The library checks nothing here and returns nothing.
  worksheet_freeze_panes(ws_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col));
  return Ok();
}

Status Sheet::AutoFilter(int firstRow, int firstCol, int lastRow, int lastCol) {
  return check(worksheet_autofilter(ws_, static_cast<lxw_row_t>(firstRow),
                                    static_cast<lxw_col_t>(firstCol),
                                    static_cast<lxw_row_t>(lastRow),
                                    static_cast<lxw_col_t>(lastCol)));
}

Status Sheet::InsertPNG(int row, int col, std::string_view png, double scale) {
  lxw_image_options opt{};
  opt.x_scale = scale;
  opt.y_scale = scale;
  return check(worksheet_insert_image_buffer_opt(
      ws_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
      reinterpret_cast<const unsigned char*>(png.data()), png.size(), &opt));
}

Workbook::Workbook(lxw_workbook* wb, std::string dir, std::string path)
    : wb_(wb), dir_(std::move(dir)), path_(std::move(path)) {}

Result<std::unique_ptr<Workbook>> Workbook::Create(const std::string& tempDir) {
  std::string base = tempDir;
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    base = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  // mkdtemp overwrites the six X's in place, so dir holds the real folder name only after that
  // call and path must be built from it afterwards.
  std::string dir = base + "/wendrel-xlsx-XXXXXX";
  // mkdtemp makes the folder 0700: the workbook is the fleet's inventory.
  if (::mkdtemp(dir.data()) == nullptr) return Fail(errnoText("create workbook folder"));
  std::string path = dir + "/workbook.xlsx";
  // The library's own temporary files (one per part while it zips) go into
  // the same folder, so removing it removes everything the workbook left.
  lxw_workbook_options opt{};
  opt.tmpdir = dir.data();
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &opt);
  // No Workbook exists yet whose destructor would remove the folder, so it is removed here.
  if (wb == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return Fail("create workbook: out of memory");
  }
  return std::unique_ptr<Workbook>(new Workbook(wb, std::move(dir), std::move(path)));
}

Workbook::~Workbook() {
  if (wb_ != nullptr) lxw_workbook_free(wb_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<Sheet> Workbook::AddSheet(const std::string& name) {
  if (wb_ == nullptr) return Fail("workbook is closed");
  // Asking first yields the library's reason for a refusal; workbook_add_worksheet only returns
  // null.
  if (auto valid = check(workbook_validate_sheet_name(wb_, name.c_str())); !valid) {
    return Fail(std::move(valid).error());
  }
  lxw_worksheet* ws = workbook_add_worksheet(wb_, name.c_str());
  if (ws == nullptr) return Fail("add sheet " + name);
  return Sheet(ws);
}

const Format* Workbook::AddFormat(const Style& style) {
  if (wb_ == nullptr) return nullptr;
  lxw_format* f = workbook_add_format(wb_);
  if (f == nullptr) return nullptr;
  if (style.bold) format_set_bold(f);
  if (style.italic) format_set_italic(f);
  if (style.size > 0) format_set_font_size(f, style.size);
  // 0 is black, a real colour, so only negative values keep the default.
  if (style.colour >= 0) format_set_font_color(f, static_cast<lxw_color_t>(style.colour));
  if (style.fill >= 0) {
    format_set_pattern(f, LXW_PATTERN_SOLID);
    format_set_fg_color(f, static_cast<lxw_color_t>(style.fill));
  }
  if (style.middle) format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  // Each Format has its own allocation, so pointers handed out earlier stay valid when the vector
  // grows.
  formats_.push_back(std::make_unique<Format>(f));
  return formats_.back().get();
}

Status Workbook::Close() {
  if (wb_ == nullptr) return Fail("workbook is closed");
  // workbook_close frees the workbook whatever it returns.
  const lxw_error err = workbook_close(wb_);
  // Cleared before the error is looked at; otherwise the destructor would free the workbook a
  // second time.
  wb_ = nullptr;
  formats_.clear();
  // A failed write returns here with closed_ still false, so Send refuses the file.
  WTRY(check(err));
  closed_ = true;
  return Ok();
}

Status Workbook::Send(const std::function<Status(std::string_view)>& sink) const {
  if (!closed_) return Fail("workbook is not written");
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoText("open workbook"));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  std::string buf(64 << 10, '\0');
  while (true) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoText("read workbook"));
    }
    if (got == 0) return Ok();
    // The view points into buf, which the next read overwrites, so sink must be done with the
    // bytes when it returns.
    WTRY(sink(std::string_view(buf.data(), static_cast<size_t>(got))));
  }
}

}  // namespace wendrel::rest::xlsx
