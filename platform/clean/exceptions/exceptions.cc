/*
 * Turns a failed clean into plain text that can be sent as a mapping and rebuilt, and packs a
 * retry request into a mapping. The public constructor reduces the caught exception to type name,
 * message and traceback and hands these to the private one, which from_value also uses, so both
 * routes compose the same what() text. The keys written by to_value are the ones from_value
 * demands, so they must change together.
 */
#include "platform/clean/exceptions/exceptions.h"

#include <utility>

namespace korvo::clean::exceptions {
namespace {

std::string summary(const std::string& device, const std::string& type,
                    const std::string& message) {
  std::string out = "Clean of device '" + device + "' failed: " + type;
  if (!message.empty()) out += ": " + message;
  return out;
}

// The reference points into the mapping, so it must not outlive `value`. A missing key and an
// entry that is not text raise the same error.
const std::string& text_entry(const Value& value, const char* key) {
  const Value* v = value.as_dict().find(key);
  if (!v || !v->is_str())
    throw TypeError(std::string("a clean error needs the text entry '") + key + "'");
  return v->as_str();
}

}  // namespace

CleanRetryRequest::CleanRetryRequest(std::string message, Value data)
    : Exception(std::move(message), "CleanRetryRequest"), data_(std::move(data)) {
  // Tests the member, because the parameter has already been moved from.
  if (!data_.is_none() && !data_.is_dict())
    throw TypeError("retry request data must be a mapping, not " + data_.type_name());
}

Value CleanRetryRequest::as_dict() const {
  Value out = Value::dict();
  if (!message().empty()) out.set("reason", message());
  // Copying a Value shares its nested mappings, so without deep copies a caller's edit to the
  // result would reach data_.
  if (data_.is_dict())
    for (const auto& [k, v] : data_.as_dict()) out.set(k, v.deep_copy());
  return out;
}

CleanExceptionWithTraceback::CleanExceptionWithTraceback(std::exception_ptr error,
                                                         std::string device_name)
    : CleanExceptionWithTraceback(std::move(device_name), exception_type_name(error),
                                  exception_message(error), format_exception(error)) {}

// The base is initialised before the members, so summary() reads the three strings before the
// moves below empty them.
CleanExceptionWithTraceback::CleanExceptionWithTraceback(std::string device_name,
                                                         std::string exc_type,
                                                         std::string exc_message, std::string tb)
    : Exception(summary(device_name, exc_type, exc_message), "CleanExceptionWithTraceback"),
      device_name_(std::move(device_name)),
      exc_type_(std::move(exc_type)),
      exc_message_(std::move(exc_message)),
      tb_(std::move(tb)) {}

Value CleanExceptionWithTraceback::to_value() const {
  return Value::dict({{"device_name", device_name_},
                      {"exc_type", exc_type_},
                      {"message", exc_message_},
                      {"tb", tb_}});
}

CleanExceptionWithTraceback CleanExceptionWithTraceback::from_value(const Value& value) {
  if (!value.is_dict())
    throw TypeError("a clean error travels as a mapping, not " + value.type_name());
  return CleanExceptionWithTraceback(text_entry(value, "device_name"),
                                     text_entry(value, "exc_type"), text_entry(value, "message"),
                                     text_entry(value, "tb"));
}

}  // namespace korvo::clean::exceptions
