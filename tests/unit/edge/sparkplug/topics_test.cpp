/*
 * Checks the topic texts built from the group, node and host names, and the way back from a
 * received command topic to its device.
 */
#include "edge/sparkplug/topics.h"

#include <gtest/gtest.h>

namespace tarnel::edge {
namespace {

TEST(Topics, NamesEveryMessageOfTheNodeAndItsDevices) {
    Topics t("Plant1", "Line1", "SCADA");
    EXPECT_EQ(t.nodeBirth(), "spBv1.0/Plant1/NBIRTH/Line1");
    EXPECT_EQ(t.nodeDeath(), "spBv1.0/Plant1/NDEATH/Line1");
    EXPECT_EQ(t.nodeCommand(), "spBv1.0/Plant1/NCMD/Line1");
    EXPECT_EQ(t.deviceBirth("Press1"), "spBv1.0/Plant1/DBIRTH/Line1/Press1");
    EXPECT_EQ(t.deviceData("Press1"), "spBv1.0/Plant1/DDATA/Line1/Press1");
    EXPECT_EQ(t.deviceDeath("Press1"), "spBv1.0/Plant1/DDEATH/Line1/Press1");
    EXPECT_EQ(t.deviceCommands(), "spBv1.0/Plant1/DCMD/Line1/#");
    EXPECT_EQ(t.primaryHostState(), "spBv1.0/STATE/SCADA");
    // Without a primary host there is no topic to watch, which an empty text stands for.
    EXPECT_EQ(Topics("G", "N", "").primaryHostState(), "");
}

TEST(Topics, FindsTheDeviceOfACommandOfThisNodeOnly) {
    Topics t("G", "N", "");
    // In MQTT a # filter also matches its parent level, so a topic that ends at N can really
    // arrive. NX shows that the node is compared as a whole level, not as a prefix.
    struct Case {
        const char* topic;
        std::optional<std::string> device;
    } cases[] = {
        {"spBv1.0/G/DCMD/N/Press1", "Press1"},
        {"spBv1.0/G/DCMD/N/", std::nullopt},
        {"spBv1.0/G/DCMD/N", std::nullopt},
        {"spBv1.0/G/DCMD/Other/Press1", std::nullopt},
        {"spBv1.0/G/DCMD/NX/Press1", std::nullopt},
        {"spBv1.0/G/DCMD/N/a/b", std::nullopt},
        {"spBv1.0/G/NCMD/N", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(t.deviceOfCommand(c.topic), c.device) << c.topic;
}

}  // namespace
}  // namespace tarnel::edge
