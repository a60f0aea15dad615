// The daemon's options: durations, the environment under the command line,
// and the defaults when neither is given.
#include <gtest/gtest.h>

#include <map>

#include "config/options.h"

namespace tarnel::config {
namespace {

using namespace std::chrono_literals;

// The parser reports success by its return value and hands the duration back through its second
// argument, so the good table checks both, while the bad table checks only the refusal.
TEST(Options, Durations) {
    // A number without a unit counts as seconds, so "30" is 30 s and "86400" is exactly the 24 h
    // limit, which is still accepted. "0.0004s" is 0.4 ms, which becomes 0 ms in whole
    // milliseconds and is no error.
    const std::pair<const char*, std::chrono::milliseconds> good[] = {
        {"1.5s", 1500ms}, {"250ms", 250ms}, {"2m", 120s}, {"1h", 1h}, {"30", 30s}, {"0", 0ms}, {"24h", 24h},
        {"0.0004s", 0ms}, {"86400", 24h},
    };
    for (const auto& [text, want] : good) {
        // No expected value is negative, so a parse that returned true without storing a result
        // would leave -1 here and fail the comparison.
        std::chrono::milliseconds got{-1};
        EXPECT_TRUE(parseDuration(text, got)) << text;
        EXPECT_EQ(got, want) << text;
    }
    // "25h" and "86401" lie just past the 24 h limit, the second by one second. "inf" and "nan"
    // matter because common floating-point parsers accept them as numbers. Only one number with
    // one unit is taken, so "1h30m" fails, and blanks are not trimmed.
    for (const char* bad : {"", "s", "ms", "-1s", "5x", "1h30m", "inf", "nan", "25h", "86401", " 5s", "5 s"}) {
        std::chrono::milliseconds got{-1};
        EXPECT_FALSE(parseDuration(bad, got)) << bad;
    }
}

TEST(Options, TheCommandLineWinsOverTheEnvironment) {
    const std::map<std::string, std::string> vars = {
        {"TARNEL_LISTEN", "127.0.0.1:9700"}, {"TARNEL_MAX_CONNECTIONS", "10"}, {"TARNEL_IDLE_TIMEOUT", "5m"}};
    // Stands in for the process environment, so the test neither depends on nor changes real
    // variables. A null result means the variable is unset. The returned pointer refers to a
    // string inside the map, which must therefore outlive the call to parse.
    auto env = [&](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
    // The two options use the two accepted spellings, value as the next argument and value after
    // "=". Only --listen competes with a variable here, and it replaces the whole address, host
    // and port alike.
    Parsed p = parse({"--listen", "[::1]:9800", "--request-timeout=2s"}, env);
    ASSERT_EQ(p.error, "");
    // The brackets only separate the IPv6 host from the port, so they are gone from the stored
    // host.
    EXPECT_EQ(p.settings.listenHost, "::1");
    EXPECT_EQ(p.settings.listenPort, 9800);
    // No option was given for the connection cap or the idle timeout, so the variables' values
    // must survive beside the options.
    EXPECT_EQ(p.settings.limits.maxConnections, 10u);
    EXPECT_EQ(p.settings.limits.idleTimeout, 5min);
    EXPECT_EQ(p.settings.limits.requestReadTimeout, 2s);

    // Nothing given: every default as before options existed.
    p = parse({}, [](const char*) -> const char* { return nullptr; });
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.settings.listenHost, "");
    EXPECT_EQ(p.settings.listenPort, 9600);
    // Comparing with a default-constructed Limits instead of fixed numbers keeps this test valid
    // when a default changes: it checks that parse leaves the defaults alone, not what they are.
    const http::Limits defaults;
    EXPECT_EQ(p.settings.limits.maxConnections, defaults.maxConnections);
    EXPECT_EQ(p.settings.limits.requestReadTimeout, defaults.requestReadTimeout);
    EXPECT_EQ(p.settings.limits.idleTimeout, defaults.idleTimeout);
    EXPECT_EQ(p.settings.limits.bodyLimit, defaults.bodyLimit);

    // The variable's comma-separated list replaces the standard one; the
    // first option replaces the variable's, later ones add to it.
    const std::map<std::string, std::string> serial = {{"TARNEL_ALLOW_SERIAL", "/dev/ttyS*,/dev/ttyRS*"}};
    // A second lookup over its own map, because the first one captures the other variables by
    // reference.
    auto serialEnv = [&](const char* name) -> const char* {
        auto it = serial.find(name);
        return it == serial.end() ? nullptr : it->second.c_str();
    };
    p = parse({}, serialEnv);
    EXPECT_EQ(p.settings.allowSerial, (std::vector<std::string>{"/dev/ttyS*", "/dev/ttyRS*"}));
    p = parse({"--allow-serial", "/dev/a*", "--allow-serial=/dev/b*"}, serialEnv);
    EXPECT_EQ(p.settings.allowSerial, (std::vector<std::string>{"/dev/a*", "/dev/b*"}));
    // An option with an empty value still counts as given. It discards the variable's two patterns
    // and adds none, which differs from leaving the option out.
    p = parse({"--allow-serial="}, serialEnv);
    EXPECT_TRUE(p.settings.allowSerial.empty()) << "an empty pattern allows no serial device";
    // The pattern has no leading slash, so it could not match an absolute device path. The error
    // repeats the option and the value as typed.
    p = parse({"--allow-serial", "ttyUSB*"}, serialEnv);
    EXPECT_EQ(p.error, "invalid --allow-serial \"ttyUSB*\": want absolute path patterns such as /dev/ttyUSB*");
    // With neither option nor variable the list is the standard one, not an empty one, which would
    // refuse every device.
    EXPECT_EQ(parse({}, [](const char*) -> const char* { return nullptr; }).settings.allowSerial,
              SerialAllowList::standard());

    // "*" and an empty host both mean every interface.
    for (const char* all : {"*:9601", ":9601"}) {
        p = parse({"--listen", all}, [](const char*) -> const char* { return nullptr; });
        ASSERT_EQ(p.error, "") << all;
        EXPECT_EQ(p.settings.listenHost, "") << all;
        EXPECT_EQ(p.settings.listenPort, 9601) << all;
    }
}

TEST(Options, TheAddressShareAndTheHeaderTimeout) {
    // An environment in which every variable is unset, so results come from the arguments and the
    // defaults alone.
    const auto none = [](const char*) -> const char* { return nullptr; };
    // Neither given: a quarter of the cap (rounded up) and 10 s.
    Parsed p = parse({}, none);
    ASSERT_EQ(p.error, "");
    // A quarter rounded up gives 1024 for a default cap of 4093 to 4096; a change of that default
    // outside this range breaks the line.
    EXPECT_EQ(p.settings.limits.addressShare(), 1024u);
    EXPECT_EQ(p.settings.limits.headerReadTimeout, 10s);
    // Rounding up keeps the share at one or more: a cap of 1 gives 0.25, so 1; 5 gives 1.25, so 2;
    // 8 gives exactly 2; 10 gives 2.5, so 3.
    for (const auto& [cap, share] : {std::pair<const char*, std::size_t>{"1", 1}, {"3", 1}, {"5", 2}, {"8", 2}, {"10", 3}}) {
        p = parse({"--max-connections", cap}, none);
        ASSERT_EQ(p.error, "") << cap;
        EXPECT_EQ(p.settings.limits.addressShare(), share) << cap;
    }

    const std::map<std::string, std::string> vars = {{"TARNEL_MAX_CONNECTIONS_PER_ADDRESS", "7"},
                                                     {"TARNEL_HEADER_TIMEOUT", "2s"}};
    auto env = [&](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
    // A share given by the variable replaces the derived quarter, although the cap itself stays at
    // its default.
    p = parse({}, env);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.settings.limits.addressShare(), 7u);
    EXPECT_EQ(p.settings.limits.headerReadTimeout, 2s);
    // Both options beat the variables' 7 and 2 s. The share of 9 is kept as given even with a cap
    // of 4, so addressShare() does not clamp an explicit value.
    p = parse({"--max-connections-per-address=9", "--header-timeout", "1.5s", "--max-connections=4"}, env);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.settings.limits.addressShare(), 9u) << "above the cap is allowed; the cap still holds";
    EXPECT_EQ(p.settings.limits.maxConnections, 4u);
    EXPECT_EQ(p.settings.limits.headerReadTimeout, 1500ms);

