/*
 * Drives the register block that holds the histogrammers' start-enable bits. The constructor
 * writes all ones into the first four bit words and applies them. Each setBit overload changes
 * bits in the words at BITS. apply then writes the command word that makes the words take effect.
 * Bit b lives in bit b % 32 of the word at BITS + 4 * (b / 32), so bit 37 is bit 5 of the word at
 * BITS + 4.
 */
#include "modules/tdchistsynchronizermodule.h"

#include <map>
#include <stdexcept>

#include "vizerolog.h"

const char* const TDCHistSynchronizerModule::NAME = "TDC Histogram Synchronizer";
const unsigned int TDCHistSynchronizerModule::TID = 0xF09F94AB;

namespace {
// Words written at construction: bits 0..127. The bit registers reach bit 159.
constexpr unsigned int kInitialWords = 4;
}  // namespace

TDCHistSynchronizerModule::TDCHistSynchronizerModule(hwlink& link, unsigned int index,
                                                     TDCBackend& backend,
                                                     TDCSoftwareModule* const parent,
                                                     std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), Version{1, 0, 0}) {
  // Type and presence are checked before any register is written, so a wrong or absent module
  // throws with its bit words untouched.
  checkTypeID();
  checkPresence();
  // Release every histogrammer.
  for (unsigned int w = 0; w < kInitialWords; ++w) writeWord(link, address + BITS + 4 * w, ~0u);
  // Without this apply the all-ones words written above would stay staged and no histogrammer
  // would be released.
  apply();
}

void TDCHistSynchronizerModule::setBit(unsigned int bit, bool value) {
  if (bit >= MAX_BITS) throw std::invalid_argument("Invalid bit number");
  const unsigned int reg = address + BITS + 4 * (bit / 32);
  unsigned int word = readWord(link, reg);
  const unsigned int mask = 1u << (bit % 32);
  word = value ? (word | mask) : (word & ~mask);
  writeWord(link, reg, word);
}

void TDCHistSynchronizerModule::setBit(const std::vector<unsigned int>& bits, bool value) {
  std::map<unsigned int, unsigned int> words;
  // Only words 0 to 3 are read back. A bit from 128 on lands in a map entry created empty by
  // operator[].
  for (unsigned int w = 0; w < kInitialWords; ++w)
    words[w] = readWord(link, address + BITS + 4 * w);
  for (unsigned int bit : bits) {
    if (bit >= MAX_BITS) throw std::invalid_argument("Invalid bit number");
    unsigned int& word = words[bit / 32];  // a word not read yet starts at 0
    const unsigned int mask = 1u << (bit % 32);
    word = value ? (word | mask) : (word & ~mask);
  }
  // Every word in the map is written back in ascending word order, unchanged ones included, and
  // only after all bits passed the range check.
  for (const auto& [w, word] : words) writeWord(link, address + BITS + 4 * w, word);
}

void TDCHistSynchronizerModule::apply() {
  writeWord(link, address + APPLY, APPLY_COMMAND);
}
