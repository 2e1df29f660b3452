#pragma once

// Advancing a recurring task line: its rule and dates are read from the
// line's metadata run, the next occurrence is computed, and the result is
// written back into the line.

#include "dates/recurrence.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nolvi::markdown::task {

using dates::recurrence::OccurrenceAdvance;

std::optional<OccurrenceAdvance> advance_line(std::string_view line,
                                              std::optional<dates::TaskDate> reference,
                                              bool keep_count);
void apply_advance(std::string& line, const OccurrenceAdvance& advance);

}  // namespace nolvi::markdown::task
