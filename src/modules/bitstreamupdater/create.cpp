// Picks the updater class that speaks a module's register layout: the base class knows none of
// its variants, the variants and this factory know the base.
#include <memory>
#include <string>
#include <utility>

#include "modules/bitstreamupdater/bitstreamupdatermodule_v3.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "modules/bitstreamupdater/spimemory.h"
#include "modules/bitstreamupdatermodule.h"
#include "vizerologger.h"

// Chooses the class by the node's major version alone; the node is moved into the chosen
// constructor, so the caller's pointer is not used after this call.
std::unique_ptr<BitstreamUpdaterModule> BitstreamUpdaterModule::create(
    hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
    std::shared_ptr<const Node> node) {
  switch (node->version.major) {
    case 3:
      return std::make_unique<BitstreamUpdaterModule_v3>(link, index, backend, parent,
                                                         std::move(node));
    case 4: {
      std::string part;
      // The part name is read only when the metadata holds at least 10 entries; shorter metadata
      // leaves it empty, which matches no chip string and falls through to the generic class.
      if (node->metadata.size() >= 10) part = node->getMetadataString(6, 16);
      if (part == "S25FL064L%%%%%%%") {
        return std::make_unique<SPIMemory::S25FL064L>(link, index, backend, parent,
                                                      std::move(node));
      }
      // Two part strings share one class because both use the same protection scheme.
      if (part == "S25FL256Sxxxxxx0" || part == "S25FL128Sxxxxxx0") {
        return std::make_unique<SPIMemory::S25FLxxxSxxxxxx0>(link, index, backend, parent,
                                                             std::move(node));
      }
      VZ_LOG_WARN("Failed decoding memory part, using generic");
      // Request code 0, and the base protection methods throw "Operation not supported".
      return std::make_unique<BitstreamUpdaterModule_v4>(link, index, backend, parent,
                                                         std::move(node), 0u);
    }
    default:
      throw VersionException(node->address, node->version);
  }
}
