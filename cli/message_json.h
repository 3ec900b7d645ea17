#pragma once

#include <string>
#include <string_view>

namespace qvx::cli {

// The run's JSON document (one object, as DiagnosticsJson writes it) with a last top-level field
// "message_id": the sent mail's Message-ID in angle brackets, as its header gives it, or null
// when no mail was composed (a probe). A text that is no such object comes back unchanged.
std::string WithMessageId(std::string document, std::string_view messageId);

}  // namespace qvx::cli
