// Base of every host object that stands for one firmware module.
//
// A module is bound to its node of the firmware module tree, checks that the firmware speaks a
// version its class was written for, and reaches its registers (32-bit words at byte offsets
// from the node's address) through the helpers below. The factory `create` turns a node into
// the class its type identifier names.
#pragma once

#include "tdcexport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hwlink.h"
#include "tdcerrors.h"
#include "tdctypes.h"

// What a read on the device link yields: the error and the words read.
using link_read_result =
    decltype(std::declval<hwlink&>().read(0u, 0u, xfer_common::BurstType::INCR, {}).get());

class TDCBackend;

class TDC_API TDCSoftwareModule {
 public:
  // A firmware module's version number.
  using Version = tdc::Version;
  // A node of the module tree the firmware describes itself with.
  using Node = tdc::Node;

  // Throws VersionException when the node's major version differs from required.major.
  TDCSoftwareModule(hwlink& link, unsigned int index, TDCBackend& backend,
                    TDCSoftwareModule* const parent, std::shared_ptr<const Node> node,
                    Version required);
  TDCSoftwareModule(const TDCSoftwareModule&) = delete;
  TDCSoftwareModule& operator=(const TDCSoftwareModule&) = delete;

  // The module's name (the class's NAME), as the tool and the logs show it.
  virtual const char* name() const = 0;
  // The type identifier in the module tree of the firmware module this class drives (the
  // class's TID).
  virtual unsigned int typeID() const = 0;
  virtual ~TDCSoftwareModule();

  // Builds the module that `node->typeID` names. `name` is reset first and receives the class's
  // NAME before construction, so that a failed construction can still be reported by name.
  // Throws unknown_typeid for an identifier no class handles (the master's included).
  static std::unique_ptr<TDCSoftwareModule> create(hwlink& link, unsigned int index,
                                                   TDCBackend& backend,
                                                   TDCSoftwareModule* const parent,
                                                   std::shared_ptr<const Node> node,
                                                   std::optional<std::string>& name);

  // Base byte address of the module's registers.
  const unsigned int& address;
  // The version the class was written for (only its major number is checked).
  const Version requiredVersion;
  // The firmware module's version.
  const Version& version;
  // How many modules of the same type the backend created before this one.
  const unsigned int index;

 protected:
  hwlink& link;
  TDCBackend& backend;

 public:
  // Module of the parent node, or null for top-level modules and orphans.
  TDCSoftwareModule* const parent;
  // The module tree's node this module was built from.
  const std::shared_ptr<const Node> node;

 protected:
  // Register access. Reads and writes wait for the link; a link that abandons the transfer or
  // reports "not connected" raises xfer_defs::device_disconnected, any other error a
  // CommunicationException (code 1) after one error log line.
  static unsigned int readWord(hwlink& link, unsigned int address);
  // As above, but answers defaultValue when the bus reports a decode or slave error.
  static unsigned int readWord(hwlink& link, unsigned int address, unsigned int defaultValue);
  static std::unique_ptr<std::vector<unsigned int>> read(hwlink& link, unsigned int address,
                                                         unsigned int count);
  static void writeWord(hwlink& link, unsigned int address, unsigned int value);

  // Throws BadMagicException when the node's type identifier is not this class's.
  void checkTypeID();
  // Throws not_present when isPresent() is false.
  void checkPresence();
  // True when the module's first register holds its type identifier.
  virtual bool isPresent();
};
