// The address-space walk over an in-memory server: pages of a few
// references with continuation points, a node under two parents, depth and
// paths, the cap, failures half-way, and the variables' data types and
// writability. After every walk no continuation point is left open.
#include "protocols/opcua/browse_walk.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocols/opcua/encoding/node_id_text.h"

namespace tarnel::opcua {
namespace {

NodeId sid(const std::string& s, std::uint16_t ns = 1) {
    NodeId n;
    n.ns = ns;
    n.kind = NodeId::Kind::String;
    n.text = s;
    return n;
}

// Serves for objects, variables and data type nodes alike; fields that do not apply keep their
// defaults.
struct TreeNode {
    std::uint32_t nodeClass = 1;
    std::vector<std::string> children;  // by node id text
    NodeId dataType;                    // variables
    std::uint8_t userAccess = 1;        // variables
    std::string browseName;             // data type nodes' name
};

// A server with `page` references per answer and a count of the
// continuation points it holds. Calls fail once `failAfter` calls were
// made (never when 0).
class TreeClient : public Client {
public:
    std::map<std::string, TreeNode> nodes;
    std::size_t page = 2;
    int failAfter = 0;
    int calls = 0;
    std::set<std::string> open;  // continuation points the server holds
    std::vector<std::size_t> browseSizes;

    Error Connect() override { return {}; }
    ConnState State() const override { return ConnState::Connected; }
    Error Close() override { return {}; }
    Error Write(const std::vector<WriteValue>&, std::vector<StatusCode>&) override { return {}; }

    // An unknown node spoils just its own result: the call still succeeds and the answers stay in
    // request order, one per id. An attribute other than the three handled gives an empty
    // DataValue with no status set.
    Error Read(const std::vector<ReadValueId>& ids, double, Timestamps, std::vector<DataValue>& out) override {
        if (Error err = call()) return err;
        out.clear();
        for (const auto& id : ids) {
            DataValue dv;
            auto it = nodes.find(nodeIdText(id.node));
            if (it == nodes.end()) {
                dv.status = 0x80340000u;
            } else if (id.attribute == 14) {
                dv.value = Variant{BuiltinType::NodeId, false, {it->second.dataType}, {}, false};
            } else if (id.attribute == 18) {
                dv.value = Variant{BuiltinType::Byte, false, {it->second.userAccess}, {}, false};
            } else if (id.attribute == 3) {
                dv.value = Variant{BuiltinType::QualifiedName, false, {QualifiedName{0, UaString{it->second.browseName}}}, {}, false};
            }
            out.push_back(std::move(dv));
        }
        return {};
    }

    Error Browse(const std::vector<msg::BrowseDescription>& list, std::uint32_t, std::vector<msg::BrowseResult>& out) override {
        if (Error err = call()) return err;
        browseSizes.push_back(list.size());
        out.clear();
        for (const auto& d : list) out.push_back(pageOf(nodeIdText(d.nodeId), 0));
        return {};
    }

    Error BrowseNext(bool release, const std::vector<ByteString>& points, std::vector<msg::BrowseResult>& out) override {
        // Releases are not counted and cannot fail, so once failAfter is reached the walk can
        // still hand back its points, and a test can demand that `open` ends up empty.
        if (!release) {
            if (Error err = call()) return err;
        }
        out.clear();
        for (const auto& p : points) {
            std::string key = p.value.value_or("");
            bool held = open.erase(key) > 0;
            if (release) continue;
            if (!held) {
                msg::BrowseResult r;
                r.statusCode = 0x804A0000u;  // BadContinuationPointInvalid
                out.push_back(r);
                continue;
            }
            // The key is node id, bar, offset, so the ids in the tree must hold no bar themselves.
            // "ns=1;s=Line1|2" resumes at child 2 and yields Shared, the last of three, which
            // opens no further point.
            auto bar = key.find('|');
            out.push_back(pageOf(key.substr(0, bar), std::stoul(key.substr(bar + 1))));
        }
        return {};
    }

private:
    Error call() {
        ++calls;
        // The failure persists: failAfter = 2 lets calls 1 and 2 through and fails the third and
        // those that follow.
        if (failAfter != 0 && calls > failAfter) return Error::failure("read tcp 127.0.0.1:4840: EOF");
        return {};
    }

