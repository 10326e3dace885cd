#pragma once

#include <stdexcept>
#include <string>

namespace tarvello {

// The general error type: misuse of an object, with a fixed English message.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Misuse of a list: linking a node where no node may go.
class ListError : public Exception {
 public:
  using Exception::Exception;
};

// The settings file could not be written; the message names the file.
class SettingsWriteError : public Exception {
 public:
  using Exception::Exception;
};

// The settings file exists but could not be read; the message names the file and the reason.
class SettingsReadError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace tarvello
