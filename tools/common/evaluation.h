#pragma once
// Scoring a viewmatch report against a scene's ground truth.
//
// Every model view of an object reports poses of the object itself (the views'
// points are in the object's frame), so several views can find the same scene
// instance. Hence:
//  - a reported instance is correct when its pose is within the thresholds of
//    some target instance of the truth: rotation error below 15 degrees and
//    translation error below a tenth of that instance's diameter;
//  - precision = correct reported instances / all reported instances, over all
//    views (a second view finding the same instance again is still correct);
//  - recall = target instances found by at least one view / target instances.
// Distractors and occluders of the truth are never targets.

#include <string>
#include <vector>

#include "common/report.h"
#include "common/truth.h"

struct Criteria {
  double max_rotation_deg = 15;
  double max_translation_fraction = 0.1;  // of the truth instance's diameter
};

struct ScoredInstance {
  long view = 0;
  std::size_t number = 0;  // 1-based, as on the console
  bool correct = false;
  int truth = -1;           // index into Truth::instances of the matched (or nearest) target; -1 without targets
  double rotation_error_deg = 0;
  double translation_error = 0;
};

struct ScoredTruth {
  std::size_t index = 0;    // into Truth::instances
  std::vector<long> found_by;  // views with a correct instance of it, in report order, each once
  double rotation_error_deg = 0;  // of its best correct report (smallest rotation error)
  double translation_error = 0;
  bool found() const { return !found_by.empty(); }
};

struct ScoredView {
  long view = 0;
  bool complete = false;
  std::size_t reported = 0;
  std::size_t correct = 0;
};

struct Evaluation {
  std::vector<ScoredView> views;
  std::vector<ScoredInstance> instances;
  std::vector<ScoredTruth> targets;
  std::size_t reported = 0;
  std::size_t correct = 0;
  std::size_t found = 0;
  bool has_precision() const { return reported > 0; }
  bool has_recall() const { return !targets.empty(); }
  double precision() const { return reported ? static_cast<double>(correct) / reported : 0; }
  double recall() const { return targets.empty() ? 0 : static_cast<double>(found) / targets.size(); }
  double mean_rotation_error_deg = 0;  // over correct instances
  double mean_translation_error = 0;
};

// `object`, when not empty, limits the targets to the truth instances of that name.
Evaluation evaluate(const std::vector<ViewReport>& views, const Truth& truth, const Criteria& criteria,
                    const std::string& object = "");

// The human-readable tables and summary.
std::string formatEvaluationTable(const Evaluation& e, const Truth& truth);
// The summary as one line of JSON.
std::string formatEvaluationJson(const Evaluation& e, const Truth& truth);
