/*
 * Reads the computer's CUPS destinations into Printer records, derives each one's state from its
 * options, and turns them into the JSON records the page receives. Destinations holds one
 * cupsGetDests array for the length of a single call; list_printers copies every entry out of it
 * before the array is freed. find_printer and list_printers_json both build on list_printers, so
 * each lookup or listing asks CUPS again.
 */
#include "printing/printers.h"

#include <cups/cups.h>

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"

namespace vantiro::printing {

namespace {

// The destination array of one cupsGetDests call, freed when it goes.
class Destinations {
 public:
  // The array is kept only when CUPS reports at least one destination; otherwise both pointers
  // stay null with count 0, so begin() equals end() and a loop over it runs zero times.
  Destinations() {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests(&dests);
    if (count > 0 && dests != nullptr) {
      dests_ = dests;
      count_ = count;
    }
  }
  ~Destinations() {
    if (dests_ != nullptr) cupsFreeDests(count_, dests_);
  }
  // Copies are deleted so that only one object ever calls cupsFreeDests on the array.
  Destinations(const Destinations&) = delete;
  Destinations& operator=(const Destinations&) = delete;

  const cups_dest_t* begin() const { return dests_; }
  const cups_dest_t* end() const { return dests_ + count_; }

 private:
  cups_dest_t* dests_ = nullptr;
  int count_ = 0;
};

const char* option(const cups_dest_t& dest, const char* name) {
  return cupsGetOption(name, dest.num_options, dest.options);
}

// `queue` keeps the raw bytes that cupsPrintFile needs, while `destination_name` is the lossy
// UTF-8 form that is compared with the page's text.
Printer printer_from_dest(const cups_dest_t& dest) {
  Printer printer;
  printer.name = printer_name_from_info(option(dest, "printer-info"));
  const std::string queue = dest.name != nullptr ? dest.name : "";
  printer.destination_name = lossy_utf8(queue);
  printer.queue = queue;
  printer.is_default = dest.is_default == 1;
  printer.state = printer_state(option(dest, "printer-state"), option(dest, "printer-state-reasons"));
  return printer;
}

// "printer-state" as an unsigned decimal: an optional "+" and digits only; anything else,
// a number too large, or no value at all counts as 0.
uint64_t state_number(const char* value) {
  if (value == nullptr) return 0;
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t number = 0;
  const char* end = text.data() + text.size();
  // from_chars on an unsigned type rejects a sign, so "-3" gives 0, and "3 " stops before the
  // space, fails the end check and also gives 0; "+3" gives 3.
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  if (error != std::errc() || stop != end) return 0;
  return number;
}

// The reasons are split on commas and a reason matches when it contains the text anywhere:
// "paused,media-offline-report" is offline. Empty pieces from ",," or a trailing comma match
// nothing.
bool reports_offline(std::string_view reasons) {
  while (!reasons.empty()) {
    const size_t comma = reasons.find(',');
    const std::string_view reason = reasons.substr(0, comma);
    if (reason.find("offline-report") != std::string_view::npos) return true;
    if (comma == std::string_view::npos) break;
    reasons.remove_prefix(comma + 1);
  }
  return false;
}

// ordered_json keeps the keys in insertion order, which gives the documented order name, label,
// is_default, state.
nlohmann::ordered_json to_json(const PrinterInfo& info) {
  nlohmann::ordered_json object;
  object["name"] = info.name;
  object["label"] = info.label;
  object["is_default"] = info.is_default;
  object["state"] = info.state;
  return object;
}


}  // namespace

std::string_view state_text(PrinterState state) {
  switch (state) {
    case PrinterState::ready: return "ready";
    case PrinterState::offline: return "offline";
    case PrinterState::paused: return "paused";
    case PrinterState::printing: return "printing";
    case PrinterState::unknown: break;
  }
  return "unknown";
}

PrinterState printer_state(const char* printer_state, const char* printer_state_reasons) {
  // The offline check comes first, so state "3" with an offline reason still answers offline
  // rather than ready.
  if (printer_state_reasons != nullptr && reports_offline(printer_state_reasons)) {
    return PrinterState::offline;
  }
  switch (state_number(printer_state)) {
    case 3: return PrinterState::ready;
    case 4: return PrinterState::printing;
    case 5: return PrinterState::paused;
    default: return PrinterState::unknown;
  }
}

std::string printer_name_from_info(const char* printer_info) {
  if (printer_info == nullptr) return {};
  return std::string(trim_unicode_space(lossy_utf8(printer_info)));
}

std::vector<Printer> list_printers() {
  std::vector<Printer> printers;
  const Destinations dests;
  for (const cups_dest_t& dest : dests) printers.push_back(printer_from_dest(dest));
  return printers;
}

PrinterInfo printer_info_from_printer(const Printer& printer) {
  return PrinterInfo{
      .name = printer.name,
      .label = printer.name,
      .is_default = printer.is_default,
      .state = std::string(state_text(printer.state)),
  };
}

std::string serialize_printer_info(const PrinterInfo& info) { return compact_json(to_json(info)); }

std::string respond_printer_list(const std::vector<PrinterInfo>& infos) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const PrinterInfo& info : infos) array.push_back(to_json(info));
  return compact_json(array);
}

Result<std::string> list_printers_json() {
  std::vector<PrinterInfo> infos;
  for (const Printer& printer : list_printers()) infos.push_back(printer_info_from_printer(printer));
  return respond_printer_list(infos);
}

Result<Printer> find_printer(std::optional<std::string_view> printer) {
  // A name such as "  Office  " is searched as "Office"; an absent or blank name falls through to
  // the default search.
  const std::string_view wanted = printer ? trim_unicode_space(*printer) : std::string_view();
  std::vector<Printer> printers = list_printers();
  if (!wanted.empty()) {
    for (Printer& candidate : printers) {
      // Either field may match, and the first destination in CUPS order wins when several share a
      // name.
      if (candidate.name == wanted || candidate.destination_name == wanted) {
        return std::move(candidate);
      }
    }
    // A named printer that is not found fails here, without falling back to the default printer.
    return fail("No printer called \"" + std::string(wanted) + "\" is installed on this computer.");
  }
  for (Printer& candidate : printers) {
    if (candidate.is_default) return std::move(candidate);
  }
  return fail("This computer has no default printer set.");
}

}  // namespace vantiro::printing
