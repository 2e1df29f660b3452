/*
 * Turns the text of a recurrence rule into a RecurrenceRule, works out the next date from it and
 * writes the rule back as text. Parsing runs through one Words cursor that the clause readers
 * advance, so clauses are read in a fixed order. next_occurrence picks a base date, which sets the
 * phase of the repetition, and a floor date, which the result must come after, then hands both to
 * the helper for the pattern. Nothing is kept between calls: the phase comes from the dates passed
 * in and the remaining count from the rule text.
 */
#include "dates/recurrence.hpp"

#include "dates/calendar.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace nolvi::dates::recurrence {

namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// The greatest length a month can have (February counts 29).
int max_month_length(int month) { return month == 2 ? 29 : month_length(2001, month); }

std::optional<int> weekday_number(std::string_view w) {
  for (std::size_t i = 0; i < kWeekdays.size(); ++i) {
    if (kWeekdays[i] == w) return static_cast<int>(i + 1);
  }
  return std::nullopt;
}

std::optional<int> month_number(std::string_view w) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == w) return static_cast<int>(i + 1);
  }
  return std::nullopt;
}

// An empty word is refused explicitly, because all_of alone would be true for it.
bool all_digits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A digit word read as an unsigned 32-bit number.
std::optional<std::uint32_t> read_number(std::string_view w) {
  if (!all_digits(w)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : w) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // value cannot wrap however long the word is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// "31", "31st", "2nd", "1th": digits with an optional two-letter suffix.
std::optional<int> read_ordinal(std::string_view w, int max) {
  // The suffix is not matched against the number. A word that is only a suffix becomes empty and
  // fails in read_number.
  for (std::string_view s : {"nd", "rd", "th", "st"}) {
    if (w.ends_with(s)) {
      w.remove_suffix(2);
      break;
    }
  }
  auto n = read_number(w);
  if (!n || *n < 1 || *n > static_cast<std::uint32_t>(max)) return std::nullopt;
  return static_cast<int>(*n);
}

// Splits a text into lower-case words at spaces and tabs and steps through them. Punctuation stays
// attached, so "Monday, Friday" gives "monday," and "friday". The views handed out point into
// words_ and must not outlive the object.
class Words {
 public:
  explicit Words(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    std::size_t i = 0;
    while (i < lowered.size()) {
      while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < lowered.size() && lowered[j] != ' ' && lowered[j] != '\t') ++j;
      if (j > i) words_.push_back(lowered.substr(i, j - i));
      i = j;
    }
  }
  bool done() const { return pos_ >= words_.size(); }
  std::optional<std::string_view> peek() const {
    if (done()) return std::nullopt;
    return std::string_view(words_[pos_]);
  }
  std::optional<std::string_view> next() {
    if (done()) return std::nullopt;
    return std::string_view(words_[pos_++]);
  }
  bool take(std::string_view w) {
    // At the end peek gives nullopt, which equals no word, so an optional clause can be tried
    // without testing done first. A mismatch leaves the position where it was.
    if (peek() == w) {
      ++pos_;
      return true;
    }
    return false;
  }

 private:
  std::vector<std::string> words_;
  std::size_t pos_ = 0;
};

std::optional<RecurrenceUnit> unit_of(std::string_view w) {
  if (w == "day" || w == "days") return RecurrenceUnit::Day;
  if (w == "week" || w == "weeks") return RecurrenceUnit::Week;
  if (w == "month" || w == "months") return RecurrenceUnit::Month;
  if (w == "year" || w == "years") return RecurrenceUnit::Year;
  return std::nullopt;
}

