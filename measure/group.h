// Several instruments as one: one channel numbering, time tagging started and stopped together,
// and one time-ordered stream of tags in a common time base.
//
//   tdcmeasure::GroupOptions options;
//   options.timeBase = tdcmeasure::TimeBase::reference;   // a 10 MHz reference on input 7 of each
//   options.referenceInput = 7;
//   auto group = tdcmeasure::InstrumentGroup::open({"sim:pair2/0", "sim:pair2/1"}, options);
//   tdcmeasure::TagStream stream(group->unitSeconds());
//   tdcmeasure::Correlation corr(stream, group->channel("0:1"), group->channel("1:1"), ...);
//   group->start({{group->channel("0:1"), tdc::TimeTag::RISING},
//                 {group->channel("1:1"), tdc::TimeTag::RISING}}, stream);
//   ... group->status() at any time ...
//   group->stop();   // stops every instrument, drains, flushes; throws when one went away
//
// Channels: channel c of instrument i is group channel i * stride + c (GroupChannels), written
// "i:c" ("1:3") in text. The merged stream is an ordinary tag stream: every measurement and
// recording takes it unchanged.
//
// The time base (GroupOptions::timeBase):
//  - none: the raw timestamps, for instruments that share one counter (a common clock and a
//    common reset);
//  - offset: a shared clock (the same rate), each instrument's counter started at its own time:
//    the first edge of a common signal (a single start pulse sent after start() returned, wired
//    to `referenceInput` of each) is time 0 of every instrument; tags before it are dropped;
//  - reference: each instrument on its own oscillator, locked in software to a reference signal
//    on `referenceInput` (a 10 MHz clock or a pulse per second) by a ReferenceClock (see
//    refclock.h for the fit and the accuracy to expect); tags before the lock are dropped.
// Both of the latter leave the common signal's edges out of the stream unless `keepReference`.
//
// The reference's edges are numbered from a first-edge estimate (FirstEdge): with `start` the
// first edge's common time is the host time from the group's first enable to this instrument's,
// plus the time from its first tag (taken as its start) to the edge. The enables follow each
// other as closely as the host allows (well under a millisecond): good to half a period for a
// pulse per second; for 10 MHz (50 ns) instruments whose clocks were not started together can
// land whole periods apart, and `raw` (the edge nearest the raw time, for counters reset
// together) or a common signal is needed.
//
// How far each instrument has come: the instrument sends no tags while nothing happens on its
// inputs, and nothing else tells its time. Its own tags move its watermark; an instrument that
// delivered nothing for `silentAfter` (host time) and has nothing queued counts as silent and is
// moved on to the newest time any other instrument reached less `silentLagSeconds` (what one
// instrument's stream may trail another's: its flush interval and the link's latency). A tag
// that comes after the group moved past it (a silent instrument woke up later than that) is
// dropped and counted (GroupMemberStatus::late). Memory is bounded by the merge's capacity per
// instrument; a push that finds no room for `maxWait` ends the group with an error naming the
// instrument that held it back.
//
// The end: stop() stops every instrument, drains each one's queue (TagDrain), takes its last
// losses and finishes the merge, which delivers everything and flushes the stream. An
// instrument that goes away (its link reports it gone, or its queue can't be drained) ends the
// group's acquisition: what it delivered is all in the stream, the others' tags up to the time
// it had reached, and the error names its address; stop() then throws tdc::Error (disconnected).
// So does an instrument that holds the others back for longer than `maxWait` (timeout).
//
// Recording a group: the binary files have no room for it, so describe() gives a JSON text to
// keep beside them (writeSidecar, sidecarPath): which instrument each group channel came from
// (address, serial number) and how the time base was set. A binary writer takes its header
// (the tick) from one instrument: record in the instruments' tick (unitSeconds 0).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "refclock.h"
#include "tagmerge.h"
#include "tagstream.h"

namespace tdc {
class Instrument;
}

