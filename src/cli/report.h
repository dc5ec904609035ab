#pragma once
// The console report of one model view.

#include <viewmatch/classic/recognize.h>

// Prints what was measured and found for one view, in the order of its stages:
// resolutions, the radii under -r, normals, keypoints, descriptors, matches,
// and the instance report.
void printViewResult(const viewmatch::ViewResult& result);

// Prints the instances: their number, and for each its correspondence count,
// rotation rows and translation.
void printInstanceReport(const viewmatch::Instances& instances);

#include <string>

struct RecommendedOutcome;

// A name as one line of the report: a backslash, a line break, a tab and the
// other control bytes written as escapes (\\, \n, \t, \x1b), so that a name
// cannot split or forge a report line. Other bytes stay as they are.
std::string printableName(const std::string& name);

// The report of view `view` in the recommended mode with derived radii: the
// resolutions, the radii as derived, keypoints, matches, and the instance report.
void printAutoViewResult(const RecommendedOutcome& outcome, std::size_t view);

// After the last view in the recommended mode: the time of each step, and with
// verification the distinct objects, one line each:
//   Object 1: score=0.982 views=0,3,4 T_scene_model=r00,r01,r02,t0,r10,...,0,0,0,1
void printRecommendedSummary(const RecommendedOutcome& outcome, bool verified);

// The object lines alone, as the summary prints them (what --quiet prints).
void printObjectLines(const RecommendedOutcome& outcome);
