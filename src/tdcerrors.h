// Exceptions raised by the backend and the modules.
//
// Logic errors of the caller are lower-case structures; errors of the device end in Exception.
// Every class is copyable and movable; formatted texts are composed once, in the constructor.
#pragma once

#include "tdcexport.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "hwlink.h"
#include "tdctypes.h"

// A module's base address does not read back its type ID (the firmware module is missing or
// the module tree is wrong). Thrown while modules are created.
struct TDC_API not_present : std::exception {
  // "The module is not present at given address".
  const char* what() const noexcept override {
    return "The module is not present at given address";
  }
};

// A calibration debugger was asked of a TDC built without one. The library itself does not
// throw it at present; it is kept for callers that catch it.
struct TDC_API debugger_unavailable : std::exception {
  // "The TDC was not instatiated with the requested calibrator debugger".
  const char* what() const noexcept override {
    return "The TDC was not instatiated with the requested calibrator debugger";
  }
};

// A write to a read-only channel property (TDCChannel::set); nothing was written.
struct TDC_API readOnlyException : std::exception {
  // "Can't write a read only property".
  const char* what() const noexcept override { return "Can't write a read only property"; }
};

// A read of a write-only channel property (TDCChannel::get); nothing was read.
struct TDC_API writeOnlyException : std::exception {
  // "Can't read a write only property".
  const char* what() const noexcept override { return "Can't read a write only property"; }
};

// A chip driver's node does not sit below the bus bridge (I2C or SPI) it needs, or has no
// parent at all: "Invalid parent type or unexpected orphane".
struct TDC_API bad_parent : std::invalid_argument {
  bad_parent() : std::invalid_argument("Invalid parent type or unexpected orphane") {}
};

// No module class drives the node's type ID: "Unable to create module: unknown type ID". The
// backend reports it to its module load failure callback and goes on without the module.
struct TDC_API unknown_typeid : std::invalid_argument {
  unknown_typeid() : std::invalid_argument("Unable to create module: unknown type ID") {}
};

// The node lacks a metadata word the module needs: "Missing required metadata".
struct TDC_API missing_required_metadata : std::invalid_argument {
  missing_required_metadata() : std::invalid_argument("Missing required metadata") {}
};

// A node's metadata names a module (by its index in the module list) that was not created
// before it: "Unsatisfied dependency".
struct TDC_API dependency_error : std::logic_error {
  dependency_error() : std::logic_error("Unsatisfied dependency") {}
};

// The module tree image read from the master module (or a file) ends inside a module's
// entry: "MasterModule data ends in the middle of the modules' list".
struct TDC_API incomplete_mastermodule_data : std::out_of_range {
  incomplete_mastermodule_data()
      : std::out_of_range("MasterModule data ends in the middle of the modules' list") {}
};

// A word that identifies a module or a module tree image is not the one expected: a node's
// type ID differs from the class created for it, or a tree image does not start with the
// master module's type ID.
class TDC_API BadMagicException : public std::exception {
 public:
  // Keeps the address and the word found there.
  BadMagicException(unsigned int address, unsigned int value) : address(address), value(value) {}
  // "Bad magic number".
  const char* what() const noexcept override { return "Bad magic number"; }
  unsigned int address;  // module base address (0 for a tree image)
  unsigned int value;    // the word found (0 when there was none, or for a type ID mismatch)
};

// Base of the device errors that carry a formatted text.
class TDC_API TDCFormattedException : public std::exception {
 public:
  // The text composed when the exception was made.
  const char* what() const noexcept override { return message.c_str(); }

 protected:
  TDCFormattedException() = default;
  explicit TDCFormattedException(std::string text) : message(std::move(text)) {}
  std::string message;
};

// A module's type ID is not the one expected. The library reports a mismatch as
// BadMagicException at present; this class is kept for callers that catch it.
class TDC_API TIDMismatchException : public TDCFormattedException {
 public:
  // "Type ID mismatch at address {address}; got 0x{got} instead of 0x{expected}" (hex).
  TIDMismatchException(unsigned int address, unsigned int got, unsigned int expected);
  unsigned int address;   // module base address
  unsigned int got;       // the type ID found
  unsigned int expected;  // the type ID of the class
};

// A module needs another module created before it. The library reports this as
// dependency_error at present; this class is kept for callers that catch it.
class TDC_API DependencyException : public TDCFormattedException {
 public:
  // "Dependency error for module in location 0x{address}; module {module} should be loaded
  // before {dependency}" (a null name reads as empty).
  DependencyException(unsigned int address, const char* module, const char* dependency);
  unsigned int address;  // base address of the module that could not be created
};

// The firmware module's major version is not the one the class drives (minor and patch
// versions may differ); the module is not created.
class TDC_API VersionException : public TDCFormattedException {
 public:
  // "Unsupported version for module at address 0x{address}; got {major.minor.patch}".
  VersionException(unsigned int address, tdc::Version got);
  unsigned int address;  // module base address
  tdc::Version got;      // the version the firmware reports
};

// A register access through the device link failed: the device is gone, the link reported an
// error, or fewer words came back than were asked for. The text is "Communication error: ",
// the cause, then " (TDCErrcode: {code}; Addr: 0x{address})".
class TDC_API CommunicationException : public TDCFormattedException {
 public:
  // The code of an unknown cause.
  static constexpr unsigned int noCode = 0xFFFFFFFF;

  // An unknown cause (code noCode).
  explicit CommunicationException(unsigned int address);
  // `code`: 0 device not connected, 1 the link reported an error, 2 a short read.
  CommunicationException(unsigned int address, unsigned int code);
  // A short read (code 2): values = {bytes received, bytes requested}.
  CommunicationException(unsigned int address, unsigned int code, std::vector<uint64_t> values);
  // The link's error (code 1), whose message goes into the text.
  CommunicationException(unsigned int address, unsigned int code, std::error_code ec);

  // Composes the text from the fields; the constructors call it.
  std::string createMessage() const;

  std::uint32_t address;              // bus address of the failed access
  std::uint32_t code;                 // the cause (see the constructors)
  std::vector<std::uint64_t> values;  // for a short read: bytes received, bytes requested
  std::error_code ec;                 // the link's error, if it reported one
};
