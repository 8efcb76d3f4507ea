/*
 * Checks how TRY passes values and errors through functions that return Result or Status. Small
 * digit-parsing steps are stacked two and three calls deep and write to a shared Trace as they
 * run, so a test can compare the error that arrives at the top and also the exact steps taken
 * before it. Further tests cover move-only values, several TRYs in one expression, released errors
 * and the names of the codes.
 */
#include "util/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace lumaret {
namespace {

// Records which steps ran, so a test sees where propagation stopped.
struct Trace {
    std::vector<std::string> steps;
};

// The step is recorded before the check, so a failing character still leaves its entry: 'x' gives
// "parse x" and then the error.
Result<int> parse_digit(Trace& trace, char c) {
    trace.steps.push_back(std::string("parse ") + c);
    if (c < '0' || c > '9') {
        return make_error(ErrorCode::InvalidData, std::string("not a digit: ") + c);
    }
    return c - '0';
}

Status check_even(Trace& trace, int n) {
    trace.steps.push_back("check " + std::to_string(n));
    if (n % 2 != 0) {
        // This code differs from the InvalidData of parse_digit, so a caller can tell from the
        // code alone which step failed.
        return make_error(ErrorCode::NotFound, "odd");
    }
    return ok_status();
}

// First level: a Result and a Status inside a function returning Result<int>.
Result<int> even_digit(Trace& trace, char c) {
    int n = TRY(parse_digit(trace, c));
    // A Status has no value to use; TRY matters here for its early return, which turns the Status
    // error into a Result<int>.
    TRY(check_even(trace, n));
    trace.steps.push_back("even " + std::to_string(n));
    return n;
}

// Second level: the first level's errors pass through a function of another
// result type, and a Status-returning one.
Result<std::string> two_even_digits(Trace& trace, char a, char b) {
    int first = TRY(even_digit(trace, a));
    int second = TRY(even_digit(trace, b));
    // '4' and '8' give 4 * 10 + 8, so "48". A leading zero is lost: '0' and '2' give "2".
    return std::to_string(first * 10 + second);
}

Status both_even(Trace& trace, char a, char b) {
    TRY(two_even_digits(trace, a, b));
    trace.steps.push_back("done");
    return ok_status();
}

TEST(Result, TryYieldsValuesAndRunsEveryStepOnSuccess) {
    Trace trace;
    Result<std::string> joined = two_even_digits(trace, '4', '8');
    ASSERT_TRUE(joined.ok()) << joined.error();
    EXPECT_EQ(*joined, "48");
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"parse 4", "check 4", "even 4", "parse 8",
                                                     "check 8", "even 8"}));

    Trace status_trace;
    EXPECT_TRUE(both_even(status_trace, '0', '2').ok());
    EXPECT_EQ(status_trace.steps.back(), "done");
}

TEST(Result, TryPropagatesTheFirstErrorThroughTwoLevelsWithItsCode) {
    struct Case {
        char a;
        char b;
        ErrorCode code;
        std::string message;
        std::vector<std::string> steps;
    };
    // The steps end with the one that failed. For '3' and '2', 3 % 2 is 1, so the trace stops at
    // "check 3" and the second character is not parsed.
    const Case cases[] = {
        {'x', '2', ErrorCode::InvalidData, "not a digit: x", {"parse x"}},
        {'3', '2', ErrorCode::NotFound, "odd", {"parse 3", "check 3"}},
        {'2',
         'y',
         ErrorCode::InvalidData,
         "not a digit: y",
         {"parse 2", "check 2", "even 2", "parse y"}},
        {'2',
         '5',
         ErrorCode::NotFound,
         "odd",
         {"parse 2", "check 2", "even 2", "parse 5", "check 5"}},
    };
    for (const Case& c : cases) {
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // argument in two.
        SCOPED_TRACE((std::string{c.a, c.b}));
        Trace trace;
        Result<std::string> joined = two_even_digits(trace, c.a, c.b);
        ASSERT_FALSE(joined.ok());
        EXPECT_EQ(joined.error_code(), c.code);
        EXPECT_EQ(joined.error(), c.message);
        EXPECT_EQ(trace.steps, c.steps);

        Trace status_trace;
        Status status = both_even(status_trace, c.a, c.b);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error(), c.message);
        EXPECT_EQ(status_trace.steps, c.steps) << "nothing after the failing step ran";
    }
}

