// Which serial device paths a /connect may open.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/serial_allow_list.h"

namespace tarnel {
namespace {

TEST(SerialAllowList, TheStandardListTakesSerialPortNamesAndPseudoTerminals) {
    // A pseudo-terminal reached through a link of its own, as test rigs and
    // tools such as socat make them.
    int master = -1, slave = -1;
    // openpty writes the path of the slave side here. A real pseudo-terminal is needed because the
    // list is also asked about a link that leads to it.
    char name[128];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    // The process id keeps test runs at the same time from sharing a folder.
    const auto dir = std::filesystem::temp_directory_path() / ("allow-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Both links lie in the same folder under names that say nothing, so the different verdicts on
    // them must come from what they point to.
    std::filesystem::create_symlink(name, dir / "tty");
    std::filesystem::create_symlink("/dev/null", dir / "null");

    // Constructed without patterns, the list uses the standard ones.
    const SerialAllowList list;
    const std::pair<std::string, bool> cases[] = {
        {"/dev/ttyUSB0", true},
        {"/dev/ttyS3", true},
        {"/dev/ttyACM1", true},
        {"/dev/ttyAMA0", true},
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", true},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", true},
        {name, true},
        {(dir / "tty").string(), true},
        {"/dev/null", false},                       // exists, is no serial port
        {(dir / "null").string(), false},           // a link to it
        {"/etc/passwd", false},
        {"/dev/serial/by-id/../../null", false},    // walks out of the folder
        {"/dev/ttyUSB0/../null", false},
        {"/dev/./ttyUSB0", false},
        {(dir / "nothing").string(), true},         // nothing there: the open fails on its own
    };
    // The list judges the path and does not demand that the device exists, so the test needs no
    // serial hardware.
    for (const auto& [path, allowed] : cases) EXPECT_EQ(list.allows(path), allowed) << path;

    // Removed only after the checks, since the links must still resolve while the list is asked.
    std::filesystem::remove_all(dir);
    ::close(master);
    ::close(slave);
}

TEST(SerialAllowList, OwnPatternsReplaceTheStandardOnesAndTheRefusalNamesThem) {
    const auto dir = std::filesystem::temp_directory_path() / ("allow-own-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "a");
    for (const char* f : {"a/b", "c"}) std::ofstream(dir / f).put('x');
    // Patterns given here replace the standard ones entirely. /dev/null, refused by the standard
    // list, is allowed once it is named.
    const SerialAllowList list({"/dev/ttyRS485-*", "/dev/null", (dir / "*").string()});
    EXPECT_TRUE(list.allows("/dev/ttyRS485-1"));
    EXPECT_TRUE(list.allows("/dev/null"));
    EXPECT_FALSE(list.allows("/dev/zero"));
    EXPECT_FALSE(list.allows("/dev/ttyUSB0x/.."));
    EXPECT_TRUE(list.allows((dir / "c").string()));
    EXPECT_FALSE(list.allows((dir / "a/b").string())) << "* stays within one path component";
    std::filesystem::remove_all(dir);
    // The refusal quotes the path and lists the patterns in the order given, so the user sees what
    // would be accepted.
    EXPECT_EQ(SerialAllowList({"/dev/ttyRS485-*", "/dev/null"}).refusal("/dev/zero"),
              "serial device \"/dev/zero\" is not allowed; allowed: /dev/ttyRS485-*, /dev/null (see --allow-serial)");
    // An explicitly empty list allows nothing and is reported as "none", unlike the default
    // constructor.
    EXPECT_EQ(SerialAllowList(std::vector<std::string>{}).refusal("/dev/ttyS0"),
              "serial device \"/dev/ttyS0\" is not allowed; allowed: none (see --allow-serial)");
}

}  // namespace
}  // namespace tarnel
