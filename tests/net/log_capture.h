#pragma once

// A logger that keeps the formatted messages (without the line header) of
// the levels it has enabled, installed as the process logger for the rest of
// the test binary's life.

#include "kern/kernel.h"
#include "kern/logger.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

class capture_logger_t : public if_logger_t {
public:
    void log(int level, const char* format, va_list args) override
    {
        if (!is_enabled(level))
            return;
        std::string text;
        str_vformat_to(text, format, args);
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.emplace_back(level, text);
    }

    size_t write(const char*) override { return 0; }

    // The captured lines since the last call, emptying the store.
    std::vector<std::pair<int, std::string>> take()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<std::pair<int, std::string>> taken;
        taken.swap(lines_);
        return taken;
    }

    // The captured texts since the last take, without emptying the store.
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<std::string> result;
        for (const auto& line : lines_)
            result.push_back(line.second);
        return result;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

// The process logger becomes a capture logger at the given level, emptied.
inline capture_logger_t& capture_log(int level)
{
    static capture_logger_t* logger = [] {
        capture_logger_t* created = new capture_logger_t;
        if_logger_t::Log.replace(created);
        return created;
    }();
    logger->set_level(level);
    logger->take();
    return *logger;
}

inline bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines) {
        if (line == text)
            return true;
    }
    return false;
}
