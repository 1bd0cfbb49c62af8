#include "child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

char const* const sorvak = blackbox::env_or("SORVAK_BIN", SORVAK_PATH);
constexpr std::string_view whitespace = " \t\n\v\f\r";

struct Case {
    std::string catches;
    std::string input;
    std::string output;
    std::vector<std::string> args = {};
    blackbox::Stdout to = blackbox::Stdout::captured;
};

TEST(Sorvak, InputToOutput)
{
    Case const cases[] = {
        {"no input, no output", "", ""},
        {"whitespace alone is no value", " \t\n\v\f\r ", ""},
        {"one space after every value, no line end", "1 2 3", "3 6 9 "},
        {"every whitespace kind separates and is skipped", "\v\f 1\t2\n3\r\n4\v5\f6  \n\n7 \t",
         "3 6 9 12 15 18 21 "},
        {"a line break ends nothing", "1\n2\n", "3 6 "},
        {"the last value counts without a line end", "8", "24 "},
        {"signs: minus kept, plus accepted and not printed", "-4 +5 -0 +0", "-12 15 0 0 "},
        {"leading zeros are decimal, not octal", "007 -010 0000", "21 -30 0 "},
        {"a value glued to letters counts, the letters stop", "7abc 5", "21 "},
        {"a sign ends a value and starts the next", "2024-12-08", "6072 -36 -24 "},
        {"a plus sign too", "2+2", "6 6 "},
        {"a decimal point stops after the integer part", "3.7 5", "9 "},
        {"a comma is no digit grouping", "1,000", "3 "},
        {"0x is not a hex prefix", "0x10", "0 "},
        {"the first bad token stops for good", "12 x 5", "36 "},
        {"punctuation alone stops", "; 1", ""},
        {"a lone sign stops", "1 - 2", "3 "},
        {"a doubled sign stops", "1 --2 3", "3 "},
        {"a sign then a space stops", "2 + 3", "6 "},
        {"a NUL byte stops", std::string("4 \0 5", 5), "12 "},
        {"a byte above 0x7f stops", "4 \xc3\xa9 5", "12 "},
        {"past INT_MAX stops, no output for it", "1 2147483648 2", "3 "},
        {"past INT_MIN stops", "-2147483649", ""},
        {"a huge number stops", "5 99999999999999999999999 6", "15 "},
        {"INT_MAX/3 is the largest that does not wrap", "715827882", "2147483646 "},
        {"one more wraps", "715827883", "-2147483647 "},
        {"2^30 wraps to -2^30", "1073741824", "-1073741824 "},
        {"INT_MAX wraps to 2^31 - 3", "2147483647", "2147483645 "},
        {"INT_MIN wraps to itself", "-2147483648", "-2147483648 "},
        {"INT_MIN/3 is the smallest that does not wrap", "-715827882", "-2147483646 "},
        {"one less wraps upwards", "-715827883", "2147483647 "},
        {"arguments are ignored", "1 -1", "3 -3 ", {"--help", "-n", "2"}},
        // Write errors are not examined.
        {"a closed output is no error", "1 2 3\n4", "", {}, blackbox::Stdout::closed},
        {"a full output is no error", "1 2 3\n4", "", {}, blackbox::Stdout::dev_full},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.catches + "\n input " + testing::PrintToString(c.input));
        blackbox::expect_outcome(blackbox::run({sorvak, c.args, {}, c.to}, c.input), c.output);
    }
}