// Reads weekdays into a bit set, accepting both "monday, thursday" and "monday,thursday"; either
// sets bits 0 and 3, which is 9. A word ending in a comma calls for another, so a list that stops
// after a comma fails. A repeated day sets the same bit again, and success means at least one bit
// is set.
std::optional<std::uint8_t> weekday_list(Words& words) {
  std::uint8_t days = 0;
  while (true) {
    auto w = words.next();
    if (!w) return std::nullopt;
    std::string_view word = *w;
    bool more = word.ends_with(',');
    if (more) word.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
      std::size_t comma = word.find(',', start);
      std::string_view piece = word.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      auto d = weekday_number(piece);
      // An empty piece, as between two commas, matches no weekday and fails here too.
      if (!d) return std::nullopt;
      days = static_cast<std::uint8_t>(days | (1u << (*d - 1)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (!more) return days;
  }
}

// Reads what follows "on", whose form depends on the unit. Words may already be consumed when it
// fails, so the caller has to give up the whole parse rather than try another clause.
std::optional<RecurrencePattern> on_clause(Words& words, std::uint16_t interval,
                                           RecurrenceUnit unit) {
  switch (unit) {
    case RecurrenceUnit::Day: return std::nullopt;
    case RecurrenceUnit::Week: {
      auto days = weekday_list(words);
      if (!days) return std::nullopt;
      return Weekdays{interval, *days};
    }
    case RecurrenceUnit::Month: {
      if (!words.take("the")) return std::nullopt;
      auto w = words.next();
      if (!w) return std::nullopt;
      if (*w == "last") {
        auto what = words.next();
        if (!what) return std::nullopt;
        if (*what == "day") return Monthly{interval, LastDay{}};
        auto d = weekday_number(*what);
        if (!d) return std::nullopt;
        return Monthly{interval, LastWeekday{static_cast<std::uint8_t>(*d)}};
      }
      auto n = read_ordinal(*w, 31);
      if (!n) return std::nullopt;
      return Monthly{interval, DayOfMonth{static_cast<std::uint8_t>(*n)}};
    }
    case RecurrenceUnit::Year: {
      auto m = words.next();
      if (!m) return std::nullopt;
      auto month = month_number(*m);
      if (!month) return std::nullopt;
      auto d = words.next();
      if (!d) return std::nullopt;
      // The limit is the month's greatest length, so february 29 is accepted and april 31 is not.
      // next_year_day shortens the 29th in common years.
      auto day = read_ordinal(*d, max_month_length(*month));
      if (!day) return std::nullopt;
      return YearDay{interval, static_cast<std::uint8_t>(*month), static_cast<std::uint8_t>(*day)};
    }
  }
  return std::nullopt;
}

std::string ordinal(int n) {
  std::string_view suffix = "th";
  int last_two = n % 100;
  // Numbers ending in 11, 12 or 13 keep "th", so 11 gives "11th" while 21 gives "21st".
  if (last_two < 11 || last_two > 13) {
    switch (n % 10) {
      case 1: suffix = "st"; break;
      case 2: suffix = "nd"; break;
      case 3: suffix = "rd"; break;
      default: break;
    }
  }
  return std::to_string(n) + std::string(suffix);
}

// C++ division truncates toward zero, so an inexact negative quotient is lowered by one: -4 / 3
// gives -1, then -2, which makes floor_mod(-4, 3) equal 2. The phase calculations below rely on
// remainders that are not negative. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

using Next = std::expected<TaskDate, AdvanceError>;

Next from_day(std::int64_t day) {
  auto d = date_of_day(day);
  if (!d) return std::unexpected(AdvanceError::DomainEdge);
  return *d;
}

// Finds the first day after floor that lies a whole number of steps from base. With base 100 and
// step 7, floor 106 gives q 0 and day 107, while floor 107 gives q 1 and day 114, so a floor that
// is itself an occurrence is passed over.
Next next_bare(std::int64_t base, std::int64_t floor, std::int64_t step) {
  std::int64_t q = floor_div(floor - base, step);
  return from_day(base + step * (q + 1));
}

// Looks for a selected weekday later than after_weekday within the same Monday-to-Sunday week.
// Passing 0 searches the whole week, and a result of 0 means none is left.
int first_selected(std::uint8_t days, int after_weekday) {
  for (int wd = after_weekday + 1; wd <= 7; ++wd) {
    if (days & (1u << (wd - 1))) return wd;
  }
  return 0;
}

// Counts weeks from the Monday of base's week, where one week in every interval is active. Take
// interval 2, Monday and Thursday selected, and base on a Monday: a floor on that Tuesday gives
// Thursday, while a floor on that Thursday finds nothing later and gives the Monday two weeks
// after base.
Next next_weekdays(const Weekdays& p, std::int64_t base, std::int64_t floor) {
  auto monday_of = [](std::int64_t day) {
    // The optional is dereferenced below without a test, which relies on day having come from a
    // valid TaskDate.
    auto d = date_of_day(day);
    return day - (iso_weekday(*d) - 1);
  };
  std::int64_t mb = monday_of(base);
  std::int64_t mf = monday_of(floor);
  std::int64_t r = floor_mod((mf - mb) / 7, p.interval);
  if (r == 0) {
    int floor_wd = static_cast<int>(floor - mf) + 1;
    if (int wd = first_selected(p.days, floor_wd)) return from_day(mf + wd - 1);
  }
  // In an inactive week the jump ends at the next active one; when r is 0 it spans a full
  // interval.
  std::int64_t weeks = p.interval - r;
  int wd = first_selected(p.days, 0);
  return from_day(mf + 7 * weeks + wd - 1);
}

// Resolves a month-day choice within one month, where month_index is year * 12 + month - 1. A day
// past the end of the month becomes its last day, so 31 gives April 30.
std::optional<TaskDate> month_candidate(std::int64_t month_index, const MonthDay& on) {
  std::int64_t year = floor_div(month_index, 12);
  int month = static_cast<int>(floor_mod(month_index, 12)) + 1;
  if (year < 0 || year > 9999) return std::nullopt;
  int y = static_cast<int>(year);
  int len = month_length(y, month);
  if (auto* dom = std::get_if<DayOfMonth>(&on))
    return make_date(y, month, std::min<int>(dom->day, len));
  if (std::holds_alternative<LastDay>(on)) return make_date(y, month, len);
  int w = std::get<LastWeekday>(on).weekday;
  TaskDate last = *make_date(y, month, len);
  // Days to step back from the month's end to weekday w: for Friday (5) in a month ending on
  // Monday (1), floor_mod(-4, 7) is 3.
  int back = static_cast<int>(floor_mod(iso_weekday(last) - w, 7));
  return make_date(y, month, len - back);
}

Next next_monthly(const Monthly& p, TaskDate base, TaskDate floor) {
  std::int64_t bm = std::int64_t{base.year} * 12 + (base.month - 1);
  std::int64_t fm = std::int64_t{floor.year} * 12 + (floor.month - 1);
  // The first month from floor's onward that is in phase with base. For every 3 months from
  // January 2025 (24300) and a floor in May (24304), floor_mod(-4, 3) is 2, giving 24306, July.
  std::int64_t first = fm + floor_mod(bm - fm, p.interval);
  // Two tries are enough: the first may land in floor's own month on or before floor, but the
  // second is in a later month.
  for (std::int64_t m : {first, first + p.interval}) {
    auto c = month_candidate(m, p.on);
    if (c && *c > floor) return *c;
  }
  return std::unexpected(AdvanceError::DomainEdge);
}

Next next_year_day(const YearDay& p, TaskDate base, TaskDate floor) {
  std::int64_t first = floor.year + floor_mod(base.year - floor.year, p.interval);
  for (std::int64_t y : {first, first + p.interval}) {
    if (y < 0 || y > 9999) continue;
    int yi = static_cast<int>(y);
    // The day is fitted to each year anew, so february 29 gives the 28th in a common year and the
    // 29th again in a leap year.
    auto c = make_date(yi, p.month, std::min<int>(p.day, month_length(yi, p.month)));
    if (c && *c > floor) return *c;
  }
  return std::unexpected(AdvanceError::DomainEdge);
}

}  // namespace

std::uint16_t interval_of(const RecurrencePattern& p) {
  return std::visit([](const auto& x) { return x.interval; }, p);
}

std::string_view unit_word(RecurrenceUnit u, bool singular) {
  switch (u) {
    case RecurrenceUnit::Day: return singular ? "day" : "days";
    case RecurrenceUnit::Week: return singular ? "week" : "weeks";
    case RecurrenceUnit::Month: return singular ? "month" : "months";
    case RecurrenceUnit::Year: return singular ? "year" : "years";
  }
  return "";
}

RecurrenceUnit unit_of(const RecurrencePattern& p) {
  return std::visit(
      [](const auto& x) {
        using P = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<P, Bare>) return x.unit;
        if constexpr (std::is_same_v<P, Weekdays>) return RecurrenceUnit::Week;
        if constexpr (std::is_same_v<P, Monthly>) return RecurrenceUnit::Month;
        if constexpr (std::is_same_v<P, YearDay>) return RecurrenceUnit::Year;
      },
      p);
}

