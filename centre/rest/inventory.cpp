// GET /api/v1/export/inventory.xlsx: the route, the scope, the Summary sheet
// and what every sheet shares.
#include "centre/rest/inventory.h"

#include <cmath>
#include <unordered_set>
#include <utility>

#include "base/unicode.h"
#include "centre/rest/download.h"
#include "centre/rest/embedded/rest_logo.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"

namespace wendrel::rest {

namespace {

constexpr std::string_view kXLSXType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kBadScope =
    "scope must be \"fleet\", \"cluster:<name>\" or \"host:<name>\"";

constexpr int64_t kBlue = 0x2F80ED;
// The logo is 512 pixels square; this scale shows it at about 46, the
// height of the Summary's first row.
constexpr double kLogoScale = 0.09;

}  // namespace

Result<scopedInventory> scopeInventory(std::vector<store::HostView> hosts,
                                       std::vector<types::VM> vms,
                                       std::vector<types::Cluster> clusters,
                                       std::string_view scope) {
  scopedInventory out;
  if (scope.empty() || EqualFold(scope, "fleet")) {
    out.hosts = std::move(hosts);
    out.vms = std::move(vms);
    out.clusters = std::move(clusters);
    out.label = "fleet";
    return out;
  }
  const size_t colon = scope.find(':');
  if (colon == std::string_view::npos) return Fail(std::string(kBadScope), ErrorKind::Invalid);
  // Neither part is trimmed: "host :h1" names no kind, and "host: h1" names
  // a host whose name begins with a blank.
  const std::string kind = ToLower(scope.substr(0, colon));
  const std::string_view name = scope.substr(colon + 1);
  if (TrimSpace(name).empty() || (kind != "host" && kind != "cluster")) {
    return Fail(std::string(kBadScope), ErrorKind::Invalid);
  }

  if (kind == "host") {
    for (auto& h : hosts) {
      if (EqualFold(h.name, name)) out.hosts.push_back(std::move(h));
    }
    if (out.hosts.empty()) {
      return Fail("host " + std::string(name) + " is not registered", ErrorKind::Invalid);
    }
    // A VM the host last reported belongs to it too, wherever its placement
    // points: that is where it was seen running.
    for (auto& vm : vms) {
      if (EqualFold(vm.spec.placement.hostName, name) || EqualFold(vm.status.reportedBy, name)) {
        out.vms.push_back(std::move(vm));
      }
    }
    out.label = "host " + out.hosts.front().name;
    return out;
  }

  for (auto& c : clusters) {
    if (EqualFold(c.meta.name, name)) out.clusters.push_back(std::move(c));
  }
  if (out.clusters.empty()) {
    return Fail("cluster " + std::string(name) + " does not exist", ErrorKind::Invalid);
  }
  // The declared members only: a host that calls itself a node of the
  // cluster without being declared is not the cluster's to show.
  std::unordered_set<std::string> members;
  for (const auto& m : out.clusters.front().spec.members.value_or(std::vector<std::string>{})) {
    members.insert(ToLower(m));
  }
  for (auto& h : hosts) {
    if (members.contains(ToLower(h.name))) out.hosts.push_back(std::move(h));
  }
  for (auto& vm : vms) {
    if (EqualFold(vm.spec.placement.clusterName, name)) out.vms.push_back(std::move(vm));
  }
  out.label = "cluster " + out.clusters.front().meta.name;
  return out;
}

double gib(uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / static_cast<double>(1ull << 30) * 10) / 10;
}

std::string yesNo(bool v) { return v ? "yes" : "no"; }

std::string stamp(Time t) {
  if (t.IsZero()) return {};
  std::string s = t.UTC().FormatSeconds();  // 2006-01-02T15:04:05Z
  if (const size_t at = s.find('T'); at != std::string::npos) s[at] = ' ';
  return s;
}

