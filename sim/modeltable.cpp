// The one table from module type to model. A full model replaces `basic<...>` in its row.
#include <algorithm>

#include "model.h"
#include "models/bitstream_updater.h"
#include "models/counter_model.h"
#include "models/histogrammer.h"
#include "models/iic/ad56xx_model.h"
#include "models/iic/iicmemory_model.h"
#include "models/iic/irps5401_model.h"
#include "models/iic/lmk61e2_model.h"
#include "models/iic/si5338_model.h"
#include "models/iicbridge.h"
#include "models/oldhistogrammer_model.h"
#include "models/orderchecker_model.h"
#include "models/pwm_model.h"
#include "models/spi/ad5721_model.h"
#include "models/spi/ltc2688_model.h"
#include "models/spibridge.h"
#include "models/tdcchannel_model.h"
#include "models/threshold_model.h"
#include "models/ttmmodel.h"
#include "models/xadc_model.h"

namespace tdcsim {
namespace {

// Adapts any model constructible from a ModuleDesc to the factory column of the table; a kind that
// needs more than its constructor names its own factory function instead, as the bitstream
// updater's row does.
template <typename Model>
std::unique_ptr<ModuleModel> basic(const ModuleDesc& desc) {
  return std::make_unique<Model>(desc);
}

// Packs a version as major << 24 | minor << 12 | patch, so v(11, 1, 1) is 0x0B001001 and v(6) is
// 0x06000000.
constexpr std::uint32_t v(std::uint32_t major, std::uint32_t minor = 0, std::uint32_t patch = 0) {
  return major << 24 | minor << 12 | patch;
}

using P = Placement;

// Both lookups scan front to back and return the first match, so each key and each type ID must
// appear once. The generic row has type ID 0 and is reachable only by key. The tdc and generic
// rows share basic<RegisterBlock>, a plain register block. I2C and SPI chips and the threshold row
// carry 0 in the fourth column, while bridges and register blocks carry a nonzero value.
const ModelKind kKinds[] = {
    {"tdc", 0x5444434D, v(6), 0x100, P::registers, basic<RegisterBlock>},
    {"channel", 0xF09F94A7, v(3), 0x500, P::registers, basic<ChannelModel>},
    {"counter", 0xED11E11A, v(3), 0x400, P::registers, basic<CounterModel>},
    {"histogrammer", 0xF09F94A5, v(11, 1, 1), 0x1000, P::registers, basic<HistogrammerModel>},
    {"old_histogrammer", 0x21072017, v(5), 0x1000, P::registers, basic<OldHistogrammerModel>},
    {"hist_synchronizer", 0xF09F94AB, v(1), 0x400, P::registers, basic<HistSynchronizerModel>},
    {"ttm", 0x54544D20, v(2), 0x400, P::registers, basic<TtmModel>},
    {"order_checker", 0xF09FAB98, v(2), 0x200, P::registers, basic<OrderCheckerModel>},
    {"pwm", 0xF09F9388, v(1), 0x400, P::registers, basic<PwmModel>},
    {"threshold", 0xF09F90B0, v(2), 0, P::none, basic<ThresholdModel>},
    {"xadc", 0x58414443, v(3), 0x400, P::registers, basic<XadcModel>},
    {"bitstream_updater", 0x42535550, v(4), 0x2000, P::registers, makeBitstreamUpdaterModel},
    {"iic", 0x12C00000, v(2), 0x20000, P::i2cBridge, basic<IicBridgeModel>},
    {"ad56xx", 0x12C01000, v(1), 0, P::i2cChip, basic<Ad56xxModel>},
    {"lmk61e2", 0x12C02000, v(1), 0, P::i2cChip, basic<Lmk61e2Model>},
    {"si5338", 0x12C03000, v(1), 0, P::i2cChip, basic<Si5338Model>},
    {"iic_memory", 0x12C04000, v(1), 0, P::i2cChip, basic<IicMemoryModel>},
    {"irps5401", 0x12C05401, v(1), 0, P::i2cChip, basic<Irps5401Model>},
    {"spi", 0xF09F94B1, v(1), 0x2000, P::spiBridge, basic<SpiBridgeModel>},
    {"ltc2688", 0xF09F94B2, v(1), 0, P::spiChip, basic<Ltc2688Model>},
    {"ad5721", 0xF09F94B3, v(1), 0, P::spiChip, basic<Ad5721Model>},
    {kGenericKind, 0, v(1), 0x100, P::registers, basic<RegisterBlock>},
};

}  // namespace

// Returns every row in table order, the generic row included.
std::span<const ModelKind> modelKinds() {
  return kKinds;
}

const ModelKind* findKind(std::string_view key) {
  // Exact string comparison; a key absent from the table gives nullptr.
  auto it = std::find_if(std::begin(kKinds), std::end(kKinds),
                         [key](const ModelKind& k) { return k.key == key; });
  return it == std::end(kKinds) ? nullptr : &*it;
}

const ModelKind* findKind(std::uint32_t typeID) {
  auto it = std::find_if(std::begin(kKinds), std::end(kKinds), [typeID](const ModelKind& k) {
    // Skipping the generic row means a type ID of 0 never resolves to it, so an unknown or zero ID
    // always yields nullptr and the caller must pick the generic kind explicitly by key.
    return k.typeID == typeID && k.key != kGenericKind;
  });
  return it == std::end(kKinds) ? nullptr : &*it;
}

}  // namespace tdcsim
