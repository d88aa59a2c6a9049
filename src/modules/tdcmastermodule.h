// The root module of every instrument. Its register space begins with the module tree image,
// the firmware's description of itself; creating the master means reading and parsing it.
//
// Image layout (32-bit words): a list is zero or more node records closed by a 0 word; a record
// is typeID, version word, byte address, size, metadata count m, m metadata words and the
// record's child list. The image is one top-level list whose first record is the master's own;
// the master's size word is the byte length of the whole image.
#pragma once

#include "tdcexport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <ratio>
#include <string>
#include <vector>

#include "modules/tdcsoftwaremodule.h"

class TDC_API TDCMasterModule : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "Master".
  static const char* const NAME;
  // The firmware module type of the master (0x4D535452), also the first word of every tree
  // image.
  static const unsigned int TID;
  // Limits on a module tree image, which comes from the device or a file: the image may not
  // exceed this many bytes, nor nest modules deeper than this many levels.
  static constexpr unsigned int MaxImageBytes = 4u << 20;
  // Deepest nesting of modules a tree image may have.
  static constexpr unsigned int MaxTreeDepth = 64;

  // Firmware build time, in 100 ns ticks of the system clock.
  using firmware_time_t =
      std::chrono::time_point<std::chrono::system_clock,
                              std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>;

  // nodes[0] is the master's own record. Throws VersionException (major not 3),
  // std::out_of_range (fewer than three metadata words), not_present.
  TDCMasterModule(hwlink& link, unsigned int index, TDCBackend& backend,
                  std::vector<std::shared_ptr<TDCSoftwareModule::Node>> nodes);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // From the device: reads the size word of the master record at `address`, then the image.
  static std::unique_ptr<TDCMasterModule> create(hwlink& link, TDCBackend& backend,
                                                 unsigned int address);
  // From an image in memory.
  static std::unique_ptr<TDCMasterModule> create(hwlink& link, TDCBackend& backend,
                                                 const std::vector<unsigned int>& words);
  // From a binary file (words stored least significant byte first).
  static std::unique_ptr<TDCMasterModule> create(hwlink& link, TDCBackend& backend,
                                                 std::string fileName);

  // Parses an image into its top-level node list. Throws incomplete_mastermodule_data for an
  // image that ends inside a record or list, std::length_error for one nested deeper than
  // MaxTreeDepth levels.
  static std::vector<std::shared_ptr<Node>> parseImage(const std::vector<unsigned int>& words);

  // Firmware tag from metadata words 3 onward: word 3 counts the tag words (at most 255), each
  // carrying four characters, most significant byte first. Empty when absent or incomplete.
  static std::string parseFwTAG(const Node& node);

  // The top-level node list; element 0 is the master's own node.
  const std::vector<std::shared_ptr<Node>>& getNodes() const { return nodes; }
  // True when metadata word 2 of the master is not 0 (kept for the firmware's information; the
  // library gives it no meaning).
  bool getInfoFlag() const { return infoFlag; }
  // Metadata word 1 of the master, kept as published.
  unsigned int getInfoWord() const { return infoWord; }
  // When the firmware was built: metadata word 0, seconds since 1970-01-01 UTC.
  firmware_time_t getFirmwareTime() const { return firmwareTime; }
  // The firmware's tag text (see parseFwTAG), e.g. its version; may be empty.
  const std::string& getFirmwareTag() const { return firmwareTag; }

 private:
  std::vector<std::shared_ptr<Node>> nodes;
  bool infoFlag = false;
  unsigned int infoWord = 0;
  firmware_time_t firmwareTime{};
  std::string firmwareTag;
};
