/*
 * Checks that a retry request hands out mappings independent of itself, and that a clean error
 * keeps its texts when turned into a mapping and back. The first test edits one returned mapping
 * and then reads the request again; the second wraps an exception that was really thrown.
 */
#include "platform/clean/exceptions/exceptions.h"

#include <gtest/gtest.h>

namespace korvo::clean::exceptions {
namespace {

TEST(CleanRetryRequest, AsDictIsAFreshMappingOfReasonAndData) {
  Value data = Value::dict({{"recovery", Value::dict({{"power_cycle", true}})}});
  CleanRetryRequest req("device recovered", data);
  Value d = req.as_dict();
  EXPECT_EQ(d.repr(), "{'reason': 'device recovered', 'recovery': {'power_cycle': True}}");
  // The worker updates the mapping in place; the request stays as it was.
  d["recovery"].set("power_cycle", false);
  d.set("attempt", 1);
  EXPECT_EQ(req.as_dict().size(), 2u);
  EXPECT_EQ(data.at("recovery").at("power_cycle"), true);
  EXPECT_FALSE(CleanRetryRequest().as_dict().truthy());
  EXPECT_EQ(req.type_name(), "CleanRetryRequest");
  EXPECT_THROW(CleanRetryRequest("x", Value::list()), TypeError);
}

TEST(CleanExceptionWithTraceback, CarriesTheFailureByDeviceNameAndSurvivesTransport) {
  std::exception_ptr failure;
  try {
    throw ValueError("image not found");
  } catch (...) {
    // current_exception() is null outside a handler, so it is taken here; the pointer keeps the
    // exception alive afterwards.
    failure = std::current_exception();
  }
  CleanExceptionWithTraceback err(failure, "R1");
  EXPECT_EQ(err.device_name(), "R1");
  EXPECT_EQ(err.exc_type(), "ValueError");
  EXPECT_EQ(std::string(err.what()), "Clean of device 'R1' failed: ValueError: image not found");
  EXPECT_NE(err.tb().find("Traceback (most recent call last):"), std::string::npos);
  EXPECT_NE(err.tb().find("ValueError: image not found"), std::string::npos);

  const auto back = CleanExceptionWithTraceback::from_value(err.to_value());
  EXPECT_EQ(back.tb(), err.tb());
  // what() is not among the entries sent; it matches because it is composed again from device
  // name, type and message.
  EXPECT_EQ(std::string(back.what()), err.what());
  EXPECT_THROW(CleanExceptionWithTraceback::from_value("boom"), TypeError);
  // This one is a mapping, but three of the four required entries are absent.
  EXPECT_THROW(CleanExceptionWithTraceback::from_value(Value::dict({{"tb", "x"}})), TypeError);
}

}  // namespace
}  // namespace korvo::clean::exceptions
