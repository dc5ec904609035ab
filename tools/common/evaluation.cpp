/*
 * Matches each reported pose to a target of the truth, counts the correct ones and formats the
 * outcome as text or JSON. evaluate first lists the targets, then walks the reports view by view,
 * filling in totals and each target's best match. Both formatters look names up through the stored
 * truth indices, so they need the same Truth that evaluate was given. Matching is not one to one:
 * several reports may be correct for the same target.
 */
#include "common/evaluation.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/poses.h"

Evaluation evaluate(const std::vector<ViewReport>& views, const Truth& truth, const Criteria& criteria,
                    const std::string& object) {
  Evaluation e;
  for (std::size_t i = 0; i < truth.instances.size(); ++i) {
    const auto& inst = truth.instances[i];
    if (inst.role != "target") continue;
    if (!object.empty() && inst.name != object) continue;
    ScoredTruth t;
    t.index = i;
    e.targets.push_back(t);
  }
  double rotation_sum = 0;
  double translation_sum = 0;
  for (const auto& view : views) {
    ScoredView sv{view.view, view.complete, view.instances.size(), 0};
    for (std::size_t k = 0; k < view.instances.size(); ++k) {
      const auto& rep = view.instances[k];
      ScoredInstance s;
      s.view = view.view;
      s.number = k + 1;
      // Among the targets this report is close enough to, the nearest in
      // translation (relative to the size); otherwise the nearest of all.
      double best_key = std::numeric_limits<double>::infinity();
      std::size_t best_target = 0;
      for (std::size_t ti = 0; ti < e.targets.size(); ++ti) {
        const auto& inst = truth.instances[e.targets[ti].index];
        const double rot = rotationErrorDegrees(rep.rotation, inst.pose.topLeftCorner<3, 3>());
        const double trans = (rep.translation - inst.pose.topRightCorner<3, 1>()).norm();
        const bool ok = rot < criteria.max_rotation_deg && trans < criteria.max_translation_fraction * inst.diameter;
        // The 1e6 ranks targets outside the thresholds behind those within them. Under the default
        // criteria, a target 0.05 diameters away but 40 degrees off gets 1000000.05 and loses to
        // one 0.08 diameters away and 5 degrees off, whose key is 0.08.
        const double key = (ok ? 0.0 : 1e6) + trans / inst.diameter;
        if (key < best_key) {
          best_key = key;
          best_target = ti;
          s.correct = ok;
          s.truth = static_cast<int>(e.targets[ti].index);
          s.rotation_error_deg = rot;
          s.translation_error = trans;
        }
      }
      if (s.correct) {
        ++sv.correct;
        ++e.correct;
        rotation_sum += s.rotation_error_deg;
        translation_sum += s.translation_error;
        auto& target = e.targets[best_target];
        // This has to run before the view is added to found_by below: found() tells whether the
        // stored errors are real, and if it were already true, the initial error of 0 could not be
        // beaten.
        if (!target.found() || s.rotation_error_deg < target.rotation_error_deg) {
          target.rotation_error_deg = s.rotation_error_deg;
          target.translation_error = s.translation_error;
        }
        // Two reports of one view can match the same target; both count as correct, but the view
        // is listed once.
        if (std::find(target.found_by.begin(), target.found_by.end(), view.view) == target.found_by.end()) {
          target.found_by.push_back(view.view);
        }
      }
      e.instances.push_back(s);
    }
    e.reported += sv.reported;
    e.views.push_back(sv);
  }
  for (const auto& t : e.targets) e.found += t.found() ? 1 : 0;
  // Without a correct report the means stay 0 instead of being divided by zero; the formatters
  // then leave them out or write null.
  if (e.correct) {
    e.mean_rotation_error_deg = rotation_sum / e.correct;
    e.mean_translation_error = translation_sum / e.correct;
  }
  return e;
}

