#include "node/jobs/job_messages.h"

#include <fmt/format.h>

#include "lib/base/base64.h"
#include "node/json_text.h"

namespace node {

std::string GetJobLine(std::string_view node_id) {
  return fmt::format(R"({{"Address":"{}","Message":{{"Action":"getjob"}}}})", JsonEscape(node_id));
}

std::string StatusJobLine(std::string_view node_id, std::string_view job_id,
                          std::string_view status, std::string_view params) {
  return fmt::format(
      R"({{"Address":"{}","Message":{{"Action":"statusjob","job_id":"{}","status":"{}","params":"{}"}}}})",
      JsonEscape(node_id), JsonEscape(job_id), status, base::Base64Encode(params));
}

std::string ResultJobLine(std::string_view node_id, std::string_view job_id,
                          std::string_view status, std::string_view result, std::string_view code) {
  return fmt::format(
      R"({{"Address":"{}","Message":{{"Action":"resultjob","job_id":"{}","status":"{}","code":"{}","result":"{}"}}}})",
      JsonEscape(node_id), JsonEscape(job_id), status, code, base::Base64Encode(result));
}

std::optional<std::string> CutHostMessage(std::string_view line) {
  size_t at = line.find(kFrameMarker);
  if (at == std::string_view::npos) return std::nullopt;
  if (line.find(kFrameMarker, at + 1) != std::string_view::npos) return std::nullopt;
  std::string_view rest = TrimLineEnd(line.substr(at + kFrameMarker.size()));
  if (!rest.empty()) rest.remove_suffix(1);
  return std::string(rest);
}

}  // namespace node
