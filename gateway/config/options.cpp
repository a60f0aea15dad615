/*
 * Turns command-line arguments and environment variables into one Settings value or a one-line
 * error. parse() feeds the variables and then the arguments through apply(), which checks each
 * value and stores it, so a later source overwrites an earlier one. The first bad value ends
 * parsing. Rules that span two options are checked only after both sources are merged, so a
 * certificate may come from a variable and its key from the command line. Parsing stores file
 * paths without opening them; readTokenFile() is a separate step for the caller.
 */
#include "config/options.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <optional>

namespace tarnel::config {
namespace {

// Shared by parseDuration() and the -ms options, as 86400000 ms. The error texts in apply() spell
// the limit out, so change them together.
constexpr auto kMaxDuration = std::chrono::hours(24);

// One row drives lookup, the environment pass and the help text. A new row that takes a value also
// needs a branch in apply().
struct Option {
    std::string_view name;  // without the leading dashes
    const char* env;        // its environment variable, or null
    bool takesValue;
    const char* meta;       // the value's name in the usage
    const char* help;
};

// Rows with a null variable can be set on the command line only. The order here is the order of
// the help text and of the environment pass.
constexpr Option kOptions[] = {
    {"listen", "TARNEL_LISTEN", true, "HOST:PORT",
     "address to serve HTTP on; default all interfaces, port 9600 (\":9600\")"},
    {"max-connections", "TARNEL_MAX_CONNECTIONS", true, "N", "client connections served at once; default 4096"},
    {"max-connections-per-address", "TARNEL_MAX_CONNECTIONS_PER_ADDRESS", true, "N",
     "client connections one client address may hold at once; default a quarter of --max-connections"},
    {"request-timeout", "TARNEL_REQUEST_TIMEOUT", true, "DURATION",
     "time to receive one request, and for the client to take its answer; default 60s"},
    {"header-timeout", "TARNEL_HEADER_TIMEOUT", true, "DURATION",
     "time from a request's first byte to the end of its header block; default 10s"},
    {"idle-timeout", "TARNEL_IDLE_TIMEOUT", true, "DURATION",
     "close keep-alive connections idle this long; default 0 (never)"},
    {"token-file", "TARNEL_TOKEN_FILE", true, "PATH",
     "file holding a bearer token that every request but GET /healthz must carry (Authorization: Bearer <token>)"},
    {"tls-cert", "TARNEL_TLS_CERT", true, "PATH",
     "PEM certificate chain: serve HTTPS instead of HTTP (with --tls-key)"},
    {"tls-key", "TARNEL_TLS_KEY", true, "PATH", "PEM private key of --tls-cert"},
    {"opcua-pki", "TARNEL_OPCUA_PKI", true, "DIR",
     "OPC UA certificate store: our certificate, trusted, issuer and rejected server certificates; default "
     "$STATE_DIRECTORY/opcua-pki under systemd, else $XDG_STATE_HOME/tarnel/opcua-pki, else "
     "$HOME/.local/state/tarnel/opcua-pki"},
    {"opcua-cert", "TARNEL_OPCUA_CERT", true, "FILE",
     "OPC UA application certificate (DER or PEM) instead of the store's own (with --opcua-key)"},
    {"opcua-key", "TARNEL_OPCUA_KEY", true, "FILE", "PEM private key of --opcua-cert"},
    {"allow-serial", "TARNEL_ALLOW_SERIAL", true, "PATTERN",
     "serial device paths a /connect may open, as shell patterns; repeatable (comma-separated in the variable); "
     "default /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, /dev/ttyAMA*, /dev/serial/by-id/*, /dev/serial/by-path/* and "
     "pseudo-terminals"},
    {"request-timeout-ms", nullptr, true, "N", "--request-timeout in milliseconds"},
    {"idle-timeout-ms", nullptr, true, "N", "--idle-timeout in milliseconds"},
    {"help", nullptr, false, "", "print this text and exit"},
    {"version", nullptr, false, "", "print the version and exit"},
};

// Exact match only, no abbreviations. The pointer leads into the static table, so it stays valid.
const Option* find(std::string_view name) {
    for (const Option& o : kOptions)
        if (o.name == name) return &o;
    return nullptr;
}

// Digits only: a sign, a space or an overflow fails, and so does "12x", because the parse must end
// at the text's end. `n` may already hold 12 then, so test the result before using it.
bool parseCount(std::string_view text, std::uint64_t& n) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// `host` and `port` are written only on success.
bool parseListen(std::string_view text, std::string& host, std::uint16_t& port) {
    // The last colon separates the port, so "[::1]:9600" splits into "[::1]" and "9600". A bare
    // "::1" becomes host ":" with port 1 and fails the IPv4 check below.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view h = text.substr(0, colon);
    std::uint64_t p = 0;
    if (!parseCount(text.substr(colon + 1), p) || p < 1 || p > 65535) return false;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
        h = h.substr(1, h.size() - 2);
        boost::system::error_code ec;
        const auto a = boost::asio::ip::make_address(std::string(h), ec);
        if (ec || !a.is_v6()) return false;
    } else if (!h.empty() && h != "*") {
        // make_address() reads numeric addresses and resolves no names, so "localhost" is refused.
        boost::system::error_code ec;
        const auto a = boost::asio::ip::make_address(std::string(h), ec);
        if (ec || !a.is_v4()) return false;
    }
    host = h == "*" ? "" : std::string(h);
    port = static_cast<std::uint16_t>(p);
    return true;
}

// Applies one option's value; the error text when it does not fit.
// `fromEnv` tells the environment's comma-separated lists from repeated
// command-line options; the first --allow-serial replaces the list.
std::optional<std::string> apply(const Option& o, std::string_view value, Settings& s, bool fromEnv,
                                 bool& serialListFromArgs) {
    // Each branch checks before it stores, so a refused value leaves `s` as it was.
    const std::string_view name = o.name;
    std::uint64_t n = 0;
    std::chrono::milliseconds d{};
    if (name == "allow-serial") {
        std::vector<std::string> patterns;
        if (fromEnv) {
            // Empty pieces are skipped: "/dev/a,,/dev/b" gives two patterns. An empty variable
            // gives none, since `start` moves to 1 and ends the loop.
            for (std::size_t start = 0; start <= value.size();) {
                const std::size_t end = std::min(value.find(',', start), value.size());
                if (end > start) patterns.emplace_back(value.substr(start, end - start));
                start = end + 1;
            }
        } else if (!value.empty()) {
            patterns.emplace_back(value);
        }
        // No empty pattern gets this far, which front() relies on.
        for (const std::string& p : patterns)
            if (p.front() != '/') return "want absolute path patterns such as /dev/ttyUSB*";
        // The variable, or the first option, replaces the standard list; an
        // empty one allows no serial device at all.
        if (fromEnv || !serialListFromArgs) s.allowSerial.clear();
        // With the variable at /dev/c, "--allow-serial /dev/a --allow-serial /dev/b" ends as a and
        // b: the first option clears the list, the second finds the flag set and appends.
        if (!fromEnv) serialListFromArgs = true;
        s.allowSerial.insert(s.allowSerial.end(), patterns.begin(), patterns.end());
    } else if (name == "token-file") {
        // A variable set to an empty string also lands here and is an error, not the same as
        // unset.
        if (value.empty()) return "want the path of a file holding the token";
        s.tokenFile = std::string(value);
    } else if (name == "tls-cert" || name == "tls-key") {
        if (value.empty()) return "want the path of a PEM file";
        (name == "tls-cert" ? s.tlsCert : s.tlsKey) = std::string(value);
    } else if (name == "opcua-pki") {
        if (value.empty()) return "want the path of a folder";
        s.opcuaPki = std::string(value);
    } else if (name == "opcua-cert" || name == "opcua-key") {
        if (value.empty()) return "want the path of a file";
        (name == "opcua-cert" ? s.opcuaCert : s.opcuaKey) = std::string(value);
    } else if (name == "listen") {
        if (!parseListen(value, s.listenHost, s.listenPort))
            return "want HOST:PORT with a numeric host (IPv6 in brackets, empty for all interfaces) and a port 1-65535";
    } else if (name == "max-connections") {
        if (!parseCount(value, n) || n < 1 || n > 1'000'000) return "want a whole number from 1 to 1000000";
        s.limits.maxConnections = n;
    } else if (name == "max-connections-per-address") {
        if (!parseCount(value, n) || n < 1 || n > 1'000'000) return "want a whole number from 1 to 1000000";
        s.limits.maxConnectionsPerAddress = n;
    } else if (name == "request-timeout" || name == "header-timeout") {
        // The test is on rounded milliseconds, so "0.4ms" becomes 0 and is refused.
        if (!parseDuration(value, d) || d.count() < 1) return "want a duration above zero such as 30s or 500ms, at most 24h";
        (name == "request-timeout" ? s.limits.requestReadTimeout : s.limits.headerReadTimeout) = d;
    } else if (name == "idle-timeout") {
        if (!parseDuration(value, d)) return "want a duration such as 5m or 0 for never, at most 24h";
        s.limits.idleTimeout = d;
    } else if (name == "request-timeout-ms" || name == "idle-timeout-ms") {
        // These write the same fields as the options without -ms, so on the command line the last
        // one given wins.
        const bool request = name == "request-timeout-ms";
        if (!parseCount(value, n) || n < (request ? 1u : 0u) ||
            n > static_cast<std::uint64_t>(std::chrono::milliseconds(kMaxDuration).count()))
            return request ? "want milliseconds from 1 to 86400000" : "want milliseconds from 0 to 86400000";
        (request ? s.limits.requestReadTimeout : s.limits.idleTimeout) = std::chrono::milliseconds(n);
    }
    return std::nullopt;
}

}  // namespace

