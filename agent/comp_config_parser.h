#pragma once

// Reader of a component's own configuration file (standalone mode): INI-like sections and "name = value" lines
// become "Section/name" parameters; sections matched by the file's rule masks are stored whole under the mapped
// parameter name, and MIME rule blocks verbatim under "_MIME_RULES".

#include <map>
#include <string>

#include "agent/app_config.h"

namespace comp_config {

// Fills out (the caller passes it empty); on failure it keeps what was parsed before. Throws std::runtime_error:
// "Failed to read file <path>", or "Parse error at line <n>: <message>" with n counting every piece split at
// "\n" and at "\r".
void parse_file(const std::string& path, const std::map<std::string, std::string>* rules, bool mime_enabled,
                app_config_t* out);

}  // namespace comp_config
