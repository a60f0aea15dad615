// The daemon's settings from its command line and environment. Every option
// has an environment variable; an option given on the command line wins.
// With neither, the daemon runs as it always has: all interfaces, port 9600,
// the HTTP bounds' defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/serial_allow_list.h"
#include "http/server.h"

namespace tarnel::config {

struct Settings {
    std::string listenHost;            // empty: all interfaces
    std::uint16_t listenPort = 9600;
    http::Limits limits;
    // A file holding the bearer token every endpoint but /healthz asks for;
    // empty: no token. The token itself never appears on the command line.
    std::string tokenFile;
    // PEM files of the certificate chain and its key: HTTPS instead of HTTP.
    // Both or neither.
    std::string tlsCert;
    std::string tlsKey;
    // The OPC UA client's certificate store: its folder (defaultOpcUaPki
    // when not given; empty only when no default could be found), and our
    // certificate and key from given files instead of the folder's own/
    // (both or neither).
    std::string opcuaPki;
    std::string opcuaCert;
    std::string opcuaKey;
    // Serial device patterns a /connect may open.
    std::vector<std::string> allowSerial = SerialAllowList::standard();
    bool help = false;                 // --help: print the usage and exit 0
    bool version = false;              // --version: print the version and exit 0
};

// Reads an environment variable; null when unset.
using Environment = std::function<const char*(const char*)>;

struct Parsed {
    Settings settings;
    std::string error;  // one line naming the option and what is wrong; empty when all is well
};

// The certificate store's folder when none is given: under systemd's
// STATE_DIRECTORY (its first entry), else under $XDG_STATE_HOME/tarnel,
// else under $HOME/.local/state/tarnel, in each case "opcua-pki"; empty or
// relative variables are passed over. Empty when none is set.
std::string defaultOpcUaPki(const Environment& env);

// Parses `args` (without the program name) over the environment.
Parsed parse(const std::vector<std::string_view>& args, const Environment& env);

// Reads the token from `path`: its content without trailing white space,
// which must leave something. The error names the file, never the token.
std::string readTokenFile(const std::string& path, std::string& token);

// The text of --help.
std::string usage();

// "1.5s", "250ms", "2m", "1h", or a bare number of seconds; at most 24 hours.
bool parseDuration(std::string_view text, std::chrono::milliseconds& out);

}  // namespace tarnel::config
