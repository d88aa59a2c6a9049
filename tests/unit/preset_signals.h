// The signals of a virtual-instrument preset, for tests that generate tags from the signal model
// directly (no firmware, no link).
#pragma once

#include <string>
#include <vector>

#include "description.h"
#include "signalmodel.h"

// A preset's signals, with only the rising edges of `channels` produced.
inline tdcsim::SignalModel presetModel(const std::string& name,
                                       const std::vector<unsigned>& channels) {
  tdcsim::SignalModel m(tdcsim::preset(name).signals);
  for (unsigned c = 0; c < m.channels(); ++c) m.setEdgeMask(c, 0);
  for (unsigned c : channels) m.setEdgeMask(c, 1);
  return m;
}
