// tdc histogram on an instrument whose only histogrammer is the previous generation.
#pragma once

#include <cstdint>
#include <vector>

#include <CLI/CLI.hpp>

#include "session.h"

namespace tdctool {

// Runs the histogram command's options (`cmd`) on the legacy histogrammer when the instrument
// has no current histogrammer but a legacy one; false (nothing done) otherwise. Options that
// have no meaning there end the command with a usage error that says so.
bool runLegacyHistogram(Session& session, const CLI::App& cmd);

// The terminal plot of a histogram (both histogrammer kinds draw it): 12 rows, at most 64
// columns, each column summing the same number of neighbouring bins.
void printBinPlot(const std::vector<std::uint64_t>& bins, double left, double width);

}  // namespace tdctool
