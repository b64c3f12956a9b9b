#pragma once

#include "Platform/Process/Decimal.hpp"

#include <cstdint>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace tovi::process {

// Reads a command line of "--option [value]" words in order, refusing the same faults with the same words
// in every program: "<option> needs a value", "<option> is given twice", "<option> <text> is not a number
// from L to H", "unknown argument <word>" and "<option> is missing". `Error` is the program's own exception,
// made from the finished message.
//
//     OptionWords<ArgumentError> words(arguments);
//     while (const std::string* option = words.next()) {
//         if (*option == "--width") { width = words.number(1, 16384); } else { words.unknown(); }
//     }
template <typename Error>
class OptionWords {
public:
    explicit OptionWords(std::span<const std::string> words) : words_(words) {}

    // The next option, or null after the last word. An option given before is refused.
    const std::string* next() {
        if (at_ < words_.size() && started_) {
            ++at_;
        }
        started_ = true;
        if (at_ >= words_.size()) {
            return nullptr;
        }
        const std::string& option = words_[at_];
        if (!seen_.insert(option).second) {
            throw Error(option + " is given twice");
        }
        option_ = &option;
        return option_;
    }

    // The word after the current option, taken as its value.
    const std::string& value() {
        if (at_ + 1 >= words_.size()) {
            throw Error(*option_ + " needs a value");
        }
        return words_[++at_];
    }

    // The current option's value as a decimal from `low` to `high`.
    std::int64_t number(std::int64_t low, std::int64_t high) {
        const std::string& text = value();
        const auto parsed = parseDecimal<std::int64_t>(text);
        if (!parsed || *parsed < low || *parsed > high) {
            throw Error(*option_ + " " + text + " is not a number from " + std::to_string(low) + " to " +
                        std::to_string(high));
        }
        return *parsed;
    }

    [[noreturn]] void unknown() const { throw Error("unknown argument " + *option_); }

    bool given(std::string_view option) const { return seen_.contains(std::string(option)); }

    // Refuses the first of `options` that was not given.
    void require(std::initializer_list<std::string_view> options) const {
        for (const auto option : options) {
            if (!given(option)) {
                throw Error(std::string(option) + " is missing");
            }
        }
    }

private:
    std::span<const std::string> words_;
    std::size_t at_ = 0;
    bool started_ = false;
    const std::string* option_ = nullptr;
    std::set<std::string> seen_;
};

} // namespace tovi::process
