// The bring-up manager's exceptions: the user-facing form of a worker's
// failure, the marker of a launch ended by a signal, and the failure to create
// the worker at all.
// Stand-in for the host framework's bring-up exceptions.
#pragma once

#include <exception>
#include <string>

#include "platform/errors/errors.h"

namespace korvo::bringup::exceptions {

// What a user sees of a bring-up failure.
KORVO_DECLARE_ERROR(BringupError, Exception)

// Stored after a signal ended a launch; carries no text of its own.
KORVO_DECLARE_ERROR(TopologyTerminatedDueToSignal, Exception)

// The manager could not construct its worker; the text is the construction
// error's own, so a report shows it bare.
KORVO_DECLARE_ERROR(FailedToCreateBringupWorker, Exception)

// Wraps one failure (ours, an interruption or a foreign exception).
class BringupExceptionWithTraceback {
 public:
  explicit BringupExceptionWithTraceback(std::exception_ptr exception)
      : exception_(std::move(exception)) {}

  // A BringupError whose text is the wrapped failure's "Type: text" and whose
  // cause is that failure.
  BringupError get_user_exception() const;

  const std::exception_ptr& exception() const { return exception_; }

 private:
  std::exception_ptr exception_;
};

}  // namespace korvo::bringup::exceptions