// What the program should write for `input`, worked out from its rules alone:
// skip whitespace, take an optional sign and decimal digits, stop at the
// first token that has no digit or does not fit an int, and write each value
// times three, cut to 32 bits, followed by one space.
std::string tripled_by_rule(std::string_view input)
{
    std::string out;
    for (;;) {
        input.remove_prefix(std::min(input.find_first_not_of(whitespace), input.size()));
        // from_chars takes no plus sign; one before a minus starts no value.
        bool const plus = input.starts_with('+');
        std::int32_t value = 0;
        auto const [end, error] =
            std::from_chars(input.data() + (plus ? 1 : 0), input.data() + input.size(), value);
        if (error != std::errc() || (plus && input.substr(1).starts_with('-'))) {
            return out;
        }
        // Since C++20 the conversion takes the value modulo 2^32, as a wrap does.
        out += std::to_string(static_cast<std::int32_t>(std::int64_t{value} * 3)) + ' ';
        input.remove_prefix(static_cast<std::size_t>(end - input.data()));
    }
}

// Inputs that mostly read on for a while and then, sometimes, hit something that stops them.
std::string random_input(std::mt19937& gen)
{
    static constexpr std::array<char const*, 14> edges = {
        "2147483647", "-2147483648",   "2147483648",  "-2147483649", "715827882",
        "715827883",  "-715827882",    "-715827883",  "1073741824",  "-0",
        "+0",         "0000000000042", "99999999999", "+007"};
    static constexpr std::array<char const*, 9> junk = {"+", "-", "--1", "+-1", "x",
                                                        ".", ",", "0x",  "1e5"};

    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
    };
    std::string input;
    std::size_t const tokens = pick(25);
    for (std::size_t t = 0; t < tokens; ++t) {
        for (std::size_t gap = pick(4); gap > 0; --gap) {
            input += whitespace[pick(whitespace.size())];
        }
        std::size_t const kind = pick(100);
        if (kind < 70) {
            input +=
                std::to_string(std::uniform_int_distribution<std::int32_t>(-100000, 100000)(gen));
        } else if (kind < 85) {
            input += edges[pick(edges.size())];
        } else if (kind < 93) {
            input += std::to_string(static_cast<std::int32_t>(gen()));
        } else if (kind < 97) {
            input += junk[pick(junk.size())];
        } else {
            input += static_cast<char>(pick(256));
        }
    }
    return input;
}

// The rounds come in slices, each a test of its own, so that none runs long; every slice
// draws the same inputs from the start and runs its share. The first, about a second's worth,
// gates the package; the rest lean on the machine.
constexpr int random_slices = 8;

void agrees_with_the_rules(int slice)
{
    auto const key = static_cast<std::uint32_t>(
        std::strtoul(blackbox::env_or("SORVAK_RANDOM_KEY", "20261208"), nullptr, 10));
    // A sanitized child takes some fifty times longer to start.
    int const rounds = blackbox::built_with_address_sanitizer ? 320 : 3200;
    int const first = slice * rounds / random_slices;
    int const last = (slice + 1) * rounds / random_slices;
    std::mt19937 gen(key);
    for (int round = 0; round < first; ++round) {
        random_input(gen);
    }
    // A few children at a time, so that the machine's cores share the work.
    constexpr int side_by_side = 4;
    for (int round = first; round < last; round += side_by_side) {
        std::vector<std::string> inputs;
        std::vector<std::unique_ptr<blackbox::Session>> children;
        for (int i = round; i < std::min(round + side_by_side, last); ++i) {
            inputs.push_back(random_input(gen));
            children.push_back(std::make_unique<blackbox::Session>(blackbox::Launch{sorvak}));
            children.back()->send(inputs.back());
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
            auto const got = children[i]->finish();
            ASSERT_EQ(got.out, tripled_by_rule(inputs[i]))
                << "random input " << round + static_cast<int>(i) << " of SORVAK_RANDOM_KEY=" << key
                << ": " << testing::PrintToString(inputs[i]);
            ASSERT_EQ(got.exit_code, 0) << testing::PrintToString(inputs[i]);
            ASSERT_EQ(got.err, "") << testing::PrintToString(inputs[i]);
        }
    }
}

TEST(Sorvak, AgreesWithTheRulesOnRandomInput)
{
    agrees_with_the_rules(0);
}

