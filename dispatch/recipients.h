#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// The addresses of one recipient field, in order: every apostrophe and double quote removed,
// the rest cut at each ";" (a "," does not separate), each item reduced to its bare address
// (ExtractMailAddress of the item trimmed with TrimBlanks) as it goes out (OutgoingAddress,
// from the system's set: UTF-8, a domain outside ASCII as A-labels); empty addresses are skipped.
std::vector<std::string> SplitRecipients(std::string_view field);

// The recipients of the three fields (To, CC, BCC) as the envelope names them: each field in
// order up to its first refused address, which ends that field only. Handed out a group at a
// time, the addresses of a group never depending on one another's answers:
//  - pipelined, a group holds the next address of every field still open, so no address goes
//    out before the answer to the one before it in its field;
//  - else one address a group, field after field (the order of a run one command at a time).
// Either way the server is asked for the same addresses.
class TRecipientGroups {
 public:
  static constexpr std::size_t kFields = 3;
  using TFields = std::array<std::vector<std::string>, kFields>;

  TRecipientGroups(TFields fields, bool pipelined);
  // The fields of the next group's addresses, in field order; empty when no address is left.
  const std::vector<std::size_t>& Next();
  // The address of `field` in the last group.
  const std::string& Address(std::size_t field) const;
  // No address can follow the last group, whatever its answers: every field is used up or ended.
  bool Exhausted() const;
  // The answer to the address of `field` in the last group; a refusal ends the field.
  void Answer(std::size_t field, bool accepted);

 private:
  bool Open(std::size_t field) const;

  TFields fields_;
  bool pipelined_;
  std::array<std::size_t, kFields> next_ = {};  // index of each field's next address
  std::array<bool, kFields> ended_ = {};
  std::vector<std::size_t> group_;
};

}  // namespace qvx