std::string defaultOpcUaPki(const Environment& env) {
    // Unset, empty and relative values all come back empty, which moves the search on to the next
    // variable.
    auto absolute = [&](const char* name) -> std::string {
        const char* v = env(name);
        if (v == nullptr || v[0] != '/') return {};
        return v;
    };
    std::string state = absolute("STATE_DIRECTORY");
    // systemd separates several state directories with colons: "/var/lib/a:/var/lib/b" gives
    // "/var/lib/a/opcua-pki". Without a colon the whole value is used.
    if (!state.empty()) return state.substr(0, state.find(':')) + "/opcua-pki";
    if (std::string xdg = absolute("XDG_STATE_HOME"); !xdg.empty()) return xdg + "/tarnel/opcua-pki";
    if (std::string home = absolute("HOME"); !home.empty()) return home + "/.local/state/tarnel/opcua-pki";
    return {};
}

// `out` is written only on success.
bool parseDuration(std::string_view text, std::chrono::milliseconds& out) {
    std::string_view number = text;
    double scale = 1000;  // a bare number is seconds
    // "ms" must be tried before "s": "250ms" also ends in "s", which would leave "250m" as the
    // number.
    for (const auto& [suffix, ms] : {std::pair<std::string_view, double>{"ms", 1}, {"s", 1000}, {"m", 60'000},
                                     {"h", 3'600'000}}) {
        if (text.size() > suffix.size() && text.ends_with(suffix)) {
            number = text.substr(0, text.size() - suffix.size());
            scale = ms;
            break;
        }
    }
    // from_chars() would accept "-5", "inf" and "nan"; asking for a leading digit keeps them out.
    // It also refuses ".5" and a lone "s".
    if (number.empty() || !(std::isdigit(static_cast<unsigned char>(number.front())))) return false;
    double v = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // Units do not combine: "1h30m" leaves "1h30", where the parse stops at the "h".
    if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(v)) return false;
    const double ms = v * scale;
    // Compared as a double before the conversion, so a huge value cannot overflow the integer.
    // Exactly 24h passes.
    if (ms > static_cast<double>(std::chrono::milliseconds(kMaxDuration).count())) return false;
    out = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
    return true;
}

