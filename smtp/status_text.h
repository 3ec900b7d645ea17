#pragma once

#include <cstdint>
#include <string>

namespace qvx {

// Plain-language reading of an RFC 3463 enhanced status code: a class word from `EnhCode1`
// ("Success-" for 2, "Persistent Transient Failure-" for 4, "Permanent Failure-" for 5, "???-"
// for anything else, 0 included) directly followed by the description of the subject.detail key
// (`EnhCode2` "." `EnhCode3`, no padding). A key outside the table gives the class word alone.
std::string EnhancedStatusText(std::int32_t EnhCode1, std::int32_t EnhCode2, std::int32_t EnhCode3);

}  // namespace qvx
