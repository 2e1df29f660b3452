#include <algorithm>

#include "client/features/derived/derived.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "markdown/normalize.hpp"
#include "markdown/page.hpp"
#include "text/case.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe::vocabulary {
namespace {

namespace cache_db = kernel::cache_db;

// Journal days are dates, which the engine spells well without help.
bool is_journal_day(std::string_view text) {
  return markdown::journal_day_of_path(text).has_value();
}

// The candidate one page link offers, before the name filter.
std::optional<std::string> candidate(const LinkRowPair& link, const cache_db::LinkTargets& index) {
  const auto& [target, display] = link;
  if (is_journal_day(target)) return std::nullopt;
  if (text::trim_white_space(display).empty()) {
    const cache_db::PageRef* page = derived::lookup_target_page(index, target);
    if (page == nullptr) return std::nullopt;
    return page->title;
  }
  std::string_view part = std::string_view(display).substr(0, display.find('#'));
  if (markdown::normalize_page(part) != target) return display;
  // The link as written: its page name is what a speaker says.
  if (auto slash = part.rfind('/'); slash != std::string_view::npos) part.remove_prefix(slash + 1);
  return std::string(part);
}

}  // namespace

Result<std::vector<LinkRowPair>> read_link_rows(sqlstore::Statement& st) {
  std::vector<LinkRowPair> rows;
  auto done = cache_db::each_row(st, [&](sqlstore::Statement& r) -> Result<void> {
    LinkRowPair row;
    if (auto read = cache_db::read_text_columns(r, {{0, &row.first}, {1, &row.second}}); !read) {
      return read;
    }
    rows.push_back(std::move(row));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return rows;
}

Result<std::optional<LinkRowPair>> read_page_link(sqlstore::Statement& st) {
  auto row = st.step();
  if (!row) return std::unexpected(cache_db::to_command_error(row.error()));
  if (!*row) return std::optional<LinkRowPair>();
  LinkRowPair link;
  if (auto read = cache_db::read_text_columns(st, {{0, &link.first}}); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (st.column_type(1) != SQLITE_NULL) {
    if (auto read = cache_db::read_text_columns(st, {{1, &link.second}}); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  return std::optional<LinkRowPair>(std::move(link));
}

std::optional<std::string> accept_name(std::string_view candidate, SeenSet& seen) {
  const std::string_view name = text::trim_white_space(candidate);
  const std::size_t chars = text::scalar_count(name);
  if (chars < kMinNameChars || chars > kMaxNameChars) return std::nullopt;
  if (!seen.insert(text::to_lower_full(name)).second) return std::nullopt;
  return std::string(name);
}

bool is_name_page(const cache_db::PageRef& page) {
  return !cache_db::is_template_path(page.rel_path) && !is_journal_day(page.title);
}

void popularity_order(std::vector<PopularPage>& pages) {
  std::stable_sort(pages.begin(), pages.end(), [](const PopularPage& a, const PopularPage& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.page.title != b.page.title) return a.page.title < b.page.title;
    return a.page.rel_path < b.page.rel_path;
  });
}

LinkNames::LinkNames(std::span<const LinkRowPair> page_links, const cache_db::LinkTargets& index,
                     std::span<const std::string> popular_titles, SeenSet& seen)
    : page_links_(page_links), index_(index), popular_titles_(popular_titles), seen_(seen) {}

std::optional<std::string> LinkNames::next() {
  while (next_link_ < page_links_.size()) {
    auto offered = candidate(page_links_[next_link_++], index_);
    if (!offered) continue;
    if (auto name = accept_name(*offered, seen_)) return name;
  }
  while (next_title_ < popular_titles_.size()) {
    if (auto name = accept_name(popular_titles_[next_title_++], seen_)) return name;
  }
  return std::nullopt;
}

LinkNames link_names(std::span<const LinkRowPair> page_links, const cache_db::LinkTargets& index,
                     std::span<const std::string> popular_titles, SeenSet& seen) {
  return LinkNames(page_links, index, popular_titles, seen);
}

}  // namespace nolvi::features::voice::transcribe::vocabulary