std::string readTokenFile(const std::string& path, std::string& token) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fmt::format("cannot read token file {:?}: {}", path, std::strerror(errno));
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 16)) text.append(buf, n);
    // A read of zero bytes means either the end or an error; ferror() tells them apart and must be
    // asked before the file is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return fmt::format("cannot read token file {:?}", path);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.empty()) return fmt::format("token file {:?} is empty", path);
    // Catches a space or line break between two parts of the text, as in a file with two lines.
    // Bytes from 0x80 up pass.
    for (unsigned char c : text)
        if (c < 0x21 || c == 0x7f) return fmt::format("token file {:?} holds white space or control characters inside the token", path);
    token = std::move(text);
    return {};
}

std::string usage() {
    std::string out = "usage: tarnel_gateway [options]\n\nOptions (each also read from the environment variable named):\n";
    for (const Option& o : kOptions) {
        std::string head = fmt::format("  --{}{}{}", o.name, o.takesValue ? " " : "", o.meta);
        // The longest head, for --max-connections-per-address, takes 33 characters, so 34 keeps
        // the help column aligned.
        out += fmt::format("{:<34} {}{}\n", head, o.help, o.env ? fmt::format(" [{}]", o.env) : "");
    }
    out += "\nDurations: 1.5s, 250ms, 2m, 1h, or a bare number of seconds.\n";
    return out;
}