namespace {

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // vsnprintf cuts longer text at 511 characters and still ends it with a zero byte, so the text
  // of a single call should fit in that.
  char buffer[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

std::string percent(bool defined, double value) { return defined ? format("%.1f %%", 100 * value) : "n/a"; }

}  // namespace

std::string formatEvaluationTable(const Evaluation& e, const Truth& truth) {
  std::string out;
  out += "view  reported  correct  rot.err(deg)  trans.err\n";
  std::size_t complete = 0;
  for (const auto& v : e.views) {
    complete += v.complete ? 1 : 0;
    // ScoredView holds counts but no errors, so the sums for a view's means are gathered again
    // from its correct instances.
    double rot = 0, trans = 0;
    for (const auto& s : e.instances) {
      if (s.view == v.view && s.correct) {
        rot += s.rotation_error_deg;
        trans += s.translation_error;
      }
    }
    // A view cut short gets no figures here, yet its instances are still part of the totals below,
    // because evaluate counts them regardless of `complete`.
    if (!v.complete) {
      out += format("%4ld  (report cut short: not analysed to the end)\n", v.view);
    } else if (v.correct) {
      out += format("%4ld  %8zu  %7zu  %12.2f  %9.4g\n", v.view, v.reported, v.correct, rot / v.correct,
                    trans / v.correct);
    } else {
      out += format("%4ld  %8zu  %7zu  %12s  %9s\n", v.view, v.reported, v.correct, "-", "-");
    }
  }
  out += "\ntarget  name              visible  found  rot.err(deg)  trans.err  found by views\n";
  for (std::size_t i = 0; i < e.targets.size(); ++i) {
    const auto& t = e.targets[i];
    const auto& inst = truth.instances[t.index];
    std::string by;
    for (long v : t.found_by) by += (by.empty() ? "" : " ") + std::to_string(v);
    if (t.found()) {
      out += format("%6zu  %-16s  %6.0f%%  %5s  %12.2f  %9.4g  %s\n", t.index, inst.name.c_str(),
                    100 * inst.visible_fraction, "yes", t.rotation_error_deg, t.translation_error, by.c_str());
    } else {
      out += format("%6zu  %-16s  %6.0f%%  %5s  %12s  %9s\n", t.index, inst.name.c_str(), 100 * inst.visible_fraction,
                    "no", "-", "-");
    }
  }
  if (e.targets.empty()) out += "(the truth has no target instance)\n";
  out += format("\nviews: %zu (%zu complete)\n", e.views.size(), complete);
  out += format("reported instances: %zu, correct: %zu, precision: %s\n", e.reported, e.correct,
                percent(e.has_precision(), e.precision()).c_str());
  out += format("target instances: %zu, found: %zu, recall: %s\n", e.targets.size(), e.found,
                percent(e.has_recall(), e.recall()).c_str());
  if (e.correct) {
    out += format("mean pose error of correct instances: %.2f deg, %.4g\n", e.mean_rotation_error_deg,
                  e.mean_translation_error);
  }
  return out;
}

std::string formatEvaluationJson(const Evaluation& e, const Truth& truth) {
  nlohmann::ordered_json j;
  std::size_t complete = 0;
  for (const auto& v : e.views) complete += v.complete ? 1 : 0;
  j["views"] = e.views.size();
  j["complete_views"] = complete;
  j["reported"] = e.reported;
  j["correct"] = e.correct;
  // precision() gives 0 when nothing was reported, so null keeps that case apart from reports that
  // were all wrong. Both branches are wrapped because the conditional operator needs a common
  // type.
  j["precision"] = e.has_precision() ? nlohmann::ordered_json(e.precision()) : nlohmann::ordered_json(nullptr);
  j["targets"] = e.targets.size();
  j["found"] = e.found;
  j["recall"] = e.has_recall() ? nlohmann::ordered_json(e.recall()) : nlohmann::ordered_json(nullptr);
  j["mean_rotation_error_deg"] =
      e.correct ? nlohmann::ordered_json(e.mean_rotation_error_deg) : nlohmann::ordered_json(nullptr);
  j["mean_translation_error"] =
      e.correct ? nlohmann::ordered_json(e.mean_translation_error) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json targets = nlohmann::ordered_json::array();
  for (const auto& t : e.targets) {
    nlohmann::ordered_json o;
    o["index"] = t.index;
    o["name"] = truth.instances[t.index].name;
    o["found"] = t.found();
    o["found_by"] = t.found_by;
    // A target that was not found has no error keys at all, so a consumer must check `found`
    // first.
    if (t.found()) {
      o["rotation_error_deg"] = t.rotation_error_deg;
      o["translation_error"] = t.translation_error;
    }
    targets.push_back(o);
  }
  j["per_target"] = targets;
  return j.dump();
}