std::string_view error_name(AdvanceError e) {
  switch (e) {
    case AdvanceError::Unparseable: return "unparseable";
    case AdvanceError::NoDate: return "no_date";
    case AdvanceError::NoEffectiveDate: return "no_effective_date";
    case AdvanceError::BoundSpent: return "bound_spent";
    case AdvanceError::PastUntil: return "past_until";
    case AdvanceError::DomainEdge: return "domain_edge";
  }
  return "";
}

std::optional<RecurrenceRule> parse_rule(std::string_view text) {
  Words words(text);
  if (!words.take("every")) return std::nullopt;
  auto w = words.next();
  if (!w) return std::nullopt;
  std::uint16_t interval = 1;
  if (all_digits(*w)) {
    auto n = read_number(*w);
    // Zero is refused because the interval later serves as a divisor, and the upper bound lets the
    // value fit 16 bits.
    if (!n || *n < 1 || *n > 9999) return std::nullopt;
    interval = static_cast<std::uint16_t>(*n);
    w = words.next();
    if (!w) return std::nullopt;
  }
  auto unit = unit_of(*w);
  if (!unit) return std::nullopt;
  RecurrenceRule rule;
  rule.pattern = Bare{interval, *unit};
  if (words.take("on")) {
    auto p = on_clause(words, interval, *unit);
    if (!p) return std::nullopt;
    rule.pattern = *p;
  }
  if (words.take("when")) {
    if (!words.take("done")) return std::nullopt;
    rule.when_done = true;
  }
  if (words.take("until")) {
    auto d = words.next();
    if (!d) return std::nullopt;
    auto date = parse_iso_date(*d);
    if (!date) return std::nullopt;
    rule.end = Until{*date};
  } else if (words.take("for")) {
    auto c = words.next();
    if (!c) return std::nullopt;
    auto n = read_number(*c);
    if (!n || *n < 1 || *n > 9999) return std::nullopt;
    if (!words.take("times") && !words.take("time")) return std::nullopt;
    rule.end = Count{static_cast<std::uint16_t>(*n)};
  }
  // Leftover words make the whole rule invalid, which also catches clauses given out of order.
  if (!words.done()) return std::nullopt;
  return rule;
}

