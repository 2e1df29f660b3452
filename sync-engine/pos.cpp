/*
 * Builds ordering keys, lists of digit and actor pairs, that sort strictly between two neighbours,
 * so an insert renumbers nothing. between copies the bounds' shared prefix until a digit has room.
 * after tries first to keep one actor's successive keys under a common prefix, and otherwise falls
 * back to between.
 */
#include "sync-engine/ids.hpp"

namespace nolvi::sync_engine {

Pos Pos::head(ActorId actor) { return Pos{{{0, BASELINE_ACTOR}, {MIDDLE, actor}}}; }

Pos Pos::trash() { return Pos{{{MIDDLE, BASELINE_ACTOR}}}; }

EngineResult<Pos> Pos::between(const std::optional<Pos>& left, const std::optional<Pos>& right,
                               ActorId actor) {
  if (left && right && !(*left < *right)) {
    return std::unexpected(EngineError{"Pos::between requires left < right"});
  }
  const std::vector<PosElem> none;
  const auto& l = left ? left->elems : none;
  Pos r;
  std::size_t j = 0;
  if (right) {
    const auto& rt = right->elems;
    for (;;) {
      if (j >= rt.size()) {
        return std::unexpected(EngineError{"right bound exhausted: left >= right"});
      }
      const PosElem bound = rt[j];
      if (j < l.size()) {
        const PosElem low = l[j];
        // Cannot wrap: the earlier pairs were equal and left < right. Digits 10 and 20 give 15; 10
        // and 11 leave no room, so 10 is copied and the search goes deeper.
        const std::uint32_t gap = bound.digit - low.digit;
        if (gap > 1) {
          r.elems.push_back({low.digit + gap / 2, actor});
          return r;
        }
        r.elems.push_back(low);
        ++j;
        if (low == bound) continue;
        break;  // the right bound no longer constrains what follows
      }
      const std::uint32_t g = bound.digit;
      if (g > 1) {
        r.elems.push_back({g / 2, actor});
        return r;
      }
      // Only 0 lies below 1, and a key ending in 0 would leave no room before itself, hence the
      // MIDDLE pair.
      if (g == 1) {
        r.elems.push_back({0, actor});
        r.elems.push_back({MIDDLE, actor});
        return r;
      }
      r.elems.push_back(bound);
      ++j;
    }
  }
  for (; j < l.size(); ++j) {
    if (l[j].digit == MAX_DIGIT) {
      r.elems.push_back(l[j]);
      continue;
    }
    const std::uint32_t d = l[j].digit > MAX_DIGIT - STEP ? MAX_DIGIT : l[j].digit + STEP;
    r.elems.push_back({d, actor});
    return r;
  }
  r.elems.push_back({MIDDLE, actor});
  return r;
}

EngineResult<Pos> Pos::after(const std::optional<Pos>& left, const std::optional<Pos>& right,
                             ActorId actor) {
  if (!left || left->elems.empty() || left->elems.back().actor != actor) {
    return between(left, right, actor);
  }
  if (right && !(*left < *right)) {
    return std::unexpected(EngineError{"Pos::between requires left < right"});
  }
  const auto& l = left->elems;
  if (*left != head(actor)) {
    // How many leading pairs of left between would keep before choosing a new digit.
    std::size_t b = 0;
    if (right) {
      const auto& rt = right->elems;
      std::size_t i = 0;
      while (i < l.size() && i < rt.size() && l[i] == rt[i]) ++i;
      if (i == l.size()) {
        b = l.size();
      } else if (rt[i].digit - l[i].digit > 1) {
        b = i;
      } else {
        b = i + 1;
        while (b < l.size() && l[b].digit == MAX_DIGIT) ++b;
      }
    } else {
      while (b < l.size() && l[b].digit == MAX_DIGIT) ++b;
    }
    const std::size_t last = l.size() - 1;
    // Where between would cut left short, step its last digit instead. The result stays below
    // right, which already differs from left at or before b.
    if (b < last && l[last].digit < MAX_DIGIT - STEP + 1) {
      Pos bumped = *left;
      bumped.elems.back() = {l[last].digit + STEP, actor};
      return bumped;
    }
    if (l.size() >= 8) return between(left, right, actor);
  }
  Pos c = *left;
  c.elems.push_back({MIDDLE, actor});
  // right may itself extend left with a smaller digit, so the longer key has to be checked against
  // it.
  if (!right || c < *right) return c;
  return between(left, right, actor);
}

}  // namespace nolvi::sync_engine
