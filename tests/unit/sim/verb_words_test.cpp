/*
 * Feeds tables of words to the simulator's word parsers and compares each result with an optional:
 * a value when the whole word is valid, nullopt otherwise. A partial reading is not accepted, so
 * 3x does not become 3.
 */
#include "sim/verb_words.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using sim::verb::integer;
using sim::verb::number;
using sim::verb::on_off;

TEST(VerbWords, Numbers) {
    struct Case {
        const char* word;
        unsigned max;
        std::optional<unsigned> want;
    };
    // The limit is inclusive: against 10, the word 10 passes and 11 fails. The last word is one
    // above the 32-bit unsigned maximum and must be refused, not wrapped to 0.
    const Case cases[] = {
        {"0", 10, 0u},          {"10", 10, 10u},       {"11", 10, std::nullopt}, {"0x1F", 0xff, 0x1Fu},
        {"0X1f", 0xff, 0x1Fu},  {"0x", 0xff, std::nullopt}, {"", 10, std::nullopt}, {"-1", 10, std::nullopt},
        {"+1", 10, std::nullopt}, {"0x-1", 10, std::nullopt}, {"3x", 10, std::nullopt}, {" 3", 10, std::nullopt},
        {"010", 10, 10u},  // leading zeros are decimal, never octal
        {"4294967296", std::numeric_limits<unsigned>::max(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(number(c.word, c.max), c.want) << '"' << c.word << '"';
}

TEST(VerbWords, SignedIntegers) {
    struct Case {
        const char* word;
        std::optional<long long> want;
    };
    // The minus goes before the prefix: -0x10 is -16, while 0x-5 is refused.
    const Case cases[] = {
        {"-101", -101}, {"17", 17},  {"0x1234567", 0x1234567}, {"-0x10", -16}, {"--1", std::nullopt},
        {"-", std::nullopt}, {"+5", std::nullopt}, {"0x-5", std::nullopt}, {"12a", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(integer(c.word), c.want) << '"' << c.word << '"';
}

TEST(VerbWords, OnOff) {
    EXPECT_EQ(on_off("on"), true);
    EXPECT_EQ(on_off("off"), false);
    EXPECT_EQ(on_off("ON"), std::nullopt);
    // The Args form wants exactly one word, so an empty list and a doubled on both give nullopt.
    const std::vector<std::string> one{"off"}, two{"on", "on"}, none;
    EXPECT_EQ(on_off(sim::verb::Args(one)), false);
    EXPECT_EQ(on_off(sim::verb::Args(two)), std::nullopt);
    EXPECT_EQ(on_off(sim::verb::Args(none)), std::nullopt);
    EXPECT_EQ(sim::verb::usage("bike-slow MS"), "error usage: bike-slow MS");
}

}  // namespace