// Writes a parsed rule in a spelling that parse_rule reads back, leaving out defaults: interval 1
// gives "every week", and an end of Never adds nothing.
std::string rule_text(const RecurrenceRule& rule) {
  std::uint16_t interval = interval_of(rule.pattern);
  std::string out = "every";
  if (interval >= 2) out += " " + std::to_string(interval);
  out += " ";
  out += unit_word(unit_of(rule.pattern), interval == 1);
  if (auto* w = std::get_if<Weekdays>(&rule.pattern)) {
    out += " on ";
    bool first = true;
    for (int d = 0; d < 7; ++d) {
      if (!(w->days & (1u << d))) continue;
      if (!first) out += ", ";
      out += kWeekdays[static_cast<std::size_t>(d)];
      first = false;
    }
  } else if (auto* m = std::get_if<Monthly>(&rule.pattern)) {
    out += " on the ";
    if (auto* dom = std::get_if<DayOfMonth>(&m->on)) {
      out += ordinal(dom->day);
    } else if (std::holds_alternative<LastDay>(m->on)) {
      out += "last day";
    } else {
      out += "last ";
      out += kWeekdays[std::get<LastWeekday>(m->on).weekday - 1u];
    }
  } else if (auto* y = std::get_if<YearDay>(&rule.pattern)) {
    out += " on ";
    out += kMonths[y->month - 1u];
    out += " " + std::to_string(y->day);
  }
  if (rule.when_done) out += " when done";
  if (auto* c = std::get_if<Count>(&rule.end)) {
    out += c->remaining == 1 ? " for 1 time" : " for " + std::to_string(c->remaining) + " times";
  } else if (auto* u = std::get_if<Until>(&rule.end)) {
    out += " until " + format_date(u->date);
  }
  return out;
}

