#include "codec/stringlist.h"

namespace qvx {

void TStringList::Insert(std::size_t index, std::string item) {
  if (index > items_.size()) index = items_.size();
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

void TStringList::Delete(std::size_t index) {
  if (index < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::string TStringList::Text() const {
  std::size_t size = 0;
  for (const auto& item : items_) size += item.size() + 2;
  std::string out;
  out.reserve(size);
  for (const auto& item : items_) {
    out += item;
    out += "\r\n";
  }
  return out;
}

void TStringList::SetText(std::string_view text, std::size_t limit) {
  items_.clear();
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n && items_.size() < limit) {
    std::size_t end = pos;
    while (end < n && text[end] != '\r' && text[end] != '\n' && text[end] != '\0') ++end;
    if (end < n && text[end] == '\0') {
      if (end > pos) items_.emplace_back(text.substr(pos, end - pos));
      break;  // a zero byte ends the text
    }
    items_.emplace_back(text.substr(pos, end - pos));
    if (end >= n) break;
    pos = end + ((text[end] == '\r' && end + 1 < n && text[end + 1] == '\n') ? 2 : 1);
  }
}

TStringList TStringList::FromText(std::string_view text, std::size_t limit) {
  TStringList list;
  list.SetText(text, limit);
  return list;
}

std::string TStringList::CommaText() const {
  if (items_.size() == 1 && items_[0].empty()) return "\"\"";
  std::string out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& item = items_[i];
    bool quote = false;
    for (unsigned char c : item) {
      if (c == ' ' || (c >= 1 && c <= 31) || c == '"' || c == ',') {
        quote = true;
        break;
      }
    }
    if (!quote) {
      out += item;
      continue;
    }
    out += '"';
    for (char c : item) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace qvx
