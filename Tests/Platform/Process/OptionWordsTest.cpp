#include "Platform/Process/OptionWords.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A small command line of the usual shape: --name TEXT, --size 1..10, --flag; --name and --size required.
// Answers what it read, or the refusal's message.
std::string read(const std::vector<std::string>& arguments) {
    try {
        tovi::process::OptionWords<Refused> words(arguments);
        std::string read;
        while (const std::string* option = words.next()) {
            if (*option == "--name") {
                read += "name=" + words.value() + " ";
            } else if (*option == "--size") {
                read += "size=" + std::to_string(words.number(1, 10)) + " ";
            } else if (*option == "--flag") {
                read += "flag ";
            } else {
                words.unknown();
            }
        }
        words.require({"--name", "--size"});
        return read;
    } catch (const Refused& refused) {
        return refused.what();
    }
}

} // namespace

TEST(OptionWords, ReadsOptionsInAnyOrderAndRefusesEachFaultInItsOwnWords) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--size", "3", "--flag", "--name", "a b"}, "size=3 flag name=a b "},
        // A value that looks like an option is still the value, and does not count as given.
        {{"--name", "--size", "--size", "10"}, "name=--size size=10 "},
        {{"--name", "x", "--size", "1", "--name", "y"}, "--name is given twice"},
        {{"--flag", "--flag"}, "--flag is given twice"},
        {{"--size", "1", "--name"}, "--name needs a value"},
        {{"--name", "x", "--size", "11"}, "--size 11 is not a number from 1 to 10"},
        {{"--name", "x", "--size", "2x"}, "--size 2x is not a number from 1 to 10"},
        {{"--name", "x", "--size", ""}, "--size  is not a number from 1 to 10"},
        {{"--name", "x", "--size", "2", "--colour", "red"}, "unknown argument --colour"},
        {{"--flag", "--size", "2"}, "--name is missing"},
        {{}, "--name is missing"},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(read(arguments), expected) << ::testing::PrintToString(arguments);
    }
}