class SorvakRandomRuntime : public testing::TestWithParam<int> {};
TEST_P(SorvakRandomRuntime, AgreesWithTheRulesOnRandomInput)
{
    agrees_with_the_rules(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Slice, SorvakRandomRuntime, testing::Range(1, random_slices));

// Each result is written before the next value is read: someone typing sees it at once.
TEST(SorvakRuntime, AnswersEachLineBeforeInputEnds)
{
    blackbox::Session child({sorvak});
    child.send("1 2\n");
    EXPECT_EQ(child.await_output(4, 10s), "3 6 ");
    child.send("-7 12");
    EXPECT_EQ(child.await_output(8, 10s), "3 6 -21 ");
    // "12" may be the start of a longer value, so nothing may come for it
    // yet: a pause in which a premature answer would show, not a deadline.
    EXPECT_EQ(child.await_output(9, 200ms), "3 6 -21 ");
    child.send("3 "); // the rest of a value split across two writes
    blackbox::expect_outcome(child.finish(), "3 6 -21 369 ");
}

// A bad token ends the run at once: the program does not wait for, or read, anything after it.
TEST(SorvakRuntime, StopsAtABadTokenWithInputStillOpen)
{
    blackbox::Session child({sorvak});
    child.send("4 x");
    ASSERT_TRUE(child.ended_within(10s)) << "still running with standard input open";
    blackbox::expect_outcome(child.finish(), "12 ");
    blackbox::expect_outcome(child.finish(), "12 "); // with no child left to wait for
}

// Like any filter, it dies of SIGPIPE when its reader goes away, not reading the rest of its input.
TEST(Sorvak, EndsWhenItsReaderGoesAway)
{
    auto const got = blackbox::run({.program = sorvak, .stdout_to = blackbox::Stdout::reader_gone},
                                   "5 ", 200000);
    EXPECT_EQ(got.signal, SIGPIPE);
}

// Memory does not grow with the input: neither a very long token nor many
// values move the child's peak resident size past noise. Each figure is
// taken while the child waits for more, its output for what came in hand.
TEST(SorvakRuntime, PeakMemoryDoesNotGrowWithInput)
{
    // Measured for each input here, and for two and eight times as much:
    // 3,200 KiB (Release) and 7,240 (asan) on Debian 12, 3,470 and 7,700 on
    // 13, within 200 KiB under load; kernels before 6.2 publish it up to
    // 256 KiB late. A sorvak that kept the half million values it read peaked
    // 2,100 KiB higher (3,500 under asan); one that read the token whole, 6,700.
    constexpr long noise_kib = 1024;
    // `body` written `times` over, then a space to end the last value.
    auto const measure = [](std::string_view body, std::size_t times, std::size_t out_size) {
        blackbox::Session child({sorvak});
        for (std::size_t i = 0; i < times; ++i) {
            child.send(body);
        }
        child.send(" ");
        EXPECT_EQ(child.await_output(out_size, 60s).size(), out_size)
            << "measured before the child had answered all of its input";
        long const peak_kib = child.peak_rss_kib();
        return std::pair{child.finish(), peak_kib};
    };

    auto const [tiny, tiny_kib] = measure("1 2 3", 1, 6);
    blackbox::expect_outcome(tiny, "3 6 9 ");

    auto const [long_token, long_token_kib] = measure(std::string(1 << 16, '0'), 64, 2); // 4 MiB
    blackbox::expect_outcome(long_token, "0 ");
    EXPECT_LE(long_token_kib, tiny_kib + noise_kib);

    std::string four_thousand;
    for (int i = 0; i < 4000; ++i) {
        four_thousand += "-123456\n";
    }
    auto const [many_values, many_values_kib] = measure(four_thousand, 125, 4000000);
    EXPECT_EQ(many_values.out.size(), 4000000U);
    EXPECT_EQ(many_values.out.substr(0, 16), "-370368 -370368 ");
    EXPECT_LE(many_values_kib, tiny_kib + noise_kib);
}

} // namespace
