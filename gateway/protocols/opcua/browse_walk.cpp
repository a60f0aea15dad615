// The address-space walk behind /browse.
#include "protocols/opcua/browse_walk.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "protocols/opcua/client/texts.h"
#include "protocols/opcua/encoding/node_id_text.h"
#include "protocols/opcua/encoding/node_ids.h"

namespace tarnel::opcua {
namespace {

constexpr std::uint32_t kAttributeBrowseName = 3;
constexpr std::uint32_t kAttributeUserAccessLevel = 18;
constexpr std::uint32_t kNodeClassVariable = 2;
constexpr std::uint8_t kCurrentWrite = 0x02;

bool isBad(StatusCode code) { return (code & 0x80000000u) != 0; }

bool hasPoint(const ByteString& point) { return point.value && !point.value->empty(); }

std::string browseNameText(const QualifiedName& name) {
    const std::string_view text = name.name.value ? std::string_view(*name.name.value) : std::string_view();
    if (name.ns == 0) return std::string(text);
    std::string out = std::to_string(name.ns);
    out.reserve(out.size() + 1 + text.size());
    out.push_back(':');
    out.append(text);
    return out;
}

struct Parent {
    NodeId node;
    std::string path;
};

// One walk: its answer, the variables to describe and the continuation
// points still open on the server.
class Walk {
public:
    Walk(Client& client, const BrowseQuery& query, const BrowseLimits& limits)
        : client_(client), query_(query), limits_(limits) {}

    WalkResult run(const NodeId& start);

private:
    // Lists the children of a batch of parents; false once the walk ends
    // (the cap, or a failure in `result_`).
    bool browseBatch(std::span<const Parent> parents, int level, std::vector<Parent>& next);
    // Adds one result's references (and those BrowseNext gives for its
    // continuation point); false once the walk ends.
    bool take(const Parent& parent, msg::BrowseResult result, std::vector<Parent>& next);
    bool add(const Parent& parent, msg::ReferenceDescription& ref, std::vector<Parent>& next);
    // Room for `more` entries, growing geometrically.
    void makeRoom(std::size_t more);
    void release(std::vector<ByteString> points);
    void fail(Error err, bool callFailed);
    void describeVariables();

