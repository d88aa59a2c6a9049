// The logging facade in this process: levels, and what every record carries.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "../support/logcapture.h"
#include "modules/tdcsoftwaremodule.h"
#include "vizerologger.h"

// setLevel returns the level that takes effect, which is never below the minimum WARN: asking for
// TRACE or DEBUG returns WARN, while getLevel still reports the level that was asked for. The
// starting level is restored at the end because every test in the process shares the logger.
TEST(Logging, SetLevelReturnsAtLeastWarn) {
  const auto before = vizeroLog::getLevel();
  struct Case {
    vizeroLog::level_t set, returned;
  };
  for (const Case c :
       {Case{vizeroLog::TRACE, vizeroLog::WARN}, Case{vizeroLog::DEBUG, vizeroLog::WARN},
        Case{vizeroLog::WARN, vizeroLog::WARN}, Case{vizeroLog::ERR, vizeroLog::ERR},
        Case{vizeroLog::OFF, vizeroLog::OFF}}) {
    EXPECT_EQ(vizeroLog::setLevel(c.set), c.returned);
    EXPECT_EQ(vizeroLog::getLevel(), c.set);
  }
  EXPECT_EQ(vizeroLog::getMinLevel(), vizeroLog::WARN);
  vizeroLog::setLevel(before);
}

// Eight threads race to make the first call to logger(). Putting the addresses they get into a set
// must leave exactly one, so concurrent first use still creates a single instance.
TEST(Logging, ConcurrentFirstUseMakesOneLogger) {
  std::vector<std::thread> threads;
  std::vector<const spdlog::logger*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &vizero::detail::logger(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const spdlog::logger*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0]->name(), "vizero");
}

// functionName reduces a pretty function text to class and method. It drops the return type, even
// one with spaces and template commas, and it drops the parameters, a trailing const, a lambda
// suffix and a leading namespace, so tdc::Node::getMetadata becomes Node::getMetadata.
TEST(Logging, FunctionNamesAreClassAndMethod) {
  struct Case {
    const char* pretty;
    const char* expected;
  };
  for (const Case c : {
           Case{"void TDCChannel::setEdge(int)", "TDCChannel::setEdge"},
           Case{"TDCBackend::TDCBackend(std::string, std::function<void(int)>)",
                "TDCBackend::TDCBackend"},
           Case{"static std::unique_ptr<TDCMasterModule> TDCMasterModule::create(hwlink&, "
                "TDCBackend&, unsigned int)",
                "TDCMasterModule::create"},
           Case{"std::map<unsigned int, std::vector<int> > X::y() const", "X::y"},
           Case{"TDCChannel::getCT()::<lambda()>", "TDCChannel::getCT"},
           Case{"unsigned int tdc::Node::getMetadata(long unsigned int) const",
                "Node::getMetadata"},
       }) {
    EXPECT_EQ(vizero::detail::functionName(c.pretty), c.expected) << c.pretty;
  }
}

// The part after a src directory is kept, so the modules subdirectory stays in the result. A path
// without src keeps only its file name, and a bare name comes back unchanged.
TEST(Logging, SourceFileIsRelativeToTheLibrary) {
  EXPECT_STREQ(vizero::detail::sourceFile("/a/b/src/modules/tdcchannel.cpp"),
               "modules/tdcchannel.cpp");
  EXPECT_STREQ(vizero::detail::sourceFile("/a/src/tdcbackend.cpp"), "tdcbackend.cpp");
  EXPECT_STREQ(vizero::detail::sourceFile("/x/y/other.cpp"), "other.cpp");
  EXPECT_STREQ(vizero::detail::sourceFile("plain.cpp"), "plain.cpp");
}

// A Node built without metadata makes getMetadata(0) log exactly one record and then throw. That
// record names the file and function that logged it, not this test, and has a positive line
// number.
TEST(Logging, RecordsCarryFileLineAndFunction) {
  tdc_test::LogCapture log;
  TDCSoftwareModule::Node node(1, 0, 0, 0);
  EXPECT_THROW(node.getMetadata(0), std::out_of_range);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].file, "tdctypes.cpp");
  EXPECT_EQ(records[0].function, "Node::getMetadata");
  EXPECT_GT(records[0].line, 0);
}

// With the level at ERR, the warning's arguments are never evaluated. count therefore runs only
// once, inside the error call, so the error reads shown 1 rather than shown 2.
TEST(Logging, NothingIsFormattedBelowTheLevel) {
  tdc_test::LogCapture log(vizeroLog::ERR);
  int evaluated = 0;
  const auto count = [&evaluated] { return ++evaluated; };
  VZ_LOG_WARN("not shown {}", count());
  VZ_LOG_ERROR("shown {}", count());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(log.errors(), std::vector<std::string>{"shown 1"});
}
