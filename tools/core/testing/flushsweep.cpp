#include "tools/core/testing/flushsweep.h"

#include <algorithm>
#include <limits>

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "internal/base/made.h"
#include "internal/base/text.h"
#include "internal/fsutil/testing/flushfault.h"

namespace tools::testing {

namespace {

enum class Kind { none, dir, file };

// A call made with the nth flush of a kind failing: its answer, how many
// flushes of that kind it made, and what the one that failed was of.
struct Failing {
  Answer answer;
  int counted = 0;
  std::string failed;
};

Failing callFailing(const FlushCall& c, Kind kind, int nth) {
  c.reset();
  if (kind == Kind::file) {
    fsutil::testing::FailFileFlush(nth);
    Answer a = c.call();
    std::string failed = fsutil::testing::FailedFlush();
    return {std::move(a), fsutil::testing::FailFileFlush(0), std::move(failed)};
  }
  fsutil::testing::FailDirFlush(kind == Kind::dir ? nth : 0);
  Answer a = c.call();
  std::string failed = fsutil::testing::FailedFlush();
  return {std::move(a), fsutil::testing::FailDirFlush(0), std::move(failed)};
}

bool holds(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The text of s as the journal quotes it, without the quotes.
std::string quotedText(const std::string& s) {
  const std::string q = base::Quote(s);
  return q.substr(1, q.size() - 2);
}

// The call's journal line agrees with its answer. error: the call's error
// (not a failed item of a batch, which the call itself answers as done);
// told: the messages of the warnings that say what could not be done after
// the change; failed: whether a flush failed.
void judgeJournal(const FlushCall& c, const std::optional<std::string>& error,
                  const std::vector<std::string>& told, bool failed) {
  if (!c.journal) return;
  std::vector<std::string> lines;
  for (const auto& l : c.journal()) {
    if (l.find(" tool=") != std::string::npos && l.find(" outcome=") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 1u) << "the call wrote " << lines.size() << " journal lines, not one";
  const std::string& line = lines.front();
  if (error) {
    EXPECT_NE(line.find(" outcome=failed "), std::string::npos) << "an error, journalled otherwise: " << line;
    EXPECT_TRUE(line.ends_with(" detail=" + base::Quote(*error)))
        << "the journal's detail is not the error: " << line << "\n"
        << *error;
    return;
  }
  EXPECT_NE(line.find(" outcome=done "), std::string::npos)
      << "the normal reply, journalled otherwise: " << line;
  if (!failed) {
    EXPECT_TRUE(line.ends_with(" detail=\"\""))
        << "nothing failed, and the journal tells of something: " << line;
    return;
  }
  const size_t detail = line.rfind(" detail=");
  for (const auto& said : told) {
    EXPECT_NE(line.find(quotedText(said), detail), std::string::npos)
        << "the reply warns of what the journal does not tell: " << said << "\n"
        << line;
  }
}

// The checks every answer is held to; failed: whether a flush failed, and
// what it was of.
void judge(const FlushCall& c, const Answer& a, bool failed, const std::string& failedFlush, FlushPoints& p) {
  if (c.alsoHolds) c.alsoHolds(a, failed ? failedFlush : std::string());
  std::optional<std::string> error;
  if (!a.ok()) {
    error = a.error().Text();
    if (c.kinds) {
      EXPECT_TRUE(a.error().Is(base::ErrUnchanged))
          << "an error that does not say nothing was changed: " << *error;
    }
  } else if (c.failedItem) {
    error = c.failedItem(*a);
  }
  const bool made = c.made();
  if (error) {
    ++p.failed;
    EXPECT_TRUE(failed) << "an error with no flush failing: " << *error;
    EXPECT_NE(error->find(c.unchanged), std::string::npos) << *error;
    EXPECT_FALSE(made) << "an error, and the change is on disk: " << *error;
    judgeJournal(c, a.ok() ? std::nullopt : error, {}, failed);
    return;
  }
  EXPECT_TRUE(made) << "the normal reply, and the change is not on disk: " << boost::json::serialize(*a);
  const std::vector<std::string> ids = WarningIDs(*a);
  bool warned = c.tellsUnflushed ? c.tellsUnflushed(*a) : holds(ids, "unflushed");
  if (failed) {
    ++p.warned;
    for (const auto& step : c.laterSteps) warned = warned || holds(ids, step);
    EXPECT_TRUE(warned) << "a flush failed after the change, and the reply has no \"unflushed\" warning: "
                        << boost::json::serialize(*a);
  } else {
    EXPECT_FALSE(warned) << "no flush failed, and the reply warns of one: " << boost::json::serialize(*a);
  }
  std::vector<std::string> told;
  for (const auto& [id, message] : Warnings(*a)) {
    if (id == "unflushed" || holds(c.laterSteps, id)) told.push_back(message);
  }
  judgeJournal(c, std::nullopt, told, failed);
  if (!made || c.again.empty()) return;
  Answer again = c.call();
  ASSERT_FALSE(again.ok()) << "a repeat of a change made: " << boost::json::serialize(*again);
  EXPECT_NE(again.error().Text().find(c.again), std::string::npos) << again.error().Text();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Warnings(const boost::json::value& reply) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto* obj = reply.if_object();
  const auto* warnings = obj != nullptr ? obj->if_contains("warnings") : nullptr;
  if (warnings == nullptr || !warnings->is_array()) return out;
  for (const auto& w : warnings->get_array()) {
    const auto* o = w.if_object();
    const auto* id = o != nullptr ? o->if_contains("id") : nullptr;
    const auto* message = o != nullptr ? o->if_contains("message") : nullptr;
    if (id == nullptr || !id->is_string()) continue;
    out.emplace_back(std::string(id->get_string()),
                     message != nullptr && message->is_string() ? std::string(message->get_string()) : "");
  }
  return out;
}

std::vector<std::string> WarningIDs(const boost::json::value& reply) {
  std::vector<std::string> ids;
  for (auto& [id, _] : Warnings(reply)) ids.push_back(std::move(id));
  return ids;
}

FlushPoints SweepFlushes(const FlushCall& c) {
  FlushPoints p;
  // The call with no flush failing: the change is made, nothing is warned
  // of, and the flushes of each kind are counted.
  {
    SCOPED_TRACE("no flush failing");
    c.reset();
    // A setting never reached counts every flush and fails none.
    fsutil::testing::FailDirFlush(std::numeric_limits<int>::max());
    fsutil::testing::FailFileFlush(std::numeric_limits<int>::max());
    Answer a = c.call();
    p.dirFlushes = fsutil::testing::FailDirFlush(0);
    p.fileFlushes = fsutil::testing::FailFileFlush(0);
    judge(c, a, false, "", p);
    c.nextStart("after the call with no flush failing");
  }
  p.failed = p.warned = 0;
  for (const Kind kind : {Kind::dir, Kind::file}) {
    const int count = kind == Kind::dir ? p.dirFlushes : p.fileFlushes;
    for (int nth = 1; nth <= count; ++nth) {
      const std::string where = std::string(kind == Kind::dir ? "directory" : "file") + " flush " +
                                std::to_string(nth) + " of " + std::to_string(count) + " failing";
      SCOPED_TRACE(where);
      Failing run = callFailing(c, kind, nth);
      // A call takes the same path from the same start, so it makes the
      // same flushes; one that made fewer did not meet the fault.
      EXPECT_GE(run.counted, nth) << "the call made fewer flushes than with none failing";
      judge(c, run.answer, run.counted >= nth, run.failed, p);
      c.nextStart(where);
    }
  }
  c.reset();
  return p;
}

}  // namespace tools::testing
