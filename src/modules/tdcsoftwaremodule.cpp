/*
 * Implements the shared base of host module objects: construction binds the module to its tree
 * node and refuses firmware whose major version differs, and the register helpers funnel every
 * read through one transfer routine that waits on the link and turns its failures into exceptions.
 * Writes map errors the same way. checkTypeID compares only the node's identifier, while isPresent
 * reads the first register, so it costs a bus transfer and can throw on link errors.
 */
#include "modules/tdcsoftwaremodule.h"

#include <system_error>

#include "vizerologger.h"

namespace {

// One register transfer on the link. `defaultValue` turns decode and slave errors into a
// one-word answer.
std::unique_ptr<std::vector<unsigned int>> readWords(
    hwlink& link, unsigned int address, unsigned int count,
    const std::optional<unsigned int>& defaultValue) {
  // get() turns an abandoned transfer into xfer_defs::device_disconnected.
  auto [ec, words] = link.read(address, count, xfer_common::BurstType::INCR, {}).get();
  if (!ec) {
    // A successful transfer with fewer words than asked is still a failure; the exception carries
    // byte counts, e.g. 3 of 4 words gives {12, 16}, with code 2 instead of 1.
    if (!words || words->size() < count) {
      const std::uint64_t got = words ? words->size() * 4ull : 0;
      VZ_LOG_ERROR("Error while reading word @ 0x{:08x}: {:s}", address, "short read");
      throw CommunicationException(address, 2, {got, std::uint64_t{count} * 4});
    }
    return std::move(words);
  }
  // Checked before the fallback, so a disconnected link is never masked by defaultValue.
  if (ec == std::errc::not_connected) throw xfer_defs::device_disconnected();
  // Only slave and decode errors fall back; every other error is logged and thrown.
  if (defaultValue &&
      (ec == make_error_code(xfer_error::slverr) || ec == make_error_code(xfer_error::decerr))) {
    // The fallback is always one word, whatever `count` was; only the one-word readWord overload
    // passes a default.
    return std::make_unique<std::vector<unsigned int>>(1, *defaultValue);
  }
  VZ_LOG_ERROR("Error while reading word @ 0x{:08x}: {:s}", address, ec.message());
  throw CommunicationException(address, 1, ec);
}

}  // namespace

TDCSoftwareModule::TDCSoftwareModule(hwlink& link, unsigned int index, TDCBackend& backend,
                                     TDCSoftwareModule* const parent,
                                     std::shared_ptr<const Node> node, Version required)
    : address(node->address),
      requiredVersion(required),
      version(node->version),
      index(index),
      link(link),
      backend(backend),
      parent(parent),
      node(std::move(node)) {
  // Minor versions are not compared, so any minor release of the same major version is accepted.
  if (requiredVersion.major != version.major) throw VersionException(address, version);
}

TDCSoftwareModule::~TDCSoftwareModule() = default;

unsigned int TDCSoftwareModule::readWord(hwlink& link, unsigned int address) {
  return readWords(link, address, 1, std::nullopt)->at(0);
}

unsigned int TDCSoftwareModule::readWord(hwlink& link, unsigned int address,
                                         unsigned int defaultValue) {
  return readWords(link, address, 1, defaultValue)->at(0);
}

std::unique_ptr<std::vector<unsigned int>> TDCSoftwareModule::read(hwlink& link,
                                                                   unsigned int address,
                                                                   unsigned int count) {
  return readWords(link, address, count, std::nullopt);
}

void TDCSoftwareModule::writeWord(hwlink& link, unsigned int address, unsigned int value) {
  auto data = std::make_shared<const std::vector<unsigned int>>(1, value);
  const std::error_code ec = link.write(address, data, xfer_common::BurstType::INCR, {}).get();
  if (!ec) return;
  if (ec == std::errc::not_connected) throw xfer_defs::device_disconnected();
  VZ_LOG_ERROR("Error while writing word @ 0x{:08x}: {:s}", address, ec.message());
  throw CommunicationException(address, 1, ec);
}

void TDCSoftwareModule::checkTypeID() {
  if (node->typeID != typeID()) {
    VZ_LOG_ERROR(
        "Allocated module with bad typeID. Created class with TID = 0x{:08x} but got TID = "
        "0x{:08x}",
        typeID(), node->typeID);
    throw BadMagicException(address, 0);
  }
}

void TDCSoftwareModule::checkPresence() {
  if (!isPresent()) throw not_present();
}

bool TDCSoftwareModule::isPresent() {
  const unsigned int word = readWord(link, address);
  // A mismatch is logged and reported as false rather than thrown; checkPresence turns it into
  // not_present.
  if (word == typeID()) return true;
  VZ_LOG_ERROR("Bad magic at address 0x{:08x}: got 0x{:08x} instead of 0x{:08x}", address, word,
               typeID());
  return false;
}