namespace tdcmeasure {

// An instrument's channel in text form "i:c".
struct GroupChannel {
  std::size_t instrument = 0;  // position in the group
  Channel channel = 0;         // the instrument's own channel
};
// Parses "i:c" (decimal, each below 128); std::invalid_argument naming the text otherwise.
GroupChannel parseGroupChannel(std::string_view text);
// "i:c".
std::string formatGroupChannel(const GroupChannel& channel);

// How the instruments' times are brought into one time base (see the top of this file).
enum class TimeBase { none, offset, reference };
// "none", "offset" or "reference".
const char* timeBaseName(TimeBase base);
// The time base of a name; std::invalid_argument listing the names otherwise.
TimeBase parseTimeBase(std::string_view name);

// How the reference's first edge is numbered (see the top of this file).
enum class FirstEdge { start, raw };
// "start" or "raw".
const char* firstEdgeName(FirstEdge first);

// How a group is opened and run.
struct GroupOptions {
  // How the instruments' times are brought into one time base.
  TimeBase timeBase = TimeBase::none;
  // The input of each instrument that carries the common signal or the reference.
  Channel referenceInput = 0;
  // The reference's period: 1e-7 (10 MHz), 1 (a pulse per second).
  double referencePeriodSeconds = 1e-7;
  // Reference edges in the fit of each instrument's clock (ReferenceClock::Options).
  std::size_t windowEdges = 1000;
  // How the reference's first edge is numbered.
  FirstEdge firstEdge = FirstEdge::start;
  // Keep the common signal's or reference's edges in the stream.
  bool keepReference = false;
  // One tick of the merged stream in seconds; 0: the instruments' tick (with `none` and
  // `offset` every instrument must have the same one; with `reference` any unit).
  double unitSeconds = 0;
  // Channels per instrument in the group's numbering; 0: the most any instrument has.
  std::size_t stride = 0;
  // How long (in tag time) a tag may come after a later one of its instrument and still be put
  // in its place; later ones are dropped (GroupMemberStatus::late).
  double reorderSeconds = 0;
  // How far one instrument's stream may trail another's (see the top of this file).
  double silentLagSeconds = 0.01;
  // Host time without a batch after which an instrument with nothing queued counts as silent.
  std::chrono::milliseconds silentAfter{50};
  // Tags one instrument may hold waiting for the others (TagMerge::Options::capacity).
  std::size_t capacity = std::size_t{1} << 22;
  // How long a batch waits for room before the group ends with an error.
  std::chrono::milliseconds maxWait{1000};
  // Time-out of each transfer when opening (tdc::OpenOptions::timeout).
  std::chrono::milliseconds timeout{1000};
  // For virtual instruments: simulated seconds per real second (0: a manual clock).
  std::optional<double> timeScale;
};

// One instrument of a group, as it stands.
struct GroupMemberStatus {
  std::string address;         // what it was opened by
  std::string serial;          // its serial number
  Channel firstChannel = 0;    // its channel 0 in the group's numbering
  std::uint64_t tags = 0;      // tags it delivered
  std::uint64_t lost = 0;      // tags it reported lost
  std::uint64_t late = 0;      // dropped: came after the group had moved past their time
  std::uint64_t unlocked = 0;  // dropped: came before its time base was set
  bool locked = false;         // its time base is set (always with `none`)
  bool disconnected = false;   // it went away
  // offset: its counter's value at the common signal's first edge, in its own ticks.
  std::uint64_t offsetTicks = 0;
  // reference: the fit's figures (ReferenceClock).
  double rateError = 0;             // its rate against the reference, as a fraction
  double jitterSeconds = 0;         // rms of the reference edges about the line
  double expectedErrorSeconds = 0;  // the rms error to expect of a mapped tag
  std::uint64_t edges = 0;          // reference edges taken
  std::uint64_t rejected = 0;       // reference edges rejected
};

// Several instruments as one (see the top of this file). Methods may be called from any thread;
// start and stop from one at a time.
class InstrumentGroup {
 public:
  // Opens every address (tdc::Instrument::open) and reads the channels and the units.
  // tdc::Error as open() throws it, with the address; std::invalid_argument for options out of
  // range (naming the limit), no address, or units that differ where they must agree.
  static std::unique_ptr<InstrumentGroup> open(const std::vector<std::string>& addresses,
                                               const GroupOptions& options = {});
  // The same for instruments opened already (the group takes them over; their disconnects are
  // seen by polling, within a few milliseconds). GroupOptions::timeout and timeScale are
  // unused.
  static std::unique_ptr<InstrumentGroup> adopt(std::vector<tdc::Instrument> instruments,
                                                const GroupOptions& options = {});
  // Stops (errors swallowed) and closes the instruments.
  ~InstrumentGroup();
  InstrumentGroup(const InstrumentGroup&) = delete;
  InstrumentGroup& operator=(const InstrumentGroup&) = delete;

