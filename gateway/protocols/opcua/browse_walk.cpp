// The address-space walk behind /browse.
#include "protocols/opcua/browse_walk.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>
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

// Looks at the top bit alone, so an Uncertain status such as 0x40000000 is not bad and its value
// is still used.
bool isBad(StatusCode code) { return (code & 0x80000000u) != 0; }

// A null and an empty byte string both mean that the server has nothing more to hand out for the
// node.
bool hasPoint(const ByteString& point) { return point.value && !point.value->empty(); }

// Namespace 0 is left out: name "Pump" gives "Pump" in namespace 0 and "2:Pump" in namespace 2. A
// null name counts as empty text.
std::string browseNameText(const QualifiedName& name) {
    const std::string_view text = name.name.value ? std::string_view(*name.name.value) : std::string_view();
    if (name.ns == 0) return std::string(text);
    std::string out = std::to_string(name.ns);
    out.reserve(out.size() + 1 + text.size());
    out.push_back(':');
    out.append(text);
    return out;
}

// The largest size_t, which no index into the found nodes can reach.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A node the walk found; its entry is made once the variables' Read is on
// its way, so that the server works on the Read meanwhile.
struct Found {
    // `seen_` holds a view of this string, so it must stay unchanged while the walk still looks
    // ids up.
    std::string id;  // the node id text
    QualifiedName browseName;
    std::optional<std::string> displayName;
    std::uint32_t nodeClass = 0;
    std::size_t parent = kNone;  // the node it was found under; kNone: the start
};

// A node whose children are to be listed. `index` is passed on to each child as its
// `Found::parent`.
struct Parent {
    NodeId node;
    std::size_t index = kNone;  // in the found nodes; kNone: the start
};

// The variables' data type and user access level, two attributes a node,
// in Reads of at most the server's limit.
struct AttributeReads {
    Error err;
    std::vector<DataValue> values;
};

// Values come back in pairs: for variable i the data type is at 2i and the access level at 2i + 1.
// A limit of 1000 therefore allows 500 variables a Read, and the floor of 1 keeps the loop
// advancing when the halved limit is 0. On an error the values are incomplete, so callers check
// `err` first.
AttributeReads readAttributes(Client& client, std::vector<NodeId> variables, std::size_t nodesPerRead) {
    AttributeReads out;
    const std::size_t perRead = std::max<std::size_t>(1, nodesPerRead / 2);
    for (std::size_t at = 0; at < variables.size(); at += perRead) {
        const std::size_t n = std::min(perRead, variables.size() - at);
        std::vector<ReadValueId> nodes;
        nodes.reserve(2 * n);
        for (std::size_t i = at; i < at + n; ++i) {
            nodes.push_back(ReadValueId{variables[i], kAttributeDataType});
            // The second use of the node may move it, since the line above has already taken its
            // copy.
            nodes.push_back(ReadValueId{std::move(variables[i]), kAttributeUserAccessLevel});
        }
        std::vector<DataValue> values;
        if (Error err = client.Read(nodes, 0, Timestamps::Neither, values)) {
            out.err = err.wrap("OPC UA Read error");
            return out;
        }
        // Padding also keeps later batches in place: with 500 variables a Read, the second batch
        // has to start at value 1000 whatever the first one returned.
        values.resize(2 * n);  // a short answer leaves the rest undescribed
        if (out.values.empty()) {
            out.values = std::move(values);
        } else {
            std::move(values.begin(), values.end(), std::back_inserter(out.values));
        }
    }
    return out;
}

// One walk: its answer, the variables to describe and the continuation
// points still open on the server.
class Walk {
public:
    // Keeps references only, so the client, query and limits must outlive the walk.
    Walk(Client& client, const BrowseQuery& query, const BrowseLimits& limits)
        : client_(client), query_(query), limits_(limits) {}

