// Reads and checks the edge node's TOML settings file.
#pragma once

#include "edge/config/edge_config.h"

#include <optional>
#include <string>

namespace tarnel::edge {

// The settings of the file at path, every key checked. On failure returns
// nothing and sets error to "<path>:<line>: <reason>" (the line of the
// offending key or value; for a missing key the line of its table's header),
// or "<path>: <reason>" when the file cannot be read. token_file and
// password_file are read here; ca_file, cert_file and key_file must name
// readable files; state_file need not exist. Never throws.
std::optional<EdgeConfig> loadEdgeConfig(const std::string& path, std::string& error);

}  // namespace tarnel::edge
