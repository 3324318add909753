#pragma once
// The computer's printers as CUPS lists them, and the records the page receives.
//
// Every call asks CUPS afresh (cupsGetDests) and frees what it got before it answers; nothing
// is kept between calls, so the UI thread and a render worker may call these at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantiro::printing {

enum class PrinterState { ready, offline, paused, printing, unknown };

// "ready", "offline", "paused", "printing" or "unknown".
std::string_view state_text(PrinterState state);

// One CUPS destination as we read it. Instances of one queue appear as separate printers
// with the same names.
struct Printer {
  std::string name;              // trimmed "printer-info" (lossy UTF-8); empty when missing
  std::string destination_name;  // the destination's name (lossy UTF-8), for matching
  std::string queue;             // the destination's name exactly as CUPS gave it, for jobs
  bool is_default = false;
  PrinterState state = PrinterState::unknown;
};

// The record answered to the page. `label` always equals `name`.
struct PrinterInfo {
  std::string name;
  std::string label;
  bool is_default = false;
  std::string state;
};

// The state rule, on the raw option values (nullptr when the option is missing):
// a reason containing "offline-report" makes "offline"; otherwise "printer-state" 3, 4, 5
// give ready, printing, paused, and every other value (or none) unknown.
PrinterState printer_state(const char* printer_state, const char* printer_state_reasons);

// The printer's name from the raw "printer-info" value (nullptr when missing).
std::string printer_name_from_info(const char* printer_info);

// Every destination that cupsGetDests lists, in its order; none when CUPS cannot be reached.
std::vector<Printer> list_printers();

PrinterInfo printer_info_from_printer(const Printer& printer);

// Compact JSON, keys in the order name, label, is_default, state.
std::string serialize_printer_info(const PrinterInfo& info);

// The compact JSON array of the records ("[]" for none).
std::string respond_printer_list(const std::vector<PrinterInfo>& infos);

// The page command `list_printers`: the JSON array of the printers. It never fails; the
// Result keeps the shape of the other command bodies.
Result<std::string> list_printers_json();

// The printer a job goes to: the first destination whose name or destination name equals
// the trimmed `printer` text, or the default destination when `printer` is absent, empty
// or white space only.
Result<Printer> find_printer(std::optional<std::string_view> printer);

}  // namespace vantiro::printing
