// The measurements' declared result fields: the CSV header made from them, and a name that is
// not a measurement refused.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fields.h"

using tdcmeasure::csvHeader;

TEST(ResultFields, TheCsvHeaderListsTheColumnsWithOnePerChannelWhereDeclared) {
  struct Case {
    const char* measurement;
    std::vector<unsigned int> channels;
    std::string header;
  };
  const Case cases[] = {
      {"countrate", {1, 2}, "channel,count,rate_hz"},
      {"multitau", {}, "lag_s,bin_width_s,count,g2,G"},
      {"counttrace", {1, 130}, "bin_start_s,ch1,ch130"},
      {"markers", {5}, "start_s,length_s,count_ch5"},
      {"markers", {}, "start_s,length_s"},
      {"logcorrelation", {}, "bin_from_s,bin_to_s,count,g2"},
      {"decayfit", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csvHeader(c.measurement, c.channels), c.header);
}

TEST(ResultFields, AnUnknownMeasurementIsRefusedByName) {
  try {
    (void)tdcmeasure::resultFieldsOf("g3");
    FAIL() << "no refusal";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "no measurement named 'g3'");
  }
  EXPECT_THROW((void)csvHeader("g3"), std::out_of_range);
}
