// Which adapter answers each tool group on this machine: the -check report
// and the start-up log both walk one table of adapters, so each adapter is
// named in one place.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "cmd/quorvane-host/factories.h"

namespace cmd {

// "available", or "unavailable: " and why.
std::string availability(const base::Error& availableErr);

// "offered", or "not offered (" why ")".
std::string offerState(const base::Error& availableErr);

// How a row reports its adapter.
enum class Shows {
  kName,              // the adapter's name
  kNameAvailability,  // the name, then its availability in parentheses
  kOffer,             // its offer state
};

// One adapter. The -check report writes "<check>: <report>" on a line of its
// own; the start-up log joins the rows of one log line as "<log> <report>"
// separated by "; ", after "host: ".
struct AdapterRow {
  int logLine = 0;      // rows of one log line stand together in the table
  std::string check{};  // "host facts"
  std::string log{};    // "host facts from"
  Shows shows = Shows::kOffer;
  bool required = false;                     // -check exits 1 when it cannot answer
  std::function<std::string()> name{};       // for kName and kNameAvailability
  std::function<base::Error()> available{};  // no error when it answers here
};

// The adapters of the record, in report order. A new adapter adds its row
// here.
std::vector<AdapterRow> adapterTable(const HostDeps& d);

// The -check report; returns the exit code: 1 when a required adapter does
// not answer, else 0.
int checkAdapters(std::ostream& out, const std::vector<AdapterRow>& table);

// The start-up log lines, one per log line of the table.
void logAdapters(const std::vector<AdapterRow>& table);

}  // namespace cmd
