// decode_payload_c on arbitrary bytes. For every payload that decodes: the
// document fits the room made for it from the checked bytes, equals the one
// written from parsed messages, data sets render the
// same streamed or built, and the decoded metrics encode again into a
// payload with the same names, aliases and datatypes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "brevmark.h"
#include "core/session/decode.h"
#include "message_documents.h"
#include "json_writer.h"
#include "payload_messages.h"

namespace {

using brevmark::sparkplug_b::Payload;

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

bool same_identity(const Payload& a, const Payload& b) {
    if (a.metrics_size() != b.metrics_size()) return false;
    for (int i = 0; i < a.metrics_size(); ++i) {
        const auto& x = a.metrics(i);
        const auto& y = b.metrics(i);
        if (x.has_name() != y.has_name() || x.name() != y.name()) return false;
        if (x.has_alias() != y.has_alias() || x.alias() != y.alias()) return false;
        if (x.has_datatype() != y.has_datatype() || x.datatype() != y.datatype()) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    char* json = decode_payload_c(data, size);
    Payload first;
    bool parsed = brevmark::sparkplug_b::parse_payload(data, size, first).empty();
    require(parsed == (json != nullptr), "decode and parse agree");
    if (json == nullptr) return 0;

    auto text = brevmark::decode_payload_text(data, size);
    require(text.ok() && text.value.size + 1 <= text.value.bound, "the document fits its room");
    require(std::string_view(text.value.text.get(), text.value.size) == json, "one document");

    std::string from_messages;
    brevmark::write_decoded_payload(from_messages, first);
    require(from_messages == json, "documents from bytes and from messages agree");

    for (const auto& metric : first.metrics()) {
        if (!metric.has_dataset_value()) continue;
        std::string streamed, built;
        brevmark::write_dataset_json(streamed, metric.dataset_value());
        brevmark::write_json_value(built, brevmark::dataset_to_json(metric.dataset_value()));
        require(streamed == built, "data set renderings agree");
    }

    // The document is {"timestamp":..,"seq":..,"metrics":[...]}: the first
    // "metrics" key is the document's own.
    std::string_view doc(json);
    std::size_t at = doc.find("\"metrics\":");
    require(at != std::string_view::npos && doc.back() == '}', "document shape");
    std::string metrics(doc.substr(at + 10, doc.size() - at - 11));
    free_json_string(json);

    std::size_t len = 0;
    std::uint8_t* again = encode_payload_c(first.timestamp(), first.seq(), metrics.c_str(), &len);
    require(again != nullptr, "decoded metrics encode");
    Payload second;
    require(brevmark::sparkplug_b::parse_payload(again, len, second).empty(), "re-encoded payload parses");
    free_payload_bytes(again, len);
    require(same_identity(first, second), "names, aliases and datatypes survive");
    return 0;
}
