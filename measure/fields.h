// The result fields of every measurement, declared once: the name each interface uses (the
// tool's JSON, Python's results), the unit and what the field holds, and the columns of the
// tool's CSV. The front ends take their names from here and a test holds each of them to it.
//
// A field's name carries its unit as a suffix where it has one (`duration_s`, `lag_s`); a
// field renamed keeps its former name as a deprecated alias where the interface can offer one.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tdcmeasure {

// Where a result field appears: bits of ResultField::in.
enum FieldIn : unsigned {
  kInJson = 1,                    // the tool's --json
  kInPython = 2,                  // Python's results (attributes of Data)
  kInBoth = kInJson | kInPython,  // both
  kInCsv = 4,                     // a column of the tool's --csv
  kOptional = 8,  // in the tool's --json only in some runs (a setting or an outcome decides)
};

// One field of a measurement's result.
struct ResultField {
  std::string_view name;         // as every interface names it
  std::string_view unit;         // "s", "Hz", "" for counts, flags and ratios
  std::string_view description;  // what it holds, for people
  unsigned in = kInBoth;         // where it appears: FieldIn bits
  // The name Python used before, still answered as a deprecated alias; empty: none.
  std::string_view formerly = {};
};

// The result fields of one measurement. `measurement` is the name the tool's JSON gives (its
// "measurement" key), log-binned ones are "logcorrelation" and "loglifetime". A CSV column
// named with "{channel}" stands for one column per channel.
struct MeasurementFields {
  std::string_view measurement;         // the measurement's name
  std::span<const ResultField> fields;  // its fields; the CSV columns in the order written
};

// Every measurement's fields, the common ones (losses, the run's source) first under the name
// "common"; "decayfit" is the decay fitted to a lifetime (not a measurement of its own: the
// common fields are not part of it).
std::span<const MeasurementFields> resultFields();

// One measurement's fields; throws std::out_of_range naming `measurement` when there is none.
const MeasurementFields& resultFieldsOf(std::string_view measurement);

// The header line of the tool's CSV of `measurement` (without the line end): its columns joined
// with commas, a column named with "{channel}" once for each of `channels`.
std::string csvHeader(std::string_view measurement, std::span<const unsigned int> channels = {});

// The fields one interface writes of one result, held to the table as they are written: a name
// not declared for that interface is refused, and so is one written twice; done() names a
// declared one that was not written. The interfaces that build a result by name go through
// one, so that a field can't be added, renamed or dropped in one of them only.
class FieldCheck {
 public:
  // The fields of `measurement` that appear `where` (kInJson or kInPython), with the common
  // ones unless it is "decayfit" (a fit is no measurement of its own). Throws
  // std::out_of_range naming a measurement that has no fields.
  FieldCheck(std::string_view measurement, unsigned where);

  // The declared field `name`, now written; throws std::logic_error naming the field and the
  // measurement when it is not declared for this interface or was written already.
  const ResultField& take(std::string_view name);

  // Throws std::logic_error naming the first declared field (one not marked kOptional) that
  // was not written.
  void done() const;

 private:
  std::string measurement_;
  unsigned where_;
  std::vector<const ResultField*> fields_;
  std::vector<bool> taken_;
};

}  // namespace tdcmeasure
