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

// What one interface writes of a result is held to the declared fields as it is written.
TEST(ResultFields, AFieldCheckRefusesWhatTheTableDoesNotDeclareForTheInterface) {
  using tdcmeasure::FieldCheck;
  using tdcmeasure::kInJson;
  using tdcmeasure::kInPython;
  struct Case {
    const char* measurement;
    unsigned where;
    std::vector<std::string> written;
    std::string error;  // empty: accepted
  };
  const std::vector<std::string> countrate = {
      "lost_tags", "lost_time_s", "lost_time_exact", "channels", "counts", "rates", "duration_s"};
  auto with = [](std::vector<std::string> v, const std::string& more) {
    v.push_back(more);
    return v;
  };
  const std::vector<std::string> fit = {"tau_s",  "tau_error_s", "amplitude",    "background",
                                        "from_s", "to_s",        "chi2_per_dof", "converged"};
  const Case cases[] = {
      {"countrate", kInPython, countrate, ""},
      {"countrate", kInPython, with(countrate, "duration"),
       "result field 'duration' is not declared for countrate"},
      {"countrate", kInPython, with(countrate, "rates"),
       "result field 'rates' of countrate written twice"},
      {"countrate",
       kInPython,
       {"lost_tags", "lost_time_s", "lost_time_exact", "channels"},
       "result field 'counts' of countrate not written"},
      // A column of the CSV or a key of the JSON alone is no field of Python's result.
      {"countrate", kInPython, with(countrate, "rate_hz"),
       "result field 'rate_hz' is not declared for countrate"},
      {"countrate", kInJson, {"rates"}, "result field 'rates' is not declared for countrate"},
      // A fit has no common fields; what the JSON has only in some runs may be left out.
      {"decayfit", kInPython, fit, ""},
      {"decayfit", kInPython, with(fit, "lost_tags"),
       "result field 'lost_tags' is not declared for decayfit"},
      {"decayfit", kInJson, {"refused"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.measurement + std::string(" ") + std::to_string(c.written.size()));
    std::string error;
    try {
      FieldCheck check(c.measurement, c.where);
      for (const auto& name : c.written) (void)check.take(name);
      check.done();
    } catch (const std::logic_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(FieldCheck("flim", kInPython).take("mean_arrival_s").unit, "s");
  EXPECT_THROW(FieldCheck("g3", kInJson), std::out_of_range);
}
