// The daemon's options: durations, the environment under the command line,
// and the defaults when neither is given.
#include <gtest/gtest.h>

#include <map>

#include "config/options.h"

namespace tarnel::config {
namespace {

using namespace std::chrono_literals;

TEST(Options, Durations) {
    const std::pair<const char*, std::chrono::milliseconds> good[] = {
        {"1.5s", 1500ms}, {"250ms", 250ms}, {"2m", 120s}, {"1h", 1h}, {"30", 30s}, {"0", 0ms}, {"24h", 24h},
        {"0.0004s", 0ms}, {"86400", 24h},
    };
    for (const auto& [text, want] : good) {
        std::chrono::milliseconds got{-1};
        EXPECT_TRUE(parseDuration(text, got)) << text;
        EXPECT_EQ(got, want) << text;
    }
    for (const char* bad : {"", "s", "ms", "-1s", "5x", "1h30m", "inf", "nan", "25h", "86401", " 5s", "5 s"}) {
        std::chrono::milliseconds got{-1};
        EXPECT_FALSE(parseDuration(bad, got)) << bad;
    }
}

TEST(Options, TheCommandLineWinsOverTheEnvironment) {
    const std::map<std::string, std::string> vars = {
        {"TARNEL_LISTEN", "127.0.0.1:9700"}, {"TARNEL_MAX_CONNECTIONS", "10"}, {"TARNEL_IDLE_TIMEOUT", "5m"}};
    auto env = [&](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
    Parsed p = parse({"--listen", "[::1]:9800", "--request-timeout=2s"}, env);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.settings.listenHost, "::1");
    EXPECT_EQ(p.settings.listenPort, 9800);
    EXPECT_EQ(p.settings.limits.maxConnections, 10u);
    EXPECT_EQ(p.settings.limits.idleTimeout, 5min);
    EXPECT_EQ(p.settings.limits.requestReadTimeout, 2s);

    // Nothing given: every default as before options existed.
    p = parse({}, [](const char*) -> const char* { return nullptr; });
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.settings.listenHost, "");
    EXPECT_EQ(p.settings.listenPort, 9600);
    const http::Limits defaults;
    EXPECT_EQ(p.settings.limits.maxConnections, defaults.maxConnections);
    EXPECT_EQ(p.settings.limits.requestReadTimeout, defaults.requestReadTimeout);
    EXPECT_EQ(p.settings.limits.idleTimeout, defaults.idleTimeout);
    EXPECT_EQ(p.settings.limits.bodyLimit, defaults.bodyLimit);

    // The variable's comma-separated list replaces the standard one; the
    // first option replaces the variable's, later ones add to it.
    const std::map<std::string, std::string> serial = {{"TARNEL_ALLOW_SERIAL", "/dev/ttyS*,/dev/ttyRS*"}};
    auto serialEnv = [&](const char* name) -> const char* {
        auto it = serial.find(name);
        return it == serial.end() ? nullptr : it->second.c_str();
    };
    p = parse({}, serialEnv);
    EXPECT_EQ(p.settings.allowSerial, (std::vector<std::string>{"/dev/ttyS*", "/dev/ttyRS*"}));
    p = parse({"--allow-serial", "/dev/a*", "--allow-serial=/dev/b*"}, serialEnv);
    EXPECT_EQ(p.settings.allowSerial, (std::vector<std::string>{"/dev/a*", "/dev/b*"}));
    p = parse({"--allow-serial="}, serialEnv);
    EXPECT_TRUE(p.settings.allowSerial.empty()) << "an empty pattern allows no serial device";
    p = parse({"--allow-serial", "ttyUSB*"}, serialEnv);
    EXPECT_EQ(p.error, "invalid --allow-serial \"ttyUSB*\": want absolute path patterns such as /dev/ttyUSB*");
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

}  // namespace
}  // namespace tarnel::config
