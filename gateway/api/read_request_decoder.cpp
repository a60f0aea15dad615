// The /read body decoded as it is parsed, with no tree in between: a batch
// of thousands of addresses goes straight into the request's list. The
// rules are those of every request record (json_reader.h): the first JSON
// value of the body, keys matched exactly and then without regard to case,
// unknown keys skipped, null leaving a field as it is, a value of the wrong
// kind failing the decode.
#include <boost/json/basic_parser_impl.hpp>

#include "api/json_reader.h"
#include "api/json_text.h"

namespace tarnel {
namespace {

// basic_parser handler filling a ReadReq. Containers are counted by depth:
// the root object is depth 1, the addresses list depth 2; everything deeper
// (and every member not wanted) is only stepped over.
class ReadRequestBuilder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    ReadReq* out = nullptr;
    Error error;  // the first value of the wrong kind

    void clear(ReadReq& req) {
        out = &req;
        error = Error{};
        depth_ = 0;
        target_ = Target::None;
        inList_ = false;
        listed_ = 0;
        raw_.clear();
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code&) {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        value(Kind::Object, {});
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        --depth_;
        return true;
    }
    bool on_array_begin(boost::system::error_code&) {
        value(Kind::Array, {});
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        if (--depth_ == 1) inList_ = false;
        return true;
    }

    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        raw_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (depth_ == 1) {
            std::string key;
            json::appendSanitised(key, whole(s));
            target_ = match(key);
        }
        raw_.clear();
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        raw_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        value(Kind::String, whole(s));
        raw_.clear();
        return true;
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return scalar(Kind::Other); }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return scalar(Kind::Other); }
    bool on_double(double, boost::json::string_view, boost::system::error_code&) { return scalar(Kind::Other); }
    bool on_bool(bool, boost::system::error_code&) { return scalar(Kind::Other); }
    bool on_null(boost::system::error_code&) { return scalar(Kind::Null); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

    // A top level that was neither an object nor null.
    bool rootNotObject = false;

private:
    enum class Kind { Null, String, Array, Object, Other };
    enum class Target { None, ConnectionID, Address, Addresses };

    static Target match(std::string_view key) {
        static constexpr std::pair<std::string_view, Target> kFields[] = {
            {"connection_id", Target::ConnectionID}, {"address", Target::Address}, {"addresses", Target::Addresses}};
        for (auto [name, t] : kFields)
            if (key == name) return t;
        for (auto [name, t] : kFields)
            if (json::equalFold(key, name)) return t;
        return Target::None;
    }

    bool scalar(Kind k) {
        value(k, {});
        return true;
    }

    // A value at the current depth: the top level, a member of the root
    // object, an item of the addresses list, or something to step over.
    void value(Kind k, std::string_view text) {
        if (depth_ == 0) {
            if (k != Kind::Null && k != Kind::Object) rootNotObject = true;
            return;
        }
        if (depth_ == 1) {
            member(k, text);
            return;
        }
        if (depth_ == 2 && inList_) {
            std::string& item = out->Addresses.emplace_back();
            if (k == Kind::String) json::appendSanitised(item, text);
            else if (!out->BadAddress.found) out->BadAddress = BadItem{true, listed_};
            ++listed_;
        }
    }

    void member(Kind k, std::string_view text) {
        const Target t = target_;
        target_ = Target::None;
        if (t == Target::None || k == Kind::Null) return;
        if (t == Target::Addresses) {
            out->HasAddresses = true;
            if (k != Kind::Array) return fail("json: cannot unmarshal non-array into field addresses");
            out->Addresses.clear();
            inList_ = true;
            listed_ = 0;
            return;
        }
        std::string& field = t == Target::ConnectionID ? out->ConnectionID : out->Address;
        if (t == Target::Address) out->HasAddress = true;
        if (k != Kind::String)
            return fail(t == Target::ConnectionID ? "json: cannot unmarshal non-string into field connection_id"
                                                  : "json: cannot unmarshal non-string into field address");
        field.clear();
        json::appendSanitised(field, text);
    }

    void fail(const char* text) {
        if (!error) error = Error::failure(text);
    }

    // The complete text of a string or key whose last part is s.
    std::string_view whole(boost::json::string_view s) {
        if (raw_.empty()) return {s.data(), s.size()};
        raw_.append(s.data(), s.size());
        return raw_;
    }

    std::size_t depth_ = 0;
    Target target_ = Target::None;
    bool inList_ = false;
    std::size_t listed_ = 0;  // items of the list seen so far
    std::string raw_;
};

}  // namespace

Error decodeReadReq(std::string_view body, ReadReq& out) {
    std::string mended;
    if (json::replaceLoneSurrogates(body, mended)) body = mended;
    thread_local boost::json::basic_parser<ReadRequestBuilder> parser([] {
        boost::json::parse_options opt;
        opt.max_depth = json::kMaxDepth;
        opt.allow_invalid_utf8 = true;  // replaced with U+FFFD as the values are taken
        return opt;
    }());
    parser.reset();
    parser.handler().clear(out);
    parser.handler().rootNotObject = false;
    boost::system::error_code ec;
    // more=true: stop after the first complete value and ignore what follows.
    parser.write_some(true, body.data(), body.size(), ec);
    if (ec) return Error::failure(ec.message());
    if (!parser.done()) return Error::failure("unexpected end of JSON input");
    if (parser.handler().rootNotObject) return Error::failure("json: cannot unmarshal non-object into record");
    return parser.handler().error;
}

}  // namespace tarnel
