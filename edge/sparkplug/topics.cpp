/*
 * Builds the MQTT topic strings of one edge node and recognises the device commands sent to it.
 * Topics share the layout namespace/group/type/node, with a device appended where needed; the host
 * state topic leaves out group and node.
 */
#include "edge/sparkplug/topics.h"

namespace tarnel::edge {

namespace {
constexpr std::string_view kNamespace = "spBv1.0";
}

Topics::Topics(std::string groupId, std::string edgeNodeId, std::string primaryHostId)
    : group_(std::move(groupId)), node_(std::move(edgeNodeId)), host_(std::move(primaryHostId)) {}

std::string Topics::node(std::string_view type) const {
    std::string t;
    // The 3 is for the slashes between the four parts.
    t.reserve(kNamespace.size() + group_.size() + type.size() + node_.size() + 3);
    t.append(kNamespace).append("/").append(group_).append("/").append(type).append("/").append(node_);
    return t;
}

std::string Topics::deviceTopic(std::string_view type, std::string_view device) const {
    return node(type).append("/").append(device);
}

std::string Topics::primaryHostState() const {
    if (host_.empty()) return {};
    return std::string(kNamespace).append("/STATE/").append(host_);
}

std::optional<std::string> Topics::deviceOfCommand(std::string_view topic) const {
    const std::string prefix = node("DCMD") + "/";
    // The <= also refuses a topic that ends right after the prefix, so an accepted device name has
    // at least one character.
    if (topic.size() <= prefix.size() || topic.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view device = topic.substr(prefix.size());
    if (device.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(device);
}

}  // namespace tarnel::edge
