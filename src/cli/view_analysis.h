#pragma once
// The runs that read one list of model views against one scene and report
// them view by view: the default mode, each view in turn, and the
// recommended mode with the original report (every view read first).

#include <Eigen/Core>

#include <viewmatch/classic/recognize.h>

#include "cli/json_report.h"
#include "viewer/scene_viewer.h"

// The default mode: each view read, recognised and reported in turn.
int analyseEachView(const viewmatch::Params& params, viewmatch::SceneMemo& scene_memo, DisplayInput& display,
                    RunRecord& record, char* invocation);

// The recommended mode: every view read first (the radii and the verifier's
// object surface come from all of them), all recognised, then reported in
// the same order and layout, with the distinct objects after the last view.
int analyseAllViews(const viewmatch::Params& params, viewmatch::SceneMemo& scene_memo,
                    const Eigen::Vector3d& scene_centre, DisplayInput& display, RunRecord& record, char* invocation);
