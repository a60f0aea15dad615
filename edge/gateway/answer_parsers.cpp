/*
 * Turns the gateway's HTTP status and JSON body into the outcomes of connect, read and write
 * calls. A status other than 200 goes to statusError, which takes its text from the body when it
 * can; a 200 body is parsed and its shape checked. Read and write answers go through ResultList,
 * which demands as many results as were requested, since items are filled by position. An error
 * reported for one entry stays with that item, whereas a malformed entry empties the items and
 * refuses the whole answer.
 */
#include "edge/gateway/answer_parsers.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <string_view>

namespace tarnel::edge {
namespace {

namespace json = boost::json;

// An answer can arrive with status 200 and still be unusable; the outcome then pairs
// CallStatus::refused with that 200.
CallError refusedShape(int httpStatus, std::string text) {
    return CallError{CallStatus::refused, httpStatus, std::move(text)};
}

// The "error" member when it is a non-empty string, else empty.
std::string_view errorMember(const json::object& object) {
    const auto* error = object.if_contains("error");
    if (error == nullptr || !error->is_string()) return {};
    // The view points into the parsed tree, so callers have to copy the text before the tree is
    // destroyed.
    return error->get_string();
}

// The "results" array of a 200 answer with count entries, or the refusal.
const json::array* resultsOf(const json::value& answer, std::size_t count, const char* itemName,
                             CallError& error) {
    // An answer that is not an object, one without "results" and one where it is not an array all
    // end in the same refusal below.
    const auto* object = answer.if_object();
    const auto* results = object != nullptr ? object->if_contains("results") : nullptr;
    if (results == nullptr || !results->is_array()) {
        error = refusedShape(200, "the gateway's answer has no results list");
        return nullptr;
    }
    const auto& list = results->get_array();
    // A shorter or longer list could not be matched to the requested items by index, so it is
    // refused outright.
    if (list.size() != count) {
        error = refusedShape(200, "the gateway answered " + std::to_string(list.size()) + " results for " +
                                      std::to_string(count) + " " + itemName);
        return nullptr;
    }
    return &list;
}

bool parseBody(const std::string& body, json::storage_ptr storage, json::value& out, CallError& error) {
    boost::system::error_code ec;
    out = json::parse(body, ec, std::move(storage));
    if (ec) {
        // Status 200 can be written in directly because both callers turn other statuses away
        // before parsing.
        error = refusedShape(200, "the gateway's answer is not JSON: " + ec.message());
        return false;
    }
    return true;
}

}  // namespace

namespace {

// The "results" list of a /read or /write answer with one entry per item.
// The parsed tree lives in one arena, freed at once with this object.
class ResultList {
public:
    ResultList(int httpStatus, const std::string& body, std::size_t count, const char* itemName, CallError& error)
        : arena_(body.size() * 2 + 1024) {
        if (httpStatus != 200) {
            error = statusError(httpStatus, body, true);
            return;
        }
        // If either step fails, it has filled error and list_ stays null, so callers need only
        // test list().
        if (parseBody(body, json::storage_ptr(&arena_), answer_, error))
            list_ = resultsOf(answer_, count, itemName, error);
    }
    // Null when the answer was refused.
    const json::array* list() const { return list_; }

private:
    json::monotonic_resource arena_;
    json::value answer_;
    // Points into answer_, so the list must not be used after this object is gone.
    const json::array* list_ = nullptr;
};

}  // namespace

// The text is the body's "error" string, or "HTTP 502" and the like when the body is not JSON or
// has no such string; a parse failure here is not an error of its own. A 404 becomes unknownId
// only if the caller asks for it.
CallError statusError(int httpStatus, const std::string& body, bool unknownIdOn404) {
    CallError error{httpStatus == 404 && unknownIdOn404 ? CallStatus::unknownId : CallStatus::refused, httpStatus,
                    {}};
    boost::system::error_code ec;
    const auto answer = json::parse(body, ec);
    if (!ec && answer.is_object()) error.text = std::string(errorMember(answer.get_object()));
    if (error.text.empty()) error.text = "HTTP " + std::to_string(httpStatus);
    return error;
}

ConnectOutcome parseConnectAnswer(int httpStatus, const std::string& body) {
    ConnectOutcome outcome;
    if (httpStatus != 200) {
        // Connecting is what yields an id and none has been sent yet, so a 404 here counts as an
        // ordinary refusal.
        outcome.error = statusError(httpStatus, body, false);
        return outcome;
    }
    json::value answer;
    if (!parseBody(body, {}, answer, outcome.error)) return outcome;
    const auto* object = answer.if_object();
    const auto* id = object != nullptr ? object->if_contains("connection_id") : nullptr;
    // An empty id is treated like a missing one.
    if (id == nullptr || !id->is_string() || id->get_string().empty()) {
        outcome.error = refusedShape(200, "the gateway's answer has no connection_id");
        return outcome;
    }
    // httpStatus is filled in on success too, although it sits in the error member.
    outcome.error.httpStatus = 200;
    outcome.connectionId = std::string(id->get_string());
    return outcome;
}

ReadOutcome parseReadAnswer(int httpStatus, const std::string& body, std::size_t addressCount) {
    ReadOutcome outcome;
    // Each reading is copied out of the parsed tree, which for numbers and
    // booleans is a plain copy.
    const ResultList answer(httpStatus, body, addressCount, "addresses", outcome.error);
    const json::array* results = answer.list();
    // The ResultList constructor has already written the reason into outcome.error.
    if (results == nullptr) return outcome;

    outcome.items.resize(results->size());
    for (std::size_t i = 0; i < results->size(); ++i) {
        const auto* entry = (*results)[i].if_object();
        if (entry == nullptr) {
            // Items filled by earlier rounds are dropped, so a refused answer never carries
            // partial results.
            outcome.items.clear();
            outcome.error = refusedShape(200, "results[" + std::to_string(i) + "] is not an object");
            return outcome;
        }
        ReadItem& item = outcome.items[i];
        // A non-empty error wins even if the entry also holds a value. An empty error string
        // counts as none, so the entry must then supply a reading.
        if (const auto error = errorMember(*entry); !error.empty()) {
            item.error.assign(error.data(), error.size());
            continue;
        }
        const auto* datatype = entry->if_contains("datatype");
        const auto* value = entry->if_contains("value");
        // value only has to be present, so a JSON null passes; datatype must be a string.
        if (value == nullptr || datatype == nullptr || !datatype->is_string()) {
            outcome.items.clear();
            outcome.error = refusedShape(200, "results[" + std::to_string(i) + "] has neither a reading nor an error");
            return outcome;
        }
        item.value = *value;
        const auto& name = datatype->get_string();
        // The characters are assigned to the item because the parsed tree ends with answer when
        // this function returns.
        item.datatype.assign(name.data(), name.size());
    }
    outcome.error.httpStatus = 200;
    return outcome;
}

WriteOutcome parseWriteAnswer(int httpStatus, const std::string& body, std::size_t writeCount) {
    WriteOutcome outcome;
    const ResultList answer(httpStatus, body, writeCount, "writes", outcome.error);
    const json::array* results = answer.list();
    if (results == nullptr) return outcome;

    outcome.items.resize(results->size());
    for (std::size_t i = 0; i < results->size(); ++i) {
        const auto* entry = (*results)[i].if_object();
        const auto* status = entry != nullptr ? entry->if_contains("status") : nullptr;
        // A non-null status also proves that entry is an object, which the dereference further
        // down relies on.
        if (status == nullptr || !status->is_string()) {
            outcome.items.clear();
            outcome.error = refusedShape(200, "results[" + std::to_string(i) + "] has no status");
            return outcome;
        }
        // A successful write leaves its slot as resize created it; other statuses store a text
        // there.
        if (status->get_string() == "success") continue;
        const auto error = errorMember(*entry);
        // Without an error text the status itself is reported, so "failed" becomes "status
        // failed".
        outcome.items[i] = error.empty() ? "status " + std::string(status->get_string()) : std::string(error);
    }
    outcome.error.httpStatus = 200;
    return outcome;
}

}  // namespace tarnel::edge
