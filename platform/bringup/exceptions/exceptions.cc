/*
 * Formats the held failure into a fresh error, returned rather than thrown, and chains it.
 */
#include "platform/bringup/exceptions/exceptions.h"

namespace korvo::bringup::exceptions {

BringupError BringupExceptionWithTraceback::get_user_exception() const {
  BringupError error(format_exception_only(exception_));
  error.with_cause(exception_);
  return error;
}

}  // namespace korvo::bringup::exceptions