Result<std::unique_ptr<int>> make_box(int value) {
    if (value < 0) {
        return make_error(ErrorCode::Io, "negative");
    }
    return std::make_unique<int>(value);
}

Result<std::unique_ptr<int>> doubled_box(int value) {
    std::unique_ptr<int> box = TRY(make_box(value));
    *box *= 2;
    // Returning the local by name moves it into the Result; a unique_ptr cannot be copied.
    return box;
}

TEST(Result, TryMovesMoveOnlyValuesOut) {
    Result<std::unique_ptr<int>> box = doubled_box(21);
    ASSERT_TRUE(box.ok());
    ASSERT_NE(box->get(), nullptr);
    EXPECT_EQ(**box, 42);

    // make_box fails for -1, so TRY returns before the doubling and there is no pointer to
    // dereference.
    Result<std::unique_ptr<int>> failed = doubled_box(-1);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error_code(), ErrorCode::Io);
    EXPECT_EQ(failed.error(), "negative");
}

TEST(Result, SeveralAndNestedTryInOneExpression) {
    auto sum = [](Trace& trace, char a, char b) -> Result<int> {
        // C++ does not fix which operand of + is evaluated first. The test holds either way: '3'
        // parses and '?' fails, so the error is the same, and the order of steps is not compared.
        return TRY(parse_digit(trace, a)) + TRY(parse_digit(trace, b));
    };
    Trace trace;
    Result<int> good = sum(trace, '3', '4');
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    Result<int> bad = sum(trace, '3', '?');
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "not a digit: ?");

    auto even = [](Trace& t, char c) -> Status {
        TRY(check_even(t, TRY(parse_digit(t, c))));
        return ok_status();
    };
    Trace nested;
    EXPECT_TRUE(even(nested, '6').ok());
    Status odd = even(nested, '7');
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error_code(), ErrorCode::NotFound);
    Status junk = even(nested, '#');
    ASSERT_FALSE(junk.ok());
    EXPECT_EQ(junk.error_code(), ErrorCode::InvalidData);
    // One trace runs through all three calls. '7' reaches the check and fails there, while '#'
    // fails in the inner TRY, so there is no check entry for it.
    EXPECT_EQ(nested.steps,
              (std::vector<std::string>{"parse 6", "check 6", "parse 7", "check 7", "parse #"}));
}

TEST(Result, MakeErrorWithoutCodeIsGenericAndCodesSurviveRelease) {
    Result<int> generic = make_error("something broke");
    ASSERT_FALSE(generic.ok());
    EXPECT_EQ(generic.error_code(), ErrorCode::Failed);
    EXPECT_EQ(generic.error(), "something broke");

    Status locked = make_error(ErrorCode::KeyUnavailable, "keyring locked");
    Error released = std::move(locked).release_error();
    EXPECT_EQ(released.code, ErrorCode::KeyUnavailable);
    EXPECT_EQ(released.message, "keyring locked");

    Result<std::string> damaged = make_error(ErrorCode::DataDamaged, "bad blob");
    // The released Error carries no value type, so one taken from a Result<std::string> can become
    // a Status with code and message intact.
    Status passed_on = std::move(damaged).release_error();
    EXPECT_EQ(passed_on.error_code(), ErrorCode::DataDamaged);
    EXPECT_EQ(passed_on.error(), "bad blob");
}

TEST(Result, ErrorCodeNames) {
    EXPECT_EQ(error_code_name(ErrorCode::Failed), "failed");
    EXPECT_EQ(error_code_name(ErrorCode::NotFound), "not found");
    EXPECT_EQ(error_code_name(ErrorCode::Io), "i/o");
    EXPECT_EQ(error_code_name(ErrorCode::InvalidData), "invalid data");
    EXPECT_EQ(error_code_name(ErrorCode::KeyUnavailable), "key unavailable");
    EXPECT_EQ(error_code_name(ErrorCode::DataDamaged), "data damaged");
}

}  // namespace
}  // namespace lumaret
