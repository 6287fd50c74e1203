// The stored-exception model: failures on the loop are stored and chained,
// and raised in their user-facing form after the manager's server was told
// to shut down.
#include <csignal>
#include <typeinfo>

#include "bringup/bases/bases.h"
#include "bringup/signals/signals.h"
#include "platform/bringup/exceptions/exceptions.h"
#include "platform/errors/errors.h"

namespace korvo::bringup::bases {
namespace {

using exceptions::BringupExceptionWithTraceback;

// A foreign exception cannot carry a cause: stored as one of ours, with its
// own type name and text.
std::exception_ptr storable(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Exception&) {
    return e;
  } catch (const std::exception& foreign) {
    // The stand-in is the foreign exception: not raised while handling it.
    Exception stand_in(foreign.what(), exception_type_name(e));
    stand_in.with_context(nullptr);
    return std::make_exception_ptr(std::move(stand_in));
  } catch (...) {
    return e;
  }
}

std::optional<int> signum_of(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const signals::SignalError& error) {
    return error.signum;
  } catch (...) {
  }
  return std::nullopt;
}

std::exception_ptr context_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Exception& error) {
    return error.context();
  } catch (...) {
  }
  return nullptr;
}

// The type name followed by the constructor's arguments.
std::string representation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const signals::SignalError& error) {
    return "SignalError(" + std::to_string(error.signum) + ", " +
           (error.frame ? "<frame>" : "None") + ")";
  } catch (...) {
  }
  const std::string message = exception_message(e);
  return exception_type_name(e) + "(" + (message.empty() ? "" : Value(message).repr()) + ")";
}

}  // namespace

void BringUpWorkerBase::_store_exception(std::exception_ptr exception_to_save) {
  const std::exception_ptr handled = std::current_exception();
  const std::exception_ptr given = exception_to_save;
  exception_to_save = storable(exception_to_save);
  if (_loop_stored_exception) {
    // Chained in place: the very object the caller gave is the one stored.
    // Raised again here, it links what the caller is handling now.
    try {
      std::rethrow_exception(exception_to_save);
    } catch (Exception& error) {
      error.with_cause(_loop_stored_exception);
      if (handled && handled != given) error.with_context(handled);
      _loop_stored_exception = std::current_exception();
    }
    // An interruption is not stored: it goes on, and the store stays.
  } else {
    _loop_stored_exception = exception_to_save;
  }

  std::optional<int> signum = signum_of(exception_to_save);
  if (!signum || *signum == 0) signum = signum_of(context_of(exception_to_save));
  if (interactive.truthy() && signum && *signum == SIGINT) return;

  logger().error("The following exception was stored : {}\n{}",
                 representation(_loop_stored_exception),
                 BringupExceptionWithTraceback(exception_to_save).get_user_exception().what());
}

void BringUpWorkerBase::_raise_stored_exception_if_present(bool do_teardown) {
  if (!_loop_stored_exception) return;
  const bool reporting = called_as_context_mgr || taskora.truthy();
  if (do_teardown) {
    try {
      tear_down_topology(/*raise_stored_exception=*/false);
    } catch (const std::exception& e) {
      if (reporting) {
        const std::string text = e.what();
        if (text.empty())
          logger().error("tear_down_topology failed due to an exception.");
        else
          logger().error("tear_down_topology failed due to an exception : {}", text);
      }
      _store_exception(std::current_exception());
    }
  }
  std::exception_ptr taken = std::exchange(_loop_stored_exception, nullptr);
  if (reporting) {
    const auto user = BringupExceptionWithTraceback(taken).get_user_exception();
    logger().error(user.cause() ? exception_message(user.cause()) : std::string("None"));
  }
  _raise_exception(taken);
}

void BringUpWorkerBase::_raise_exception(std::exception_ptr exception_to_raise) {
  manager::request_bringup_worker_server_shutdown();
  throw BringupExceptionWithTraceback(exception_to_raise).get_user_exception();
}

asio::awaitable<void> BringUpWorkerBase::_launch_topology() {
  throw NotImplementedError();
  co_return;
}

asio::awaitable<void> BringUpWorkerBase::_tear_down_topology() {
  throw NotImplementedError();
  co_return;
}

}  // namespace korvo::bringup::bases
