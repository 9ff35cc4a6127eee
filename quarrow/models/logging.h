#pragma once

#include <mutex>

#include <quarrow/export.h>
#include <quarrow/platform/platform.h>

namespace quarrow {

// The log sink handed to the inference runtime. Each reported message becomes one line:
// "[MM/DD/YYYY-HH:MM:SS] " on standard output, then "<prefix>[TRT] <message>\n" on
// standard error (errors and warnings) or standard output (info), flushed. Messages less
// severe than the reportable severity are dropped. Safe to call from any thread: one
// message's writes never interleave with another's.
class QUARROW_EXPORT Logger : public nvinfer1::ILogger {
  public:
    explicit Logger(Severity reportable = Severity::kINFO) : m_reportable(reportable) {}

    void log(Severity severity, const char* msg) noexcept override;

    Severity reportableSeverity() const { return m_reportable; }

  private:
    Severity m_reportable;
    std::mutex m_writeMutex;
};

// The process-wide sink shared by every runner: created on first use (thread-safe) and
// kept until process exit, so it outlives every runtime object created with it.
QUARROW_EXPORT Logger& getLogger();

}  // namespace quarrow