    // Answers children [from, from + page) of the node and, if some are left, opens a point that
    // carries the next offset. Big's seven children come as 0-1, 2-3, 4-5 and 6, with points
    // ending in |2, |4 and |6.
    msg::BrowseResult pageOf(const std::string& id, std::size_t from) {
        msg::BrowseResult r;
        auto it = nodes.find(id);
        if (it == nodes.end()) {
            r.statusCode = 0x80340000u;  // BadNodeIdUnknown
            return r;
        }
        const auto& children = it->second.children;
        std::size_t to = std::min(children.size(), from + page);
        for (std::size_t i = from; i < to; ++i) {
            msg::ReferenceDescription ref;
            NodeId child;
            EXPECT_FALSE(parseNodeId(children[i], child));
            ref.nodeId.node = child;
            ref.browseName = QualifiedName{child.ns, UaString{child.kind == NodeId::Kind::String ? child.text : children[i]}};
            ref.displayName.text = ref.browseName.name.value;
            // operator[] adds a default Object for a child without an entry of its own. std::map
            // keeps references valid on insertion, so `children` survives that.
            ref.nodeClass = nodes[children[i]].nodeClass;
            r.references.push_back(ref);
        }
        if (to < children.size()) {
            std::string point = id + "|" + std::to_string(to);
            open.insert(point);
            r.continuationPoint = ByteString{point};
        }
        return r;
    }
};

// Objects: Line1 (Temp, Mode, Shared), Line2 (Shared, Big with 7 variables).
void plant(TreeClient& c) {
    auto variable = [&](const std::string& id, NodeId type, std::uint8_t access) {
        TreeNode n;
        n.nodeClass = 2;
        n.dataType = type;
        n.userAccess = access;
        c.nodes[id] = n;
    };
    c.nodes["i=85"].children = {"ns=1;s=Line1", "ns=1;s=Line2"};
    c.nodes["ns=1;s=Line1"].children = {"ns=1;s=Temp", "ns=1;s=Mode", "ns=1;s=Shared"};
    c.nodes["ns=1;s=Line2"].children = {"ns=1;s=Shared", "ns=1;s=Big"};
    variable("ns=1;s=Temp", NodeId::numericId(11), 3);   // Double, writable
    variable("ns=1;s=Mode", NodeId::numericId(290), 1);  // Duration, read only
    // Recipe is no built-in type, so its name has to come from a Read of the type node's browse
    // name. Duration needs the same, hence the two type nodes below.
    variable("ns=1;s=Shared", sid("Recipe", 2), 3);
    c.nodes["i=290"].browseName = "Duration";
    c.nodes["ns=2;s=Recipe"].browseName = "RecipeType";
    for (int i = 0; i < 7; ++i) {
        std::string id = "ns=1;s=Big" + std::to_string(i);
        c.nodes["ns=1;s=Big"].children.push_back(id);
        variable(id, NodeId::numericId(6), 1);
    }
}

std::vector<std::string> ids(const BrowseAnswer& a) {
    std::vector<std::string> out;
    for (const auto& e : a.references) out.push_back(e.nodeId);
    return out;
}

TEST(BrowseWalk, ListsEachNodeOnceInServerOrderWithPathsAndTypes) {
    TreeClient c;
    plant(c);
    WalkResult r = walkAddressSpace(c, NodeId::numericId(85), BrowseQuery{"i=85", 3, 100}, BrowseLimits{});
    ASSERT_FALSE(r.answer.err) << r.answer.err.text();
    EXPECT_FALSE(r.answer.truncated);
    // The order is breadth first: both lines, the children of Line1, those of Line2, then Big's.
    // Shared hangs under both lines but is listed where it is first met, so 2 + 3 + 1 + 7 gives 13
    // entries.
    std::vector<std::string> want = {"ns=1;s=Line1", "ns=1;s=Line2", "ns=1;s=Temp", "ns=1;s=Mode", "ns=1;s=Shared",
                                     "ns=1;s=Big"};
    for (int i = 0; i < 7; ++i) want.push_back("ns=1;s=Big" + std::to_string(i));
    EXPECT_EQ(ids(r.answer), want);
    const auto& e = r.answer.references;
    EXPECT_EQ(e[0].path, "1:Line1");
    EXPECT_EQ(e[4].path, "1:Line1/1:Shared");  // first reached under Line1
    EXPECT_EQ(e[6].path, "1:Line2/1:Big/1:Big0");
    EXPECT_EQ(e[0].nodeClass, "Object");
    EXPECT_FALSE(e[0].dataType);
    EXPECT_EQ(e[2].dataType, std::optional<std::string>("Double"));
    EXPECT_EQ(e[2].writable, std::optional<bool>(true));
    EXPECT_EQ(e[3].dataType, std::optional<std::string>("Duration"));
    EXPECT_EQ(e[3].writable, std::optional<bool>(false));
    EXPECT_EQ(e[4].dataType, std::optional<std::string>("RecipeType"));
    EXPECT_EQ(e[6].dataType, std::optional<std::string>("Int32"));
    EXPECT_TRUE(c.open.empty());

    // Depth 1: the children only, without paths.
    WalkResult one = walkAddressSpace(c, sid("Line1"), BrowseQuery{"ns=1;s=Line1", 1, 100}, BrowseLimits{});
    EXPECT_EQ(ids(one.answer), (std::vector<std::string>{"ns=1;s=Temp", "ns=1;s=Mode", "ns=1;s=Shared"}));
    EXPECT_EQ(one.answer.references[0].path, "");
}

// The first limit is nodes per Browse, the second nodes per Read. Big itself takes one request,
// then its children follow in batches. The BrowseNext calls that page through Big add no sizes.
TEST(BrowseWalk, BrowseRequestsKeepWithinTheLimit) {
    TreeClient c;
    plant(c);
    (void)walkAddressSpace(c, sid("Big"), BrowseQuery{"ns=1;s=Big", 2, 100}, BrowseLimits{3, 1000});
    // The 7 children of Big are browsed 3, 3 and 1 at a time.
    EXPECT_EQ(c.browseSizes, (std::vector<std::size_t>{1, 3, 3, 1}));
    EXPECT_TRUE(c.open.empty());
}

TEST(BrowseWalk, CapsAndFailuresLeaveNoContinuationPointOpen) {
    struct Case {
        const char* what;
        std::size_t cap;
        // Picks the call that fails, counted along this walk: 1 Browse of i=85, 2 Browse of both
        // lines, 3 BrowseNext for Line1, 4 Browse of the third level, 5 to 7 BrowseNext for Big, 8
        // Read of types and access, 9 Read of type names. So failAfter 7 breaks call 8. Batching
        // the calls differently shifts these numbers.
        int failAfter;
        bool truncated;
        bool failed;
        // A failed walk lists nothing, even if entries were gathered before the failure. A cap
        // keeps what was found: 4 gives both lines, Temp and Mode.
        std::size_t listed;
    } cases[] = {
        {"cap inside a page", 4, 0, true, false, 4},
        {"cap at a page's end", 2, 0, true, false, 2},
        {"cap equal to the whole", 13, 0, false, false, 13},
        {"failure in BrowseNext", 100, 2, false, true, 0},
        {"failure in a later Browse", 100, 3, false, true, 0},
        {"failure in the Read of types", 100, 7, false, true, 0},
        {"failure in the Read of type names", 100, 8, false, true, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TreeClient c;
        plant(c);
        c.failAfter = k.failAfter;
        WalkResult r = walkAddressSpace(c, NodeId::numericId(85), BrowseQuery{"i=85", 3, k.cap}, BrowseLimits{});
        // Truncated means that something was left out, not that the cap was reached: cap 2 stops
        // after both lines with more below, while cap 13 holds the entire tree.
        EXPECT_EQ(r.answer.truncated, k.truncated);
        EXPECT_EQ(static_cast<bool>(r.answer.err), k.failed) << r.answer.err.text();
        EXPECT_EQ(r.callFailed, k.failed);
        EXPECT_EQ(r.answer.references.size(), k.listed);
        // With cap 4 the list is full while the point for Line1's third child is still held, and a
        // failed BrowseNext leaves that point held too; the walk has to release it in both cases.
        EXPECT_TRUE(c.open.empty()) << c.open.size() << " continuation points left open";
    }
}

TEST(BrowseWalk, VariablesDescribedAlikeWhateverTheReadLimit) {
    TreeClient c;
    plant(c);
    const auto described = [&](std::size_t nodesPerRead) {
        WalkResult r = walkAddressSpace(c, NodeId::numericId(85), BrowseQuery{"i=85", 3, 100},
                                        BrowseLimits{100, nodesPerRead});
        EXPECT_FALSE(r.answer.err) << r.answer.err.text();
        std::vector<std::string> out;
        for (const BrowseEntry& e : r.answer.references)
            out.push_back(e.nodeId + " " + e.dataType.value_or("-") + " " +
                          (e.writable ? (*e.writable ? "rw" : "ro") : "-"));
        return out;
    };
    // The tree has 10 variables, so their 20 attributes fit a single Read here, whereas a limit of
    // 2 takes ten. A result matched to the wrong variable at a batch border would show up as a
    // difference.
    const std::vector<std::string> whole = described(1000);
    // Two attributes a variable: 1, 2 and 3 variables a Read.
    for (std::size_t limit : {2u, 4u, 6u}) EXPECT_EQ(described(limit), whole) << limit;
    EXPECT_TRUE(c.open.empty());
}

TEST(BrowseWalk, UnknownStartNodeAnswersItsStatusText) {
    TreeClient c;
    plant(c);
    // Browse itself succeeds and the bad status sits in its one result. The walk turns it into the
    // error text but leaves callFailed false, which sets it apart from a failed call.
    WalkResult r = walkAddressSpace(c, sid("Nope"), BrowseQuery{"ns=1;s=Nope", 2, 100}, BrowseLimits{});
    EXPECT_EQ(r.answer.err.text(),
              "The node id refers to a node that does not exist in the server address space. StatusBadNodeIdUnknown "
              "(0x80340000)");
    EXPECT_FALSE(r.callFailed);
}

TEST(BrowseWalk, NamesOfClassesAndBuiltinTypes) {
    EXPECT_EQ(nodeClassName(1), "Object");
    EXPECT_EQ(nodeClassName(64), "DataType");
    EXPECT_EQ(nodeClassName(3), "Unspecified");
    EXPECT_EQ(builtinTypeName(1), "Boolean");
    EXPECT_EQ(builtinTypeName(25), "DiagnosticInfo");
    // Built-in type ids run from 1 to 25; 0 and 290 lie outside and get no name, so for Duration
    // the walk has to ask the server.
    EXPECT_EQ(builtinTypeName(0), "");
    EXPECT_EQ(builtinTypeName(290), "");
}

}  // namespace
}  // namespace tarnel::opcua
