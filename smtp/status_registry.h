#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvx {

// Title of an enhanced status code's subject.detail in the IANA registry of SMTP enhanced status
// codes (RFC 3463 and the RFCs that added codes since, 5.7.8 "Authentication credentials
// invalid" among them); empty for a pair the registry does not hold. This is the wording for
// hints, transcripts and JSON; the report pane keeps the fixed table of `EnhancedStatusText`.
std::string_view RegistryStatusText(std::int32_t EnhCode2, std::int32_t EnhCode3);

// The registry's reading of a whole code in one line, e.g. "5.7.8 Authentication credentials
// invalid"; empty when the class is not 2, 4 or 5 or the pair is not registered.
std::string RegistryStatusLine(std::int32_t EnhCode1, std::int32_t EnhCode2, std::int32_t EnhCode3);

}  // namespace qvx
