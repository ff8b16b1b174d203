// The inventory workbook of GET /api/v1/export/inventory.xlsx: the fleet,
// one cluster or one host as a spreadsheet for people who do not use the
// centre, desired state and reported status side by side. inventory.cpp
// holds the route, the scope, the Summary sheet and the shared cell
// formats; inventory_sheets.cpp the eight data sheets.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/types/objects.h"
#include "base/error.h"
#include "base/time.h"
#include "centre/rest/xlsx.h"
#include "centre/store/store.h"

namespace wendrel::rest {

// The lists one workbook shows, each a sub-list of the store's in the
// store's order, and the label naming the scope ("fleet", "host h1",
// "cluster c1").
struct scopedInventory {
  std::vector<store::HostView> hosts;
  std::vector<types::VM> vms;
  std::vector<types::Cluster> clusters;
  std::string label;
};

// Narrows the lists to scope (already trimmed): "" or "fleet" in any case
// keeps everything; "host:<name>" and "cluster:<name>" keep one host or
// cluster with what belongs to it. A scope that cannot be used gives an
// error whose message is the 400 reply's text.
Result<scopedInventory> scopeInventory(std::vector<store::HostView> hosts,
                                       std::vector<types::VM> vms,
                                       std::vector<types::Cluster> clusters,
                                       std::string_view scope);

// The sheet names, in workbook order.
inline constexpr std::string_view kInventorySheets[] = {
    "Summary", "Virtual machines", "Disks",      "Hosts",   "Clusters",
    "Volumes", "Net-Phys",         "Net-Switch", "Net-Port"};

// Why a workbook could not be built: the operation, for serverError, and
// the cause.
struct inventoryFailure {
  std::string op;
  Error err;
};

// The whole workbook, closed and ready to send, built in a private folder
// under tempDir (empty: $TMPDIR, else /tmp). exportedAt is the export time;
// now is read once as each sheet with ages begins. A workbook or sheet that
// cannot be made, or a file that cannot be written, fails the whole
// ("export: name sheet", "export: new sheet", "export: write workbook");
// a cell, style, width or picture the writer refuses is left out.
std::expected<std::unique_ptr<xlsx::Workbook>, inventoryFailure> buildInventoryWorkbook(
    const scopedInventory& inv, Time exportedAt, const std::function<Time()>& now,
    const std::string& tempDir = {});

// --- The shared cell formats. ------------------------------------------------
// bytes in GiB, rounded to one decimal, halves away from zero.
double gib(uint64_t bytes);
std::string yesNo(bool v);
// "YYYY-MM-DD HH:MM:SSZ" in UTC; "" for the zero time.
std::string stamp(Time t);
// How long before now t was, cut to whole seconds, minutes, hours or days
// ("59s", "1m", "23h", "1d"); "never" for the zero time. A t after now
// gives "0s" or a negative count of seconds.
std::string ageOf(Time t, Time now);

// --- What every data sheet shares. -------------------------------------------
// Row 1 of a data sheet: the header texts bold white on blue, the pane
// frozen below it, an auto-filter over it, 20 points high.
void header(xlsx::Workbook& book, xlsx::Sheet& sheet, const std::vector<std::string>& headers);
// The values into row (counting from 1) from column A; failures are left
// out.
void setRow(xlsx::Sheet& sheet, int row, const std::vector<xlsx::Value>& values);

void writeSummarySheet(xlsx::Workbook& book, xlsx::Sheet& sheet, Time exportedAt,
                       const scopedInventory& inv);

// --- The data sheets (inventory_sheets.cpp). --------------------------------
// Each walks its lists in the order given and writes fixed columns; now is
// what the ages are measured against.
void writeVMSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                  const std::vector<store::HostView>& hosts, const std::vector<types::VM>& vms,
                  Time now);
void writeDiskSheet(xlsx::Workbook& book, xlsx::Sheet& sheet, const std::vector<types::VM>& vms);
void writeHostSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                    const std::vector<store::HostView>& hosts, Time now);
void writeClusterSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                       const std::vector<types::Cluster>& clusters);
void writeVolumeSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                      const std::vector<types::Cluster>& clusters);
void writeNetPhysSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                       const std::vector<store::HostView>& hosts);
void writeNetSwitchSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                         const std::vector<store::HostView>& hosts);
void writeNetPortSheet(xlsx::Workbook& book, xlsx::Sheet& sheet,
                       const std::vector<store::HostView>& hosts);

// The FQDN the Hosts sheet shows: the registered one, else the reported
// computer name and domain joined by a dot, unless either is empty or the
// domain is a workgroup.
std::string hostFQDN(const store::HostView& v);

}  // namespace wendrel::rest
