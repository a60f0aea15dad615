// The MQTT topics of one edge node and its devices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnel::edge {

class Topics {
public:
    Topics(std::string groupId, std::string edgeNodeId, std::string primaryHostId);

    std::string nodeBirth() const { return node("NBIRTH"); }
    std::string nodeDeath() const { return node("NDEATH"); }
    std::string nodeCommand() const { return node("NCMD"); }
    std::string deviceBirth(std::string_view device) const { return deviceTopic("DBIRTH", device); }
    std::string deviceData(std::string_view device) const { return deviceTopic("DDATA", device); }
    std::string deviceDeath(std::string_view device) const { return deviceTopic("DDEATH", device); }
    // Every device command of this node, as a subscription filter.
    std::string deviceCommands() const { return deviceTopic("DCMD", "#"); }
    // The primary host's state topic; empty without a primary host.
    std::string primaryHostState() const;

    // The device a DCMD topic of this node names; nothing for other topics.
    std::optional<std::string> deviceOfCommand(std::string_view topic) const;

private:
    std::string node(std::string_view type) const;
    std::string deviceTopic(std::string_view type, std::string_view device) const;

    std::string group_, node_, host_;
};

}  // namespace tarnel::edge