std::string ageOf(Time t, Time now) {
  if (t.IsZero()) return "never";
  using namespace std::chrono;
  const Duration d = now.Sub(t);
  // Integer division of durations cuts toward zero, as the counts must.
  if (d < minutes(1)) return std::to_string(d / seconds(1)) + "s";
  if (d < hours(1)) return std::to_string(d / minutes(1)) + "m";
  if (d < hours(24)) return std::to_string(d / hours(1)) + "h";
  return std::to_string(d / hours(1) / 24) + "d";
}

void header(xlsx::Workbook& book, xlsx::Sheet& sheet, const std::vector<std::string>& headers) {
  const std::vector<xlsx::Value> values(headers.begin(), headers.end());
  // The library styles a cell as it is written, so the style comes first;
  // without it the row is written plain.
  const xlsx::Format* style =
      book.AddFormat({.bold = true, .colour = 0xFFFFFF, .fill = kBlue, .middle = true});
  (void)sheet.WriteRow(0, 0, values, style);
  (void)sheet.FreezePanes(1, 0);
  if (headers.empty()) return;
  (void)sheet.AutoFilter(0, 0, 0, static_cast<int>(headers.size()) - 1);
  (void)sheet.SetRowHeight(0, 20);
}

void setRow(xlsx::Sheet& sheet, int row, const std::vector<xlsx::Value>& values) {
  (void)sheet.WriteRow(row - 1, 0, values);
}

void writeSummarySheet(xlsx::Workbook& book, xlsx::Sheet& sheet, Time exportedAt,
                       const scopedInventory& inv) {
  int64_t notCheckingIn = 0, autonomous = 0, notHonoured = 0, running = 0;
  for (const auto& h : inv.hosts) {
    if (!h.online) ++notCheckingIn;
    if (h.status.autonomous) ++autonomous;
    // A desired host that never reported has observed generation 0, so it
    // counts as not yet honouring its spec.
    if (h.hasDesired && h.status.observedGeneration != h.desired.meta.generation) ++notHonoured;
  }
  for (const auto& vm : inv.vms) {
    if (vm.status.powerState == "Running") ++running;
  }
  auto count = [](size_t n) { return xlsx::Value(static_cast<int64_t>(n)); };

  const std::vector<std::pair<int, std::vector<xlsx::Value>>> rows = {
      {8, {"Exported (UTC)", stamp(exportedAt)}},
      {9, {"Scope", inv.label}},
      {11, {"Hosts", count(inv.hosts.size())}},
      {12, {"  not checking in", notCheckingIn}},
      {13, {"  running on cached state (autonomous)", autonomous}},
      {14, {"  desired state not yet honoured", notHonoured}},
      {15, {"Clusters", count(inv.clusters.size())}},
      {16, {"Virtual machines", count(inv.vms.size())}},
      {17, {"  running", running}},
      {19, {"How to read this workbook"}},
      {20, {"Every row carries its own 'last heard from' and 'age'. This is a snapshot: a row"}},
      {21, {"from a host that stopped reporting hours ago looks exactly like a live one unless"}},
      {22, {"you read those columns. Rows marked autonomous were being enforced from cached"}},
      {23, {"state with the centre unreachable, so their host had not confirmed anything recent."}},
      {24, {"'Generation' is the configuration the centre asked for and 'Observed generation' is"}},
      {25, {"what the host had actually applied. Where they differ, the object had not settled."}},
  };
  for (const auto& [row, values] : rows) setRow(sheet, row, values);

  (void)sheet.SetColumnWidth(0, 0, 46);
  (void)sheet.SetColumnWidth(1, 1, 26);
  (void)sheet.SetRowHeight(0, 46);
  const xlsx::Format* title = book.AddFormat({.bold = true, .size = 22, .colour = kBlue});
  (void)sheet.Write(1, 2, std::string("WENDREL"), title);
  const xlsx::Format* subtitle = book.AddFormat({.italic = true, .size = 11, .colour = 0x6B7280});
  (void)sheet.Write(2, 2, std::string("Hyper-V control plane \u2014 inventory export"), subtitle);
  if (const EmbeddedFile* logo = embedded::rest_logo().Find("icon-512.png"); logo != nullptr) {
    (void)sheet.InsertPNG(0, 0, logo->bytes(), kLogoScale);
  }
}