RecurrencePattern anchor_spec(const RecurrencePattern& pattern, TaskDate date) {
  if (const auto* bare = std::get_if<Bare>(&pattern)) {
    if (bare->unit == RecurrenceUnit::Month) return Monthly{bare->interval, DayOfMonth{date.day}};
    if (bare->unit == RecurrenceUnit::Year) return YearDay{bare->interval, date.month, date.day};
  }
  return pattern;
}

std::expected<OccurrenceAdvance, AdvanceError> next_occurrence(std::string_view text,
                                                               std::optional<TaskDate> scheduled,
                                                               std::optional<TaskDate> due,
                                                               std::optional<TaskDate> reference,
                                                               bool keep_count) {
  auto parsed = parse_rule(text);
  if (!parsed) return std::unexpected(AdvanceError::Unparseable);
  RecurrenceRule rule = *parsed;
  std::optional<TaskDate> anchor = scheduled ? scheduled : due;
  if (!anchor) return std::unexpected(AdvanceError::NoDate);
  if (!reference) return std::unexpected(AdvanceError::NoEffectiveDate);
  auto* count = std::get_if<Count>(&rule.end);
  // A count of 1 means the current occurrence is the last. Stopping here also means the decrement
  // further down leaves at least 1, the smallest count parse_rule accepts.
  if (!keep_count && count && count->remaining <= 1)
    return std::unexpected(AdvanceError::BoundSpent);

  TaskDate base = rule.when_done ? *reference : *anchor;
  // Taking the later date means that finishing early still moves past the current occurrence and
  // finishing late skips the missed ones. For "every week" with anchor March 3 and reference March
  // 20, the result is March 24.
  TaskDate floor = rule.when_done ? *reference : std::max(*reference, *anchor);

  const RecurrencePattern pattern = anchor_spec(rule.pattern, base);

  Next next = std::visit(
      [&](const auto& p) -> Next {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Bare>) {
          std::int64_t step =
              p.unit == RecurrenceUnit::Day ? p.interval : 7 * std::int64_t{p.interval};
          return next_bare(day_number(base), day_number(floor), step);
        } else if constexpr (std::is_same_v<P, Weekdays>) {
          return next_weekdays(p, day_number(base), day_number(floor));
        } else if constexpr (std::is_same_v<P, Monthly>) {
          return next_monthly(p, base, floor);
        } else {
          return next_year_day(p, base, floor);
        }
      },
      pattern);
  if (!next) return std::unexpected(next.error());
  // An occurrence on the until date itself is still allowed.
  if (auto* until = std::get_if<Until>(&rule.end); until && *next > until->date) {
    return std::unexpected(AdvanceError::PastUntil);
  }

  OccurrenceAdvance adv;
  if (scheduled) {
    adv.scheduled = *next;
    if (due) {
      // Keeps the gap between the two dates: a due date 3 days after scheduled stays 3 days after
      // the new one.
      auto d = add_days(*next, day_number(*due) - day_number(*scheduled));
      if (!d) return std::unexpected(AdvanceError::DomainEdge);
      adv.due = *d;
    }
  } else {
    adv.due = *next;
  }

  RecurrenceRule written = rule;
  // Writing the pinned pattern back stops the day from drifting: "every month" from January 31
  // gives February 28 in a common year, and the "on the 31st" now in the text then leads to March
  // 31. A when-done rule stays as it was, since its base is the reference date each time.
  if (!rule.when_done) written.pattern = pattern;
  if (!keep_count && count) std::get<Count>(written.end).remaining = count->remaining - 1;
  adv.rule_text = rule_text(written);
  return adv;
}

}  // namespace nolvi::dates::recurrence
