/*
 * Formats the exception's message from the same three values the accessors return.
 */
#include <quarrow/models/quarrow_error.h>

namespace quarrow {

namespace {

std::string describe(const std::string& condition, int status, const std::string& path) {
    std::string text = "check failed: " + condition + " (status " + std::to_string(status) + ")";
    if (!path.empty()) {
        text += ", file \"" + path + "\"";
    }
    return text;
}

}  // namespace

// The base is initialised before the members, so the message is built from the parameters, not
// from the members.
QuarrowError::QuarrowError(const std::string& condition, int status, const std::string& path)
    : std::runtime_error(describe(condition, status, path)),
      m_condition(condition),
      m_status(status),
      m_path(path) {}

}  // namespace quarrow
