// Finding rows by name and the texts made of them: for the parser, the help and the manual.

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "cli/option_table.h"

namespace qvx {

const TOptionRow* FindOptionRow(std::string_view name) {
  for (const TOptionRow& row : CliOptionTable())
    if (row.Name == name || (!row.Alias.empty() && row.Alias == name)) return &row;
  return nullptr;
}

namespace {

// The edits (a byte put in, left out, changed, or two neighbours swapped) from `a` to `b`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::vector<std::string_view> NearestOptionNames(std::string_view name) {
  // Typed with one dash: the name with two is meant.
  const bool oneDash = name.size() > 2 && name[0] == '-' && name[1] != '-';
  const std::string typed = std::string(oneDash ? "-" : "").append(name);
  std::vector<std::string_view> begun;
  for (const TOptionRow& row : CliOptionTable())
    if (typed.size() > 3 && row.Name.starts_with(typed)) begun.push_back(row.Name);
  if (!begun.empty() && begun.size() <= 3) return begun;
  // Else the names fewest edits away, within a few.
  std::vector<std::string_view> nearest;
  std::size_t best = std::max<std::size_t>(2, typed.size() / 4) + 1;
  for (const TOptionRow& row : CliOptionTable()) {
    std::size_t distance = best + 1;
    for (std::string_view known : {row.Name, row.Alias})
      if (known.size() >= 3) distance = std::min(distance, EditDistance(typed, known));
    if (distance < best) {
      best = distance;
      nearest = {row.Name};
    } else if (distance == best && !nearest.empty()) {
      nearest.push_back(row.Name);
    }
  }
  if (nearest.size() > 3) nearest.resize(3);
  return nearest;
}

bool TakesTime(const TOptionRow& row) {
  return row.Kind == TArgKind::Number &&
         (row.Unit == TUnit::Milliseconds || row.Unit == TUnit::Seconds);
}

const TOptionRow& SecretRow(TCliSecret slot) {
  for (const TOptionRow& row : CliOptionTable())
    if (row.Kind == TArgKind::Secret && row.Secret == slot) return row;
  // Every slot has its row (TableIsSound); this keeps a caller's slot from reading past.
  throw std::logic_error("no option reads this secret");
}

void RefuseValue(const TOptionRow& row, const std::string& why) {
  throw TUsageError{std::string(row.Name) + ": " + why};
}

std::string ExpandMentions(std::string_view text, const TMentions& mentions) {
  std::string out;
  out.reserve(text.size() + 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}') {
      out += OptionName(mentions.Options[static_cast<std::size_t>(text[i + 1] - '0')]);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string RowMetavar(const TOptionRow& row) {
  if (!row.Metavar.empty() || row.Choices.empty()) return std::string(row.Metavar);
  std::string values;
  for (const TOptionChoice& choice : row.Choices)
    values.append(values.empty() ? "" : "|").append(choice.Value);
  return values;
}

std::string TimeUnitNote(const TOptionRow& row) {
  return std::string("(TIME: a bare number is ") +
         (row.Unit == TUnit::Milliseconds ? "milliseconds" : "seconds") + "; or 500ms, 5s, 2m)";
}

std::string AliasAndName(const TOptionRow& row) {
  if (row.Alias.empty()) return std::string(row.Name);
  // A one-dash alias goes first, as such short forms are listed.
  if (!row.Alias.starts_with("--")) return std::string(row.Alias) + ", " + std::string(row.Name);
  return std::string(row.Name) + ", " + std::string(row.Alias);
}

}  // namespace qvx