    // Good for one call per object, as it moves the result out.
    WalkResult run(const NodeId& start);

private:
    // Lists the children of a batch of parents; false once the walk ends
    // (the cap, or a failure in `result_`).
    bool browseBatch(std::span<const Parent> parents, int level, std::vector<Parent>& next);
    // Adds one result's references (and those BrowseNext gives for its
    // continuation point); false once the walk ends.
    bool take(const Parent& parent, msg::BrowseResult result, std::vector<Parent>& next);
    bool add(const Parent& parent, msg::ReferenceDescription& ref, std::vector<Parent>& next);
    void release(std::vector<ByteString> points);
    void fail(Error err, bool callFailed);
    // The found nodes' entries, in the order they were found.
    void makeEntries();
    // Sends the variables' Read, makes the entries while the server answers
    // it, then describes the variables.
    void describeVariables();
    void describe(const AttributeReads& reads);

    Client& client_;
    const BrowseQuery& query_;
    const BrowseLimits& limits_;
    WalkResult result_;
    // Set by a failure and also by the cap. Only the failure leaves an error, so a capped walk
    // keeps what it found.
    bool ended_ = false;
    bool lastLevel_ = false;  // the children found now are not browsed further
    // A member because `seen_` keeps a view of it for as long as nodes are being added.
    std::string startId_;
    // The found nodes, which never move, and their id texts as seen.
    std::deque<Found> found_;
    // Views into `startId_` and each `Found::id`. They rely on `found_` being a deque: growing at
    // the end leaves its elements where they are, whereas a vector could move the strings and
    // leave the views dangling.
    std::unordered_set<std::string_view> seen_;
    std::vector<std::size_t> variables_;  // indexes of the found variables
    // Runs parallel to `variables_`: both get one element per variable, in the same order.
    std::vector<NodeId> variableNodes_;
    // While a batch is handled, slot i belongs to its parent i; a slot is blanked once `take`
    // becomes responsible for the point.
    std::vector<ByteString> open_;  // continuation points not yet followed
};

// `callFailed` makes the driver mark the session lost, so it is true only when the call itself
// failed, not when the server answered with a bad status or a wrong number of results.
void Walk::fail(Error err, bool callFailed) {
    result_.answer.err = std::move(err);
    result_.callFailed = callFailed;
    ended_ = true;
}

// Blank slots are dropped first, and nothing is sent if none remain. The outcome is ignored
// because the walk's own result is already settled.
void Walk::release(std::vector<ByteString> points) {
    points.erase(std::remove_if(points.begin(), points.end(), [](const ByteString& p) { return !hasPoint(p); }),
                 points.end());
    if (points.empty()) return;
    std::vector<msg::BrowseResult> ignored;
    (void)client_.BrowseNext(true, points, ignored);
}

// Works breadth first: the nodes found at one depth are the parents of the next. The start counts
// as seen, so a reference leading back to it does not list it. A depth of 0 gives an empty answer
// without a call.
WalkResult Walk::run(const NodeId& start) {
    startId_ = nodeIdText(start);
    seen_.insert(startId_);
    std::vector<Parent> level{{start, kNone}};
    for (int depth = 1; depth <= query_.depth && !level.empty() && !ended_; ++depth) {
        lastLevel_ = depth == query_.depth;
        std::vector<Parent> next;
        // 250 parents at 100 per request go out as 100, 100 and 50. The limit must not be 0, or
        // `at` would never advance.
        for (std::size_t at = 0; at < level.size() && !ended_; at += limits_.nodesPerBrowse) {
            std::size_t n = std::min(limits_.nodesPerBrowse, level.size() - at);
            if (!browseBatch(std::span(level).subspan(at, n), depth, next)) break;
        }
        level = std::move(next);
    }
    // A walk cut short by the cap is described as well. This step can fail in turn, hence the
    // second look at the error: a failed walk returns no partial list.
    if (!result_.answer.err) describeVariables();
    if (result_.answer.err) result_.answer.references.clear();
    return std::move(result_);
}