    // The values sit on the edges of the ranges: 0 and 1000001 are one step outside 1 to 1000000,
    // and a zero timeout is refused here although parseDuration itself accepts "0". The last case
    // has no argument left to serve as the value.
    const std::pair<std::vector<std::string_view>, const char*> bad[] = {
        {{"--max-connections-per-address=0"},
         "invalid --max-connections-per-address \"0\": want a whole number from 1 to 1000000"},
        {{"--max-connections-per-address", "1000001"},
         "invalid --max-connections-per-address \"1000001\": want a whole number from 1 to 1000000"},
        {{"--max-connections-per-address=2x"},
         "invalid --max-connections-per-address \"2x\": want a whole number from 1 to 1000000"},
        {{"--header-timeout=0"},
         "invalid --header-timeout \"0\": want a duration above zero such as 30s or 500ms, at most 24h"},
        {{"--header-timeout", "25h"},
         "invalid --header-timeout \"25h\": want a duration above zero such as 30s or 500ms, at most 24h"},
        {{"--header-timeout"}, "option --header-timeout needs a value"},
    };
    for (const auto& [args, error] : bad) EXPECT_EQ(parse(args, none).error, error);
    const std::map<std::string, std::string> badVar = {{"TARNEL_HEADER_TIMEOUT", "soon"}};
    // A bad variable stops parsing just as a bad option does, but the message names the variable
    // and joins name and value with "=", so the user knows where to look.
    EXPECT_EQ(parse({}, [&](const char* name) -> const char* {
                  auto it = badVar.find(name);
                  return it == badVar.end() ? nullptr : it->second.c_str();
              }).error,
              "invalid TARNEL_HEADER_TIMEOUT=\"soon\": want a duration above zero such as 30s or 500ms, at most 24h");

