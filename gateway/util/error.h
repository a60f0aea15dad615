// Error values that cross module boundaries. An Error is empty on success and
// otherwise carries the human-readable text that callers pass on unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tarnel {

class Error {
public:
    Error() = default;  // success

    // A failure with the given text (the text may itself be empty).
    static Error failure(std::string text) {
        Error e;
        e.failed_ = true;
        e.text_ = std::move(text);
        return e;
    }

    // True when this value holds a failure: `if (err) return err;`.
    explicit operator bool() const noexcept { return failed_; }
    bool ok() const noexcept { return !failed_; }
    const std::string& text() const noexcept { return text_; }

    // "prefix: text", the way every layer wraps an error it passes on.
    Error wrap(std::string_view prefix) const {
        if (!failed_) return *this;
        std::string t;
        t.reserve(prefix.size() + 2 + text_.size());
        t.append(prefix).append(": ").append(text_);
        return failure(std::move(t));
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    bool failed_ = false;
    std::string text_;
};

}  // namespace tarnel
