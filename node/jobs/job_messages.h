// Hand-built lines the node sends about jobs ("getjob", "statusjob",
// "resultjob"), the job status codes, and the cut-out of a host's message
// from a frame line coming down from the server.
//
// The lines are compact JSON with the keys in a fixed order. Identifiers are
// escaped as JSON string contents, so every line stays valid JSON whatever
// the identifier holds; "params" and "result" are base64 and need nothing.
//
// Stateless functions; safe from any thread.
#ifndef VELTO_NODE_JOBS_JOB_MESSAGES_H_
#define VELTO_NODE_JOBS_JOB_MESSAGES_H_

#include <optional>
#include <string>
#include <string_view>

namespace node {

// Values of "status" in "statusjob" and "resultjob".
inline constexpr std::string_view kJobRunning = "3";
inline constexpr std::string_view kJobSucceeded = "4";
inline constexpr std::string_view kJobFailed = "5";
inline constexpr std::string_view kJobCanceled = "6";

// The marker that separates the envelope from a host's message.
inline constexpr std::string_view kFrameMarker = "\"Frame\":";

std::string GetJobLine(std::string_view node_id);
// `params` is the plain system-parameter text; it is sent base64-encoded.
std::string StatusJobLine(std::string_view node_id, std::string_view job_id,
                          std::string_view status, std::string_view params);
// `result` is the plain log text; it is sent base64-encoded.
std::string ResultJobLine(std::string_view node_id, std::string_view job_id,
                          std::string_view status, std::string_view result, std::string_view code);

// The host's message inside a frame line: the text after the one marker,
// without trailing CR/LF and without the envelope's closing brace. Empty
// optional when the marker is missing or occurs more than once.
std::optional<std::string> CutHostMessage(std::string_view line);

}  // namespace node

#endif  // VELTO_NODE_JOBS_JOB_MESSAGES_H_
