/*
 * Linear searches for a captured line, by its whole text or by its beginning.
 */
#pragma once

// Line matchers over the texts a capture logger kept.

#include <string>
#include <vector>

#include "tests/support/capture_logger.h"

inline bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& line : lines) {
        // compare clips to the line's end, so a line shorter than prefix simply differs.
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