    // The help text must show each option with its placeholder and its variable in brackets.
    // Searching for fragments leaves the layout and the wording around them free.
    for (const char* line : {"--max-connections-per-address N", "[TARNEL_MAX_CONNECTIONS_PER_ADDRESS]",
                             "--header-timeout DURATION", "[TARNEL_HEADER_TIMEOUT]"})
        EXPECT_NE(usage().find(line), std::string::npos) << line;
}

// Reads a fixed set of variables.
Environment vars(std::map<std::string, std::string> values) {
    // The map is moved into the closure, so the lookup owns its strings and can be returned from
    // here. The pointers it hands out are valid only while that closure lives.
    return [values = std::move(values)](const char* name) -> const char* {
        auto it = values.find(name);
        return it == values.end() ? nullptr : it->second.c_str();
    };
}

TEST(Options, TheOpcUaStoresDefaultFolder) {
    // The order is STATE_DIRECTORY, then XDG_STATE_HOME, then HOME. The first is already the
    // service's own folder, so only "opcua-pki" is appended, and of a colon-separated list the
    // first entry counts. An empty STATE_DIRECTORY or a relative XDG_STATE_HOME is passed over for
    // the next candidate. Without an absolute folder the result is empty.
    const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
        {{{"STATE_DIRECTORY", "/var/lib/tarnel-gateway"}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/home/t"}},
         "/var/lib/tarnel-gateway/opcua-pki"},
        {{{"STATE_DIRECTORY", "/var/lib/a:/var/lib/b"}}, "/var/lib/a/opcua-pki"},
        {{{"XDG_STATE_HOME", "/home/t/state"}, {"HOME", "/home/t"}}, "/home/t/state/tarnel/opcua-pki"},
        {{{"HOME", "/home/t"}}, "/home/t/.local/state/tarnel/opcua-pki"},
        {{{"STATE_DIRECTORY", ""}, {"XDG_STATE_HOME", "state"}, {"HOME", "/home/t"}},
         "/home/t/.local/state/tarnel/opcua-pki"},
        {{}, ""},
        {{{"HOME", "relative"}}, ""},
    };
    for (const auto& [values, want] : cases) EXPECT_EQ(defaultOpcUaPki(vars(values)), want) << want;
}

TEST(Options, TheOpcUaStore) {
    // HOME is set so that the default folder can be derived, and no certificate or key is, so both
    // must stay empty.
    const auto home = vars({{"HOME", "/home/t"}});
    Parsed p = parse({}, home);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.settings.opcuaPki, "/home/t/.local/state/tarnel/opcua-pki");
    EXPECT_EQ(p.settings.opcuaCert, "");
    EXPECT_EQ(p.settings.opcuaKey, "");