std::expected<std::unique_ptr<xlsx::Workbook>, inventoryFailure> buildInventoryWorkbook(
    const scopedInventory& inv, Time exportedAt, const std::function<Time()>& now,
    const std::string& tempDir) {
  auto made = xlsx::Workbook::Create(tempDir);
  if (!made) return std::unexpected(inventoryFailure{"export: create workbook", made.error()});
  std::unique_ptr<xlsx::Workbook> book = std::move(*made);
  std::vector<xlsx::Sheet> sheets;
  for (std::string_view name : kInventorySheets) {
    auto sheet = book->AddSheet(std::string(name));
    if (!sheet) {
      // The first sheet is the one a fresh workbook would hold and rename.
      return std::unexpected(inventoryFailure{
          sheets.empty() ? "export: name sheet" : "export: new sheet", sheet.error()});
    }
    sheets.push_back(*sheet);
  }
  writeSummarySheet(*book, sheets[0], exportedAt, inv);
  writeVMSheet(*book, sheets[1], inv.hosts, inv.vms, now());
  writeDiskSheet(*book, sheets[2], inv.vms);
  writeHostSheet(*book, sheets[3], inv.hosts, now());
  writeClusterSheet(*book, sheets[4], inv.clusters);
  writeVolumeSheet(*book, sheets[5], inv.clusters);
  writeNetPhysSheet(*book, sheets[6], inv.hosts);
  writeNetSwitchSheet(*book, sheets[7], inv.hosts);
  writeNetPortSheet(*book, sheets[8], inv.hosts);
  if (auto closed = book->Close(); !closed) {
    return std::unexpected(inventoryFailure{"export: write workbook", closed.error()});
  }
  return book;
}

void Server::handleExportInventory(http::ResponseWriter& w, http::Request& r) {
  const std::string scope(TrimSpace(r.query("scope")));
  const Context& ctx = r.context();
  auto hosts = store->ListHosts(ctx);
  if (!hosts) {
    serverError(w, "export: list hosts", hosts.error());
    return;
  }
  // No sheet shows a screen, and screens are most of a VM record.
  auto vms = store->ListVMsWithoutScreens(ctx);
  if (!vms) {
    serverError(w, "export: list vms", vms.error());
    return;
  }
  auto clusters = store->ListClusters(ctx);
  if (!clusters) {
    serverError(w, "export: list clusters", clusters.error());
    return;
  }
  auto inv = scopeInventory(std::move(*hosts), std::move(*vms), std::move(*clusters), scope);
  if (!inv) {
    writeError(w, 400, inv.error().message());
    return;
  }

  const Time exportedAt = store->Now().UTC();
  // The file is written whole before anything is sent, so a workbook that
  // cannot be finished is answered as a failure, not as a cut-off 200.
  auto book = buildInventoryWorkbook(*inv, exportedAt, [this] { return store->Now(); });
  if (!book) {
    serverError(w, book.error().op, book.error().err);
    return;
  }
  const std::string file = "wendrel-inventory-" + fileStamp(exportedAt) + ".xlsx";
  audit(r, "centre", "ExportInventory",
        "exported the " + inv->label + " inventory workbook (" +
            std::to_string(inv->hosts.size()) + " hosts, " + std::to_string(inv->vms.size()) +
            " VMs, " + std::to_string(inv->clusters.size()) + " clusters)",
        {{"scope", inv->label}, {"file", file}});
  w.header().set("Content-Type", std::string(kXLSXType));
  setAttachment(w, file);
  w.writeHeader(200);
  if (auto sent = (*book)->Send([&](std::string_view bytes) { return w.write(bytes); }); !sent) {
    log.Warn("export: write workbook", {{"err", sent.error()}});
  }
}

}  // namespace wendrel::rest
