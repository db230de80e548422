#pragma once

// The scanning engine's version, read from the version resource of its 32-bit PE image: major × 100 + minor of
// FileVersionMS (5.0 gives 500). The image is outside input: every read is bounds-checked with 64-bit offsets, and
// any miss or malformed structure gives version 0 with the ERROR line
// "[Bases mgr] Failed to check engine version: %s". Runs in the bases manager's strand; keeps no state.

#include <cstdint>
#include <string>

// 0 when the file is missing (logged at DEBUG2), has no version resource, or cannot be walked (logged at ERROR).
// Anything but a regular file (a FIFO, a device, a directory) is opened without blocking and cannot be walked.
uint32_t read_engine_version(const std::string& engine_path);
