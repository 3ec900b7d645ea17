#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// The addresses of one recipient field, in order: every apostrophe and double quote removed,
// the rest cut at each ";" (a "," does not separate), each item reduced to its bare address
// (ExtractMailAddress of the item trimmed with TrimBlanks) as it goes out (OutgoingAddress,
// from the system's set: UTF-8, a domain outside ASCII as A-labels); empty addresses are skipped.
std::vector<std::string> SplitRecipients(std::string_view field);

}  // namespace qvx
