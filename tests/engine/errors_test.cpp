/*
 * Checks the texts of the engine's exception types. It covers the prefix each puts before its
 * message, the duration format of TimeoutException, and the names and texts errorTypeName and
 * errorText give for an exception_ptr, including a plain standard exception.
 */
#include "engine/errors.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(ErrorsTest, TextsCarryTheirPrefixes) {
  EXPECT_STREQ(Exception("boom").what(), "Exception: boom");
  EXPECT_STREQ(StateError("gone").what(), "Bad state: gone");
  EXPECT_STREQ(ArgumentError("x").what(), "Invalid argument(s): x");
  EXPECT_STREQ(FormatException("bad").what(), "FormatException: bad");
  EXPECT_STREQ(SocketException("reset").what(), "SocketException: reset");
  EXPECT_STREQ(HttpException("404", "https://p/x").what(), "HttpException: 404, uri = https://p/x");
  EXPECT_EQ(StateError("gone").typeName(), "StateError");
}

TEST(ErrorsTest, TimeoutDurationFormat) {
  EXPECT_STREQ(TimeoutException(45000, "startVPN timed out").what(),
               "TimeoutException after 0:00:45.000000: startVPN timed out");
  // formatDuration takes milliseconds. 3723004 is 1 h, 2 min, 3 s and 4 ms, printed with six
  // fractional digits.
  EXPECT_EQ(TimeoutException::formatDuration(3723004), "1:02:03.004000");
  EXPECT_EQ(TimeoutException::formatDuration(0), "0:00:00.000000");
}

TEST(ErrorsTest, TypeNamesOfForeignExceptions) {
  EXPECT_EQ(errorTypeName(std::make_exception_ptr(TimeoutException(1, "x"))), "TimeoutException");
  // An exception outside the engine's types gets the generic name Error, and its what() text as
  // the message.
  EXPECT_EQ(errorTypeName(std::make_exception_ptr(std::runtime_error("x"))), "Error");
  EXPECT_EQ(errorText(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
}

}  // namespace
}  // namespace kivo
