#include "dispatch/recipients.h"

#include "codec/idna.h"
#include "codec/strutil.h"
#include "mime/inline_encoding.h"

namespace qvx {

std::vector<std::string> SplitRecipients(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (char c : field)
    if (c != '\'' && c != '"') text += c;
  // With the quotes gone a quote-aware cut at ";" is a plain one, done here in one pass.
  std::vector<std::string> addresses;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    const std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string address = ExtractMailAddress(TrimBlanks(item));
    if (!IsAsciiText(address)) address = OutgoingAddress(address, SystemCharset());
    if (!address.empty()) addresses.push_back(std::move(address));
  }
  return addresses;
}

TRecipientGroups::TRecipientGroups(TFields fields, bool pipelined)
    : fields_(std::move(fields)), pipelined_(pipelined) {
  group_.reserve(kFields);
}

bool TRecipientGroups::Open(std::size_t field) const {
  return !ended_[field] && next_[field] < fields_[field].size();
}

const std::vector<std::size_t>& TRecipientGroups::Next() {
  group_.clear();
  for (std::size_t f = 0; f < kFields && (pipelined_ || group_.empty()); ++f) {
    if (!Open(f)) continue;
    group_.push_back(f);
    ++next_[f];
  }
  return group_;
}

const std::string& TRecipientGroups::Address(std::size_t field) const {
  return fields_[field][next_[field] - 1];
}

bool TRecipientGroups::Exhausted() const {
  for (std::size_t f = 0; f < kFields; ++f)
    if (Open(f)) return false;
  return true;
}

void TRecipientGroups::Answer(std::size_t field, bool accepted) {
  if (!accepted) ended_[field] = true;
}

}  // namespace qvx