// Entry k is made from found node k, and `describe` relies on those matching indexes. A parent is
// found before its children, so its path is complete when a child extends it, as in
// "2:Plant/2:Pump". The start is not part of any path.
void Walk::makeEntries() {
    auto& entries = result_.answer.references;
    entries.reserve(found_.size());
    for (Found& f : found_) {
        BrowseEntry& e = entries.emplace_back();
        e.nodeId = f.id;
        e.browseName = browseNameText(f.browseName);
        if (f.displayName) e.displayName = std::move(*f.displayName);
        e.nodeClass = nodeClassName(f.nodeClass);
        if (query_.depth > 1) {
            const std::string_view above = f.parent == kNone ? std::string_view() : entries[f.parent].path;
            e.path.reserve(above.size() + 1 + e.browseName.size());
            // A child of the start has nothing above it and so gets no leading slash.
            if (!above.empty()) e.path.append(above).push_back('/');
            e.path.append(e.browseName);
        }
    }
}

// The result at position i is taken as the answer for parent i, which is why a differing count
// fails the walk rather than being matched up.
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
    // All points are noted before any is followed. If the second of three results ends the walk,
    // the third's point is still here to be released.
    for (auto& r : results) open_.push_back(r.continuationPoint);
    for (std::size_t i = 0; i < results.size(); ++i) {
        open_[i] = ByteString{};
        if (isBad(results[i].statusCode)) {
            // Level 1 holds only the start, so its bad status is the answer to the whole query.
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
    // Every slot is blank by now; emptying the list lets the next batch index it from 0 again.
    open_.clear();
    return true;
}

// Handles one page of references per turn, then replaces `result` with the page BrowseNext
// returns, until a page carries no continuation point.
bool Walk::take(const Parent& parent, msg::BrowseResult result, std::vector<Parent>& next) {
    for (;;) {
        for (auto& ref : result.references) {
            if (!add(parent, ref, next)) {
                // The cap was reached inside this page, so the remaining pages are given up.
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

// True means carry on, also for a reference that was skipped; false comes only from the cap.
bool Walk::add(const Parent& parent, msg::ReferenceDescription& ref, std::vector<Parent>& next) {
    // Nodes of other servers, and nodes named by namespace URI, cannot be
    // read through this connection as they stand.
    if (ref.nodeId.serverIndex != 0 || ref.nodeId.namespaceUri) return true;
    std::string id = nodeIdText(ref.nodeId.node);
    // Tested before the cap, so a repeated node does not mark a full list as truncated. With a cap
    // of 2, only a third distinct node does.
    if (seen_.contains(id)) return true;
    if (found_.size() >= query_.maxReferences) {
        result_.answer.truncated = true;
        ended_ = true;
        return false;
    }
    const std::size_t index = found_.size();
    Found& f = found_.emplace_back();
    f.id = std::move(id);
    // Inserted after the move into `found_`, so that the view refers to the lasting string and not
    // to the local one.
    seen_.insert(f.id);
    f.browseName = std::move(ref.browseName);
    f.displayName = std::move(ref.displayName.text);
    f.nodeClass = ref.nodeClass;
    f.parent = parent.index;
    const bool variable = ref.nodeClass == kNodeClassVariable;
    // A variable's node is copied because it is needed again below for the Read; other nodes can
    // be moved. Variables are browsed further like any other node.
    if (!lastLevel_) next.push_back(Parent{variable ? ref.nodeId.node : std::move(ref.nodeId.node), index});
    if (variable) {
        variables_.push_back(index);
        variableNodes_.push_back(std::move(ref.nodeId.node));
    }
    return true;
}

// The reading thread uses the client, `variableNodes_` and `reads`, while this thread works on
// `found_` and the entries. They share no changing data, so no lock is needed; keep it that way
// when adding to either side.
void Walk::describeVariables() {
    seen_.clear();  // its views end with the walk
    if (variables_.empty()) {
        makeEntries();
        return;
    }
    AttributeReads reads;
    const auto readAll = [&] {
        // An exception leaving a thread's function would terminate the process, so it is turned
        // into an error here.
        try {
            reads = readAttributes(client_, std::move(variableNodes_), limits_.nodesPerRead);
        } catch (const std::exception& e) {
            reads.err = Error::failure(std::string("OPC UA Read error: ") + e.what());
        }
    };
    std::thread reader;
    try {
        reader = std::thread(readAll);
    } catch (const std::system_error&) {
        // No thread to spare: the Read after the entries.
    }
    // Joins even if making the entries throws, since destroying a joinable std::thread terminates
    // the process. Declared after `reads` and `reader`, it runs before either is destroyed.
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{reader};
    makeEntries();
    // `reads` may be looked at only after the join, or after reading on this thread when none
    // could be started.
    if (reader.joinable()) reader.join();
    else readAll();
    if (reads.err) {
        fail(std::move(reads.err), true);
        return;
    }
    describe(reads);
}

// Needs the entries made and two values per variable. Built-in types are named from the table; the
// rest are collected by node, so that 40 variables sharing one type cost a single name lookup.
void Walk::describe(const AttributeReads& reads) {
    auto& entries = result_.answer.references;
    std::map<std::string, std::vector<std::size_t>> namedTypes;  // data type node -> entries waiting for its name
    std::map<std::string, NodeId> typeNodes;
    for (std::size_t i = 0; i < variables_.size(); ++i) {
        BrowseEntry& e = entries[variables_[i]];
        // Stays false when the access level is missing, bad or not a byte. Otherwise the write bit
        // decides: 0x03 is writable, 0x01 is not.
        e.writable = false;
        const DataValue& access = reads.values[2 * i + 1];
        if (access.value && !access.value->values.empty() && !(access.status && isBad(*access.status))) {
            if (const auto* b = std::get_if<std::uint8_t>(&access.value->values.front())) {
                e.writable = (*b & kCurrentWrite) != 0;
            }
        }
        const DataValue& type = reads.values[2 * i];
        if (!type.value || type.value->values.empty() || (type.status && isBad(*type.status))) continue;
        const auto* typeId = std::get_if<NodeId>(&type.value->values.front());
        if (!typeId) continue;
        if (typeId->ns == 0 && typeId->kind == NodeId::Kind::Numeric) {
            // Id 11 gives "Double" at once; an id beyond the table, such as 290, gets an empty
            // name and falls through to the lookup by node.
            if (std::string name = builtinTypeName(typeId->numeric); !name.empty()) {
                e.dataType = name;
                continue;
            }
        }
        std::string key = nodeIdText(*typeId);
        namedTypes[key].push_back(variables_[i]);
        typeNodes.emplace(key, *typeId);
    }
    // Other data types by their node's browse name.
    std::vector<std::string> keys;
    for (const auto& [key, node] : typeNodes) keys.push_back(key);
    // Only one attribute per node is asked here, so the whole limit applies: 1500 types at 1000
    // per Read take two calls.
    for (std::size_t at = 0; at < keys.size(); at += limits_.nodesPerRead) {
        std::size_t n = std::min(limits_.nodesPerRead, keys.size() - at);
        std::vector<ReadValueId> nodes;
        for (std::size_t i = at; i < at + n; ++i) nodes.push_back(ReadValueId{typeNodes[keys[i]], kAttributeBrowseName});
        std::vector<DataValue> values;
        if (Error err = client_.Read(nodes, 0, Timestamps::Neither, values)) {
            fail(err.wrap("OPC UA Read error"), true);
            return;
        }
        // A short answer leaves the types after it without a name and is not an error.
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

// Node classes are single bits, so 0 or a combination such as 3 ends up as "Unspecified".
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
    // The position is the id, so the order must not change; the empty first string makes id 0
    // nameless.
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
