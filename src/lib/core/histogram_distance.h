#pragma once
// The squared distance of two descriptor histograms, as both matchers measure it.

namespace viewmatch {

// Summed bin by bin from the first, in single precision: the same operations
// in the same order as a kd-tree's L2 metric, so the same value to the last bit.
inline float squaredHistogramDistance(const float* a, const float* b, int bins) {
  float sum = 0.0f;
  for (int bin = 0; bin < bins; ++bin) {
    const float diff = a[bin] - b[bin];
    sum += diff * diff;
  }
  return sum;
}

}  // namespace viewmatch