  // The options in force (the unit and the stride filled in).
  const GroupOptions& options() const;
  // Instruments in the group.
  std::size_t size() const;
  // Instrument i (0-based); std::out_of_range beyond the group.
  tdc::Instrument& instrument(std::size_t i);
  // The group's channel numbering.
  const GroupChannels& channels() const;
  // The group channel of "i:c"; std::invalid_argument for bad text or a channel the group
  // lacks.
  Channel channel(std::string_view text) const;
  // "i:c" of a group channel.
  std::string channelName(Channel global) const;
  // One tick of the merged stream in seconds.
  double unitSeconds() const;

  // Starts time tagging on every instrument: `edges` by group channel (the reference input is
  // added in the offset and reference modes); the merged batches go to `output` on the
  // instruments' threads (or the group's own), one at a time; the output may read status() but
  // must not call start() or stop(). std::invalid_argument for a channel the group lacks,
  // tdc::Error(state) while running; an instrument that fails to start stops the others.
  void start(const std::map<Channel, tdc::TimeTag::Edge>& edges, TagMerge::Output output);
  // The same into `stream` (TagMerge::into), which must outlive the acquisition.
  void start(const std::map<Channel, tdc::TimeTag::Edge>& edges, TagStream& stream);
  // Stops every instrument, drains and flushes (see the top of this file). Throws tdc::Error
  // naming the instrument when the acquisition ended with an error, everything before it
  // delivered: disconnected (it went away), timeout (it held the others back for longer than
  // maxWait, or its stream was never closed), or what its failure was. Harmless when not
  // running.
  void stop();
  // True between start() and stop().
  bool running() const;
  // True once the merge delivered its last batch (every instrument finished, or one failed).
  bool ended() const;
  // Waits up to `timeout` for ended(); returns it.
  bool waitEnded(std::chrono::milliseconds timeout) const;
  // Why the acquisition ended early; empty while it runs or when it finished.
  std::string error() const;
  // Every instrument as it stands.
  std::vector<GroupMemberStatus> status() const;

  // The group as JSON: options, units, and for each instrument its address, serial number,
  // group channels and time-base figures (status()).
  std::string describe() const;
  // Writes describe() to `path`; std::runtime_error naming the file when it can't.
  void writeSidecar(const std::string& path) const;
  // Where a recording's group description goes: beside its first file, `firstFile` +
  // ".group.json" (readers of the recording's format never look at it).
  static std::string sidecarPath(const std::string& firstFile);

 private:
  struct Member;
  struct Impl;
  explicit InstrumentGroup(std::unique_ptr<Impl> impl);
  // Stops the group's own thread; the group no longer runs.
  void stopWatching();
  // Drains and finishes every instrument that has not failed, and empties the queues of those
  // that left the group.
  void drainAll();
  static std::unique_ptr<InstrumentGroup> make(std::vector<tdc::Instrument> instruments,
                                               std::vector<std::shared_ptr<std::atomic<bool>>> gone,
                                               const GroupOptions& options);
  std::unique_ptr<Impl> d_;
};

}  // namespace tdcmeasure
