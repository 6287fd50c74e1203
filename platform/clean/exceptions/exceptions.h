// The errors of device cleans: the request of a cleaner for a full retry after
// it recovered the device, and the clean error that carries a failure's
// traceback from a worker process to the engine.
// Stand-in for the host framework's clean errors.
#pragma once

#include <exception>
#include <string>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace korvo::clean::exceptions {

// Raised by a cleaner that has brought a device back (power cycle, boot
// monitor...) and wants the whole clean run again. `data` describes the
// recovery; it must be a mapping or none.
class CleanRetryRequest : public Exception {
 public:
  explicit CleanRetryRequest(std::string message = {}, Value data = {});

  const Value& data() const { return data_; }
  // A new mapping that the caller may change: "reason" (the message, when
  // there is one) followed by copies of the entries of `data`. Empty when
  // both are empty, which counts as no request.
  Value as_dict() const;

 private:
  Value data_;
};

// A failed clean of one device, built in the worker from the failure and the
// device's name (never the device object, so its credentials stay out of it).
class CleanExceptionWithTraceback : public Exception {
 public:
  CleanExceptionWithTraceback(std::exception_ptr error, std::string device_name);

  const std::string& device_name() const { return device_name_; }
  // Type name and message of the original failure.
  const std::string& exc_type() const { return exc_type_; }
  const std::string& exc_message() const { return exc_message_; }
  // The original failure's formatted traceback.
  const std::string& tb() const { return tb_; }

  // The form that travels in a worker's result message, and back. from_value
  // raises TypeError for anything but a mapping with the four text entries.
  Value to_value() const;
  static CleanExceptionWithTraceback from_value(const Value& value);

 private:
  CleanExceptionWithTraceback(std::string device_name, std::string exc_type,
                              std::string exc_message, std::string tb);

  std::string device_name_;
  std::string exc_type_;
  std::string exc_message_;
  std::string tb_;
};

}  // namespace korvo::clean::exceptions