    // HOME stays set beside the explicit folder to show that TARNEL_OPCUA_PKI beats the derived
    // default.
    const auto env = vars({{"HOME", "/home/t"}, {"TARNEL_OPCUA_PKI", "/etc/pki-env"},
                           {"TARNEL_OPCUA_CERT", "/etc/env.der"}, {"TARNEL_OPCUA_KEY", "/etc/env.pem"}});
    p = parse({}, env);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.settings.opcuaPki, "/etc/pki-env");
    EXPECT_EQ(p.settings.opcuaCert, "/etc/env.der");
    EXPECT_EQ(p.settings.opcuaKey, "/etc/env.pem");
    p = parse({"--opcua-pki", "/srv/pki", "--opcua-cert=/srv/c.der", "--opcua-key", "/srv/k.pem"}, env);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.settings.opcuaPki, "/srv/pki");
    EXPECT_EQ(p.settings.opcuaCert, "/srv/c.der");
    EXPECT_EQ(p.settings.opcuaKey, "/srv/k.pem");

    // Either file alone gives this same text, whichever one is missing and whether the other came
    // from an option or a variable.
    const std::string pair = "--opcua-cert and --opcua-key go together: give both or neither";
    const std::pair<std::vector<std::string_view>, std::string> bad[] = {
        {{"--opcua-cert", "/srv/c.der"}, pair},
        {{"--opcua-key=/srv/k.pem"}, pair},
        {{"--opcua-pki="}, "invalid --opcua-pki \"\": want the path of a folder"},
        {{"--opcua-cert="}, "invalid --opcua-cert \"\": want the path of a file"},
        {{"--opcua-pki"}, "option --opcua-pki needs a value"},
    };
    // These run with the environment that holds only HOME; one with a certificate or key variable
    // would complete the pair and hide the error.
    for (const auto& [args, error] : bad) EXPECT_EQ(parse(args, home).error, error);
    EXPECT_EQ(parse({}, vars({{"TARNEL_OPCUA_KEY", "/etc/k.pem"}})).error, pair);
    // The pair is judged after options and variables are merged, so a certificate from the command
    // line and a key from the environment together are complete.
    EXPECT_EQ(parse({"--opcua-cert", "/c"}, vars({{"TARNEL_OPCUA_KEY", "/etc/k.pem"}})).error, "");

    for (const char* line : {"--opcua-pki DIR", "[TARNEL_OPCUA_PKI]", "--opcua-cert FILE", "[TARNEL_OPCUA_CERT]",
                             "--opcua-key FILE", "[TARNEL_OPCUA_KEY]"})
        EXPECT_NE(usage().find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace tarnel::config
