#pragma once

#include <string>
#include <utility>
#include <variant>

namespace pkgflash {

// What went wrong, in the terms of the one who must act on it. Each front end
// turns a kind into its own outcome once: the command line into an exit
// status (one table in cli/main.cpp), the window into its message box.
enum class ErrorKind {
  Usage,        // a value given by the caller cannot be taken: an argument, a text, a name
  Package,      // a package or an image cannot be read, used or written
  Port,         // a port cannot be named or opened
  TimedOut,     // a controller did not answer in time
  Refused,      // a controller refused a block, or its image check failed
  PortLost,     // the port hung up or failed during a run
  Interrupted,  // the user stopped the run (SIGINT, SIGTERM)
  Log,          // the run log cannot be opened or written: a product would go unrecorded
  Untrusted,    // a package is not signed by a trusted key, or is not the one pinned by its digest
  System,       // the system refused something the tool needs (a signal handler, a pseudo-terminal)
  CheckFailed,  // a diagnosis found a fault; its checks have said what and what to do
};

// A failure told to the caller as a value: a whole sentence with its context
// that the front end prints as it stands.
struct Error {
  Error() = default;
  Error(ErrorKind what, std::string sentence, std::string about = {})
      : kind(what), message(std::move(sentence)), context(std::move(about)) {}

  ErrorKind kind = ErrorKind::System;
  // In English; names what it is about unless `context` does. May be empty
  // when the user has been told already (the window's text of a run's end).
  std::string message;
  // The file, port or argument the message is about, or empty.
  std::string context;
  // The window's own text for this failure (the windows show it; the
  // command line, which speaks English only, does not); empty when there is
  // none.
  std::string notice;
  // What the user can do about it, e.g. the group to join; may be empty and
  // may span lines.
  std::string hint;
};

// Either a value or the Error that prevented it.
template <typename T>
class Expected {
 public:
  Expected(T value) : state_(std::move(value)) {}
  Expected(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success or an Error, for operations that give back nothing else.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace pkgflash
