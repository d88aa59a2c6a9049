// The factory: one row per module class, keyed by the firmware type identifier.
//
// Adding a module class is one row here. The master module is the root of the tree and is
// created by the backend, never by this table.
#include <iterator>

#include "modules/bitstreamupdatermodule.h"
#include "modules/iic/PMIC_IRPS5401.h"
#include "modules/iic/dacmodule_AD56xx.h"
#include "modules/iic/iicmemory.h"
#include "modules/iic/oscillator_LMK61E2.h"
#include "modules/iic/oscillator_SI5338.h"
#include "modules/iicmodule.h"
#include "modules/orderchecker.h"
#include "modules/pwmmodule.h"
#include "modules/spi/dacmodule_AD5721.h"
#include "modules/spi/dacmodule_LTC2688.h"
#include "modules/spimodule.h"
#include "modules/tdcchannel.h"
#include "modules/tdccountermodule.h"
#include "modules/tdchistogrammermodule.h"
#include "modules/tdchistsynchronizermodule.h"
#include "modules/tdcoldhistogrammermodule.h"
#include "modules/tdcsoftwaremodule.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/programmableThreshold.h"
#include "modules/virtual/tdcmodule.h"
#include "modules/xadcmodule.h"

namespace {

using Factory = std::unique_ptr<TDCSoftwareModule> (*)(hwlink&, unsigned int, TDCBackend&,
                                                       TDCSoftwareModule*,
                                                       std::shared_ptr<const tdc::Node>);

// Instantiated once per row, so each listed Module needs a constructor that takes exactly these
// five arguments; the node is moved into it.
template <class Module>
std::unique_ptr<TDCSoftwareModule> construct(hwlink& link, unsigned int index, TDCBackend& backend,
                                             TDCSoftwareModule* parent,
                                             std::shared_ptr<const tdc::Node> node) {
  return std::make_unique<Module>(link, index, backend, parent, std::move(node));
}

// TID and NAME are declared without an initializer and defined in other source files, so their
// values are not constant expressions. Their addresses are, which lets kModules be constexpr.
struct Row {
  const unsigned int* tid;
  const char* const* name;
  Factory make;
};

template <class Module>
constexpr Row row() {
  // Nothing is read at compile time: the TID and the name are only dereferenced when create runs.
  return Row{&Module::TID, &Module::NAME, &construct<Module>};
}

// The updater's class depends on the firmware version and the flash chip.
std::unique_ptr<TDCSoftwareModule> makeUpdater(hwlink& link, unsigned int index,
                                               TDCBackend& backend, TDCSoftwareModule* parent,
                                               std::shared_ptr<const tdc::Node> node) {
  // A free function with the Factory signature lets the updater's static create sit in the table,
  // where construct<> cannot be used.
  return BitstreamUpdaterModule::create(link, index, backend, parent, std::move(node));
}

// The table is searched from the top, so if two rows shared a TID the first one would be built.
constexpr Row kModules[] = {
    row<TDCHistSynchronizerModule>(),
    row<TDCModule>(),
    row<TDCChannel>(),
    row<TDCCounterModule>(),
    row<TDCHistogrammerModule>(),
    row<TTMModule>(),
    row<TDCOldHistogrammerModule>(),
    row<OrderChecker>(),
    row<PWMModule>(),
    row<IIC2AXI>(),
    row<SPIModule>(),
    row<IIC_AD56xx>(),
    row<SPI_LTC2688>(),
    row<SPI_AD5721>(),
    Row{&BitstreamUpdaterModule::TID, &BitstreamUpdaterModule::NAME, &makeUpdater},
    row<ProgrammableThreshold>(),
    row<XADCModule>(),
    row<IIC_LMK61E2>(),
    row<IIC_SI5338>(),
    row<IICMemory>(),
    row<IIC_IRPS5401>(),
};

}  // namespace

std::unique_ptr<TDCSoftwareModule> TDCSoftwareModule::create(hwlink& link, unsigned int index,
                                                             TDCBackend& backend,
                                                             TDCSoftwareModule* const parent,
                                                             std::shared_ptr<const Node> node,
                                                             std::optional<std::string>& name) {
  // Cleared first, so an unknown type ID leaves `name` empty when unknown_typeid is thrown.
  name.reset();
  for (const Row& r : kModules) {
    // A linear scan compares the node's type ID with each row's; node is dereferenced here, so it
    // must point to a node.
    if (*r.tid != node->typeID) continue;
    // Set before construction, so a constructor that throws still leaves the matched class name in
    // `name`.
    name = *r.name;
    return r.make(link, index, backend, parent, std::move(node));
  }
  throw unknown_typeid();
}
