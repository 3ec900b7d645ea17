#include "cli/message_json.h"

#include "diag/json_writer.h"

namespace qvx::cli {

std::string WithMessageId(std::string document, std::string_view messageId) {
  // The object's closing brace stands alone on the last line.
  const std::size_t close = document.rfind("\n}");
  if (close == std::string::npos || document.front() != '{') return document;
  const std::string value =
      messageId.empty() ? std::string("null") : JsonQuote("<" + std::string(messageId) + ">");
  document.insert(close, ",\n  \"message_id\": " + value);
  return document;
}

}  // namespace qvx::cli