Parsed parse(const std::vector<std::string_view>& args, const Environment& env) {
    Parsed p;
    bool serialListFromArgs = false;
    // The environment first, so that the command line wins.
    for (const Option& o : kOptions) {
        if (!o.env) continue;
        const char* v = env(o.env);
        if (!v) continue;
        // A bad variable is an error even when an argument would override it, or when --help is
        // given.
        if (auto why = apply(o, v, p.settings, true, serialListFromArgs)) {
            p.error = fmt::format("invalid {}={:?}: {}", o.env, std::string_view(v), *why);
            return p;
        }
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (!arg.starts_with("--")) {
            p.error = fmt::format("unexpected argument {:?}; options start with --", arg);
            return p;
        }
        // The first "=" ends the name, so a value may contain more of them: "--listen=:9600" has
        // it at 8, and the six characters from 2 are "listen".
        const auto eq = arg.find('=');
        const std::string_view name = arg.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
        const Option* o = find(name);
        if (!o) {
            p.error = fmt::format("unknown option {:?}", arg);
            return p;
        }
        // Parsing goes on after a flag, so a later bad argument still sets the error. Any flag
        // other than help counts as version below.
        if (!o->takesValue) {
            if (eq != std::string_view::npos) {
                p.error = fmt::format("option --{} takes no value", name);
                return p;
            }
            (name == "help" ? p.settings.help : p.settings.version) = true;
            continue;
        }
        std::string_view value;
        if (eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, even one starting with "--", and
            // the increment keeps it from being read as an option.
            value = args[++i];
        } else {
            p.error = fmt::format("option --{} needs a value", name);
            return p;
        }
        if (auto why = apply(*o, value, p.settings, false, serialListFromArgs)) {
            p.error = fmt::format("invalid --{} {:?}: {}", name, value, *why);
            return p;
        }
    }
    if (p.settings.tlsCert.empty() != p.settings.tlsKey.empty())
        p.error = "--tls-cert and --tls-key go together: give both or neither";
    else if (p.settings.opcuaCert.empty() != p.settings.opcuaKey.empty())
        p.error = "--opcua-cert and --opcua-key go together: give both or neither";
    // Filled in last, so a folder from either source keeps the default from being looked up.
    if (p.settings.opcuaPki.empty()) p.settings.opcuaPki = defaultOpcUaPki(env);
    return p;
}

}  // namespace tarnel::config
