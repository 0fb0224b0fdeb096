// Test helper: every operation of the tables sent by zelk, in an order that
// lets each one answer 2xx on a gateway, derived from the routes (where each
// keeps its state and how it can answer 2xx, routes.h), with a seed for the
// records that no operation writes.
//
// Identifiers are filled by position (the placeholder at segment i is
// "id<i>"), so that every template with the same shape names the same
// record: the action on /alarms/v1/{alarm}/transition and the read of
// /alarms/v1/{alarm} meet in /alarms/v1/id2.
//
// Phases, each finished before the next starts (steps within one in any
// order):
//   create  a collection's POST (with the id its items are read under, unless
//           a POST to the item path makes that record) and POST to an item
//   write   PUT of an item, actions, PUT and PATCH of documents
//   merge   PATCH of an item
//   read    every GET
//   delete  every DELETE, the deepest paths first (a document before its item)
//
// The sweep sends through a caller's function, so that the same sweep runs
// against the gateway directly or through anything placed in front of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "cli/extension/ops/table.h"
#include "gateway/rest.h"
#include "gateway/routes.h"
#include "tests/support/process.h"

namespace zelk::gateway::testing {

struct SweepStep {
  const Route* route = nullptr;
  std::string path;                // the request path
  std::vector<std::string> words;  // zelk's words after the program name (no base URL)

  // "METHOD template": the operation, as the sweep's result names it.
  std::string Operation() const { return route->method + " " + route->path; }
};

struct SweepPlan {
  std::vector<std::vector<SweepStep>> phases;
  std::string seed;  // --seed text with the records no operation writes
  size_t steps = 0;
};

// The filled segments of a route's path: "id<i>" for the placeholder at i.
inline std::vector<std::string> SweepSegments(const Route& r) {
  std::vector<std::string> out;
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const Segment& s = r.segments[i];
    out.push_back(s.param ? s.text + "id" + std::to_string(i) + s.suffix : s.text);
  }
  return out;
}

inline SweepPlan PlanSweep(const RouteTable& table) {
  enum Phase { kCreate, kWrite, kMerge, kRead, kDelete };
  // Collections whose item path is also created by a POST there: their own
  // create makes a record of another name.
  std::set<std::string> itemPosted;  // record paths that a POST to the item path makes
  for (const Route& r : table.routes()) {
    if (r.shape == Shape::kItem && r.method == "POST") itemPosted.insert(PathOf(SweepSegments(r), r.segments.size()));
  }
  SweepPlan plan;
  std::map<size_t, std::vector<SweepStep>> deletes;  // by depth
  std::vector<std::vector<SweepStep>> phases(kDelete);
  boost::json::object seed;
  for (const Route& r : table.routes()) {
    std::vector<std::string> segs = SweepSegments(r);
    SweepStep step;
    step.route = &r;
    step.path = PathOf(segs, segs.size());
    size_t space = r.group.find(' ');
    step.words.push_back(r.group.substr(0, space));
    if (space != std::string::npos) step.words.push_back(r.group.substr(space + 1));
    step.words.push_back(r.verb);
    size_t param = 0;
    ops::ForEachId(r.path, [&](std::string_view id) {
      while (param < r.segments.size() && !r.segments[param].param) ++param;
      step.words.push_back("--" + std::string(id));
      step.words.push_back(std::string(r.segments[param].Value(segs[param])));
      ++param;
    });
    std::string body = "{}";
    Phase phase = kRead;
    if (r.method == "POST") {
      phase = kCreate;
      if (r.shape == Shape::kAction) {
        phase = kWrite;
      } else if (r.shape == Shape::kCollection) {
        std::string id = "id" + std::to_string(segs.size());
        if (!itemPosted.count(step.path + "/" + id)) body = R"({"id":")" + id + R"("})";
      }
    } else if (r.method == "PUT") {
      phase = kWrite;
    } else if (r.method == "PATCH") {
      phase = r.shape == Shape::kItem ? kMerge : kWrite;
    }
    if (r.body) {
      step.words.push_back("--body");
      step.words.push_back(body);
    }
    // The signed services are reached with the service user's signature.
    if (!r.service.signatureScheme.empty()) {
      step.words.push_back("--auth");
      step.words.push_back("svc");
    }
    if (r.reach == Reach::kSeed) {
      std::string record = PathOf(segs, r.statePrefix);
      boost::json::value& entry = seed[record];
      if (!entry.is_object()) entry = boost::json::object{{"seeded_for", r.verb}};
      if (!r.member.empty()) entry.as_object()[r.member] = boost::json::object();
    }
    ++plan.steps;
    if (r.method == "DELETE") {
      deletes[segs.size()].push_back(std::move(step));
    } else {
      phases[phase].push_back(std::move(step));
    }
  }
  plan.phases = std::move(phases);
  for (auto it = deletes.rbegin(); it != deletes.rend(); ++it) plan.phases.push_back(std::move(it->second));
  plan.seed = boost::json::serialize(seed);
  return plan;
}

struct SweepResult {
  const SweepStep* step = nullptr;
  std::string command;  // "zelk WORDS..." as a person would type it
  zelk::testing::ProcessResult result;
};

// Runs the plan's phases in order, each with a few workers; zelk runs one
// command (the words as the step gives them) and returns its result.
inline std::vector<SweepResult> RunSweep(
    const SweepPlan& plan, const std::function<zelk::testing::ProcessResult(const std::vector<std::string>&)>& zelk,
    int workers = 4) {
  std::vector<SweepResult> results;
  for (const std::vector<SweepStep>& phase : plan.phases) {
    std::vector<SweepResult> done(phase.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (size_t i = next++; i < phase.size(); i = next++) {
          std::string command = "zelk";
          for (const auto& word : phase[i].words) command += " " + word;
          done[i] = SweepResult{&phase[i], command, zelk(phase[i].words)};
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& d : done) results.push_back(std::move(d));
  }
  return results;
}

}  // namespace zelk::gateway::testing
