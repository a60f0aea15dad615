// The value of an operation or the text of its failure. Errors cross module
// boundaries as values, never as exceptions.
#pragma once

#include <string>
#include <utility>

namespace brevmark {

template <class T>
struct Result {
    T value{};
    std::string error;  // empty on success

    bool ok() const { return error.empty(); }

    static Result success(T v) { return Result{std::move(v), {}}; }
    static Result failure(std::string text) { return Result{T{}, std::move(text)}; }
};

}  // namespace brevmark
