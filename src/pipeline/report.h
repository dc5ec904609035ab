#pragma once
// The console report of one model view.

#include <viewmatch/viewmatch.h>

// Prints what was measured and found for one view, in the order of its stages:
// resolutions, the radii under -r, normals, keypoints, descriptors, matches,
// and the instance report.
void printViewResult(const viewmatch::ViewResult& result);

// Prints the instances: their number, and for each its correspondence count,
// rotation rows and translation.
void printInstanceReport(const viewmatch::Instances& instances);
