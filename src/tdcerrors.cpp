/*
 * Composes the texts of the formatted device exceptions with fmt, once, in their constructors.
 * CommunicationException builds its text from its code, its address and the extra data given to
 * the constructor used.
 */
#include "tdcerrors.h"

#include <fmt/format.h>

TIDMismatchException::TIDMismatchException(unsigned int address, unsigned int got,
                                           unsigned int expected)
    : TDCFormattedException(
          fmt::format("Type ID mismatch at address {:x}; got 0x{:x} instead of 0x{:x}", address,
                      got, expected)),
      address(address),
      got(got),
      expected(expected) {}

// A null module or dependency name is formatted as an empty string.
DependencyException::DependencyException(unsigned int address, const char* module,
                                         const char* dependency)
    : TDCFormattedException(
          fmt::format("Dependency error for module in location 0x{:x}; module {} should be loaded "
                      "before {}",
                      address, module ? module : "", dependency ? dependency : "")),
      address(address) {}

VersionException::VersionException(unsigned int address, tdc::Version got)
    : TDCFormattedException(fmt::format("Unsupported version for module at address 0x{:x}; got {}",
                                        address, got.str())),
      address(address),
      got(got) {}

// Delegates with noCode, so the cause reads "Unknown" and the code is printed as 4294967295.
CommunicationException::CommunicationException(unsigned int address)
    : CommunicationException(address, noCode) {}

CommunicationException::CommunicationException(unsigned int address, unsigned int code)
    : address(address), code(code) {
  message = createMessage();
}

CommunicationException::CommunicationException(unsigned int address, unsigned int code,
                                               std::vector<uint64_t> values)
    : address(address), code(code), values(std::move(values)) {
  message = createMessage();
}

CommunicationException::CommunicationException(unsigned int address, unsigned int code,
                                               std::error_code ec)
    : address(address), code(code), ec(ec) {
  message = createMessage();
}

std::string CommunicationException::createMessage() const {
  std::string text = "Communication error: ";
  switch (code) {
    case 0:
      text += "Device not connected.";
      break;
    case 1:
      text += fmt::format("Read status not OK: {}:{}", ec.value(), ec.message());
      break;
    case 2: {
      // values = {bytes received, bytes requested}; a short vector reads as zeros.
      const std::uint64_t got = values.size() > 0 ? values[0] : 0;
      const std::uint64_t requested = values.size() > 1 ? values[1] : 0;
      // For example, values {6, 18} give "req 4 words, got 6 bytes", because the requested bytes
      // are divided by 4 and truncated.
      text += fmt::format("Read data is less than requested (req {} words, got {} bytes).",
                          requested / 4, got);
      break;
    }
    case noCode:
      text += "Unknown";
      break;
    // An unlisted code adds no cause; for example, code 3 at address 0x10 gives "Communication
    // error:  (TDCErrcode: 3; Addr: 0x10)".
    default:
      break;
  }
  text += fmt::format(" (TDCErrcode: {}; Addr: 0x{:x})", code, address);
  return text;
}