    Client& client_;
    const BrowseQuery& query_;
    const BrowseLimits& limits_;
    WalkResult result_;
    bool ended_ = false;
    bool lastLevel_ = false;  // the children found now are not browsed further
    std::unordered_set<std::string> seen_;
    std::vector<std::pair<std::size_t, NodeId>> variables_;  // entry index, node
    std::vector<ByteString> open_;  // continuation points not yet followed
};

void Walk::fail(Error err, bool callFailed) {
    result_.answer.err = std::move(err);
    result_.callFailed = callFailed;
    ended_ = true;
}

void Walk::release(std::vector<ByteString> points) {
    points.erase(std::remove_if(points.begin(), points.end(), [](const ByteString& p) { return !hasPoint(p); }),
                 points.end());
    if (points.empty()) return;
    std::vector<msg::BrowseResult> ignored;
    (void)client_.BrowseNext(true, points, ignored);
}

WalkResult Walk::run(const NodeId& start) {
    seen_.insert(nodeIdText(start));
    std::vector<Parent> level{{start, ""}};
    for (int depth = 1; depth <= query_.depth && !level.empty() && !ended_; ++depth) {
        lastLevel_ = depth == query_.depth;
        std::vector<Parent> next;
        for (std::size_t at = 0; at < level.size() && !ended_; at += limits_.nodesPerBrowse) {
            std::size_t n = std::min(limits_.nodesPerBrowse, level.size() - at);
            if (!browseBatch(std::span(level).subspan(at, n), depth, next)) break;
        }
        level = std::move(next);
    }
    if (!result_.answer.err) describeVariables();
    if (result_.answer.err) result_.answer.references.clear();
    return std::move(result_);
}

bool Walk::browseBatch(std::span<const Parent> parents, int level, std::vector<Parent>& next) {
    std::vector<msg::BrowseDescription> nodes;
    for (const auto& p : parents) {
        msg::BrowseDescription d;
        d.nodeId = p.node;
        d.referenceTypeId = NodeId::numericId(ids::HierarchicalReferences);
        nodes.push_back(std::move(d));
    }
    std::vector<msg::BrowseResult> results;
    if (Error err = client_.Browse(nodes, 0, results)) {
        fail(err.wrap("OPC UA Browse error"), true);
        return false;
    }
    if (results.size() != parents.size()) {
        // Whatever came back may hold continuation points.
        std::vector<ByteString> points;
        for (auto& r : results) points.push_back(r.continuationPoint);
        release(std::move(points));
        fail(Error::failure(fmt::format("OPC UA Browse error: {} results for {} nodes", results.size(), parents.size())),
             false);
        return false;
    }
    for (auto& r : results) open_.push_back(r.continuationPoint);
    for (std::size_t i = 0; i < results.size(); ++i) {
        open_[i] = ByteString{};
        if (isBad(results[i].statusCode)) {
            if (level == 1) {
                release(std::exchange(open_, {}));
                fail(Error::failure(text::status(results[i].statusCode)), false);
                return false;
            }
            continue;  // a child that cannot be browsed has no children to list
        }
        if (!take(parents[i], std::move(results[i]), next)) {
            release(std::exchange(open_, {}));
            return false;
        }
    }
    open_.clear();
    return true;
}

bool Walk::take(const Parent& parent, msg::BrowseResult result, std::vector<Parent>& next) {
    for (;;) {
        makeRoom(result.references.size());
        for (auto& ref : result.references) {
            if (!add(parent, ref, next)) {
                release({result.continuationPoint});
                return false;
            }
        }
        if (!hasPoint(result.continuationPoint)) return true;
        std::vector<msg::BrowseResult> more;
        ByteString point = result.continuationPoint;
        if (Error err = client_.BrowseNext(false, {point}, more)) {
            release({point});
            fail(err.wrap("OPC UA BrowseNext error"), true);
            return false;
        }
        if (more.size() != 1) {
            release({point});
            fail(Error::failure(fmt::format("OPC UA BrowseNext error: {} results for 1 continuation point", more.size())),
                 false);
            return false;
        }
        if (isBad(more.front().statusCode)) {
            fail(Error::failure("OPC UA BrowseNext error: " + text::status(more.front().statusCode)), false);
            return false;
        }
        result = std::move(more.front());
    }
}

void Walk::makeRoom(std::size_t more) {
    auto& entries = result_.answer.references;
    const std::size_t want = std::min(entries.size() + more, query_.maxReferences);
    if (want <= entries.capacity()) return;
    const std::size_t room = std::max(want, 2 * entries.capacity());
    entries.reserve(room);
    variables_.reserve(room);
    seen_.reserve(room + 1);
}

bool Walk::add(const Parent& parent, msg::ReferenceDescription& ref, std::vector<Parent>& next) {
    // Nodes of other servers, and nodes named by namespace URI, cannot be
    // read through this connection as they stand.
    if (ref.nodeId.serverIndex != 0 || ref.nodeId.namespaceUri) return true;
    auto [seen, fresh] = seen_.insert(nodeIdText(ref.nodeId.node));
    if (!fresh) return true;
    auto& entries = result_.answer.references;
    if (entries.size() >= query_.maxReferences) {
        result_.answer.truncated = true;
        ended_ = true;
        return false;
    }
    BrowseEntry& e = entries.emplace_back();
    e.nodeId = *seen;
    e.browseName = browseNameText(ref.browseName);
    if (ref.displayName.text) e.displayName = std::move(*ref.displayName.text);
    e.nodeClass = nodeClassName(ref.nodeClass);
    if (query_.depth > 1) {
        e.path.reserve(parent.path.size() + 1 + e.browseName.size());
        if (!parent.path.empty()) e.path.append(parent.path).push_back('/');
        e.path.append(e.browseName);
    }
    const bool variable = ref.nodeClass == kNodeClassVariable;
    if (!lastLevel_) next.push_back(Parent{variable ? ref.nodeId.node : std::move(ref.nodeId.node), e.path});
    if (variable) variables_.emplace_back(entries.size() - 1, std::move(ref.nodeId.node));
    return true;
}

void Walk::describeVariables() {
    if (variables_.empty()) return;
    auto& entries = result_.answer.references;
    // Data type and user access level of every variable, two attributes a node.
    const std::size_t perRead = std::max<std::size_t>(1, limits_.nodesPerRead / 2);
    std::map<std::string, std::vector<std::size_t>> namedTypes;  // data type node -> entries waiting for its name
    std::map<std::string, NodeId> typeNodes;
    for (std::size_t at = 0; at < variables_.size(); at += perRead) {
        std::size_t n = std::min(perRead, variables_.size() - at);
        std::vector<ReadValueId> nodes;
        nodes.reserve(2 * n);
        for (std::size_t i = at; i < at + n; ++i) {
            nodes.push_back(ReadValueId{variables_[i].second, kAttributeDataType});
            nodes.push_back(ReadValueId{std::move(variables_[i].second), kAttributeUserAccessLevel});
        }
        std::vector<DataValue> values;
        if (Error err = client_.Read(nodes, 0, Timestamps::Neither, values)) {
            fail(err.wrap("OPC UA Read error"), true);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            BrowseEntry& e = entries[variables_[at + i].first];
            e.writable = false;
            if (2 * i + 1 < values.size()) {
                const DataValue& access = values[2 * i + 1];
                if (access.value && !access.value->values.empty() && !(access.status && isBad(*access.status))) {
                    if (const auto* b = std::get_if<std::uint8_t>(&access.value->values.front())) {
                        e.writable = (*b & kCurrentWrite) != 0;
                    }
                }
            }
            if (2 * i >= values.size()) continue;
            const DataValue& type = values[2 * i];
            if (!type.value || type.value->values.empty() || (type.status && isBad(*type.status))) continue;
            const auto* typeId = std::get_if<NodeId>(&type.value->values.front());
            if (!typeId) continue;
            if (typeId->ns == 0 && typeId->kind == NodeId::Kind::Numeric) {
                if (std::string name = builtinTypeName(typeId->numeric); !name.empty()) {
                    e.dataType = name;
                    continue;
                }
            }
            std::string key = nodeIdText(*typeId);
            namedTypes[key].push_back(variables_[at + i].first);
            typeNodes.emplace(key, *typeId);
        }
    }
    // Other data types by their node's browse name.
    std::vector<std::string> keys;
    for (const auto& [key, node] : typeNodes) keys.push_back(key);
    for (std::size_t at = 0; at < keys.size(); at += limits_.nodesPerRead) {
        std::size_t n = std::min(limits_.nodesPerRead, keys.size() - at);
        std::vector<ReadValueId> nodes;
        for (std::size_t i = at; i < at + n; ++i) nodes.push_back(ReadValueId{typeNodes[keys[i]], kAttributeBrowseName});
        std::vector<DataValue> values;
        if (Error err = client_.Read(nodes, 0, Timestamps::Neither, values)) {
            fail(err.wrap("OPC UA Read error"), true);
            return;
        }
        for (std::size_t i = 0; i < n && i < values.size(); ++i) {
            const DataValue& v = values[i];
            if (!v.value || v.value->values.empty() || (v.status && isBad(*v.status))) continue;
            const auto* name = std::get_if<QualifiedName>(&v.value->values.front());
            if (!name) continue;
            for (std::size_t index : namedTypes[keys[at + i]]) entries[index].dataType = browseNameText(*name);
        }
    }
}

}  // namespace

std::string nodeClassName(std::uint32_t nodeClass) {
    switch (nodeClass) {
        case 1: return "Object";
        case 2: return "Variable";
        case 4: return "Method";
        case 8: return "ObjectType";
        case 16: return "VariableType";
        case 32: return "ReferenceType";
        case 64: return "DataType";
        case 128: return "View";
        default: return "Unspecified";
    }
}

std::string builtinTypeName(std::uint32_t id) {
    static const char* const kNames[] = {
        "",           "Boolean",       "SByte",      "Byte",          "Int16",           "UInt16",
        "Int32",      "UInt32",        "Int64",      "UInt64",        "Float",           "Double",
        "String",     "DateTime",      "Guid",       "ByteString",    "XmlElement",      "NodeId",
        "ExpandedNodeId", "StatusCode", "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",
        "Variant",    "DiagnosticInfo"};
    return id < std::size(kNames) ? kNames[id] : "";
}

WalkResult walkAddressSpace(Client& client, const NodeId& start, const BrowseQuery& query, const BrowseLimits& limits) {
    Walk walk(client, query, limits);
    return walk.run(start);
}

}  // namespace tarnel::opcua
