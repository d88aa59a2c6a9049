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

struct TDC_API not_present : std::exception {
  const char* what() const noexcept override {
    return "The module is not present at given address";
  }
};

struct TDC_API debugger_unavailable : std::exception {
  const char* what() const noexcept override {
    return "The TDC was not instatiated with the requested calibrator debugger";
  }
};

struct TDC_API readOnlyException : std::exception {
  const char* what() const noexcept override { return "Can't write a read only property"; }
};

struct TDC_API writeOnlyException : std::exception {
  const char* what() const noexcept override { return "Can't read a write only property"; }
};

struct TDC_API bad_parent : std::invalid_argument {
  bad_parent() : std::invalid_argument("Invalid parent type or unexpected orphane") {}
};

struct TDC_API unknown_typeid : std::invalid_argument {
  unknown_typeid() : std::invalid_argument("Unable to create module: unknown type ID") {}
};

struct TDC_API missing_required_metadata : std::invalid_argument {
  missing_required_metadata() : std::invalid_argument("Missing required metadata") {}
};

struct TDC_API dependency_error : std::logic_error {
  dependency_error() : std::logic_error("Unsatisfied dependency") {}
};

struct TDC_API incomplete_mastermodule_data : std::out_of_range {
  incomplete_mastermodule_data()
      : std::out_of_range("MasterModule data ends in the middle of the modules' list") {}
};

class TDC_API BadMagicException : public std::exception {
 public:
  BadMagicException(unsigned int address, unsigned int value) : address(address), value(value) {}
  const char* what() const noexcept override { return "Bad magic number"; }
  unsigned int address;
  unsigned int value;
};

// Base of the device errors that carry a formatted text.
class TDC_API TDCFormattedException : public std::exception {
 public:
  const char* what() const noexcept override { return message.c_str(); }

 protected:
  TDCFormattedException() = default;
  explicit TDCFormattedException(std::string text) : message(std::move(text)) {}
  std::string message;
};

class TDC_API TIDMismatchException : public TDCFormattedException {
 public:
  TIDMismatchException(unsigned int address, unsigned int got, unsigned int expected);
  unsigned int address;
  unsigned int got;
  unsigned int expected;
};

class TDC_API DependencyException : public TDCFormattedException {
 public:
  DependencyException(unsigned int address, const char* module, const char* dependency);
  unsigned int address;
};

class TDC_API VersionException : public TDCFormattedException {
 public:
  VersionException(unsigned int address, tdc::Version got);
  unsigned int address;
  tdc::Version got;
};

class TDC_API CommunicationException : public TDCFormattedException {
 public:
  static constexpr unsigned int noCode = 0xFFFFFFFF;

  explicit CommunicationException(unsigned int address);
  CommunicationException(unsigned int address, unsigned int code);
  CommunicationException(unsigned int address, unsigned int code, std::vector<uint64_t> values);
  CommunicationException(unsigned int address, unsigned int code, std::error_code ec);

  // Composes the text from the fields; the constructors call it.
  std::string createMessage() const;

  std::uint32_t address;
  std::uint32_t code;
  std::vector<std::uint64_t> values;
  std::error_code ec;
};
