#include <quarrow/models/logging.h>

#include <ctime>
#include <iostream>

namespace quarrow {

namespace {

const char* severityPrefix(nvinfer1::ILogger::Severity severity) {
    using Severity = nvinfer1::ILogger::Severity;
    switch (severity) {
        case Severity::kINTERNAL_ERROR:
            return "[F] ";
        case Severity::kERROR:
            return "[E] ";
        case Severity::kWARNING:
            return "[W] ";
        case Severity::kINFO:
            return "[I] ";
        case Severity::kVERBOSE:
            return "[V] ";
    }
    return "[UNKNOWN] ";
}

}  // namespace

void Logger::log(Severity severity, const char* msg) noexcept {
    if (static_cast<int>(severity) > static_cast<int>(m_reportable)) {
        return;
    }
    try {
        const bool toError = static_cast<int>(severity) < static_cast<int>(Severity::kINFO);
        std::ostream& stream = toError ? std::cerr : std::cout;

        std::lock_guard<std::mutex> lock(m_writeMutex);
        // Local time, as "[MM/DD/YYYY-HH:MM:SS] ".
        char stamp[32] = "[00/00/0000-00:00:00] ";
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local) != nullptr) {
            std::strftime(stamp, sizeof(stamp), "[%m/%d/%Y-%H:%M:%S] ", &local);
        }
        std::cout << stamp;
        if (toError) {
            // Keeps the stamp ahead of its message where both streams reach one terminal.
            std::cout.flush();
        }
        stream << severityPrefix(severity) << "[TRT] " << (msg != nullptr ? msg : "") << '\n';
        stream.flush();
    } catch (...) {
        // A log sink that throws would unwind through the runtime; drop the line instead.
    }
}

Logger& getLogger() {
    static Logger gLogger(nvinfer1::ILogger::Severity::kINFO);
    return gLogger;
}

}  // namespace quarrow
