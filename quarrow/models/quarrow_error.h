#pragma once

#include <stdexcept>
#include <string>

#include <quarrow/export.h>

namespace quarrow {

// The library's one exception type for its own fatal conditions (a model whose engine
// fails to load, a class index outside a label table). It carries the failed condition
// as the library spells it ("ret == 0"), the status involved and the file involved.
class QUARROW_EXPORT QuarrowError : public std::runtime_error {
  public:
    QuarrowError(const std::string& condition, int status, const std::string& path);

    const std::string& condition() const noexcept { return m_condition; }
    int status() const noexcept { return m_status; }
    const std::string& path() const noexcept { return m_path; }

  private:
    std::string m_condition;
    int m_status;
    std::string m_path;
};

}  // namespace quarrow
